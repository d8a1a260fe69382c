// Voice envelopes (six stages with curves, sustain fade and loop) and voice
// LFOs (six shapes with one-pole output smoothing).
#pragma once

#include <array>
#include <cstdint>

namespace kv::synth {

struct VoiceEnvelope {
  float time = 0.0F;
  float level = 0.0F;
  float release_level = 0.0F;
  float sample_rate = 48000.0F;
  float start_level = 0.0F;
  float time_random = 1.0F;
  float time_scale = 1.0F;
  float velocity_scale = 1.0F;
  std::uint32_t random_state = 0x51ED2701u;
  float attack = 0.02F;
  float hold = 0.0F;
  float decay = 0.25F;
  float sustain = 0.5F;
  float sustain_fade = 0.0F;
  float release = 0.15F;
  float attack_shape = 0.5F;
  float decay_shape = 0.4F;
  float release_shape = 0.45F;
  float loop_amount = 0.0F;
  float velocity_amount = 0.6F;
  float key_tracking = 0.35F;
  float time_randomness = 0.15F;
  float time_stretch = 0.5F;
  float fade_gain = 1.0F;
  float attack_curve = 1.0F;
  float decay_curve = 0.65975F;
  float release_curve = 0.81225F;
  float fade_coeff = 1.0F;
  std::uint8_t stage = 0;  // 0 idle, 1 attack, 2 hold, 3 decay, 4 sustain, 5 release
};

struct VoiceLfo {
  float phase = 0.0F;
  float rate = 1.0F;
  float start_phase = 0.0F;
  float smoothing = 0.3F;
  float smooth_coeff = 1.0F;
  float smooth_rate = 0.0F;
  float depth = 0.6F;
  float output = 0.0F;
  float held = 0.0F;
  std::int32_t step = -1;
  std::uint32_t random_state = 0x1A2B3C41u;
  std::array<float, 16> table{};
  std::uint8_t shape = 0;
};

[[nodiscard]] VoiceEnvelope new_voice_envelope(std::size_t index, float sample_rate) noexcept;
[[nodiscard]] VoiceLfo new_voice_lfo(std::size_t index) noexcept;

void update_envelope_curves(VoiceEnvelope& env) noexcept;
void trigger_voice_envelope(VoiceEnvelope& env, float velocity, float note) noexcept;
void release_voice_envelope(VoiceEnvelope& env) noexcept;
[[nodiscard]] float tick_voice_envelope(VoiceEnvelope& env) noexcept;
void advance_envelope_timing(VoiceEnvelope& env) noexcept;
// `n` calls of tick_voice_envelope (or of advance_envelope_timing) at once:
// the same state afterwards, to the bit. Only the last tick's level is
// computed, for an envelope nobody reads between ticks.
void tick_voice_envelope_times(VoiceEnvelope& env, std::uint32_t n) noexcept;
void advance_envelope_timing_times(VoiceEnvelope& env, std::uint32_t n) noexcept;
[[nodiscard]] float envelope_display_position(const VoiceEnvelope& env) noexcept;
// Returns the smoothed output of the previous sample, then moves on.
float tick_voice_lfo(VoiceLfo& lfo, float sample_rate) noexcept;

}  // namespace kv::synth
