// The sampler's four-point cubic read (the read it uses while the sinc
// table is not built), both channels at once: the two channels ride in the
// two lanes of one small vector, each lane doing exactly the operations the
// one-channel read does, so a pair read gives the same bits as two
// one-channel reads (right = left for a mono sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "audio/instruments/sampler/sampler_sinc_kernel.hpp"
#include "audio/mixer/decoded_audio.hpp"

namespace kv::audio::detail {

// Left and right in lanes 0 and 1; lanes 2 and 3 ride along unused.
using CubicPair = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline CubicPair cubic_of(CubicPair ym1, CubicPair y0, CubicPair y1, CubicPair y2,
                                                 float x) noexcept {
  const CubicPair c1 = (y1 - ym1) / 2.0F;
  const CubicPair c2 = ym1 - 2.5F * y0 + 2.0F * y1 - y2 / 2.0F;
  const CubicPair c3 = 1.5F * (y0 - y1) + (y2 - ym1) / 2.0F;
  return ((c3 * x + c2) * x + c1) * x + y0;
}

// Channel 0 and channel `right` (1, or 0 for a mono sample) of frame i,
// 0 outside 0..frames - 1.
[[gnu::always_inline]] inline CubicPair cubic_point_pair(const float* data, std::int64_t i, std::size_t stride,
                                                         std::size_t right, std::int64_t frames) noexcept {
  if (i < 0 || i >= frames) return CubicPair{};
  const float* f = data + static_cast<std::size_t>(i) * stride;
  return CubicPair{f[0], f[right], 0.0F, 0.0F};
}

// The read of `data` (interleaved, `stride` channels, 0 read as 1, of which
// the first `frames` frames are read) at `position`.
[[gnu::always_inline]] inline StereoRead cubic_pair(const float* data, std::size_t stride, std::int64_t frames,
                                                    double position) noexcept {
  CubicPair p[4];
  std::int64_t i = 0;
  if (stride == 2 && position >= 1.0 && position < static_cast<double>(frames - 2)) {
    // Every point inside the sample (so is the position, whose truncation
    // is its floor): frames i - 1 and i in one load, i + 1 and i + 2 in
    // the next.
    i = static_cast<std::int64_t>(position);
    const float* f = data + static_cast<std::size_t>(i - 1) * 2;
    CubicPair a;
    CubicPair b;
    std::memcpy(&a, f, sizeof a);
    std::memcpy(&b, f + 4, sizeof b);
    p[0] = a;
    p[1] = __builtin_shufflevector(a, a, 2, 3, 2, 3);
    p[2] = b;
    p[3] = __builtin_shufflevector(b, b, 2, 3, 2, 3);
  } else {
    if (outside(position, frames)) return {};
    i = static_cast<std::int64_t>(position);
    const std::size_t right = stride >= 2 ? 1 : 0;
    for (std::int64_t k = 0; k < 4; ++k) p[k] = cubic_point_pair(data, i - 1 + k, stride, right, frames);
  }
  const auto x = static_cast<float>(position - static_cast<double>(i));
  const CubicPair r = cubic_of(p[0], p[1], p[2], p[3], x);
  return {r[0], r[1]};
}

}  // namespace kv::audio::detail
