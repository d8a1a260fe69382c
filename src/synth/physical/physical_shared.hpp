// Records and numeric helpers the physical models (string, bowed, blown)
// share: delay lines, two-pole mode resonators and the generators' readings.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "synth/osc/param_values.hpp"

namespace kv::synth {

// clamp(x, lo, hi) with NaN read as lo.
[[nodiscard]] inline float clamp_nan(float x, float lo, float hi) noexcept {
  return x > lo ? (x < hi ? x : hi) : lo;
}
// Bipolar reading of the top 23 bits of a generator value.
[[nodiscard]] inline float bipolar_b(std::uint32_t v) noexcept {
  return static_cast<float>(v >> 9) * 0x1p-22F - 1.0F;
}
// Bipolar reading of all 32 bits of a generator value.
[[nodiscard]] inline float bipolar_x(std::uint32_t v) noexcept {
  return 2.0F * static_cast<float>(v) * 0x1p-32F - 1.0F;
}

// A float index that saturates at 0 below (NaN too) and at `hi` above.
[[nodiscard]] inline std::uint64_t index_of(float x, std::uint64_t hi) noexcept {
  if (!(x > 0.0F)) return 0;
  if (x >= static_cast<float>(hi)) return hi;
  return static_cast<std::uint64_t>(x);
}

struct ModeResonator {
  float b0 = 0.0F;
  float a1 = 0.0F;
  float a2 = 0.0F;
  float s1 = 0.0F;
  float s2 = 0.0F;
  float gain = 0.0F;
};

// Ticks the resonator with u and returns its contribution gain·y.
inline float tick_mode_rt(ModeResonator& m, float u) noexcept {
  const float y = m.b0 * u - m.a1 * m.s1 - m.a2 * m.s2;
  m.s2 = m.s1;
  m.s1 = y;
  return m.gain * y;
}

// A fractional delay read through a first-order allpass whose state is kept
// across reads of the same integer delay (bowed and sympathetic strings).
template <std::size_t N>
struct DelayLine {
  std::array<float, N> samples{};
  std::uint64_t write = 0;
  std::uint64_t last_delay = 0;
  float length = 100.0F;
  float x1 = 0.0F;
  float y1 = 0.0F;
};

template <std::size_t N>
inline void clear_delay_line(DelayLine<N>& d) noexcept {
  d.samples.fill(0.0F);
  d.write = 0;
  d.last_delay = 0;
  d.x1 = 0.0F;
  d.y1 = 0.0F;
}

template <std::size_t N>
inline float read_delay_line_rt(DelayLine<N>& d, float length) noexcept {
  constexpr float kMax = static_cast<float>(N) - 3.0F;
  const float dl = clamp_nan(length, 1.0F, kMax);
  auto i = static_cast<std::uint64_t>(dl);
  float f = dl - static_cast<float>(i);
  if (f < 0.1F && i != 0) {
    i -= 1;
    f += 1.0F;
  }
  const float x = d.samples[(d.write + N - i) % N];
  const float a = (1.0F - f) / (1.0F + f);
  float s = 0.0F;
  if (i == d.last_delay) {
    s = d.x1;
  } else {
    s = d.y1 - a * x;
    d.last_delay = i;
  }
  const float y = a * x + s;
  d.x1 = x - a * y;
  d.y1 = y;
  return y;
}

template <std::size_t N>
inline void write_delay_line_rt(DelayLine<N>& d, float v) noexcept {
  d.samples[d.write] = v;
  d.write = (d.write + 1) % N;
}

}  // namespace kv::synth
