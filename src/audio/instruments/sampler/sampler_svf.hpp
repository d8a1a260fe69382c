// The sampler voice's state-variable filter step: one channel at a time, or
// four channels (of up to four voices) in the lanes of one vector, each
// lane doing exactly the operations of the one-channel step, so both give
// the same bits. The output type is a template argument, so a window's run
// of frames chooses it once.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/instruments/sampler/sampler_lanes.hpp"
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

using SvfLane = Lanes4;
using SvfMask = std::int32_t __attribute__((vector_size(16)));

// Four filters without drive, one a lane.
struct SvfLanes {
  SvfLane k;
  SvfLane a1;
  SvfLane a2;
  SvfLane a3;
  SvfLane ic1;
  SvfLane ic2;
};

// A filter's eight floats in their order: g, k, a1, a2 | a3, ic1, ic2,
// drive.
static_assert(sizeof(SamplerSvf) == 8 * sizeof(float));
static_assert(offsetof(SamplerSvf, k) == 1 * sizeof(float) && offsetof(SamplerSvf, a1) == 2 * sizeof(float) &&
              offsetof(SamplerSvf, a2) == 3 * sizeof(float) && offsetof(SamplerSvf, a3) == 4 * sizeof(float) &&
              offsetof(SamplerSvf, ic1) == 5 * sizeof(float) && offsetof(SamplerSvf, ic2) == 6 * sizeof(float));

[[gnu::always_inline]] inline SvfLanes load_svf_lanes(const SamplerSvf& f0, const SamplerSvf& f1,
                                                      const SamplerSvf& f2, const SamplerSvf& f3) noexcept {
  float r[4][8];
  std::memcpy(r[0], &f0, sizeof f0);
  std::memcpy(r[1], &f1, sizeof f1);
  std::memcpy(r[2], &f2, sizeof f2);
  std::memcpy(r[3], &f3, sizeof f3);
  SvfLane lo0 = load_lanes(r[0]);
  SvfLane lo1 = load_lanes(r[1]);
  SvfLane lo2 = load_lanes(r[2]);
  SvfLane lo3 = load_lanes(r[3]);
  SvfLane hi0 = load_lanes(r[0] + 4);
  SvfLane hi1 = load_lanes(r[1] + 4);
  SvfLane hi2 = load_lanes(r[2] + 4);
  SvfLane hi3 = load_lanes(r[3] + 4);
  transpose4(lo0, lo1, lo2, lo3);
  transpose4(hi0, hi1, hi2, hi3);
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
