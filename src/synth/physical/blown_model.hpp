// The blown model: a digital waveguide bore driven by one of four
// excitations (beating reed, lips, air jet, free reed), fourteen built-in
// instruments, with radiation, body, air and formant filters on the output.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kv::synth {

enum class BlownExcitationKind : std::int32_t { Reed = 0, Lips = 1, Jet = 2, FreeReed = 3 };

// Coefficients are normalised so that a0 is 1; s1 and s2 carry the two delayed sums of the
// transposed form. biquad() subtracts the a terms, so their signs are those of the denominator.
// With the all-zero defaults the output stays 0 until a design function fills the coefficients.
struct BlownBiquad {
  float b0 = 0.0F, b1 = 0.0F, b2 = 0.0F, a1 = 0.0F, a2 = 0.0F, s1 = 0.0F, s2 = 0.0F;
};

// step() moves state by coeff times its distance to the input: 0 holds the state, 1 passes the
// input through. one_pole_g gives about 0.123 for 1000 Hz at 48 kHz.
struct BlownOnePole {
  float state = 0.0F;
  float coeff = 0.0F;
};

// Differences the input and leaks the previous output back by pole. dc_pole gives about 0.9974 for
// 20 Hz at 48 kHz; a pole nearer 1 lowers the cutoff.
struct BlownDc {
  float x_prev = 0.0F;
  float out_prev = 0.0F;
  float pole = 0.0F;
};

struct ReedExcitation {
  float zeta = 0.0F, res_hz = 0.0F, damping_q = 1.0F, bernoulli = 0.0F, noise = 0.0F, curve = 0.0F;
  float x = 1.0F, v = 0.0F, u = 0.0F, dp = 0.0F;
};

struct LipsExcitation {
  float zeta = 0.0F, tune = 1.0F, damping_q = 1.0F, rest = 1.0F, give = 0.0F, suck = 0.0F, noise = 0.0F;
  float x = 1.0F, v = 0.0F, dp = 0.0F, u = 0.0F;
};

struct JetExcitation {
  // frac_read masks its index with N - 1, so a line it reads needs a power-of-two size. The
  // unsigned subtraction also works near zero: pos 0 read 5 behind lands on index 1019.
  std::array<float, 1024> line{};
  std::uint64_t pos = 0;
  BlownOnePole recept_lp;
  BlownOnePole recept_hp;
  float ratio = 0.0F, gain = 0.0F, offset = 0.0F, noise = 0.0F, noise_hz = 1000.0F, noise_q = 0.5F, direct = 0.0F,
        velocity_ref = 0.59F, mouth_reflection = 0.96F, recept = 1.0F, recept_lo = 0.0F;
  BlownBiquad noise_bp;
  float sample_rate = 48000.0F;
};

struct FreeReedExcitation {
  float damping_q = 30.0F, plate = 0.35F, edge = 0.25F, leak = 0.18F, mouth_hz = 1100.0F, mouth_q = 2.0F,
        mouth_mix = 0.5F, noise = 0.01F;
  float y = 0.001F, v = 0.0F;
  BlownBiquad mouth_bp;
  BlownDc dc;
};

struct BlownExcitation {
  // The four excitations below are separate members, not a union, so changing kind leaves each
  // one's state valid.
  BlownExcitationKind kind = BlownExcitationKind::Jet;
  ReedExcitation reed;
  LipsExcitation lips;
  JetExcitation jet;
  FreeReedExcitation free_reed;
};

// The part an instrument or sample-rate change rebuilds.
struct BlownCore {
  BlownExcitation excitation;
  std::array<float, 4096> line_a{};
  std::uint64_t line_a_pos = 0;
  std::array<float, 4096> line_b{};
  std::uint64_t line_b_pos = 0;
  BlownOnePole loss_1, loss_2, loss_3, radiation, body_lp, air_1, air_2;
  std::array<float, 1024> apex_line{};
  std::uint64_t apex_pos = 0;
  BlownOnePole apex_lp;
  BlownOnePole mouth_lp;
  float delay_target = 100.0F;
  float sample_rate = 48000.0F;
  BlownBiquad pop;
  BlownDc dc12, dc45;
  float flare_state = 0.0F;
  BlownDc dc20;
  BlownBiquad formant, vent;
  float delay_smoothed = 100.0F, apex_delay = 10.0F, taper_m = 0.0F, taper_state = 0.0F, taper_coef = 0.0F,
        apex_k1 = 0.0F, apex_k2 = 0.0F, cavity_s1 = 0.0F, cavity_s2 = 0.0F, tension_mod_eff = 0.0F, last_a = 0.0F;
  // Description values.
  float apex_m = 0.0F, apex_r = 0.995F, cavity = 0.0F, apex_q = 3.0F, cutoff_hz = 1500.0F, rad_hz = 500.0F,
        body = 0.15F, air_hz = 8000.0F, formant_hz = 1000.0F, formant_q = 1.5F, formant_db = 0.0F, mouth_hz = 0.0F,
        loss = 0.985F, wall_hz = 9000.0F, pop_hz = 800.0F, pop_q = 1.2F, pop_mix = 0.0F, tensmod = 0.0F, flare = 0.0F,
        vent_hz = 0.0F, cycles = 0.5F, end_sign = 1.0F, tuned_hz = 220.0F;
  std::uint8_t bore_kind = 0;
  // Starts at 1 because base_hz and tuned_hz both begin at 220 with cents at 0: retune_check would
  // see no difference and never raise the flag for the first tuning.
  std::uint8_t retune = 1;
  float sample_rate_copy = 48000.0F;
  float base_hz = 220.0F;
  float mouth_pressure = 0.0F;
  std::uint32_t noise_rng = 0x12345678u;
  BlownBiquad bp1800;
  float mouth_out = 0.0F, last_output = 0.0F, level = 1.0F, cents = 0.0F, key_click = 0.0F, breath = 0.0F,
        chiff = 0.0F, click_env = 0.0F, chiff_env = 0.0F;
  BlownBiquad bp1100, bp140, lp2200;
  float follower = 0.0F;
  float tens = 0.8F;
  std::uint32_t note_noise_rng = 0x5eed1234u;
};

struct BlownSnapshot {
  float base_zeta = 0.0F, base_tune = 1.0F, base_curve = 0.0F, base_res_hz = 0.0F, base_gain = 0.0F,
        base_cycles = 0.0F, base_cutoff_hz = 0.0F, base_ratio = 0.0F;
  std::uint8_t is_lips = 0, is_reed = 0, is_jet = 0, full_cycle = 0;
};

struct BlownModel {
  BlownCore core;
  BlownSnapshot snapshot;
  float param_sample_rate = 48000.0F, velocity = 0.8F, pressure = 0.0F, exbow = 0.5F, expos = 1.0F, exlen = 0.03F,
        exenv = 0.08F, envelope = 0.0F;
  std::uint32_t sample_count = 0;
  float pitch_hz = 220.0F, exmode = 0.3F, exsmp = 0.0F, vibrato_phase = 0.0F, detune_cents = 0.0F, stiffness = 1.0F,
        t60 = 0.5F, bmix = 0.5F, disp = 0.5F, buzz = 0.0F, growl_phase = 0.0F, hum = 0.0F, hum_cents = 0.0F,
        hum_breath = 0.0F, hum_attack = 1.0F, hum_damping = 1.0F, hum_vibrato_rate = 1.0F;
  std::uint32_t note_rng = 0x7f4a7c15u;
  std::uint32_t seed = 0x7f4a7c15u;
  float base_rad_hz = 0.0F, base_formant_db = 0.0F, base_tensmod = 0.0F, output_gain = 1.0F;
  // instrument must stay below kBlownInstruments, so 13 is the last valid value.
  std::uint8_t gate = 0, start = 0, dirty = 1, prefill = 0, instrument = 8;
};

inline constexpr std::uint8_t kBlownInstruments = 14;

// Construction as a stand-alone oscillator: instrument 8 at 48 kHz.
void init_blown_model(BlownModel& m) noexcept;
// Rebuilds `core` in place for an instrument (0..13) at a sample rate.
void build_blown_model(BlownCore& core, std::uint8_t instrument, float sample_rate) noexcept;
void set_physical_model_param(BlownModel& m, std::string_view name, float value) noexcept;
void set_blown_description_value(BlownCore& core, std::string_view key, float value) noexcept;
void update_blown_bore(BlownCore& core) noexcept;
float blown_bore_step(BlownCore& core, float input) noexcept;
void set_blown_pitch(BlownModel& m, float hz) noexcept;
// The voice's note start: start and dirty set, envelope cleared, then the
// note-state reset.
void blown_note_start(BlownModel& m) noexcept;
void reset_blown_note_state(BlownModel& m) noexcept;
// Advances the voice by one sample, so calling it twice for one output sample would skip ahead.
[[nodiscard]] float render_blown_sample(BlownModel& m, float sample_rate) noexcept;

}  // namespace kv::synth
