// The effect chains' rest: each kind's state as built (the one description
// the build and the rest both use), one chain brought to rest, the rest as
// a debt a render's set-up leaves and the blocks pay a bounded share of,
// and the walks over every chain of the engine that a render's set-up, its
// first frame and the transport's stop make. Audio thread unless noted;
// nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/fxchain/fx_chain.hpp"
#include "core/fxparams/fx_kind.hpp"
#include "core/fxparams/fx_params.hpp"

namespace kv::audio {

struct RenderContext;

// Brings the chain to the rest of a freshly mounted one, settings kept:
// every kind that ran since the last rest back to its built state (lines,
// envelopes, phases, counters, generators, filter memories, tracked pitch,
// glides), the guitar kind's amplifiers, cabinets and pedal board, the
// rhythm engine, the gain-match meters and the mono-bass memory; then the
// record's settings are taken and the parameter glides stand at their
// targets. `params`: the record the chain plays (null: its own). A chain
// that has not run since its last rest is left as it is, and so is a kind
// that only stepped while switched off (it takes its rest when switched
// on). Returns how many kinds were rested. Audio thread or set-up.
std::size_t rest_fx_chain_rt(FxChain& chain, const core::FxParams* params) noexcept;

// The rest as a debt, for a render's set-up: a chain that ran since its
// last rest owes it, and its strip or the master is silent (the chain is
// not run) until settle_owed_fx_chain_rt pays it, so the debt is paid a
// bounded share a block. Every chain is also held (held_for_render) until
// release_fx_chain_hold_rt.
void owe_fx_chain_rest_rt(FxChain& chain) noexcept;

// Ends a render's hold: the chain runs again from the next block.
void release_fx_chain_hold_rt(FxChain& chain) noexcept;

// Whether the chain's strip or the master is silent this block: a rest owed
// or a render's hold (a chain passed over dry would skip its gain cut or
// limiter along with its colour).
[[nodiscard]] inline bool fx_chain_silenced(const FxChain& chain) noexcept {
  return chain.rest_owed || chain.held_for_render;
}

// A rest unit is one sample of a long line cleared, or work that costs as
// much. The rest of a chain whose long lines are clear costs about
// kChainRestBaseUnits (its settings taken, the small states rebuilt), and
// each kind with long lines or large states that ran since its last rest
// at most kHeavyKindRestUnits more (a pitch shifter's lines, the
// harmonizer's voices, the amplifiers and cabinets), as measured by
// bench/audio/fx_chain_rest_bench.cpp.
inline constexpr std::uint32_t kChainRestBaseUnits = 16384;
inline constexpr std::uint32_t kHeavyKindRestUnits = 32768;

// What a chain's rest costs once its long lines are clear.
[[nodiscard]] std::uint32_t fx_chain_rest_units(const FxChain& chain) noexcept;

// Pays an owed rest while `budget` lasts: the long lines of the kinds that
// ran are cleared first, as far as the budget reaches (from one block to
// the next), then, with budget left over, the rest itself (its units taken,
// and it may overrun what is left). True when the chain owes nothing.
bool settle_owed_fx_chain_rt(FxChain& chain, const core::FxParams* params, std::uint32_t& budget) noexcept;

// The rest units one block pays of the chains' owed rest: with the one rest
// that may overrun them a block's work stays well under half a millisecond
// (bench/audio/fx_chain_rest_bench.cpp).
inline constexpr std::uint32_t kChainRestUnitsPerBlock = 262144;

// One block's share of the chains' owed rest, at most `budget` units and
// the one rest that may overrun them; true when no chain owes any more.
// Before the strips run.
bool continue_chain_rest_rt(RenderContext& ctx, std::uint32_t budget = kChainRestUnitsPerBlock) noexcept;

// A render's set-up: every chain (tracks, buses, returns, master) that ran
// owes its rest and every chain is held, and so is each chain mounted
// before the render's first frame.
void owe_chain_rests_rt(RenderContext& ctx) noexcept;

// A render's first frame: every chain as a freshly mounted one and out of
// the hold. A held chain only takes the settings sent meanwhile; one the
// set-up did not hold and that ran (the set-up reached another stream) owes
// its rest, paid by this block's share and the next ones.
void rest_chains_for_render_rt(RenderContext& ctx) noexcept;

// A render that ends or stops before its first frame lets its chains run.
void release_chain_holds_rt(RenderContext& ctx) noexcept;

// The stop: the echoes and reverb tails of every chain are cleared.
void clear_chain_tails_rt(RenderContext& ctx) noexcept;

// A chain mounted on a strip: held like the others while a render's set-up
// holds them, and paid by the blocks to come if it owes a rest.
void mount_chain_rest_rt(RenderContext& ctx, FxChain& chain) noexcept;

namespace detail {

// The kind at its built state at the chain's rate, settings kept: what
// build_fx_state leaves each kind in once its buffers exist, and what a
// rest brings a kind that ran back to.
void rest_fx_kind_rt(FxChain& chain, core::FxKind kind) noexcept;

// A gain-match meter as built at `sample_rate`.
[[nodiscard]] GainMatchSlot built_gain_match_slot(float sample_rate) noexcept;

}  // namespace detail

}  // namespace kv::audio
