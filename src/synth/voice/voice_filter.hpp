// One stereo stage of the voice filter: ladder, two state-variable forms,
// comb and a three-formant vowel filter, behind an optional drive stage and
// a wet/dry mix. The voice's per-block update writes the coefficients.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv::synth {

// What one channel keeps for the comb, the vowel filter and the drive's
// anti-aliasing; the ladder and state-variable forms keep theirs in
// FilterLanes.
struct FilterChannel {
  std::array<float, 2048> comb{};
  std::uint64_t comb_write = 0;
  float comb_damp_state = 0.0F;
  std::array<float, 6> formant_state{};
  std::array<float, 3> formant_g{};
  float formant_cached_morph = -1.0F;
  float formant_cached_shift = -1.0F;
  float formant_cached_rate = -1.0F;
  float adaa_prev_x = 0.0F;
  float adaa_prev_F = 0.0F;
  float comb_delay = 2.0F;
};

// The ladder's and the state-variable forms' states and coefficients of both
// channels side by side (index 0 left, 1 right, 2 and 3 unused), so one
// vector instruction steps both channels with the arithmetic of one.
struct alignas(16) FilterLanes {
  using Lanes = std::array<float, 4>;
  std::array<Lanes, 4> ladder{};
  Lanes svf_ic1{};
  Lanes svf_ic2{};
  Lanes svf_g{};
  Lanes svf_a1{1.0F, 1.0F, 1.0F, 1.0F};
  Lanes svf_a2{};
  Lanes g{};
  Lanes c1{};
  Lanes c2{};
  Lanes fb_norm{1.0F, 1.0F, 1.0F, 1.0F};
  Lanes in_norm{1.0F, 1.0F, 1.0F, 1.0F};
};

struct VoiceFilter {
  FilterLanes lanes;
  std::array<FilterChannel, 2> ch{};
  std::uint32_t dither_rng = 0x6C8E9CF5u;
  float dither = 1.0F;
  float k = 0.0F;
  float drive = 0.0F;
  float drive_norm = 0.05F;  // the shaper's normaliser for `drive`, kept with it
  float morph = 0.0F;
  float mix = 0.0F;
  float comb_feedback = 0.0F;
  float comb_damp = 1.0F;
  float formant_shift = 1.0F;
  float formant_q = 1.0F;
  float sample_rate = 48000.0F;
  float svf_sat_threshold = 1.0F;
  std::uint8_t filter_type = 0;
  std::uint8_t mode = 0;
  std::uint8_t drive_shape = 0;
  std::uint8_t ladder_variant = 0;
};

// Delay lines and integrator states to zero (coefficients kept).
void clear_voice_filter(VoiceFilter& f) noexcept;
[[nodiscard]] float drive_shape_value(std::uint8_t shape, float x, float drive) noexcept;
void process_voice_filter(VoiceFilter& f, float& left, float& right) noexcept;
// n samples of process_voice_filter, left[j] and right[j] in place; the
// settings are read once (they change only in the per-block update).
void process_voice_filter_block(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept;

// Three filters of one setting (the voice's buses, whose halves share their
// coefficients) over n samples, filter k on left[k] and right[k], side by
// side: each gives the samples and end state of process_voice_filter_block
// alone. False, with nothing processed, when their settings differ, for the
// vowel filter, for the anti-aliased sine drive, and for the anti-aliased
// soft drive in front of any form but the comb.
[[nodiscard]] bool process_voice_filter_trio(VoiceFilter& a, VoiceFilter& b, VoiceFilter& c, float* const* left,
                                             float* const* right, std::size_t n) noexcept;

// The per-block coefficient update of one filter half from cutoff (Hz),
// resonance, drive, spread (−1..1), tone and level (the mix).
void update_filter_coefficients(VoiceFilter& f, float cutoff, float resonance, float drive, float spread,
                                float tone, float level, float sample_rate) noexcept;

}  // namespace kv::synth
