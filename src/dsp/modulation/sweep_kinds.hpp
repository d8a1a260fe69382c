// The sweeping modulation kinds of the chain: chorus (up to four swept taps
// or a bucket-brigade line per side), flanger (a fixed and a swept tap, or a
// bucket-brigade line) and phaser (up to twelve first-order allpasses per
// side on a skewed-triangle sweep).
//
// `new_bbd_pair` and `new_short_mod_delay` allocate their lines and run off
// the audio thread; the setters (once per block), the per-sample functions
// and the resets are real-time safe and run on the thread that renders the
// chain.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/delay/delay_lines.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct ChorusState {
  CircularLine left_line;
  CircularLine right_line;
  BbdLine left_bbd;
  BbdLine right_bbd;
  // Copies of the parameters as last set.
  double rate = 0.8, depth = 0.4, delay_ms = 12.0, width = 0.6, mix = 0.4, voices = 3.0;
  double feedback_param = 0.0;
  std::uint8_t bbd_mode = 0;
  double sample_rate = 48000.0;
  std::array<double, 4> phase{};  // radians
  double increment = 0.0;         // radians per sample
  double centre = 0.0;            // samples
  double sweep = 0.0;             // samples
  double offset = 0.0;            // right-channel phase offset, radians
  std::uint64_t voice_count = 3;
  double feedback = 0.0;
  double last_left = 0.0, last_right = 0.0;
  double out_left = 0.0, out_right = 0.0;
  double fb_left = 0.0, fb_right = 0.0;
  double out_coef = 0.0, fb_coef = 0.0;
};

struct ChorusParams {
  double rate = 1.5;     // Hz
  double delay = 8.0;    // ms
  double depth = 0.4;
  double width = 1.0;
  double voices = 3.0;
  double feedback = 0.0;
  double mix = 0.3;
  double mode = 0.0;
};

struct FlangerState {
  CircularLine left_line;
  CircularLine right_line;
  BbdLine left_bbd;
  BbdLine right_bbd;
  double sample_rate = 48000.0;
  double phase = 0.0;  // radians
  double increment = 0.0;
  double centre = 0.0;  // samples
  double sweep = 0.0;   // samples
  double feedback = 0.5;
  double offset = 0.0;
  double mix = 0.5;
  double last_left = 0.0, last_right = 0.0;
  double fb_left = 0.0, fb_right = 0.0;
  double fb_coef = 0.0;
  std::uint8_t bbd_mode = 0;
};

struct FlangerParams {
  double rate = 0.3;  // Hz
  double manual = 0.2;
  double depth = 0.7;
  double feedback = 0.5;
  double width = 0.5;
  double mix = 0.5;
  double mode = 0.0;
  double buckets = 1024.0;
};

inline constexpr std::size_t kPhaserStages = 12;

struct PhaserState {
  std::array<double, kPhaserStages> left{};
  std::array<double, kPhaserStages> right{};
  std::array<double, kPhaserStages> spread{};
  double sample_rate = 48000.0;
  double nyquist = 24000.0;
  double mix = 0.5;
  double phase = 0.0, right_phase = 0.0;  // radians
  double increment = 0.0;
  double centre = 800.0;  // Hz
  double depth = 0.7;
  double feedback = 0.3;
  std::uint64_t stages = 6;
  double offset = 0.0;
  double last_left = 0.0, last_right = 0.0;
  double fb_left = 0.0, fb_right = 0.0;
  double fb_coef = 0.0;
  double character = 0.0;
};

// In this order, as the chain passes them.
struct PhaserParams {
  double rate = 0.5;  // Hz
  double depth = 0.7;
  double centre = 800.0;  // Hz
  double feedback = 0.3;
  double stages = 6.0;
  double width = 0.5;
  double mix = 0.5;
  double character = 0.0;
};

// Lines of max(ceil(0.047 · sr) + 8, 8) samples. Allocates.
[[nodiscard]] ChorusState new_bbd_pair(double sample_rate);
// Lines of max(ceil(0.018 · sr) + 8, 8) samples. Allocates.
[[nodiscard]] FlangerState new_short_mod_delay(double sample_rate);
[[nodiscard]] PhaserState new_phaser(double sample_rate) noexcept;

// Setters: each value limited to its range; values that are not numbers
// count as the lower limit.
void set_chorus_params(ChorusState& s, const ChorusParams& p) noexcept;
void set_flanger_params(FlangerState& s, const FlangerParams& p) noexcept;
void set_phaser_params(PhaserState& s, const PhaserParams& p) noexcept;

[[nodiscard]] StereoSample process_chorus_sample(ChorusState& s, double left, double right) noexcept;
[[nodiscard]] StereoSample process_flanger_sample(FlangerState& s, float left, float right) noexcept;
[[nodiscard]] StereoSample process_phaser_sample(PhaserState& s, float left, float right) noexcept;

// Audio state back to its built condition (the chorus voices at 0, π/2, π
// and 3π/2); coefficients stay.
void reset_chorus(ChorusState& s) noexcept;
void reset_flanger(FlangerState& s) noexcept;
void reset_phaser(PhaserState& s) noexcept;

}  // namespace kv::dsp
