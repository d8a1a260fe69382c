/*
 * Scales a stereo block by a common gain times a left or right gain, each moving towards its
 * target sample by sample. gain_pan_ramp_held comes first: it repairs the caller's current values
 * and reports whether anything still has to move, which picks the constant multiply or the ramp.
 * The snap at the end of a ramped block lets a later block take the constant path.
 */
#include "dsp/gain/gain_ramp.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {
namespace {

inline float gain_ramp_finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

inline void snap(float& value, float target) {
    // The tolerance is relative, with a floor of 1e-7 so that a target of 0 can still be reached;
    // a target of 0.5 snaps within 0.00005.
    if (std::fabs(value - target) < std::max(std::fabs(target) * 1e-4f, 1e-7f)) {
        value = target;
    }
}

}  // namespace

bool gain_pan_ramp_held(GainRampValues& current, const GainRampValues& target_in, float& left_gain,
                        float& right_gain) {
    const GainRampValues target{gain_ramp_finite_or_zero(target_in.gain), gain_ramp_finite_or_zero(target_in.left),
                                gain_ramp_finite_or_zero(target_in.right)};
    if (!std::isfinite(current.gain)) current.gain = target.gain;
    if (!std::isfinite(current.left)) current.left = target.left;
    if (!std::isfinite(current.right)) current.right = target.right;
    // Exact comparison works here because snap assigns the target itself, not a value near it.
    if (current.gain != target.gain || current.left != target.left || current.right != target.right) {
        return false;
    }
    left_gain = current.left * current.gain;
    right_gain = current.gain * current.right;
    return true;
}

void apply_gain_pan_ramp(std::size_t n, std::span<const float> in_left,
                         std::span<const float> in_right, std::span<float> out_left,
                         std::span<float> out_right, GainRampValues& current,
                         const GainRampValues& target_in, float c) {
    n = std::min({n, in_left.size(), in_right.size(), out_left.size(), out_right.size()});
    float gl = 0.0f;
    float gr = 0.0f;
    if (gain_pan_ramp_held(current, target_in, gl, gr)) {
        // Held values: one product per channel, a loop the compiler vectorises.
        const float* il = in_left.data();
        const float* ir = in_right.data();
        float* ol = out_left.data();
        float* orr = out_right.data();
        for (std::size_t i = 0; i < n; ++i) {
            ol[i] = il[i] * gl;
            orr[i] = ir[i] * gr;
        }
        return;
    }
    const GainRampValues target{gain_ramp_finite_or_zero(target_in.gain), gain_ramp_finite_or_zero(target_in.left),
                                gain_ramp_finite_or_zero(target_in.right)};
    float g = current.gain, l = current.left, r = current.right;
    for (std::size_t i = 0; i < n; ++i) {
        // Each value steps before it is used: from 0 towards 1 with c = 0.25, the first samples
        // get 0.25 and 0.4375.
        g = g + (target.gain - g) * c;
        l = l + (target.left - l) * c;
        r = r + (target.right - r) * c;
        out_left[i] = g * l * in_left[i];
        out_right[i] = g * r * in_right[i];
    }
    snap(g, target.gain);
    snap(l, target.left);
    snap(r, target.right);
    current = {g, l, r};
}

}  // namespace kv::dsp
