// The rotary kind: a two-rotor rotating loudspeaker. The mono sum is split
// at 800 Hz into a horn and a drum band, each written into a short line and
// read by two microphones whose delays, levels and (horn) brightness follow
// the rotors; rotors spin up and down with their own time constants and can
// brake; a 48 Hz cabinet resonance, a drive stage and a dry/wet mix follow.
//
// `new_mod_delay_state` allocates the lines and runs off the audio thread;
// the setter (once per block), `process_rotary_sample` and `reset_rotary`
// are real-time safe on the thread that renders the chain.
#pragma once

#include "dsp/delay/delay_lines.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct RotaryState {
  CircularLine horn_line;
  CircularLine drum_line;
  double sample_rate = 48000.0;
  double horn_phase = 0.0, drum_phase = 0.0;  // cycles
  double horn_speed = 0.8, drum_speed = 0.65;  // Hz
  double horn_target = 2.54, drum_target = 2.105;
  double split1 = 0.0, split2 = 0.0;
  double horn_centre = 0.0, drum_centre = 0.0;  // samples
  double horn_sweep = 0.0, drum_sweep = 0.0;    // samples
  double horn_am = 0.21, drum_am = 0.132;
  double offset = 0.45;  // cycles
  double horn_gain = 0.9192388155425119, drum_gain = 0.9192388155425119;
  double drive = 0.15;
  double drive_norm = 1.1164541208297025;
  double mic = 0.5;
  double mix = 0.8;
  double tone_left = 0.0, tone_right = 0.0;
  double res1 = 0.0, res2 = 0.0;
  double res_radius = 0.985;
  double res_coef = 0.0;
  double inverse_rate = 0.0;
  double split_coef = 0.0;
  double horn_up = 0.0, horn_down = 0.0, drum_up = 0.0, drum_down = 0.0;
};

// In this order, as the chain passes them; each 0..1.
struct RotaryParams {
  double rate = 0.3;
  double depth = 0.6;
  double width = 0.9;
  double drive = 0.15;
  double balance = 0.5;
  double mix = 0.8;
  double mic_distance = 0.5;
  double brake = 0.0;
};

// sin(2π x) for x in cycles, the kind's polynomial (32-bit).
[[nodiscard]] float rotary_fast_sine(float x) noexcept;
// 1 - exp(-2π fc / sr), the kind's exponent-bit approximation (32-bit).
[[nodiscard]] float rotary_fast_coefficient(float fc, float sample_rate) noexcept;

// Lines of max(ceil(0.006 · sr) + 8, 8) samples. Allocates.
[[nodiscard]] RotaryState new_mod_delay_state(double sample_rate);
// Each value limited to 0..1; a value that is not a number counts as 0.
void set_mod_delay_params(RotaryState& s, const RotaryParams& p) noexcept;
[[nodiscard]] StereoSample process_rotary_sample(RotaryState& s, float left, float right) noexcept;
// Lines, angles, crossover, tone and resonator cleared; speeds at their targets.
void reset_rotary(RotaryState& s) noexcept;

}  // namespace kv::dsp
