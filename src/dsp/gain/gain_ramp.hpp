// Click-free gain and pan changes for a track strip: each of gain, left and
// right gain moves towards its target with a one-pole ramp and snaps onto it
// when close, so held values take a plain multiply.
#pragma once

#include <cstddef>
#include <span>

namespace kv::dsp {

// The three current values of a strip's ramp, owned by the caller.
struct GainRampValues {
    float gain = 1.0f;
    float left = 1.0f;
    float right = 1.0f;
};

// Writes n output samples per channel from the inputs, moving `current`
// towards `target` with coefficient c (written back). Only as many samples
// as every span holds are processed. A non-finite target counts as 0 and a
// current value that went non-finite restarts from its target, so nothing
// non-finite enters the strip from its settings. Real-time safe.
// The ramp's first step, shared with callers that fuse the held case into a
// loop of their own: sanitises `current` as apply_gain_pan_ramp does and,
// when every value already sits on its (sanitised) target, gives the
// per-channel products that ramp multiplies by and returns true.
bool gain_pan_ramp_held(GainRampValues& current, const GainRampValues& target, float& left_gain,
                        float& right_gain);

void apply_gain_pan_ramp(std::size_t n, std::span<const float> in_left,
                         std::span<const float> in_right, std::span<float> out_left,
                         std::span<float> out_right, GainRampValues& current,
                         const GainRampValues& target, float c);

}  // namespace kv::dsp
