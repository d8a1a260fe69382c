// The sampler tests' frame-by-frame reference forms, written out apart from
// the render's own so that a change to the render cannot change what it is
// checked against.
#pragma once

#include <cmath>
#include <cstring>

#include "audio/instruments/sampler_instrument.hpp"

namespace kv::audio {

inline bool sampler_bits_equal(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool sampler_bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One channel's integrators, the reference's own.
struct ReferenceSvfState {
  float ic1 = 0.0F;
  float ic2 = 0.0F;
};

// One sample of one channel with the voice's coefficients `c`.
inline float reference_svf_step(ReferenceSvfState& st, const SamplerSvf& c, float in, SamplerFilterType type) {
  float s = st.ic1;
  if (c.drive > 0.0F) {
    const float q = 1.0F + 3.0F * c.drive;
    s = std::tanh(st.ic1 * q) / q;
  }
  const float d = in - st.ic2;
  const float band = c.a1 * s + c.a2 * d;
  const float low = st.ic2 + c.a2 * s + c.a3 * d;
  st.ic1 = 2.0F * band - s;
  st.ic2 = 2.0F * low - st.ic2;
  if (std::abs(st.ic1) < 1e-15F) st.ic1 = 0.0F;
  if (std::abs(st.ic2) < 1e-15F) st.ic2 = 0.0F;
  const float high = in - c.k * band - low;
  switch (type) {
    case SamplerFilterType::BandPass: return band;
    case SamplerFilterType::HighPass: return high;
    case SamplerFilterType::Notch: return low + high;
    case SamplerFilterType::Peak: return low - high;
    default: return low;
  }
}

}  // namespace kv::audio
