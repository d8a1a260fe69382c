// The sampler voice's state-variable filter step: one channel at a time, or
// four channels (of up to four voices) in the lanes of one vector, each
// lane doing exactly the operations of the one-channel step, so both give
// the same bits. The output type is a template argument, so a window's run
// of frames chooses it once.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio/instruments/sampler_instrument.hpp"

namespace kv::audio::detail {

// One sample of one channel, of output type kType (anything but the four
// others reads as a low-pass).
template <SamplerFilterType kType>
[[gnu::always_inline]] inline float svf_step(SamplerSvf& f, float in) noexcept {
  float s = f.ic1;
  if (f.drive > 0.0F) {
    const float q = 1.0F + 3.0F * f.drive;
    s = std::tanh(f.ic1 * q) / q;
  }
  const float d = in - f.ic2;
  const float band = f.a1 * s + f.a2 * d;
  const float low = f.ic2 + f.a2 * s + f.a3 * d;
  f.ic1 = 2.0F * band - s;
  f.ic2 = 2.0F * low - f.ic2;
  if (std::abs(f.ic1) < 1e-15F) f.ic1 = 0.0F;
  if (std::abs(f.ic2) < 1e-15F) f.ic2 = 0.0F;
  if constexpr (kType == SamplerFilterType::BandPass) {
    return band;
  } else if constexpr (kType == SamplerFilterType::HighPass || kType == SamplerFilterType::Notch ||
                       kType == SamplerFilterType::Peak) {
    const float high = in - f.k * band - low;
    if constexpr (kType == SamplerFilterType::HighPass) return high;
    if constexpr (kType == SamplerFilterType::Notch) return low + high;
    return low - high;
  } else {
    return low;
  }
}

using SvfLane = float __attribute__((vector_size(16)));
using SvfMask = std::int32_t __attribute__((vector_size(16)));

// Rows r0..r3 into columns: lane i of column j is lane j of row i.
[[gnu::always_inline]] inline void transpose_lanes(SvfLane& r0, SvfLane& r1, SvfLane& r2, SvfLane& r3) noexcept {
  const SvfLane t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const SvfLane t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const SvfLane t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const SvfLane t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

[[gnu::always_inline]] inline SvfLane load_lane(const float* p) noexcept {
  SvfLane v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store_lane(float* p, SvfLane v) noexcept { std::memcpy(p, &v, sizeof v); }

// Four filters without drive, one a lane.
struct SvfLanes {
  SvfLane k;
  SvfLane a1;
  SvfLane a2;
  SvfLane a3;
  SvfLane ic1;
  SvfLane ic2;
};

static_assert(sizeof(SamplerSvf) == 8 * sizeof(float));

[[gnu::always_inline]] inline SvfLanes load_svf_lanes(const SamplerSvf& f0, const SamplerSvf& f1,
                                                      const SamplerSvf& f2, const SamplerSvf& f3) noexcept {
  // g, k, a1, a2 | a3, ic1, ic2, drive
  SvfLane lo0 = load_lane(&f0.g);
  SvfLane lo1 = load_lane(&f1.g);
  SvfLane lo2 = load_lane(&f2.g);
  SvfLane lo3 = load_lane(&f3.g);
  SvfLane hi0 = load_lane(&f0.a3);
  SvfLane hi1 = load_lane(&f1.a3);
  SvfLane hi2 = load_lane(&f2.a3);
  SvfLane hi3 = load_lane(&f3.a3);
  transpose_lanes(lo0, lo1, lo2, lo3);
  transpose_lanes(hi0, hi1, hi2, hi3);
  return {lo1, lo2, lo3, hi0, hi1, hi2};
}

[[gnu::always_inline]] inline void store_svf_lanes(const SvfLanes& l, SamplerSvf& f0, SamplerSvf& f1,
                                                   SamplerSvf& f2, SamplerSvf& f3) noexcept {
  f0.ic1 = l.ic1[0];
  f1.ic1 = l.ic1[1];
  f2.ic1 = l.ic1[2];
  f3.ic1 = l.ic1[3];
  f0.ic2 = l.ic2[0];
  f1.ic2 = l.ic2[1];
  f2.ic2 = l.ic2[2];
  f3.ic2 = l.ic2[3];
}

// 0 where |x| < 1e-15, x elsewhere (NaN stays), as the one-channel step.
[[gnu::always_inline]] inline SvfLane flush_tiny(SvfLane x) noexcept {
  const SvfLane magnitude = (SvfLane)((SvfMask)x & 0x7FFFFFFF);
  const SvfMask tiny = magnitude < 1e-15F;
  return (SvfLane)((SvfMask)x & ~tiny);
}

// One sample in each lane.
template <SamplerFilterType kType>
[[gnu::always_inline]] inline SvfLane svf_step_lanes(SvfLanes& f, SvfLane in) noexcept {
  const SvfLane s = f.ic1;
  const SvfLane d = in - f.ic2;
  const SvfLane band = f.a1 * s + f.a2 * d;
  const SvfLane low = f.ic2 + f.a2 * s + f.a3 * d;
  f.ic1 = flush_tiny(2.0F * band - s);
  f.ic2 = flush_tiny(2.0F * low - f.ic2);
  if constexpr (kType == SamplerFilterType::BandPass) {
    return band;
  } else if constexpr (kType == SamplerFilterType::HighPass || kType == SamplerFilterType::Notch ||
                       kType == SamplerFilterType::Peak) {
    const SvfLane high = in - f.k * band - low;
    if constexpr (kType == SamplerFilterType::HighPass) return high;
    if constexpr (kType == SamplerFilterType::Notch) return low + high;
    return low - high;
  } else {
    return low;
  }
}

}  // namespace kv::audio::detail
