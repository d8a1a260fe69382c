// One effect chain's rest: each kind's state as built (the one description
// the build and the rest both use), the chain brought to rest, and the two
// debts the blocks pay a bounded share of: the rest a render's set-up owes
// and the stop's clear of the echoes and reverb tails. The walks over every
// chain of the engine are the transport's (audio/engine/transport_chain_rest.hpp).
// Audio thread unless noted; nothing here allocates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "audio/fxchain/fx_chain.hpp"
#include "core/fxparams/fx_kind.hpp"
#include "core/fxparams/fx_params.hpp"

namespace kv::audio {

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

// The stop's clear of the echoes and reverb tails (the delay's and the
// reverb's lines and states), owed: the chain's strip or the master is
// silent (the chain is not run) until settle_owed_fx_chain_rt pays it, so no
// block clears more than its share of the lines. A chain whose lines hold
// nothing costs only its small states, paid in the stop's own block.
void owe_fx_chain_tail_clear_rt(FxChain& chain) noexcept;

// Whether the chain's strip or the master is silent this block: a rest or a
// tail clear owed, or a render's hold (a chain passed over dry would skip
// its gain cut or limiter along with its colour).
[[nodiscard]] inline bool fx_chain_silenced(const FxChain& chain) noexcept {
  return chain.rest_owed || chain.tails_owed || chain.held_for_render;
}

// A rest unit is one sample of a long line cleared, or work that costs as
// much. The rest of a chain whose long lines are clear costs about
// kChainRestBaseUnits (its settings taken, the small states rebuilt), and
// each kind with long lines or large states that ran since its last rest
// at most kHeavyKindRestUnits more (a pitch shifter's lines, the
// harmonizer's voices, the amplifiers and cabinets), as measured by
// bench/audio/fx_chain_rest_bench.cpp. The tail clear's small states, once
// its lines are clear, cost kTailClearUnits.
inline constexpr std::uint32_t kChainRestBaseUnits = 16384;
inline constexpr std::uint32_t kHeavyKindRestUnits = 32768;
inline constexpr std::uint32_t kTailClearUnits = 1024;

// What a chain's rest costs once its long lines are clear.
[[nodiscard]] std::uint32_t fx_chain_rest_units(const FxChain& chain) noexcept;

// Pays what the chain owes while `budget` lasts: an owed tail clear first
// (its lines as far as the budget reaches, then its small states), then an
// owed rest: the long lines of the kinds that ran are cleared, as far as
// the budget reaches (from one block to the next), then, with budget left
// over, the rest itself (its units taken, and it may overrun what is left).
// True when the chain owes nothing.
bool settle_owed_fx_chain_rt(FxChain& chain, const core::FxParams* params, std::uint32_t& budget) noexcept;

// The rest units one block pays of the chains' owed rest and tail clears:
// with the one rest that may overrun them a block's work stays well under
// half a millisecond on a quiet machine (bench/audio/fx_chain_rest_bench.cpp).
inline constexpr std::uint32_t kChainRestUnitsPerBlock = 262144;

// The same units take many times longer while other work loads the memory
// (a megabyte of lines cleared in 0.06 ms, or in 1 ms; 64 kB in 0.3 ms at
// worst), so a block's share also ends once kChainRestBlockTime has
// passed, looked at every kChainRestChunkUnits: its time stays near that
// bound whatever the load.
inline constexpr std::chrono::microseconds kChainRestBlockTime{250};
inline constexpr std::uint32_t kChainRestChunkUnits = 4096;

// Pays what the chain owes a chunk at a time while `budget` lasts and the
// clock has not reached `until` (`out_of_time` is set once it has, and
// nothing more is paid while it stays set). A rest is charged its units.
// True when the chain owes nothing.
bool settle_owed_fx_chain_until_rt(FxChain& chain, const core::FxParams* params, std::uint32_t& budget,
                                   std::chrono::steady_clock::time_point until, bool& out_of_time) noexcept;

namespace detail {

// The kind at its built state at the chain's rate, settings kept: what
// build_fx_state leaves each kind in once its buffers exist, and what a
// rest brings a kind that ran back to.
void return_kind_to_built_state_rt(FxChain& chain, core::FxKind kind) noexcept;

// A gain-match meter as built at `sample_rate`.
[[nodiscard]] GainMatchSlot built_gain_match_slot(float sample_rate) noexcept;

}  // namespace detail

}  // namespace kv::audio
