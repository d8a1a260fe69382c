// The built-in synth's plain records: a voice's own patch (SynthPatch, carried
// by live notes and track schedules) and the instrument-wide settings
// (SynthParams, the global patch that SET_SYNTH_PARAM edits and
// AudioCommand::SetSynthPatch installs). Both are copied whole and own no
// heap memory.
#pragma once

#include <cstdint>

namespace kv::audio {

struct SynthPatch {
  std::int32_t osc1_octave = 0;
  float osc1_level = 0.0F;
  std::int32_t osc2_octave = 0;
  float osc2_detune = 0.0F;  // cents
  float osc2_level = 0.0F;
  float cutoff = 0.0F;       // Hz
  float resonance = 0.0F;    // Q
  float attack = 0.0F;
  float decay = 0.0F;
  float sustain = 0.0F;
  float release = 0.0F;
  float filter_env_start = 0.0F;
  float filter_env_peak = 0.0F;
  float filter_env_sustain = 0.0F;
  float filter_attack = 0.0F;
  float filter_decay = 0.0F;
  float fm_ratio = 0.0F;
  float fm_index = 0.0F;
  float fm_feedback = 0.0F;
  float morph = 0.0F;
  float unison_detune = 0.0F;
  float damping = 0.0F;
  float stretch = 0.0F;
  float noise = 0.0F;
  float sub_level = 0.0F;
  float drive = 0.0F;
  float drive_in = 0.0F;
  float grain_ms = 0.0F;
  float grain_density = 0.0F;
  float grain_spread = 0.0F;
  float grain_scatter = 0.0F;
  float grain_position = 0.0F;
  float grain_scan = 0.0F;
  float grain_spray = 0.0F;
  float grain_window = 0.0F;
  float grain_reverse = 0.0F;
  float grain_pitch = 0.0F;
  float grain_level_rnd = 0.0F;
  float level_ref = 0.0F;
  std::uint8_t osc1_wave = 0;  // 0 sine, 1 saw, 2 square
  std::uint8_t osc2_wave = 0;
  std::uint8_t timbre = 0;     // 0 subtractive, 1 FM, 2 wavetable, 3 pluck, 4 granular, 5 kick
};

// The global patch; the defaults are the ones every new render context and
// session start from.
struct SynthParams {
  float osc1_level = 0.8F;
  std::int32_t osc1_octave = 0;
  float osc2_level = 0.0F;
  std::int32_t osc2_octave = 0;
  float osc2_detune = 0.0F;  // cents
  float filter_cutoff = 6000.0F;
  float filter_resonance = 1.0F;
  float amp_attack = 0.01F;
  float amp_decay = 0.15F;
  float amp_sustain = 0.7F;
  float amp_release = 0.3F;
  float lfo_rate = 4.0F;
  float lfo_depth = 0.0F;
  std::uint8_t osc1_wave = 1;  // saw
  std::uint8_t osc2_wave = 0;  // sine
  std::uint8_t lfo_dest = 0;   // 0 filter cutoff, 1 pitch, 2 amplitude
};

}  // namespace kv::audio
