// ProDelay: the stereo delay of the chain's delay kind (also built by the
// pedal board and the synth rack with their own values). Two 2.5 s lines,
// wow/flutter/LFO modulation, tone filters, tape colour, DC blocker and
// saturation in the feedback path, eight modes and an equal-power mix.
//
// new_pro_delay allocates (off the audio thread); the setter, the sample step
// and the reset are real-time safe and run on the thread that renders.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/delay/delay_lines.hpp"

namespace kv::dsp {

enum class ProDelayMode : std::uint8_t {
  Clean = 0,
  Tape = 1,
  LoFi = 2,
  PingPong = 3,
  MultiTap = 4,
  Reverse = 5,
  Diffused = 6,
  Ducking = 7,
};

struct ProDelayParams {
  double time = 0.3;
  double feedback = 0.35;
  double tone = 8000.0;
  double width = 0.5;
  double mix = 0.3;
  double wow = 0.0;
  double flutter = 0.0;
  double saturation = 0.0;
  double spread = 0.0;
  double taps = 3.0;
  double duck = 0.0;
  double pitch = 12.0;
  std::uint8_t mode = 0;  // ProDelayMode; other values behave as Tape
  bool hold = false;
};

struct ProDelay {
  CircularLine left_line;
  CircularLine right_line;
  PitchShifter shifter;
  std::array<ModulatedDelay, 4> left_diffusers;
  std::array<ModulatedDelay, 4> right_diffusers;
  ProDelayParams params;
  double sample_rate = 48000.0;

  double current_left = 0.0, current_right = 0.0;
  double target_left = 0.0, target_right = 0.0;
  double time_coeff = 0.0;

  double feedback = 0.0, dry = 1.0, wet = 0.0, tone_coeff = 0.0, lp2_coeff = 0.0, drive = 1.0, cross = 0.0;
  double wow_depth = 0.0, flutter_depth = 0.0, wow_increment = 0.0, flutter_increment = 0.0;

  std::uint64_t taps = 1;
  double reverse_phase = 0.0, reverse_period = 1.0, reverse_range = 2.0;
  std::uint64_t active_diffusers = 0;

  double lfo_phase = 0.0, lfo_increment = 0.0, lfo_depth = 0.0;

  double duck_amount = 0.0, duck_env = 0.0, duck_attack = 0.0, duck_release = 0.0;

  double hold_increment = 0.0, hold_phase = 0.0, held_left = 0.0, held_right = 0.0, hold_noise = 0.0;

  double lp1_left = 0.0, lp1_right = 0.0, lp2_left = 0.0, lp2_right = 0.0;

  double dc_out_left = 0.0, dc_in_left = 0.0, dc_out_right = 0.0, dc_in_right = 0.0, dc_coeff = 0.0;
  double hp_in_left = 0.0, hp_out_left = 0.0, hp_in_right = 0.0, hp_out_right = 0.0, hp_coeff = 0.0;
  double tape_bias = 0.0;

  double wow_phase = 0.0, flutter_phase = 0.0, wow_noise = 0.0, flutter_noise = 0.0;
  double wow_noise_coeff = 0.0, flutter_noise_coeff = 0.0, wow_noise_scale = 1.0, flutter_noise_scale = 1.0;

  std::uint32_t rng = 1831565813U;

  bool initialised = false, freeze = false, multi_tap = false, mono_input = false, reverse = false,
       diffused = false, lfo = false, lofi = false, tape = false;
};

struct DelayStereo {
  double left = 0.0;
  double right = 0.0;
};

[[nodiscard]] ProDelay new_pro_delay(double sample_rate);
// Recomputes every derived value; keeps lines, phases, envelopes and filter
// states. Out-of-range and non-finite values are limited.
void set_pro_delay_params(ProDelay& d, const ProDelayParams& params) noexcept;
// Non-finite inputs count as silence.
[[nodiscard]] DelayStereo process_delay_sample(ProDelay& d, double left, double right) noexcept;
void reset_delay(ProDelay& d) noexcept;
// A part of reset_delay's clearing, for a rest spread over blocks: at most
// `budget` samples of the lines, taken from it (clear_line_part). The delay
// must not run until its reset_delay. True once the lines hold nothing.
bool clear_delay_lines_part(ProDelay& d, std::size_t& budget) noexcept;

// The delay kind's "delay.type" (0..8) and "delay.taps" to a mode.
[[nodiscard]] ProDelayMode delay_mode_from_type(int type, double taps) noexcept;

}  // namespace kv::dsp
