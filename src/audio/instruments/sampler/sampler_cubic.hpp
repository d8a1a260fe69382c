// The sampler's four-point cubic read (the read it uses while the sinc
// table is not built), both channels at once: the two channels ride in the
// two lanes of one small vector, each lane doing exactly the operations the
// one-channel read does, so a pair read gives the same bits as two
// one-channel reads (right = left for a mono sample). Away from the edges a
// mono or stereo sample's four points come in one or two loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/instruments/sampler/sampler_lanes.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "audio/instruments/sampler/sampler_sinc_kernel.hpp"
#include "audio/mixer/decoded_audio.hpp"

namespace kv::audio::detail {

// Left and right in lanes 0 and 1; lanes 2 and 3 ride along unused. Four
// frames' reads of one channel where a read has a lane of its own.
using CubicPair = Lanes4;

[[gnu::always_inline]] inline CubicPair cubic_of(CubicPair ym1, CubicPair y0, CubicPair y1, CubicPair y2,
                                                 float x) noexcept {
  const CubicPair c1 = (y1 - ym1) / 2.0F;
  const CubicPair c2 = ym1 - 2.5F * y0 + 2.0F * y1 - y2 / 2.0F;
  const CubicPair c3 = 1.5F * (y0 - y1) + (y2 - ym1) / 2.0F;
  return ((c3 * x + c2) * x + c1) * x + y0;
}

// The same with a fraction of its own in each lane: four reads at once.
[[gnu::always_inline]] inline CubicPair cubic_of(CubicPair ym1, CubicPair y0, CubicPair y1, CubicPair y2,
                                                 CubicPair x) noexcept {
  const CubicPair c1 = (y1 - ym1) / 2.0F;
  const CubicPair c2 = ym1 - 2.5F * y0 + 2.0F * y1 - y2 / 2.0F;
  const CubicPair c3 = 1.5F * (y0 - y1) + (y2 - ym1) / 2.0F;
  return ((c3 * x + c2) * x + c1) * x + y0;
}

// One lane of cubic_of, on its own: the same operations in the same order.
[[gnu::always_inline]] inline float cubic_of(float ym1, float y0, float y1, float y2, float x) noexcept {
  const float c1 = (y1 - ym1) / 2.0F;
  const float c2 = ym1 - 2.5F * y0 + 2.0F * y1 - y2 / 2.0F;
  const float c3 = 1.5F * (y0 - y1) + (y2 - ym1) / 2.0F;
  return ((c3 * x + c2) * x + c1) * x + y0;
}

// The read of a mono sample at `position` whose four points all lie inside
// it (1 <= position < frames - 2): one lane's operations, in both channels.
[[gnu::always_inline]] inline StereoRead mono_cubic(const float* data, double position) noexcept {
  const auto i = static_cast<std::int64_t>(position);
  const float* f = data + (i - 1);
  const auto x = static_cast<float>(position - static_cast<double>(i));
  const float y = cubic_of(f[0], f[1], f[2], f[3], x);
  return {y, y};
}

// Whether a read at `position` of a sample of `frames` frames finds all
// four points inside it.
[[gnu::always_inline]] inline bool cubic_inside(double position, std::int64_t frames) noexcept {
  return position >= 1.0 && position < static_cast<double>(frames - 2);
}

// Whether reads at four positions all do, `limit` being frames - 2.
[[gnu::always_inline]] inline bool cubic_inside4(double p0, double p1, double p2, double p3, double limit) noexcept {
  using Pair = double __attribute__((vector_size(16)));
  const Pair a{p0, p1};
  const Pair b{p2, p3};
  const auto in = (a >= 1.0) & (a < limit) & (b >= 1.0) & (b < limit);
  return (in[0] & in[1]) != 0;
}

// Four positions' first frames (i) and fractions (x, a lane each).
struct CubicSpots {
  std::int64_t i[4];
  CubicPair x;
};

[[gnu::always_inline]] inline CubicSpots cubic_spots(double p0, double p1, double p2, double p3) noexcept {
  CubicSpots s;
  s.i[0] = static_cast<std::int64_t>(p0);
  s.i[1] = static_cast<std::int64_t>(p1);
  s.i[2] = static_cast<std::int64_t>(p2);
  s.i[3] = static_cast<std::int64_t>(p3);
  s.x = CubicPair{static_cast<float>(p0 - static_cast<double>(s.i[0])), static_cast<float>(p1 - static_cast<double>(s.i[1])),
                  static_cast<float>(p2 - static_cast<double>(s.i[2])), static_cast<float>(p3 - static_cast<double>(s.i[3]))};
  return s;
}

// Mono reads at four positions, each with all four points inside the
// sample: the points of each in one load, turned so that a lane holds a
// read, then mono_cubic's operations in every lane.
[[gnu::always_inline]] inline CubicPair mono_cubic4(const float* data, const CubicSpots& s) noexcept {
  CubicPair r0;
  CubicPair r1;
  CubicPair r2;
  CubicPair r3;
  std::memcpy(&r0, data + (s.i[0] - 1), sizeof r0);
  std::memcpy(&r1, data + (s.i[1] - 1), sizeof r1);
  std::memcpy(&r2, data + (s.i[2] - 1), sizeof r2);
  std::memcpy(&r3, data + (s.i[3] - 1), sizeof r3);
  transpose4(r0, r1, r2, r3);
  return cubic_of(r0, r1, r2, r3, s.x);
}

// Stereo reads at four positions, each with all four points inside the
// sample: frames i - 1 and i in one load, i + 1 and i + 2 in the next,
// turned so that a lane holds a read of one channel; then the pair read's
// operations in every lane. Left and right.
[[gnu::always_inline]] inline void stereo_cubic4(const float* data, const CubicSpots& s, CubicPair& left,
                                                 CubicPair& right) noexcept {
  CubicPair a[4];
  CubicPair b[4];
  for (int k = 0; k < 4; ++k) {
    const float* f = data + static_cast<std::size_t>(s.i[k] - 1) * 2;
    std::memcpy(&a[k], f, sizeof a[k]);
    std::memcpy(&b[k], f + 4, sizeof b[k]);
  }
  // a: left and right of frames i - 1 and i; b: of i + 1 and i + 2.
  transpose4(a[0], a[1], a[2], a[3]);
  transpose4(b[0], b[1], b[2], b[3]);
  left = cubic_of(a[0], a[2], b[0], b[2], s.x);
  right = cubic_of(a[1], a[3], b[1], b[3], s.x);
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
  const bool inside = cubic_inside(position, frames);
  if (stride == 1 && inside) return mono_cubic(data, position);
  if (stride == 2 && inside) {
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
