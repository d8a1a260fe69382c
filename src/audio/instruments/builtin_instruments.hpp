// The render context's built-in instruments as far as a new stream sets them
// up: the built-in synth (voice pool, tables, global patch), the kick voice
// and the drum kit's slots. Their per-sample rendering, voice allocation and
// triggering belong to the instrument stages; these records only carry the
// state those stages start from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "audio/instruments/kick_params.hpp"
#include "audio/instruments/synth_patch.hpp"
#include "dsp/drum/drum_voice.hpp"

namespace kv::audio {

inline constexpr std::size_t kSynthVoices = 32;
inline constexpr std::uint8_t kEnvelopeStageOff = 4;

struct SynthVoice {
  bool active = false;
  std::uint8_t envelope_stage = kEnvelopeStageOff;
  std::vector<float> pluck_line;  // zeroed, pluck_line_length() samples
};

struct SynthInstrument {
  std::array<SynthVoice, kSynthVoices> voices;
  std::vector<float> sine_table;
  std::vector<float> timbre_table;
  std::vector<float> grain_source;
  float lfo_phase = 0.0F;
  SynthParams patch;  // the global patch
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
  std::uint8_t choke_group = 0;
  std::uint64_t alternate = 0;  // the voice a hit takes when both sound
  std::array<dsp::DrumVoice, 2> voices{};
  dsp::DrumVoiceParams params = dsp::default_drum_voice_params();
};

// The kit's slots (triggered and rendered in drum_kit.hpp).
struct DrumKit {
  std::array<DrumSlot, kDrumKitSlots> slots;
  std::uint32_t scheduled_hits_this_frame = 0;  // the schedule's hits fired in the current frame
};

// 16 slots, each with two idle voices at `sample_rate` and the default
// parameters. Set-up only.
void init_drum_kit(DrumKit& kit, float sample_rate);

}  // namespace kv::audio
