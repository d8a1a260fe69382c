// Four floats in the lanes of one small vector, the shape of the sampler's
// vector steps (cubic reads, filter steps), and the turn of four such rows
// into columns. Each lane of an operation on these does what the same
// operation on one float does, so lanes give the same bits as one-by-one.
#pragma once

#include <cstring>

namespace kv::audio::detail {

using Lanes4 = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes4 load_lanes(const float* p) noexcept {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store_lanes(float* p, Lanes4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// Rows r0..r3 into columns: lane i of column j is lane j of row i.
[[gnu::always_inline]] inline void transpose4(Lanes4& r0, Lanes4& r1, Lanes4& r2, Lanes4& r3) noexcept {
  const Lanes4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const Lanes4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const Lanes4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const Lanes4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

}  // namespace kv::audio::detail
