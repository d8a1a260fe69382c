// The transient shaper: a fast and a slow envelope of the pre-smoothed power
// tell an attack from the body of a sound, and the gain glides between an
// attack gain and a sustain gain by how far the fast envelope leads. Used by
// the effect chain's "transient" kind, the bass effect and the drum voice.
//
// Caller-owned state, one stereo sample per call; no allocation, no lock.
#pragma once

#include <cstdint>
#include <limits>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct TransientShaperParams {
    float attack_db = 0.0f;   // gain while the fast envelope leads
    float sustain_db = 0.0f;  // gain on the body
    float sensitivity = 0.5f;
    float mix = 1.0f;
    std::uint8_t on = 0;
};

struct TransientShaper {
    // Coefficients are derived on the sample the counter is 0 whenever the
    // rate differs from this copy (NaN: never derived).
    float sample_rate = std::numeric_limits<float>::quiet_NaN();
    float gain_db = 0.0f;  // smoothed gain, the readout
    std::uint32_t counter = 0;  // 0..127
    float power = 0.0f;
    bool power_started = false;
    float fast_env = 0.0f;
    float slow_env = 0.0f;
    bool env_started = false;
    float fast_attack = 0.0f;
    float fast_release = 0.0f;
    float slow_attack = 0.0f;
    float slow_release = 0.0f;
    float power_step = 0.0f;
    float gain_step = 0.0f;
    // Memos of pure functions (the state runs under one math policy): the
    // fast/slow power ratio above which the attack share is surely 1, for
    // the sensitivity it was made for, and the linear gain of a gain in dB.
    float ratio_sensitivity = std::numeric_limits<float>::quiet_NaN();
    double full_attack_ratio = 0.0;
    float memo_gain_db = std::numeric_limits<float>::quiet_NaN();
    float memo_gain = 1.0f;
};

// One stereo sample. Switched off it passes the input and forgets its
// envelopes, power and gain, so switching it on again starts clean.
[[nodiscard]] StereoSample process_transient_sample(TransientShaper& state, float left, float right,
                                                    const TransientShaperParams& params,
                                                    float sample_rate) noexcept;

// The left output of process_transient_sample(state, x, x, ...) for a mono
// source, with the detector's log10 and the gain's power in the fast forms
// of dsp/fast_math.hpp (gain within 1e-5 dB of the formula's).
[[nodiscard]] float process_transient_mono_sample_fast(TransientShaper& state, float x,
                                                       const TransientShaperParams& params,
                                                       float sample_rate) noexcept;

}  // namespace kv::dsp
