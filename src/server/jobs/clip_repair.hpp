// The clip job's repair of clips that hold MIDI notes under another kind:
// a clip with notes and no asset is a MIDI clip, whatever kind it was sent
// with. The clip job schedules the repaired clips in the same call and
// announces each one.
#pragma once

#include <vector>

#include "core/session/records.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// Sets kind "midi" on every clip without an asset hash that holds notes and
// returns copies of the clips it changed, in project order. Caller holds
// the session lock.
[[nodiscard]] std::vector<core::Clip> repair_midi_clip_kinds(core::EngineState& state);

// One "CLIP_CHANGED" {clip} per repaired clip, in order.
void announce_repaired_clips(const AppState& app, const std::vector<core::Clip>& clips);

}  // namespace kv::server
