// The engine commands that drive the transport, tempo, loop, metronome,
// safety lock and capture target, applied on the audio thread between
// blocks.
#pragma once

#include <cstdint>

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

// Applies `command` when it is one of these; returns false for any other.
// A replaced tempo map is left in the command for the caller to retire.
// Audio thread; allocates and frees nothing.
bool apply_transport_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// The effect chains' rest a render's set-up owes (fx_chain_rest_units): the
// share one block pays, so that with the one chain that may overrun it a
// block's work stays under half a millisecond
// (bench/audio/fx_chain_rest_bench.cpp).
inline constexpr std::uint32_t kChainRestUnitsPerBlock = 5;

// One block's share of the chains' owed rest, at most `budget` units (and
// at least one chain while any is owed); true when no chain owes any more.
// Audio thread, before the strips run; allocates nothing.
bool continue_chain_rest_rt(RenderContext& ctx, std::uint32_t budget = kChainRestUnitsPerBlock) noexcept;

}  // namespace kv::audio
