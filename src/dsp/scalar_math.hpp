// Small scalar helpers that several DSP kernels share: the tiny-value
// flush of filter and envelope memories, the one-pole smoothing
// coefficient, decibels to gain, a frequency's MIDI note, the full turn in
// double precision, and the guards of parameters and incoming samples.
//
// Real-time safe: pure functions; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {

// Values below 1e-15 in magnitude become 0, so a decaying memory never
// turns denormal.
[[nodiscard]] inline float flush_tiny(float v) noexcept { return std::fabs(v) < 1e-15F ? 0.0F : v; }

// The coefficient of a one-pole smoother with time constant `seconds`.
[[nodiscard]] inline float one_pole_coeff(float seconds, float rate) noexcept {
    return 1.0F - std::exp(-1.0F / (seconds * rate));
}

[[nodiscard]] inline float db_to_gain(float db) noexcept { return std::pow(10.0F, db / 20.0F); }

// 69 + 12 log2(f / 440), with f at least 1e-6 Hz.
[[nodiscard]] inline float midi_note_of(float f) noexcept {
    return 69.0F + 12.0F * std::log2(std::max(f, 1e-6F) / 440.0F);
}

inline constexpr double kTwoPiDouble = 2.0 * std::numbers::pi;

// A value within [lo, hi]; NaN counts as lo.
[[nodiscard]] inline double within(double v, double lo, double hi) noexcept {
    return std::isnan(v) ? lo : std::clamp(v, lo, hi);
}

// Lines and filters have memory: a non-finite sample enters as silence.
[[nodiscard]] inline double finite0(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

}  // namespace kv::dsp
