// One synth-engine voice: six oscillator slots with unison copies, three
// stereo filter stages of two halves, eight envelopes, three LFOs and the
// per-voice modulation state. Kept free of engine-only state so that other
// instruments can play the same voices.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "synth/osc/oscillator.hpp"
#include "synth/params/hyper_params.hpp"
#include "synth/voice/envelope.hpp"
#include "synth/voice/matrix.hpp"
#include "synth/voice/voice_filter.hpp"

namespace kv::synth {

inline constexpr std::size_t kUnisonCopiesMax = 7;

struct OscillatorSlot {
  Oscillator oscillator;
  std::vector<Oscillator> unison;  // reserved for 7 at construction
  std::uint64_t unison_count = 1;
  std::array<float, kUnisonCopiesMax> detune_ratios{1, 1, 1, 1, 1, 1, 1};
  std::array<float, kUnisonCopiesMax> unison_pans{};
  float level = 0.0F;
  float pan_left = 0.7071068F;
  float pan_right = 0.7071068F;
  float pitch = 60.0F;
  float target_pitch = 60.0F;
  float glide_coeff = 1.0F;
  float pitch_offset = 0.0F;
  float unison_gain = 1.0F;
  float unison_norm = 1.0F;
  float cached_pitch = 0.0F;  // NaN at construction
  float frequency = 440.0F;
  float filter_balance = 0.0F;
  float bus3_send = 0.0F;
  std::uint8_t enabled = 1;
  std::uint8_t stereo_model = 0;
  std::uint8_t kind = 0;
  std::uint8_t sub_model = 0;
};

struct FilterStage {
  VoiceFilter a;
  VoiceFilter b;
};

// The expression pad of the sequencer: a flag and two values.
struct ExpressionPad {
  std::uint8_t flag = 0;
  float x = 0.5F;
  float y = 0.5F;
};

enum class VoiceStartMode : std::uint8_t { Restart = 0, Glide = 1, Legato = 2 };

struct HyperVoice {
  std::array<OscillatorSlot, kOscSlots> slots;
  std::array<std::uint8_t, 8> envelope_in_use{1, 1, 0, 0, 0, 0, 0, 0};
  std::array<FilterStage, 3> filter_stages;
  std::array<VoiceLfo, 3> lfos;
  std::array<VoiceEnvelope, 8> envelopes;
  // Samples rendered since envelopes 1 to 7 last moved: nothing reads them
  // between block passes, so they move a block at a time (see
  // settle_voice_envelopes); the amplitude envelope moves every sample.
  std::uint32_t deferred_envelope_ticks = 0;
  ModOffsets mod;  // touched list and offsets
  float drift_phase = 0.0F;
  float drift_previous = 0.6753684F;
  float drift_target = 0.40903008F;
  std::uint32_t drift_state = 0xB45B1949u;
  std::uint64_t age = 0;
  float filter_gain_a = 1.0F;
  float filter_gain_b = 1.0F;
  std::array<float, 6> slot_peaks{};
  float filter_meter_a = 0.0F;
  float filter_meter_b = 0.0F;
  std::array<float, 8> envelope_positions{};
  std::uint32_t random_state = 0x9E3779B9u;
  float velocity = 1.0F;
  std::array<float, 3> expression{};
  std::array<float, 5> breath{};
  float note_random = 0.0F;
  float sample_rate = 48000.0F;
  float output_gain_a = 1.0F;
  float output_gain_b = 1.0F;
  float pan_left = 0.7071068F;
  float pan_right = 0.7071068F;
  float tuning_offset = 0.0F;
  std::array<float, 2> expression_xy{};
  float send_b = 0.0F;
  float send_c = 0.0F;
  std::array<float, 17> source_snapshot{};
  std::array<float, 3> lfo_phases{};
  float declick_gain = 1.0F;
  float declick_step = 0.0F;
  std::uint16_t oscillator_count = 0;
  std::array<std::uint8_t, 3> lfo_in_use{};
  std::uint8_t active = 0;
  std::uint8_t gain_shaping = 1;
  std::array<std::uint8_t, 3> bus_enabled{1, 0, 0};
  std::array<std::uint8_t, 3> bus_processed{1, 0, 0};
  std::uint8_t filter_routing = 0;
  std::uint8_t note = 60;
};

// One voice's six outputs: A, B and C, each left and right.
using VoiceFrame = std::array<float, 6>;

// Allocates: off the audio thread.
void init_hyper_voice(HyperVoice& voice, float sample_rate);
// Replaces oscillators whose (kind, sub-model) changed and grows or trims
// the unison copies. Allocates: off the audio thread.
void configure_voice_oscillators(HyperVoice& voice, const std::array<std::uint8_t, 6>& kinds,
                                 const std::array<std::uint8_t, 6>& sub_models,
                                 const std::array<std::uint64_t, 6>& unison_counts,
                                 const std::array<std::uint8_t, 6>& slot_on, std::uint32_t voice_index);

void update_voice_envelopes(HyperVoice& voice, const HyperParams& params) noexcept;
void hyper_voice_note_on(HyperVoice& voice, std::uint8_t note, float velocity, const HyperParams& params,
                         VoiceStartMode mode) noexcept;
void hyper_voice_release(HyperVoice& voice) noexcept;
// Every envelope idle at 0, inactive, declick gain 1 (release-all).
void reset_hyper_voice(HyperVoice& voice) noexcept;
// The voice as init_hyper_voice and configure_voice_oscillators built it:
// idle, its filters, envelopes, LFOs, random and drift generators and its
// oscillators' running state back at their start (a render's start). In
// place, with no voice-sized temporary; the filters' comb lines are left
// to the next note's start, which clears them before any sample reads them.
void rest_hyper_voice(HyperVoice& voice) noexcept;
// What rest_hyper_voice costs, in units of the rest of a voice without a
// physical model (a few microseconds): one, and four more for each
// physical model it holds.
[[nodiscard]] std::uint32_t hyper_voice_rest_units(const HyperVoice& voice) noexcept;

struct VoiceBlockInputs {
  const std::array<float, 8>* engine_sources = nullptr;
  const MatrixSlots* routes = nullptr;
  bool split_enabled = false;
  bool bus3_enabled = false;
  std::uint8_t quality_level = 0;
  float tempo_bpm = 120.0F;
  const ExpressionPad* pad = nullptr;
  std::uint64_t block_len = 0;
};

void update_voice_modulation(HyperVoice& voice, const HyperParams& params, const VoiceBlockInputs& in) noexcept;
// Brings envelopes 1 to 7 up to the samples rendered so far; everything that
// reads or changes them calls it first.
void settle_voice_envelopes(HyperVoice& voice) noexcept;
void push_slot_params(HyperVoice& voice, std::size_t slot, const HyperParams& params,
                      std::uint8_t quality_level) noexcept;
[[nodiscard]] VoiceFrame render_hyper_voice(HyperVoice& voice) noexcept;
// Voices render in chunks of at most this many frames; a caller that mixes
// per frame renders each voice this far ahead to keep a voice's work in one
// pass.
inline constexpr std::size_t kVoiceChunkFrames = 64;
// `frames` samples of render_hyper_voice, six interleaved values per frame.
// Returns how many frames the voice sounded (was active for) before it
// ended; the frames after those are 0.
std::size_t render_hyper_voice_block(HyperVoice& voice, float* out, std::size_t frames) noexcept;

// 2^x by the polynomial of the pitch path (exponent clamped to ±126).
[[nodiscard]] float fast_exp2(float x) noexcept;

}  // namespace kv::synth
