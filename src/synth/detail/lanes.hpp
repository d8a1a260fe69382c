// Four floats in one SSE register for the synth's block loops. Each helper
// does per lane exactly what its scalar counterpart does (std::max, std::min,
// std::fabs, std::trunc, std::floor, fracf), so a loop written with them
// gives the scalar loop's results to the bit; -ffp-contract=off keeps
// products and sums unfused. floor and trunc are exact integer round trips
// that keep the sign of zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::synth::detail {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline F4 splat4(float x) noexcept { return F4{x, x, x, x}; }
[[gnu::always_inline]] inline I4 bits4(F4 x) noexcept { return reinterpret_cast<I4>(x); }
[[gnu::always_inline]] inline F4 float4(I4 x) noexcept { return reinterpret_cast<F4>(x); }
[[gnu::always_inline]] inline F4 load4(const float* p) noexcept {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store4(float* p, F4 v) noexcept { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline F4 abs4(F4 x) noexcept { return float4(bits4(x) & 0x7fffffff); }
// std::max(a, b) lane by lane: `b` where a < b, else `a` (a NaN `b` is passed over).
[[gnu::always_inline]] inline F4 max4(F4 a, F4 b) noexcept { return a < b ? b : a; }
// std::min(a, b) lane by lane: `b` where b < a, else `a`.
[[gnu::always_inline]] inline F4 min4(F4 a, F4 b) noexcept { return b < a ? b : a; }

// x < lo ? lo : (x > hi ? hi : x) lane by lane (a NaN stays NaN). With SSE,
// maxps and minps, which return their second operand unless the first
// compares greater or less.
[[gnu::always_inline]] inline F4 clamp4(F4 x, float lo, float hi) noexcept {
#if defined(__SSE2__)
  const __m128 low = _mm_max_ps(_mm_set1_ps(lo), reinterpret_cast<__m128>(x));
  return reinterpret_cast<F4>(_mm_min_ps(_mm_set1_ps(hi), low));
#else
  return x < splat4(lo) ? splat4(lo) : (x > splat4(hi) ? splat4(hi) : x);
#endif
}

#if defined(__SSE2__)
// static_cast<std::int32_t> lane by lane, for values inside its range.
[[gnu::always_inline]] inline I4 int_part4_bits(F4 x) noexcept {
  return reinterpret_cast<I4>(_mm_cvttps_epi32(reinterpret_cast<__m128>(x)));
}
// static_cast<float> lane by lane.
[[gnu::always_inline]] inline F4 to_float4(I4 x) noexcept {
  return reinterpret_cast<F4>(_mm_cvtepi32_ps(reinterpret_cast<__m128i>(x)));
}
// Whole part toward zero for |x| < 2^23 (rounding never applies below it).
[[gnu::always_inline]] inline F4 int_part4(F4 x) noexcept { return to_float4(int_part4_bits(x)); }
// Whether every lane of a comparison's result is true.
[[gnu::always_inline]] inline bool all4(I4 mask) noexcept {
  return _mm_movemask_ps(reinterpret_cast<__m128>(mask)) == 15;
}

// std::trunc: magnitudes of 2^23 and beyond (and non-finite values) are
// already whole.
[[gnu::always_inline]] inline F4 trunc4(F4 x) noexcept {
  const F4 t = float4((bits4(int_part4(x)) & 0x7fffffff) | (bits4(x) & static_cast<std::int32_t>(0x80000000u)));
  return abs4(x) < splat4(8388608.0F) ? t : x;
}

// std::floor for |x| < 2^23; a zero result carries x's sign.
[[gnu::always_inline]] inline F4 floor_small4(F4 x) noexcept {
  const F4 t = int_part4(x);
  const F4 f = t > x ? t - splat4(1.0F) : t;
  return f == splat4(0.0F) ? float4(bits4(x) & static_cast<std::int32_t>(0x80000000u)) : f;
}

// fracf (x − floor(x); non-finite values give 0, values too large for a
// fraction are kept) lane by lane.
[[gnu::always_inline]] inline F4 fracf4(F4 x) noexcept {
  const F4 a = abs4(x);
  const F4 r = a >= splat4(8388608.0F) ? x : x - floor_small4(x);
  return a < splat4(std::numeric_limits<float>::infinity()) ? r : splat4(0.0F);
}
#endif

// std::max over a running value and the four lanes, for maxima of values
// that are never NaN and never −0 (where the order cannot matter).
[[gnu::always_inline]] inline float max_lanes(F4 m, float x) noexcept {
  for (int l = 0; l < 4; ++l) x = x < m[l] ? m[l] : x;
  return x;
}

// Four frames of six interleaved values: out[6j + c] = o[c][j].
[[gnu::always_inline]] inline void store_frames6(float* out, const F4 (&o)[6]) noexcept {
  const F4 t0 = __builtin_shufflevector(o[0], o[1], 0, 4, 1, 5);  // frames 0 and 1, values 0 and 1
  const F4 t1 = __builtin_shufflevector(o[0], o[1], 2, 6, 3, 7);  // frames 2 and 3
  const F4 t2 = __builtin_shufflevector(o[2], o[3], 0, 4, 1, 5);
  const F4 t3 = __builtin_shufflevector(o[2], o[3], 2, 6, 3, 7);
  const F4 t4 = __builtin_shufflevector(o[4], o[5], 0, 4, 1, 5);
  const F4 t5 = __builtin_shufflevector(o[4], o[5], 2, 6, 3, 7);
  store4(out, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
  store4(out + 4, __builtin_shufflevector(t4, t0, 0, 1, 6, 7));
  store4(out + 8, __builtin_shufflevector(t2, t4, 2, 3, 6, 7));
  store4(out + 12, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
  store4(out + 16, __builtin_shufflevector(t5, t1, 0, 1, 6, 7));
  store4(out + 20, __builtin_shufflevector(t3, t5, 2, 3, 6, 7));
}

// j = 0, 4, 8 … through `four` while four frames remain, then one frame at
// a time through `one`.
template <typename Four, typename One>
[[gnu::always_inline]] inline void for_lanes(std::size_t n, Four&& four, One&& one) noexcept {
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) four(j);
  for (; j < n; ++j) one(j);
}

}  // namespace kv::synth::detail
