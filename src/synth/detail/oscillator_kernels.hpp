// The pieces the oscillator families share: phase wrapping and noise
// scaling, the 2x oversampler with its half-band decimator, and the grouping
// of unison oscillators into vector lanes. Inline, so each family's loops
// keep them inline as they did when the families shared one file.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

#include "synth/detail/lanes.hpp"
#include "synth/osc/oscillator.hpp"

namespace kv::synth::detail {

constexpr float kOscillatorTwoPi = 2.0F * std::numbers::pi_v<float>;

inline float wrap01(float p) noexcept {
  // A phase moves by less than a cycle per step, so the floor is mostly 0 or
  // 1; both subtractions are exact there, as the floor's is. Zero, negative
  // and far values take the floor (it turns −0 into +0).
  if (p > 0.0F && p < 2.0F) p = p >= 1.0F ? p - 1.0F : p;
  else p -= std::floor(p);
  return p >= 1.0F ? 0.0F : p;
}
inline float bipolar24(std::uint32_t x) noexcept { return static_cast<float>(x >> 8) * 0x1p-24F * 2.0F - 1.0F; }

// ---- oversampling --------------------------------------------------------
inline void os_push(OversampleRing& r, float x) noexcept {
  r.index = (r.index + 1) % 32;
  r.ring[r.index] = x;
}
inline float os_decimate(const OversampleRing& r) noexcept {
  constexpr const std::array<float, 7>& c = kHalfBandTaps;
  // index + off + 64 is never negative here, so the mask is the modulo.
  const auto at = [&](std::int64_t off) { return r.ring[static_cast<std::size_t>(static_cast<std::int64_t>(r.index) + off + 64) & 31u]; };
  float y = 0.5F * at(-15);
  for (std::size_t i = 0; i < 7; ++i) {
    const std::int64_t k = static_cast<std::int64_t>(2 * i + 1);
    y += c[i] * (at(-15 - k) + at(-15 + k));
  }
  return y;
}

// The longest run os_push_decimate_block takes.
constexpr std::size_t kOsRunMax = 64;

// n ≤ kOsRunMax outputs of os_push(x[2j]), os_push(x[2j + 1]), os_decimate.
// Besides the centre only every second sample meets a tap, so the ring's
// history and x split into the pairs' first and second samples: output j
// takes the first sample of pair j − 7 at the centre and the second samples
// of pairs j − 8 − i and j − 7 + i at tap i, summed in os_decimate's order,
// four outputs side by side. Inline in each caller, whose run it ends.
[[gnu::always_inline]] inline void os_push_decimate_block(OversampleRing& r, const float* x, std::size_t n,
                                                          float* out) noexcept {
  constexpr const std::array<float, 7>& c = kHalfBandTaps;
  const std::size_t idx = static_cast<std::size_t>(r.index % 32);
  // first[7 + j] and second[14 + j] are pair j's samples; pair −m's lie 2m − 1
  // and 2m − 2 places behind the ring's last write.
  std::array<float, 7 + kOsRunMax> first;
  std::array<float, 14 + kOsRunMax> second;
  for (std::size_t m = 1; m <= 14; ++m) second[14 - m] = r.ring[(idx + 64 - 2 * (m - 1)) & 31u];
  for (std::size_t m = 1; m <= 7; ++m) first[7 - m] = r.ring[(idx + 64 - 2 * m + 1) & 31u];
  for (std::size_t j = 0; j < n; ++j) {
    first[7 + j] = x[2 * j];
    second[14 + j] = x[2 * j + 1];
  }
  const float* a = first.data();
  const float* b = second.data();
  detail::for_lanes(
      n,
      [&](std::size_t j) {
        F4 y = splat4(0.5F) * detail::load4(a + j);
#pragma GCC unroll 7
        for (std::size_t i = 0; i < 7; ++i) {
          y += splat4(c[i]) * (detail::load4(b + 6 - i + j) + detail::load4(b + 7 + i + j));
        }
        detail::store4(out + j, y);
      },
      [&](std::size_t j) {
        float y = 0.5F * a[j];
        for (std::size_t i = 0; i < 7; ++i) y += c[i] * (b[6 - i + j] + b[7 + i + j]);
        out[j] = y;
      });
  const std::size_t total = 2 * n;
  for (std::size_t t = total > 32 ? total - 32 : 0; t < total; ++t) r.ring[(idx + 1 + t) & 31u] = x[t];
  r.index = (idx + total) % 32;
}

// A pulse of width w at phase v, its two edges smoothed by poly_blep.
inline float pulse_value(float v, float w, float dt) noexcept {
  float y = (v < w ? 1.0F : -1.0F) + poly_blep(v, dt);
  float u = v - w;
  if (u < 0.0F) u += 1.0F;
  return y - poly_blep(u, dt);
}

inline bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

#if defined(__SSE2__)
// wrap01 lane by lane; beyond 2^23 (and for non-finite values) the floor is
// the value itself.
inline F4 wrap01_4(F4 p) noexcept {
  const F4 one = splat4(1.0F);
  const F4 near = p >= one ? p - one : p;
  // Phases stepping by less than a cycle are all inside (0, 2), where the
  // floor is never needed.
  if (detail::all4((p > splat4(0.0F)) & (p < splat4(2.0F)))) return near >= one ? splat4(0.0F) : near;
  const F4 fl = abs4(p) < splat4(8388608.0F) ? floor_small4(p) : p;
  const F4 r = (p > splat4(0.0F)) & (p < splat4(2.0F)) ? near : p - fl;
  return r >= one ? splat4(0.0F) : r;
}

// The oscillators of model state T (main first) in groups of four lanes,
// when all hold T with the same settings; false, with nothing rendered,
// otherwise.
template <typename T, typename Same, typename Run>
bool run_unison_lanes(Oscillator& main, std::span<Oscillator> copies, const float* hz, const float* const* copy_hz,
                      std::size_t n, float sample_rate, float* out, float* const* copy_out, Same same,
                      Run run) noexcept {
  constexpr std::size_t kMax = 8;
  if (copies.size() + 1 > kMax) return false;
  std::array<T*, kMax> osc{};
  std::array<const float*, kMax> in{};
  std::array<float*, kMax> dst{};
  const auto state = [](Oscillator& o) { return o.state ? std::get_if<T>(o.state.get()) : nullptr; };
  osc[0] = state(main);
  if (osc[0] == nullptr) return false;
  in[0] = hz;
  dst[0] = out;
  for (std::size_t c = 0; c < copies.size(); ++c) {
    osc[c + 1] = state(copies[c]);
    if (osc[c + 1] == nullptr || !same(*osc[0], *osc[c + 1])) return false;
    in[c + 1] = copy_hz[c];
    dst[c + 1] = copy_out[c];
  }
  const std::size_t total = copies.size() + 1;
  for (std::size_t first = 0; first < total; first += 4) {
    const std::size_t k = std::min<std::size_t>(4, total - first);
    run(std::span<T* const>(osc.data() + first, k), std::span<const float* const>(in.data() + first, k), n,
        sample_rate, std::span<float* const>(dst.data() + first, k));
  }
  return true;
}
#endif

}  // namespace kv::synth::detail
