/*
 * Reads single interpolated samples from wave tables that hold whole cycles. Both samplers turn a
 * phase into two neighbouring sample indexes and a fraction through cycle_point; the timbre reader
 * also blends two neighbouring shapes of one octave band. A table shorter than its full layout
 * gives silence.
 */
#include "audio/instruments/timbre_table.hpp"

#include <algorithm>
#include <cmath>

#include "audio/instruments/synth_tables.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

struct CyclePoint {
  std::size_t i0 = 0;
  std::size_t i1 = 0;
  float frac = 0.0F;
};

// Wraps the phase into the cycle, negative ones included: with 2048 samples, phase -0.25 gives x =
// -512 and i0 = 1536.
CyclePoint cycle_point(float phase) noexcept {
  const float x = phase * static_cast<float>(kTimbreCycleLen);
  const float fl = std::floor(x);
  const auto whole = core::saturate_cast<std::int64_t>(fl);
  const auto len = static_cast<std::int64_t>(kTimbreCycleLen);
  CyclePoint p;
  p.i0 = static_cast<std::size_t>(((whole % len) + len) % len);
  p.i1 = (p.i0 + 1) % kTimbreCycleLen;
  // For an infinite or NaN x the difference would be NaN.
  p.frac = std::isfinite(x) ? x - fl : 0.0F;
  return p;
}

float lerp(float a, float b, float t) noexcept { return a + (b - a) * t; }

}  // namespace

std::uint8_t timbre_band_for(float frequency) noexcept {
  // 440 Hz is 22 times 20 Hz and log2 gives about 4.46, so band 4.
  const float octaves = std::log2(std::max(frequency, 1.0F) / 20.0F);
  return static_cast<std::uint8_t>(std::min(9.0F, std::trunc(std::max(0.0F, octaves))));
}

float sample_timbre_table(std::span<const float> table, float morph, std::uint8_t band, float phase) noexcept {
  if (table.size() < kTimbreRows * kTimbreColumns * kTimbreCycleLen) return 0.0F;
  // clamp would let NaN through to the integer cast. Morph 0.5 gives m = 3.5: rows 3 and 4, half
  // each.
  const float m = (std::isnan(morph) ? 0.0F : std::clamp(morph, 0.0F, 1.0F)) * 7.0F;
  const auto r0 = static_cast<std::size_t>(m);
  const std::size_t r1 = std::min<std::size_t>(r0 + 1, kTimbreRows - 1);
  const float fr = m - static_cast<float>(r0);
  const std::size_t c = std::min<std::size_t>(band, kTimbreColumns - 1);
  const CyclePoint p = cycle_point(phase);
  const float* row0 = table.data() + (r0 * kTimbreColumns + c) * kTimbreCycleLen;
  const float* row1 = table.data() + (r1 * kTimbreColumns + c) * kTimbreCycleLen;
  const float a = lerp(row0[p.i0], row0[p.i1], p.frac);
  const float b = lerp(row1[p.i0], row1[p.i1], p.frac);
  return a + (b - a) * fr;
}

float sample_sine_cycle(std::span<const float> sine, float phase) noexcept {
  if (sine.size() < kSineTableLen) return 0.0F;
  const CyclePoint p = cycle_point(phase - std::floor(phase));
  return lerp(sine[p.i0], sine[p.i1], p.frac);
}

}  // namespace kv::audio
