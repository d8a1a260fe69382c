// ProReverb: the stereo reverb of the chain's reverb kind (also built by the
// pedal board and the synth rack with their own values). An eight-line
// feedback delay network with pre-delay, early reflections, modulated input
// allpasses, an optional dispersion chain, per-line damping and nested
// allpasses, Hadamard or Householder mixing, a low-band feedback gain, an
// octave shimmer, and gate, ducking and bloom envelopes on the output.
// Ten presets set the network's character.
//
// new_pro_reverb allocates (off the audio thread); the setter, the sample step
// and the reset are real-time safe and run on the thread that renders.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/delay/delay_lines.hpp"

namespace kv::dsp {

struct ProReverbParams {
  double decay = 0.5;
  double damp = 0.4;
  double size = 0.5;
  double predelay = 0.0;
  double width = 1.0;
  double mix = 0.25;
  double diffusion = 0.7;
  double mod_rate = 0.8;
  double mod_depth = 0.35;
  double shimmer = 0.0;
  double shimmer_semitones = 12.0;
  double low_cut = 0.1;
  double gate_time = 0.25;
  double bass_mult = 1.0;
  double early = 0.35;
  double duck = 0.0;
  double freeze = 0.0;
  double bloom = 0.0;
  std::uint8_t type = 0;  // preset 0..9; above 9 runs as 0
};

struct NestedAllpass {
  CircularLine outer;
  CircularLine inner;
  double ga = 0.5;
  double gb = 0.5;
  double outer_delay = 1.0;
  double inner_delay = 1.0;
  double phase = 0.0;
  double increment = 0.0;
  double depth = 0.0;
};

inline constexpr std::size_t kReverbLines = 8;
inline constexpr std::size_t kDispersionStages = 40;

// The line noise generators' starting states.
inline constexpr std::array<std::uint32_t, kReverbLines> kReverbNoiseSeeds{
    2673524504U, 1032992969U, 3687428730U, 2046897195U, 406365660U, 3060801421U, 1420269886U, 4074705647U};

struct ProReverb {
  std::array<CircularLine, kReverbLines> lines;
  std::array<NestedAllpass, kReverbLines> nested;
  std::array<float, kDispersionStages> disp_in{};
  std::array<float, kDispersionStages> disp_out{};
  double dispersion_coeff = 0.6;
  std::array<ModulatedDelay, 4> diffusers;
  CircularLine predelay_line;
  CircularLine early_line;
  PitchShifter shimmer_shifter;
  ProReverbParams params;
  double sample_rate = 48000.0;

  std::array<double, kReverbLines> base_delay{};
  std::array<double, kReverbLines> damp_state{};
  std::array<double, kReverbLines> phase1{};
  std::array<double, kReverbLines> inc1{};
  std::array<double, kReverbLines> phase2{};
  std::array<double, kReverbLines> inc2{};
  std::array<float, kReverbLines> outputs{};

  double g = 0.0, dry = 1.0, wet = 0.0, damp_coeff = 0.0, mod_depth = 0.0;

  std::array<std::uint32_t, kReverbLines> noise_state = kReverbNoiseSeeds;
  std::array<float, kReverbLines> noise_filtered{};
  double noise_coeff = 0.0, noise_scale = 1.0;

  double nested_coeff = 0.0;
  std::uint64_t active_diffusers = 4;
  double diffusion = 0.0;

  double hp_even_out = 0.0, hp_even_in = 0.0, hp_odd_out = 0.0, hp_odd_in = 0.0, hp_coeff = 0.0;

  double predelay_samples = 0.0;

  std::array<float, 8> early_delay{};
  std::array<float, 8> early_left{};
  std::array<float, 8> early_right{};
  double early_level = 0.0;

  double shimmer_amount = 0.0, shimmer_lp_even = 0.0, shimmer_lp_odd = 0.0, shimmer_coeff = 0.0;

  std::array<float, kReverbLines> low_state{};
  double low_coeff = 0.0, low_extra = 0.0;

  double duck_amount = 0.0, duck_env = 0.0, duck_attack = 0.0, duck_release = 0.0;

  double bloom_amount = 0.0, bloom_length = 1.0, bloom_counter = 0.0, last_level = 0.0;

  double gate_env = 0.0, gate_gain = 0.0, gate_counter = 0.0, gate_hold = 0.0, gate_attack = 0.0,
         gate_release = 0.0;

  bool householder = false, noise_mod = false, wide = false, dispersion = false, gate = false;
};

struct ReverbStereo {
  double left = 0.0;
  double right = 0.0;
};

[[nodiscard]] ProReverb new_pro_reverb(double sample_rate);
// Out-of-range and non-finite values are limited; keeps the audio state.
void set_pro_reverb_params(ProReverb& r, const ProReverbParams& params) noexcept;
// Non-finite inputs count as silence.
[[nodiscard]] ReverbStereo process_reverb_sample(ProReverb& r, double left, double right) noexcept;
void reset_pro_reverb(ProReverb& r) noexcept;
// A part of reset_pro_reverb's clearing, for a rest spread over blocks: at
// most `budget` samples of the lines, taken from it (clear_line_part). The
// reverb must not run until its reset_pro_reverb. True once the lines hold
// nothing.
bool clear_reverb_lines_part(ProReverb& r, std::size_t& budget) noexcept;

// The reverb kind's "reverb.type" (0..9) to its preset.
[[nodiscard]] std::uint8_t reverb_preset_from_type(int type) noexcept;

}  // namespace kv::dsp
