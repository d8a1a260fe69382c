// Records of the send commands and of a handful of per-track settings. The
// native send names its receiving track `target_id` and its switch
// `pre_fader`; the commands on a send to a return track name it `return_id`
// and the switch `pre`. Levels and trims arrive unclamped; the dispatcher
// limits them.
#pragma once

#include <optional>
#include <string>

namespace kv::server::action {

struct SetTrackSend {
    std::string track_id;
    std::string target_id;
    double level = 0.0;  // 0.000001 or less removes the send
    bool pre_fader = false;
};
struct SetSendLevel {
    std::string track_id;
    std::string return_id;
    double gain = 0.0;
};
struct SetSendPreFader {
    std::string track_id;
    std::string return_id;
    bool pre = false;
};
struct SetSendBypassed {
    std::string track_id;
    std::string return_id;
    bool bypassed = false;
};
struct SetSendPan {
    std::string track_id;
    std::string return_id;
    double pan = 0.0;
};

// none, "" or the track's own id clears the side-chain source.
struct SetTrackScSource {
    std::string track_id;
    std::optional<std::string> source_id;
};
struct SetTrackNotes {
    std::string track_id;
    std::string notes;
};
struct SetTrackLocked {
    std::string track_id;
    bool locked = false;
};
struct SetTrackMonitorMode {
    std::string track_id;
    std::string monitor_mode;
};
struct SetTrackListen {
    std::string track_id;
    bool listen = false;
};
struct SetTrackTapPoint {
    std::string track_id;
    std::string tap_point;
};
struct SetTrackTimeOffset {
    std::string track_id;
    double value_ms = 0.0;
};
struct SetTrackGainTrim {
    std::string track_id;
    double value = 0.0;  // dB
};

}  // namespace kv::server::action
