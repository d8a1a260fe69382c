// The input-monitoring routes the schedule builder hands the audio thread
// with AudioCommand::SetMonitorRoutes: one entry per armed audio or voice
// track.
#pragma once

#include <string>
#include <vector>

namespace kv::audio {

struct MonitorRoute {
    std::string track_id;
    std::string input_id;  // empty: the track names no input
    bool monitor = false;  // the track's "monitor_mode" is "in" (or "on")
};

struct MonitorRouteList {
    std::vector<MonitorRoute> routes;
};

}  // namespace kv::audio
