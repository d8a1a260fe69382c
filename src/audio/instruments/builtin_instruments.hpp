// The render context's built-in instruments as a new stream sets them up:
// the built-in synth (voice pool, tables, global patch), the kick voice and
// the drum kit's slots. Voice allocation and rendering of the synth are in
// synth_voice.hpp and synth_render.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/engine/inline_str64.hpp"
#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "audio/instruments/kick_params.hpp"
#include "audio/instruments/synth_patch.hpp"
#include "dsp/drum/drum_voice.hpp"

namespace kv::audio {

inline constexpr std::size_t kSynthVoices = 32;
inline constexpr std::size_t kSynthGrains = 24;
inline constexpr std::uint8_t kEnvelopeStageOff = 4;

// One sounding grain of a granular voice.
struct SynthGrain {
  float position = 0.0F;   // samples into the grain texture
  float increment = 0.0F;  // samples per sample, negative: reversed
  std::uint32_t age = 0;
  std::uint32_t length = 2;
  float inverse_length = 0.5F;
  float gain = 0.0F;
};

// Who plays a voice: the track whose note started it (empty: none), which
// note-offs and retriggers match, and that track's strip row in the current
// mixer (-1: the synth bus), resolved again from the id at every mixer
// install so the voice stays on its track while rows move.
struct SynthOwner {
  InlineStr64 track;
  std::int32_t row = -1;
};

// One voice: who plays it, its own patch copy (has_patch 1) and its whole
// sound state. Plain values apart from the pluck line, sized at set-up.
struct SynthVoice {
  bool active = false;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  SynthOwner owner;
  float frequency = 440.0F;
  std::uint64_t stamp = 0;
  std::uint64_t taken_at = 0;  // the stamp of the note that took the voice; a retrigger keeps it
  std::uint32_t has_patch = 0;
  SynthPatch patch;

  // amplitude envelope; the key pair caches the stage's multiplier. The
  // level runs in double so that a segment of thousands of tiny steps ends
  // on its sample.
  std::uint8_t envelope_stage = kEnvelopeStageOff;
  double level = 0.0;
  double release_start = 0.0;
  double stage_coefficient = 0.0;
  float key_a = 0.0F;
  float key_b = 0.0F;

  // voice filter (used while coefficients_valid) and filter envelope
  bool coefficients_valid = false;
  std::array<float, 5> coefficients{};  // b0 b1 b2 a1 a2
  float filter_s1 = 0.0F;
  float filter_s2 = 0.0F;
  std::uint32_t filter_env_counter = 0;
  bool filter_env_off = true;

  // oscillators
  float osc_phase1 = 0.0F;
  float osc_phase2 = 0.0F;
  float sub_phase = 0.0F;
  float fm_carrier_phase = 0.0F;
  float fm_modulator_phase = 0.0F;
  float fm_previous = 0.0F;
  std::array<float, 3> unison_phases{};
  float wavetable_phase2 = 0.0F;
  float unison_ratio = 1.0F;
  float detune_key = 0.0F;
  float detune_ratio = 1.0F;
  std::uint8_t band1 = 0;
  std::uint8_t band2 = 0;

  // plucked string
  float pluck_delay = 2.0F;
  float pluck_feedback = 0.0F;
  float loop_state = 0.0F;
  float allpass_in = 0.0F;
  float allpass_out = 0.0F;
  std::size_t pluck_write = 0;
  std::vector<float> pluck_line;  // zeroed, pluck_line_length() samples

  std::uint32_t random_state = 1;

  // granular
  std::array<SynthGrain, kSynthGrains> grains{};
  std::uint32_t grain_count = 0;
  float grain_countdown = 0.0F;
  float grain_scan = 0.0F;
  float grain_ratio = 1.0F;

  // waveshaper (0 drive gain: off)
  double drive_gain = 0.0;
  double drive_norm = 1.0;
  double drive_in = 1.0;
  double drive_out = 1.0;
  double drive_u_prev = 0.0;
  double drive_f_prev = 0.0;
};

// What the voices of one block share: the LFO value and the filter of the
// voices without a patch (b0 b1 b2 a1 a2).
struct SynthBlockState {
  float lfo_value = 0.0F;
  std::array<float, 5> filter{};
};

struct SynthInstrument {
  std::array<SynthVoice, kSynthVoices> voices;
  std::array<float, kSynthVoices> voice_outputs{};  // this frame's strip-routed samples
  std::vector<float> sine_table;
  std::vector<float> timbre_table;
  std::vector<float> grain_source;
  float sample_rate = 48000.0F;
  float lfo_phase = 0.0F;
  std::uint64_t note_counter = 0;
  SynthParams patch;  // the global patch
  SynthBlockState block;
};

// Builds the idle synth with its tables at `sample_rate`. Set-up only.
[[nodiscard]] SynthInstrument new_synth_instrument(float sample_rate);

// One synthesized kick drum (triggered and sounded in kick_voice.hpp).
struct KickVoice {
  float sample_rate = 48000.0F;
  // Time since the trigger (s), main, sub and drift oscillator phases.
  std::array<float, 4> running{};
  float drift = 0.0F;         // Hz offset of this hit's start pitch
  float level = 0.0F;         // output level of this hit
  float drive_amount = 0.0F;  // saturation amount of this hit, 0..1
  std::uint32_t random_state = 0x5EED1234U;
  bool active = false;
  KickParams params;
};

inline constexpr std::size_t kDrumKitSlots = 16;

struct DrumSlot {
  Owned<SamplerInstrument> sampler;  // none: the slot plays a synthesized voice
  // Whether the sampler plays on the strip of the track it was mounted
  // under (as of its last relink): when that track goes, so does its sound.
  bool sampler_on_own_track = false;
  std::uint8_t choke_group = 0;
  std::uint64_t alternate = 0;  // the voice a hit takes when both sound
  std::array<dsp::DrumVoice, 2> voices{};
  dsp::DrumVoiceParams params = dsp::default_drum_voice_params();
};

// The kit's slots (triggered and rendered in drum_kit.hpp).
struct DrumKit {
  std::array<DrumSlot, kDrumKitSlots> slots;
  dsp::DrumVoice idle_voice;  // what every slot voice is when the kit is built
  std::uint32_t scheduled_hits_this_frame = 0;  // the schedule's hits fired in the current frame
};

// 16 slots, each with two idle voices at `sample_rate` and the default
// parameters. Set-up only.
void init_drum_kit(DrumKit& kit, float sample_rate);

}  // namespace kv::audio
