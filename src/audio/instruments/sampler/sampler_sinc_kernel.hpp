// The windowed-sinc kernel as the reads see it: the kernel
// (sampler_sinc_table() once published) and its phase-major copy, both
// built once by ensure_sinc_table (sampler_sinc_table.cpp), and the taps a
// read at a position and speed takes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::audio::detail {

// The same kernel values phase-major: row p (0..1024) holds
// table[c * 1024 + p] for the sixteen crossings c, so row p + 1 holds the
// points one after row p's. A read at a speed of 1 or less takes its taps
// a whole crossing apart, all at one phase on either side of the position,
// so the taps' points are consecutive in two rows, and the points after
// them in the two rows below: a few vector loads instead of a load per
// tap. kPhasePad floats before and after let a load of eight reach past a
// row's ends (those lanes are never used).
inline constexpr std::size_t kPhaseRow = 16;
inline constexpr std::size_t kPhaseRows = 1025;
inline constexpr std::size_t kPhasePad = 32;
// The kernel, published once built (release; a read loads it with acquire).
extern std::atomic<const float*> table_ready;
extern const float* phase_major;  // published by table_ready

struct TapRange {
  std::int64_t first = 0;
  std::int64_t last = -1;
  double cf = 1.0;
};

// floor and ceil of a tap bound or a position as whole numbers, without
// the library calls (three per read); exact for every value a read sees,
// which lies within the sample's frame range widened by 64.
[[gnu::always_inline]] inline std::int64_t floor_whole(double x) noexcept {
  const auto t = static_cast<std::int64_t>(x);
  return static_cast<double>(t) > x ? t - 1 : t;
}

[[gnu::always_inline]] inline std::int64_t ceil_whole(double x) noexcept {
  const auto t = static_cast<std::int64_t>(x);
  return static_cast<double>(t) < x ? t + 1 : t;
}

[[gnu::always_inline]] inline TapRange taps_of(double position, float speed, std::int64_t frames) noexcept {
  const float s = std::clamp(speed, 1e-6F, 4.0F);
  TapRange r;
  // min(1 / s, 1) and 16 / cf; at speeds up to 1 that is 1 and 16, with
  // no division.
  r.cf = s > 1.0F ? 1.0 / static_cast<double>(s) : 1.0;
  const double half = s > 1.0F ? 16.0 / r.cf : 16.0;
  r.first = std::max<std::int64_t>(ceil_whole(position - half), 0);
  r.last = std::min<std::int64_t>(floor_whole(position + half), frames - 1);
  return r;
}


// readable_frames without a division for the one- and two-channel samples
// every read of them would otherwise pay for.
[[gnu::always_inline]] inline std::int64_t readable_frames_of(const DecodedAudio& sample, std::size_t stride) noexcept {
  const std::size_t size = sample.samples.size();
  const std::size_t held = stride == 2 ? size >> 1U : (stride == 1 ? size : size / stride);
  return static_cast<std::int64_t>(std::min<std::uint64_t>(sample.frames, held));
}

[[gnu::always_inline]] inline bool outside(double position, std::int64_t frames) noexcept {
  return !(position >= 0.0) || position >= static_cast<double>(frames);
}

}  // namespace kv::audio::detail
