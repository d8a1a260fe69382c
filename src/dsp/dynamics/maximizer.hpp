// The maximizer: drive gain, an instant-attack peak limiter whose release
// slows down for deep reductions, a tanh knee above half the ceiling that
// never exceeds the ceiling, and a dry/wet mix. One stereo sample per call;
// the stage re-derives its coefficients itself when the parameters change.
#pragma once

#include <cstdint>
#include <limits>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct MaximizerParams {
    float ceiling = 0.0f;  // dB, used within -60..0
    float release = 0.1f;  // seconds, at least 0
    float drive = 0.0f;    // dB of input gain, used within 0..24
    float mix = 1.0f;      // wet share, clamped to 0..1
    std::uint8_t on = 0;   // runs only when exactly 1
};

// A default-constructed stage is the fresh one: NaN change-detection values
// force the first call to derive everything.
struct Maximizer {
    float last_ceiling = std::numeric_limits<float>::quiet_NaN();
    float last_release = std::numeric_limits<float>::quiet_NaN();
    float last_drive = std::numeric_limits<float>::quiet_NaN();
    float last_sample_rate = std::numeric_limits<float>::quiet_NaN();
    float ceiling_gain = 0.96605086f;
    float drive_gain = 1.0f;
    float fast_release = 0.0f;
    float slow_release = 0.0f;
    float gain = 1.0f;
    float prev_left = 0.0f;
    float prev_right = 0.0f;
    float knee_start = 0.48302543f;
    float knee_range = 0.48302543f;
    float inv_knee_range = 2.0702844f;
};

// Real-time safe; transcendental functions run only on parameter changes.
[[nodiscard]] StereoSample soft_limit_sample(Maximizer& max, float left, float right,
                                             const MaximizerParams& params, float sample_rate);

}  // namespace kv::dsp
