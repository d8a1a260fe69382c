// The bass effect's readouts as a bass tap frame carries them: 25 scalar
// readings, then the pitch, confidence, gain and level histories and the
// note table (five series of 128 values).
//
// Real-time safe: reads the state and writes the caller's span; no
// allocation. Called on the thread that renders the effect, between blocks.
#pragma once

#include <cstddef>
#include <span>

#include "dsp/bass/bass_effect.hpp"

namespace kv::dsp {

inline constexpr std::size_t kBassTapScalars = 25;
inline constexpr std::size_t kBassTapValues = kBassTapScalars + 5 * kBassHistory;

// Scalar order: seed pitch (0 while unvoiced), seed confidence, voiced 0/1,
// seed magnitude, seed level dB, automatic fundamental deficit and gain
// (dB), note-level gain (dB), transient shaper gain (dB), largest EQ gain
// magnitude, sustain gain (dB), the three dyneq centres, their gains (dB)
// and the largest of them, compressor gain reduction, saturator drive,
// synthesis level, last live switch 0/1, last mode, history write index,
// note table write index. Writes the first kBassTapValues of `out`
// (nothing when `out` is shorter).
void bass_tap_values(const BassEffectState& s, std::span<float> out) noexcept;

}  // namespace kv::dsp
