// The voice filter's stages that its one-channel runs (voice_filter.cpp) and
// its lane runs (voice_filter_lanes.cpp) share: the drive shapes and the
// comb's read position. Inline: the runs keep them in their loops.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "synth/osc/oscillator.hpp"
#include "synth/voice/voice_filter.hpp"

namespace kv::synth::detail {

inline constexpr float kDrivePi = std::numbers::pi_v<float>;

inline float drive_finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

inline float drive_norm(float drive) noexcept { return std::max(rational_tanh(std::min(14.0F * drive + 1.0F, 4.97F)), 0.05F); }

// The shaper with its normaliser given: the filter keeps the normaliser per
// block, since it depends on the drive alone.
inline float drive_shape_at(std::uint8_t shape, float x, float drive, float norm) noexcept {
  const float c = 14.0F * drive + 1.0F;
  const float u = c * x;
  switch (shape) {
    case 1: return u / (std::fabs(u) + 1.0F) * (drive + 1.0F);
    case 2: return u >= 0.0F ? rational_tanh(std::min(u, 4.97F)) / norm : 0.8F * rational_tanh(0.6F * u) / norm;
    case 3: return std::sin(u * 2.4F * kDrivePi / 2.0F);
    default: return rational_tanh(u) / norm;
  }
}

// The drive shapes 0 to 3, and the drive off (at or below 1e-4: the input
// passes).
constexpr int kDriveOff = 4;

struct ChannelDrive {
  float drive, c, plus_one, norm, sine_b;
};

inline ChannelDrive channel_drive(const VoiceFilter& f) noexcept {
  const float c = 14.0F * f.drive + 1.0F;
  return {f.drive, c, f.drive + 1.0F, f.drive_norm, c * 2.4F * kDrivePi / 2.0F};
}

// The drive stage of one channel for a known shape: the anti-aliased
// shapes 1 and 3 take the difference of the antiderivative between this
// sample and the last (their mean's shape where the two lie too close).
template <int Shape>
[[gnu::always_inline]] inline float drive_sample(const ChannelDrive& d, FilterChannel& ch, float x) noexcept {
  if constexpr (Shape == kDriveOff) {
    return x;
  } else if constexpr (Shape == 1 || Shape == 3) {
    float F;
    if constexpr (Shape == 1) {
      const float u = std::fabs(d.c * x);
      F = (u - std::log1p(u)) * d.plus_one / d.c;
    } else {
      F = -std::cos(x * d.sine_b) / d.sine_b;
    }
    float y;
    if (std::fabs(x - ch.adaa_prev_x) > 1e-5F) {
      y = (F - ch.adaa_prev_F) / (x - ch.adaa_prev_x);
    } else {
      y = drive_shape_at(Shape, (x + ch.adaa_prev_x) / 2.0F, d.drive, d.norm);
    }
    ch.adaa_prev_x = x;
    ch.adaa_prev_F = F;
    return drive_finite_or_zero(y);
  } else {
    return drive_shape_at(Shape, x, d.drive, d.norm);
  }
}

// One channel's comb line with its per-block read position.
struct CombLine {
  std::uint64_t di;
  float fr;
};

inline CombLine comb_line(const FilterChannel& ch) noexcept {
  const float delay = std::clamp(ch.comb_delay, 1.0F, 2046.0F);
  const auto di = static_cast<std::uint64_t>(delay);
  return {di, delay - static_cast<float>(di)};
}

// The ladder (types 0 and 5) and state-variable (1, 2) forms over a block,
// both channels in vector lanes (voice_filter_lanes.cpp).
void run_voice_filter_lanes(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept;

}  // namespace kv::synth::detail
