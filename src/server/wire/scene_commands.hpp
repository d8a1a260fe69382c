// Records of the session view's scene and session-clip commands. Setting
// words (launch quantisation, launch mode, follow action) are kept exactly
// as sent; ADD_SESSION_CLIP and the follow settings carry their keys in
// `fields` and are read from the object form only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"

namespace kv::server::action {

struct RemoveScene {
    std::string scene_id;
};
struct RenameScene {
    std::string scene_id;
    std::string name;
};
struct SetSceneColor {
    std::string scene_id;
    std::optional<std::string> color;  // none clears it
};
struct ReorderScene {
    std::string scene_id;
    std::uint64_t new_index = 0;
};
struct SetSceneTempo {
    std::string scene_id;
    std::optional<double> tempo;  // none clears it
    std::optional<std::int64_t> time_sig_num;
    std::optional<std::int64_t> time_sig_den;
};

struct AddSessionClip {
    core::ExtraFields fields;  // the new clip's properties
};
struct RemoveSessionClip {
    std::string clip_id;
};
struct MoveSessionClip {
    std::string clip_id;
    std::string new_scene_id;
    std::optional<std::string> new_track_id;  // none: stays on its track
};
struct RenameSessionClip {
    std::string clip_id;
    std::string name;
};
struct SetSessionClipLoop {
    std::string clip_id;
    bool loop = false;
};
struct SetSessionClipLaunchQuantize {
    std::string clip_id;
    std::string launch_quantize;
};
struct SetSessionClipLaunchMode {
    std::string clip_id;
    std::string launch_mode;
};
struct SetSessionClipFollowAction {
    std::string clip_id;
    std::string follow_action;
};
struct SetSessionClipLegato {
    std::string clip_id;
    bool legato = false;
};
struct SetSessionClipMuted {
    std::string clip_id;
    bool muted = false;
};
struct SetSessionClipGain {
    std::string clip_id;
    double gain = 0.0;  // linear, unclamped
};
struct SetSessionClipMidiNotes {
    std::string clip_id;
    nlohmann::json notes;  // as sent; absent gives null
};
struct SetSessionClipFollowSettings {
    std::string clip_id;
    core::ExtraFields fields;  // every other key, set on the clip
};
struct CopyClipToSession {
    std::string arrangement_clip_id;
    std::string scene_id;
    std::optional<std::string> track_id;
};
struct CopySessionClipToArrangement {
    std::string session_clip_id;
    double start_beats = 0.0;
    std::optional<std::string> track_id;
    std::optional<std::string> clip_id;
};

}  // namespace kv::server::action
