// The safety limiter on the master bus: a stereo-linked look-ahead
// brick-wall limiter at four times the stream rate with a 16x true-peak
// detector, a release that follows the programme's crest factor, a hard
// clip at the ceiling (-0.5 dBFS) and triangular dither of one 24-bit step.
// The oversampling stages, delay lines and peak windows live in the DSP
// core's limiter record; the gains, the delay position and the dither live
// here with the render context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/limiter/master_limiter.hpp"

namespace kv::audio {

inline constexpr float kSafetyCeiling = 0.94406086F;
inline constexpr float kSafetyDitherAmplitude = 1.1920929e-7F;  // 2^-23

struct SafetyLimiterState {
  std::array<float, 2> gain{1.0F, 1.0F};
  std::size_t delay_position = 0;  // read and write position of both delay lines
  std::array<std::uint32_t, 2> dither_state{0x9E3779B9U, 0x7F4A7C15U};
  std::array<float, 2> dither_amplitude{kSafetyDitherAmplitude, kSafetyDitherAmplitude};
};

// One frame through the limiter, with the four clamped samples per channel
// at the 4x rate that were down-sampled into it.
struct SafetyLimiterFrame {
  float left = 0.0F;
  float right = 0.0F;
  std::array<float, 4> oversampled_left{};
  std::array<float, 4> oversampled_right{};
};

// One frame; configures the limiter for 4x (3 ms look-ahead) first when it
// is set up otherwise. Audio thread; allocates nothing.
[[nodiscard]] SafetyLimiterFrame safety_limit_frame_rt(dsp::MasterLimiter& limiter, SafetyLimiterState& state,
                                                       float left, float right) noexcept;

// The first `frames` samples of both channels, in place. Audio thread.
void run_safety_limiter_rt(dsp::MasterLimiter& limiter, SafetyLimiterState& state, float* left, float* right,
                           std::uint32_t frames) noexcept;

// The latency the limiter adds at the stream rate: the look-ahead plus the
// oversampling filters' delay (16 at 2x, 24 at 4x).
[[nodiscard]] std::uint32_t safety_limiter_latency(const dsp::MasterLimiter& limiter) noexcept;

}  // namespace kv::audio
