// Effect-chain commands on the audio thread: a chain mounted on a track's
// strip (or parked until a topology brings the strip), and parameter
// records for a strip's chain. Whatever a chain replaces is retired.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

inline constexpr std::size_t kPendingChainMounts = 32;

struct PendingChainMount {
  std::string track_id;
  Owned<FxChain> chain;
};

// Chains whose track had no strip yet, oldest first.
struct PendingChainMounts {
  std::array<PendingChainMount, kPendingChainMounts> entries;
  std::size_t count = 0;
};

// Applies MountFxChain, SetTrackFxParams and SetTrackQrhythm (the engine
// takes the place of the first chain's); returns false for any other
// command. What the command no longer needs is left in it for the caller
// to retire. Audio thread; allocates and frees nothing.
bool apply_chain_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// The chain parked for `track_id`, or null. Audio thread.
FxChain* parked_chain_rt(PendingChainMounts& p, std::string_view track_id) noexcept;

// The track's first chain on its strip, or the chain parked until a new
// mixer brings the strip: what is sent for the chain right after a track's
// first mount must reach the chain that mount will put in place. Null when
// the strip has no chain or neither is there. Audio thread.
FxChain* track_chain_rt(RenderContext& ctx, std::string_view track_id) noexcept;

// After a topology install: the parked mounts whose track now has a strip,
// newest first. Audio thread.
void apply_pending_chain_mounts_rt(RenderContext& ctx) noexcept;

}  // namespace kv::audio
