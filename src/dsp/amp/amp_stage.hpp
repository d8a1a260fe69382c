// The guitar kind's built-in amplifier: pre-amp (input high-pass, bright
// boost, drive, one or two oversampled anti-aliased tanh stages, low-pass),
// a passive three-knob tone stack, an oversampled push-pull power amp with
// sag and a shaped feedback loop, and an output stage with a level-dependent
// low cut and a resonance filter. Ten amplifier models drive it by table.
//
// new_amp_stage allocates nothing but is meant for set-up; update and the
// per-sample stages run on the thread that runs the chain and never
// allocate. Coefficients are recomputed only when a quantised setting moves.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

// One amplifier's settings, in the order the chain hands them over.
struct AmpParams {
    float drive = 0.35f;
    float bass = 3.0f;
    float mid = 1.0f;
    float treble = 2.0f;
    float presence = 1.0f;
    float depth = 0.0f;
    float master = 0.55f;
    float bias = 0.0f;
    float cab_mix = 1.0f;
    std::uint8_t model = 1;
};

// Previous argument and previous log-cosh of one anti-aliased tanh.
struct AdaaState {
    double prev = 0.0;
    double prev_f = 0.0;
};

// First-order anti-aliased tanh of `c` (f64); updates the state.
[[nodiscard]] double adaa_tanh(AdaaState& s, double c) noexcept;

// Twelfth-order Butterworth low-pass: six sections with their states.
struct Lowpass12 {
    std::array<BiquadCoeffs, 6> coeffs{};
    std::array<BiquadState, 6> states{};
};

[[nodiscard]] Lowpass12 design_lowpass12(float cutoff, float rate_os) noexcept;
[[nodiscard]] float process_lowpass12(Lowpass12& cascade, float x) noexcept;

struct Oversampler {
    std::uint8_t factor = 4;
    Lowpass12 up{};
    Lowpass12 down{};
};

struct Preamp {
    float bright_coef = 0.0f;
    float bright_state = 0.0f;
    float low_coef_1 = 0.0f;
    float low_state_1 = 0.0f;
    float low_coef_2 = 0.0f;
    float low_state_2 = 0.0f;
    AdaaState adaa_1{};
    AdaaState adaa_2{};
    Oversampler os{};
    float gain_1 = 1.0f;
    float bias = 0.0f;
    float norm_1 = 1.0f;
    float pre_gain = 1.0f;
    float gain_2 = 1.15f;
    float norm_2 = 1.0f;
    float bright_cap = 0.0f;
    float bright_base = 0.0f;
    float bright_amount = 0.0f;
    float low_cut = 0.0f;
    float low_keep = 1.0f;
    float hp1_state = 0.0f;
    float hp2_state = 0.0f;
    float hp_coef = 0.0001f;
    float env = 0.0f;
    float attack = 0.0875f;
    float release = 0.000375f;
    BiquadCoeffs lp_1{};
    BiquadState lp_1_state{};
    BiquadCoeffs lp_2{};
    BiquadState lp_2_state{};
    float drive = 0.0f;
    float factor = 4.0f;
    float rate = 48000.0f;
    std::uint8_t two_stages = 0;
};

// Third-order filter in f64 direct form I (tone stack, resonance filter).
struct Cubic64 {
    std::array<double, 4> b{};
    std::array<double, 4> a{1.0, 0.0, 0.0, 0.0};
    double x1 = 0.0, x2 = 0.0, x3 = 0.0;
    double y1 = 0.0, y2 = 0.0, y3 = 0.0;
};
using ToneStack = Cubic64;

struct PowerAmp {
    AdaaState adaa_push{};
    AdaaState adaa_pull{};
    AdaaState adaa_cross{};
    float lp1400_coef = 0.0f;
    float lp1400_state = 0.0f;
    float lp110_coef = 0.0f;
    float lp110_state = 0.0f;
    Oversampler os{};
    float sag_depth = 0.0f;
    float level = 1.0f;
    float drive = 0.0f;
    float env = 0.0f;
    float supply = 1.0f;
    float env_coef = 0.0025f;
    float sag_fast = 0.005f;
    float sag_slow = 0.000375f;
    float feedback = 0.0f;
    float presence = 0.5f;
    float depth = 0.5f;
    float makeup = 1.0f;
    BiquadCoeffs fb_lp{};
    BiquadState fb_lp_state{};
    float cross_base = 0.0f;
    float offset = 0.0f;
    float drop = 0.0f;
    float last = 0.0f;
    float rate = 48000.0f;
};

struct OutputStage {
    Cubic64 resonance{};
    float low_cut_base = 10.0f;
    float low_cut_swing = 0.0f;
    float low_cut_state = 0.0f;
    float rate = 48000.0f;
    BiquadCoeffs lowpass{};
    BiquadState lowpass_state{};
};

// Input high-pass, pre-amp low-pass and the fixed cabinet filter's three
// sections (low-pass, low peak, 1900 Hz peak).
struct AmpFilterBlock {
    BiquadCoeffs input_hp{};
    BiquadCoeffs preamp_lp{};
    BiquadCoeffs cab_lp{};
    BiquadCoeffs cab_low_peak{};
    BiquadCoeffs cab_peak_1900{};
};

// The built-in amplifier of one slot.
struct AmpStage {
    Preamp preamp{};
    BiquadState hp_state{};
    BiquadState lp_state{};
    ToneStack tone{};
    PowerAmp power{};
    OutputStage output{};
    std::array<std::int32_t, 8> seen_values{};
    std::uint8_t seen_model = 255;
    std::uint8_t seen_factor = 0;
    std::uint32_t seen_rate = 0;
    AmpFilterBlock filters{};
};

// One row of the amplifier model table: p0..p16 and the tone stack set.
struct AmpModelRow {
    std::array<float, 17> p{};
    std::uint8_t tone_set = 0;
};

// The row for `model` (above 9: row 9).
[[nodiscard]] const AmpModelRow& amp_model_row(std::uint8_t model) noexcept;

// Both oversamplers at factor 4, supply 1, every state zero; the first
// update configures everything.
[[nodiscard]] AmpStage new_amp_stage(float rate) noexcept;

// Applies one amplifier's settings (factor 1, 2 or 4); returns at once when
// the quantised settings, model, factor and rate are unchanged.
void update_amp_stage(AmpStage& amp, const AmpParams& params, std::uint8_t factor, float rate) noexcept;

[[nodiscard]] float process_preamp_sample(AmpStage& amp, float x) noexcept;
[[nodiscard]] double process_tone_stack(ToneStack& tone, double x) noexcept;
[[nodiscard]] float process_power_amp_sample(PowerAmp& power, float x) noexcept;
[[nodiscard]] double process_output_stage(OutputStage& output, float x) noexcept;

// Pre-amp, power amp and output stage for one base-rate sample.
[[nodiscard]] float process_amp_sample(AmpStage& amp, float x) noexcept;

// Tone stack coefficients (level-normalised at the middle knob settings,
// bilinear at 2 x rate); knobs 0..1, histories zero.
[[nodiscard]] ToneStack design_tone_stack(std::uint8_t set, float bass, float mid, float treble, float rate) noexcept;

// The output stage's resonance filter for feedback p8 (histories zero).
[[nodiscard]] Cubic64 design_resonance_filter(float feedback, float rate) noexcept;

}  // namespace kv::dsp
