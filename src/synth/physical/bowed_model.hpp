// The bowed string: two delay lines split at the bow with a friction
// junction, a torsional line, four sympathetic strings, a 48-resonator body
// and thirteen bow strokes (two of them plucked).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "synth/physical/physical_shared.hpp"

namespace kv::synth {

// Holds the state of a bowed-string voice and declares the functions that set and render it.
// BowedModel keeps the player's raw inputs; apply_bow_stroke combines them with the current stroke
// into BowedString, and retune_string derives the loop coefficients from there. The setters raise
// dirty where a recalculation is needed, and the next render performs it before producing its
// sample.
struct SympatheticBank {
  std::array<DelayLine<2048>, 4> lines{};
  std::array<float, 4> gains{};
  std::array<float, 4> lp_coeffs{0.5F, 0.5F, 0.5F, 0.5F};
  std::array<float, 4> lp_states{};
  std::array<float, 4> tunings{196.0F, 293.66F, 440.0F, 659.26F};
  float sample_rate = 48000.0F;
  float level = 0.16F;
  float decay = 2.2F;
  float played_pitch = 0.0F;
};

// Mixes playing values, coefficients derived by retune_string and running state, so after changing
// a playing value such as pitch or damping, retune.
struct BowedString {
  DelayLine<2048> line_a;
  DelayLine<2048> line_b;
  DelayLine<512> torsion;
  float torsion_lp = 0.0F;
  float torsion_lp_coeff = 0.5F;
  float torsion_feedback = 0.9F;
  float bridge_lp = 0.0F;
  float bridge_lp_coeff = 0.5F;
  float reflect_bowed = 0.99F;
  float reflect_lifted = 0.99F;
  float reflect_damped = 0.5F;
  // The loop gain in use; it glides towards one of the three targets above as the bow plays, lifts
  // or rests.
  float reflect = 0.99F;
  std::uint32_t rng = 0x2545F491u;
  float sample_rate = 48000.0F;
  float pitch = 220.0F;
  float loop_length = 200.0F;
  float bow_position = 0.127F;
  float bow_force = 0.28F;
  float bow_speed = 0.6F;
  float bow_noise = 0.35F;
  float damping = 0.2F;
  float torsion_coupling = 0.35F;
  float brightness = 1.0F;
  float drift_depth = 0.5F;
  float walk_a = 0.0F;
  float walk_b = 0.0F;
  float walk_scale = 1.0F;
  float vibrato_depth = 0.0F;
  float vibrato_rate = 5.2F;
  float vibrato_phase = 0.0F;
  float speed_smoothed = 0.0F;
  float out_ramp = 0.0F;
  float attack_time = 0.06F;
  float smoothing = 0.001F;
  float gate_time = 0.045F;
  float gate = 0.0F;
  // Decides what release does: 1 takes the bow off the string, 0 leaves it resting there and
  // damping.
  std::uint8_t lift = 1;
  std::uint8_t bowing = 0;
};

// The first four resonators are the fixed low modes, the other 44 the generated ones.
struct BodyModeBank {
  std::array<ModeResonator, 48> resonators{};
  float sample_rate = 48000.0F;
  float size = 1.0F;
  float mix = 0.85F;
};

struct BowedModel {
  SympatheticBank sympathetic;
  float position_input = 0.127F;
  float force_input = 0.28F;
  float speed_input = 0.6F;
  float damping_input = 0.2F;
  float noise_input = 0.12F;
  float vibrato_input = 0.18F;
  BowedString string;
  BodyModeBank body;
  float seen_rate = 48000.0F;
  float attack_input = 0.09F;
  float gate_input = 0.1F;
  float vibrato_rate = 5.2F;
  float pluck_width = 0.28F;
  float velocity = 1.0F;
  float pressure = 0.0F;
  float humanize = 0.0F;
  // Drawn at note start together with the two factors below, and held for the whole note.
  float detune_cents = 0.0F;
  float force_factor = 1.0F;
  float attack_factor = 1.0F;
  std::uint32_t seed = 0x0BAD5EEDu;
  float pitch = 220.0F;
  std::uint8_t stroke = 0;
  std::uint8_t lift_setting = 1;
  std::uint8_t dirty = 1;
  std::uint8_t note_start = 0;
};

// Construction values with the body, sympathetic bank and string computed.
void init_bowed_model(BowedModel& m) noexcept;
// Values are clamped to 0..1 except for seed, and unknown names are ignored.
void set_bowed_param(BowedModel& m, std::string_view name, float value) noexcept;
// Retunes at once, without waiting for the next render.
void set_bowed_pitch(BowedModel& m, float hz) noexcept;
// Marks the note start; the next render lays the string's initial shape.
void bowed_note_start(BowedModel& m) noexcept;
[[nodiscard]] float render_bowed_sample(BowedModel& m, float sample_rate) noexcept;

void choose_bowed_instrument(BowedModel& m, float size) noexcept;
// True for the two plucked strokes.
bool apply_bow_stroke(BowedModel& m) noexcept;
// Call it after changing the string's pitch, sample rate, damping, brightness, bow position or
// attack time.
void retune_string(BowedString& s) noexcept;
void update_body_bank(BodyModeBank& bank) noexcept;
void update_sympathetic_bank(SympatheticBank& bank) noexcept;

}  // namespace kv::synth
