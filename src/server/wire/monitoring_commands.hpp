// Records of the monitoring and control-room commands (global scale, cue
// level, control room, talkback, monitor correction, reference track) and of
// the session-launch commands. The launch commands and ADD_SCENE carry every
// key of their object in `fields`, read from the object form only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/acoustics/room_wire.hpp"
#include "core/session/control_room.hpp"
#include "core/session/records.hpp"

namespace kv::server::action {

struct SetGlobalScale {
    std::optional<std::string> scale_id;
    std::int64_t root = 0;
};
struct SetCueLevel {
    double level = 0.0;
};
struct SetControlRoom {
    core::ControlRoomDoc control_room;
};
struct SetTalkbackActive {
    bool active = false;
};
struct SetMonitorCorrection {
    core::MonitorSettings settings;
    std::optional<core::RoomProfile> profile;  // none: keep the measured room held
    std::optional<std::string> profile_id;
};
struct SetReferenceTrack {
    std::optional<nlohmann::json> reference;  // none clears it; read by its consumer
};
struct SetSessionLaunchQuantize {
    std::string launch_quantize;
};

// Every key of the object but "action", a repeated key keeping its last value.
struct AddScene {
    core::ExtraFields fields;
};
struct LaunchClip {
    core::ExtraFields fields;
};
struct StopClip {
    core::ExtraFields fields;
};
struct TriggerScene {
    core::ExtraFields fields;
};
struct TriggerGroup {
    core::ExtraFields fields;
};
struct StopAllClips {
    core::ExtraFields fields;
};
struct BackToArrangement {
    core::ExtraFields fields;
};

}  // namespace kv::server::action
