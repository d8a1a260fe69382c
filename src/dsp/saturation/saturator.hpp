// The shared waveshaping stage: one of six drive-dependent curves evaluated
// at twice the sample rate behind a 4th-order anti-alias low-pass, then a
// tone low-pass and a dry/wet mix. Callers hand it the current parameters on
// every sample; it re-derives its coefficients only when they change.
#pragma once

#include <cstdint>
#include <limits>

#include "dsp/eq/biquad.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct SaturatorParams {
    float drive = 0.0f;           // 0..1 amount, or 1..10 scale when above 1
    float tone = 12000.0f;        // tone low-pass, Hz
    float mix = 1.0f;             // wet share, clamped to 0..1
    std::uint8_t character = 1;   // curve number
    std::uint8_t on = 0;          // runs only when exactly 1
};

// One stereo stage. Built off the audio thread, run on it.
struct Saturator {
    // Change detection; the construction values force the first call to derive.
    float last_drive = std::numeric_limits<float>::quiet_NaN();
    float last_tone = std::numeric_limits<float>::quiet_NaN();
    std::uint8_t last_character = 255;
    float last_sample_rate = std::numeric_limits<float>::quiet_NaN();
    // Tone filter memory.
    float tone_l_z1 = 0.0f, tone_l_z2 = 0.0f, tone_r_z1 = 0.0f, tone_r_z2 = 0.0f;
    // Anti-alias memory per channel: section 1 z1, z2, section 2 z1, z2.
    float aa_l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float aa_r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Rates.
    float sample_rate = std::numeric_limits<float>::quiet_NaN();
    float oversampled_rate = std::numeric_limits<float>::quiet_NaN();
    // Curve.
    float drive_amount = 0.0f;  // d, 0..1
    float tone_freq = 0.0f;     // effective tone frequency
    float k = 0.5f;
    float asym_tanh_norm = 1.0f;
    float atan_norm = 1.0f;
    float clip_threshold = 1.0f;
    float fold_factor = 1.0f;
    float sine_factor = 1.0f;
    float sine_norm = 1.0f;
    float tanh_norm = 1.0f;
    float bias = 0.0f;
    float dc_offset = 0.0f;
    // Filters. A filter whose design came out non-finite keeps its previous
    // coefficients; one that never had finite ones passes its input.
    BiquadCoeffs tone_filter = kPassThroughBiquad;
    BiquadCoeffs aa_section1 = kPassThroughBiquad;
    BiquadCoeffs aa_section2 = kPassThroughBiquad;
    // Interpolation memory: the previous inputs.
    float prev_l = 0.0f, prev_r = 0.0f;
    std::uint8_t character = 1;
};

// A stage for the rate, anti-alias filter designed, then set to drive 0,
// character 1, tone 12000 Hz. Off the audio thread by convention (the value
// itself does not allocate).
[[nodiscard]] Saturator new_saturator(float sample_rate);

// Re-derives the coefficients for the arguments; returns the new DC offset.
// Real-time safe (no allocation), but runs transcendental functions.
float set_saturator_drive(Saturator& sat, float drive, std::uint8_t character, float tone,
                          float sample_rate);

// The stored character's curve at x. Real-time safe.
[[nodiscard]] float saturate_sample(const Saturator& sat, float x);

// One stereo sample; re-derives first when a parameter or the rate changed.
// Real-time safe.
[[nodiscard]] StereoSample process_saturator_sample(Saturator& sat, float left, float right,
                                                    const SaturatorParams& params,
                                                    float sample_rate);

// The left channel of process_saturator_sample(sat, x, x, ...), to the bit,
// for a mono source: only the left memories move (the right ones keep
// whatever they held). Real-time safe.
[[nodiscard]] float process_saturator_mono_sample(Saturator& sat, float x, const SaturatorParams& params,
                                                  float sample_rate);

// process_saturator_mono_sample with the curves' tanh and sin in the fast
// forms of dsp/fast_math.hpp (each within a float step of the library's).
[[nodiscard]] float process_saturator_mono_sample_fast(Saturator& sat, float x, const SaturatorParams& params,
                                                       float sample_rate);

// The first step of every process call above: re-derives the coefficients
// when `params` or the rate differ from those it last followed. Real-time
// safe.
void follow_saturator_params(Saturator& sat, const SaturatorParams& params, float sample_rate);

// The wet share the process calls mix by: `mix` held to 0..1, NaN as 0 (dry).
[[nodiscard]] float saturator_wet_share(float mix);

// process_saturator_mono_sample_fast(sat, x, params, sample_rate) without its
// first steps, for a caller whose parameters stay put: the stage is on
// (params.on == 1), has followed `params` at this rate, and `wet_share` is
// saturator_wet_share(params.mix). The same result to the bit. Real-time safe.
[[nodiscard]] float run_saturator_mono_sample_fast(Saturator& sat, float x, float wet_share);

}  // namespace kv::dsp
