// The operations behind the scene, session-clip and safety-lock commands.
// Each takes and releases the session lock itself and announces its change.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

void add_scene(const AppState& app, const core::ExtraFields& fields);
void remove_scene(const AppState& app, const std::string& scene_id);
void patch_scene(const AppState& app, const std::string& scene_id, const nlohmann::json& patch);
void reorder_scene(const AppState& app, const std::string& scene_id, std::uint64_t new_index);

void add_session_clip(const AppState& app, const core::ExtraFields& fields);
void patch_session_clip(const AppState& app, const std::string& clip_id, const nlohmann::json& patch);
void remove_session_clip(const AppState& app, const std::string& clip_id);

// Stores the flag, offers it to the audio thread and sends the snapshot. A
// flag the channel refuses stays pending for retry_safety_lock.
void set_safety_lock(const AppState& app, bool enabled);

// Offers the pending safety-lock flag again, if any; the latest stored flag
// wins. Any non-real-time thread; never waits.
void retry_safety_lock(const AppState& app);

}  // namespace kv::server
