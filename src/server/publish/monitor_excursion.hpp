// The monitor excursion reports: while the audio side says the monitor
// processor in use carries an excursion model, every tick sends
// "MONITOR_EXCURSION" with the largest model output on each side since the
// last tick; one report with "active" false follows when it stops.
#pragma once

#include <optional>
#include <string>

namespace kv::core {
struct ObserverState;
}

namespace kv::server {

struct MonitorExcursionTask {
    bool was_active = false;
};

// One tick: reads the flag and takes both peaks (exchanged with 0, so each
// value is reported once); a peak that is not finite is reported as 0.0.
// Returns the event text to broadcast, or none.
[[nodiscard]] std::optional<std::string> run_monitor_excursion_tick(MonitorExcursionTask& task,
                                                                    core::ObserverState& observer);

}  // namespace kv::server
