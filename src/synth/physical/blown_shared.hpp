// What the blown model's instruments (blown_instruments.cpp) and its voice
// (blown_model.cpp) share: the one-pole, biquad and DC filters with their
// designs and responses, the fractional delay read, the noise source and the
// retuning check. Inline: the voice runs them every sample.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "synth/osc/oscillator.hpp"
#include "synth/physical/blown_model.hpp"
#include "synth/physical/physical_shared.hpp"

namespace kv::synth::detail::blown {

inline constexpr float kBlownTwoPi = 2.0F * std::numbers::pi_v<float>;
using Cx = std::complex<double>;
inline float one_pole_g(float f, float sr) noexcept {
  return 1.0F - std::exp(-kBlownTwoPi * std::clamp(f / sr, 1e-4F, 0.45F));
}
inline float step(BlownOnePole& p, float x) noexcept {
  p.state += (x - p.state) * p.coeff;
  return p.state;
}
inline float biquad(BlownBiquad& q, float x) noexcept {
  const float out = q.b0 * x + q.s1;
  q.s1 = q.b1 * x - q.a1 * out + q.s2;
  q.s2 = q.b2 * x - q.a2 * out;
  return out;
}
inline float dc(BlownDc& d, float x) noexcept {
  const float out = (x - d.x_prev) + d.pole * d.out_prev;
  d.x_prev = x;
  d.out_prev = out;
  return out;
}
inline float dc_pole(float hz, float sr) noexcept { return 1.0F - kBlownTwoPi * hz / sr; }

inline float omega(float f, float sr) noexcept { return kBlownTwoPi * std::clamp(f / sr, 1e-4F, 0.45F); }

inline void set_bandpass(BlownBiquad& q, float f, float Q, float sr) noexcept {
  const float w = omega(f, sr);
  const float al = std::sin(w) / (2.0F * Q);
  q.b0 = al / (1.0F + al);
  q.b1 = 0.0F;
  q.b2 = -al / (1.0F + al);
  q.a1 = -2.0F * std::cos(w) / (1.0F + al);
  q.a2 = (1.0F - al) / (1.0F + al);
}
inline void set_lowpass(BlownBiquad& q, float f, float Q, float sr) noexcept {
  const float w = omega(f, sr);
  const float al = std::sin(w) / (2.0F * Q);
  const float c = std::cos(w);
  q.b0 = q.b2 = (1.0F - c) / 2.0F / (1.0F + al);
  q.b1 = (1.0F - c) / (1.0F + al);
  q.a1 = -2.0F * c / (1.0F + al);
  q.a2 = (1.0F - al) / (1.0F + al);
}
inline void set_peaking_alpha(BlownBiquad& q, float w, float al, float A) noexcept {
  const float d = 1.0F + al / A;
  q.b0 = (1.0F + al * A) / d;
  q.b1 = q.a1 = -2.0F * std::cos(w) / d;
  q.b2 = (1.0F - al * A) / d;
  q.a2 = (1.0F - al / A) / d;
}

inline float lcg_bipolar(std::uint32_t& x) noexcept { return bipolar_b(lcg_next(x)); }

// Fractional read `d` behind the write position of a power-of-two line.
template <std::size_t N>
inline float frac_read(const std::array<float, N>& line, std::uint64_t pos, float d) noexcept {
  const std::uint64_t n = index_of(d, N - 1);
  const float f = d - static_cast<float>(n);
  const float a = line[(pos - n) & (N - 1)];
  const float b = line[(pos - n - 1) & (N - 1)];
  return a + (b - a) * f;
}

inline Cx one_pole_response(float g, Cx zi) noexcept { return Cx(g) / (1.0 - (1.0 - g) * zi); }
inline Cx biquad_response(const BlownBiquad& q, Cx zi) noexcept {
  return (Cx(q.b0) + static_cast<double>(q.b1) * zi + static_cast<double>(q.b2) * zi * zi) /
         (1.0 + static_cast<double>(q.a1) * zi + static_cast<double>(q.a2) * zi * zi);
}

inline void retune_check(BlownCore& c) noexcept {
  const float t = std::clamp(c.base_hz * std::exp2(c.cents / 1200.0F), 8.0F, 8000.0F);
  if (t != c.tuned_hz) {
    c.tuned_hz = t;
    c.retune = 1;
  }
}

// After a rebuild of the core: snapshot, tuning and the generators
// (blown_instruments.cpp).
void after_rebuild(BlownModel& m) noexcept;

}  // namespace kv::synth::detail::blown
