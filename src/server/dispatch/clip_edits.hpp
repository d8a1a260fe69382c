// Shared by the arms that edit arrangement clips in place: the clip lookup
// (the first clip with that id) and the "CLIP_CHANGED" announcements. The
// caller holds the session lock for both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/records.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

[[nodiscard]] core::Clip* find_clip_by_id(core::EngineState& state, std::string_view id);

// One "CLIP_CHANGED" for the clip.
void broadcast_clip_changed_event(const AppState& app, const core::Clip& clip);

// One "CLIP_CHANGED" per id, in the given order, each for the first clip
// that has the id.
void broadcast_clip_changes(const AppState& app, core::EngineState& state, const std::vector<std::string>& ids);

// About how much heap a removed clip gave back: its notes, with their
// copies in schedules and events, dwarf the rest. For the allocator's
// trimmer (platform/heap_release.hpp).
[[nodiscard]] std::size_t clip_heap_estimate(const core::Clip& clip) noexcept;

}  // namespace kv::server
