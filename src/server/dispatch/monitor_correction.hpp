// SET_MONITOR_CORRECTION: the engine keeps one measured room (sent by the
// client that measured it); with correction on, the command designs the
// monitor correction from it on the command's own thread, installs the
// newest request's result on the audio thread and tells every client in
// "MONITOR_CORRECTION_STATE".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acoustics/correction/monitor_design.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// The report's sixteen keys with their curves and excursion blocks.
[[nodiscard]] nlohmann::json monitor_correction_report_json(const acoustics::MonitorCorrectionReport& report);

// {"active", "error", "event", "profile_id", "report"}; "active" is true
// exactly when a report is given.
[[nodiscard]] std::string monitor_correction_event_text(std::optional<std::string_view> error,
                                                        std::optional<std::string_view> profile_id,
                                                        const acoustics::MonitorCorrectionReport* report);

// The leave of the client `client`: when it sent the stored room, the room
// is forgotten, a design running for it is dropped and the correction is
// removed from the monitor path. No event. Any thread; does not block.
void release_room_profile(const AppState& app, const ClientId& client);

// After a stream rebuild, whose monitor path starts without a correction:
// when the last request turned the correction on (and neither a later one
// nor the room owner's leave took it off), that request runs again as a new
// one (new generation, design at the stream's rate, install and event), on
// a thread of its own. Any thread; does not block.
void repeat_monitor_correction(const AppState& app);

}  // namespace kv::server
