// The transport's walks over every effect chain of the engine (the master's
// and every strip's): a render's set-up, its first frame and its end, the
// stop's clear of the echoes and reverb tails, and each block's share of
// what those leave owed. One chain's rest and its debts are
// audio/fxchain/fx_chain_rest.hpp. Audio thread; nothing here allocates.
#pragma once

#include <cstdint>

#include "audio/fxchain/fx_chain_rest.hpp"

namespace kv::audio {

struct RenderContext;

// One block's share of what the chains owe (a render's rest, the stop's
// tail clear), at most `budget` units and the one rest that may overrun
// them, and no more once kChainRestBlockTime has passed; true when no
// chain owes any more. Before the strips run.
bool continue_chain_rest_rt(RenderContext& ctx, std::uint32_t budget = kChainRestUnitsPerBlock) noexcept;

// A render's set-up: every chain (tracks, buses, returns, master) that ran
// owes its rest and every chain is held, and so is each chain mounted
// before the render's first frame.
void owe_chain_rests_rt(RenderContext& ctx) noexcept;

// A render's first frame: every chain as a freshly mounted one and out of
// the hold. A held chain only takes the settings sent meanwhile; one the
// set-up did not hold and that ran (the set-up reached another stream)
// owes its rest, paid by this block's share and the next ones, as is what
// is left of a stop's tail clear.
void rest_chains_for_render_rt(RenderContext& ctx) noexcept;

// A render that ends or stops before its first frame lets its chains run.
void release_chain_holds_rt(RenderContext& ctx) noexcept;

// The stop's work on the chains, in one place: every chain owes the clear
// of its echoes and reverb tails, paid a bounded share a block from this
// block on (each chain silent until its own is paid), and a render's hold
// ends. Whatever must still sound through the chains before the stop (a
// fade) runs before this.
void clear_chain_tails_at_stop_rt(RenderContext& ctx) noexcept;

// A chain mounted on a strip: held like the others while a render's set-up
// holds them, and paid by the blocks to come if it owes a rest.
void mount_chain_rest_rt(RenderContext& ctx, FxChain& chain) noexcept;

}  // namespace kv::audio
