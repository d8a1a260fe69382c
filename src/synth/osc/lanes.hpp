// Four floats in the lanes of a vector (GCC vector extensions on SSE2) for
// the oscillators that render side by side: every lane performs the scalar
// path's operations in the scalar path's order (no fused or reordered
// arithmetic), so each lane's results are the scalar results to the bit;
// floor and trunc are exact integer round trips that keep the sign of zero.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>
#include <limits>

namespace kv::synth::lanes {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline F4 splat4(float x) noexcept { return F4{x, x, x, x}; }
inline I4 bits4(F4 x) noexcept { return reinterpret_cast<I4>(x); }
inline F4 float4(I4 x) noexcept { return reinterpret_cast<F4>(x); }
inline F4 abs4(F4 x) noexcept { return float4(bits4(x) & 0x7fffffff); }
// Whole part toward zero for |x| < 2^23 (rounding never applies below it).
inline F4 int_part4(F4 x) noexcept { return _mm_cvtepi32_ps(_mm_cvttps_epi32(x)); }

// std::trunc: magnitudes of 2^23 and beyond (and non-finite values) are
// already whole.
inline F4 trunc4(F4 x) noexcept {
  const F4 t = float4((bits4(int_part4(x)) & 0x7fffffff) | (bits4(x) & static_cast<std::int32_t>(0x80000000u)));
  return abs4(x) < splat4(8388608.0F) ? t : x;
}

// std::floor for |x| < 2^23; a zero result carries x's sign.
inline F4 floor_small4(F4 x) noexcept {
  const F4 t = int_part4(x);
  const F4 f = t > x ? t - splat4(1.0F) : t;
  return f == splat4(0.0F) ? float4(bits4(x) & static_cast<std::int32_t>(0x80000000u)) : f;
}

// fracf lane by lane.
inline F4 fracf4(F4 x) noexcept {
  const F4 a = abs4(x);
  const F4 r = a >= splat4(8388608.0F) ? x : x - floor_small4(x);
  return a < splat4(std::numeric_limits<float>::infinity()) ? r : splat4(0.0F);
}

}  // namespace kv::synth::lanes

#endif
