/*
 * Limits a driven stereo signal to a ceiling. derive turns the dB and second settings into the
 * linear gains, release factors and knee constants held in Maximizer, and soft_limit_sample calls
 * it when a setting or the rate differs from the stored one. Both channels share one gain, set by
 * the louder of them, so the balance between left and right holds. The knee runs after that gain.
 */
#include "dsp/dynamics/maximizer.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {
namespace {

inline bool same(float a, float b) { return a == b; }  // NaN never equals

// Each derived value that comes out non-finite keeps its previous value.
inline void keep_finite(float& slot, float value) {
    if (std::isfinite(value)) slot = value;
}

void derive(Maximizer& m, const MaximizerParams& p, float rate) {
    const float c = std::max(p.ceiling, -60.0f);
    keep_finite(m.ceiling_gain, c > 0.0f ? 1.0f : std::pow(10.0f, c / 20.0f));
    const float d = std::max(p.drive, 0.0f);
    keep_finite(m.drive_gain, d > 24.0f ? 15.848933f : std::pow(10.0f, d / 20.0f));
    const float r = std::max(p.release, 0.0f);
    // The floor of one sample keeps a release of 0 from dividing by zero. At 48 kHz, 0.1 s gives a
    // time constant of 4800 samples here and 19200 for the slow one.
    keep_finite(m.fast_release, std::exp(-1.0f / std::max(1.0f, rate * r)));
    keep_finite(m.slow_release, std::exp(-1.0f / std::max(1.0f, 4.0f * r * rate)));
    const float t = std::max(m.ceiling_gain, 1e-9f);
    m.knee_start = 0.5f * t;
    m.knee_range = t - m.knee_start;
    m.inv_knee_range = 1.0f / std::max(m.knee_range, 1e-9f);
    m.last_ceiling = p.ceiling;
    m.last_release = p.release;
    m.last_drive = p.drive;
    m.last_sample_rate = rate;
}

inline float knee(const Maximizer& m, float y) {
    const float a = std::fabs(y);
    if (!(a > m.knee_start)) return y;
    const float shaped = m.knee_start + m.knee_range * std::tanh((a - m.knee_start) * m.inv_knee_range);
    return std::copysign(shaped, y);
}

}  // namespace

StereoSample soft_limit_sample(Maximizer& m, float left, float right, const MaximizerParams& p,
                               float sample_rate) {
    if (p.on != 1) return {left, right};
    if (!same(p.ceiling, m.last_ceiling) || !same(p.release, m.last_release) ||
        !same(p.drive, m.last_drive) || !same(sample_rate, m.last_sample_rate)) {
        derive(m, p, sample_rate);
    }
    const float l = left * m.drive_gain;
    const float r = right * m.drive_gain;
    // The midpoints to the previous sample count as well: after 1.0, a sample of 0.2 still
    // measures 0.6.
    const float peak = std::max({std::fabs(l), std::fabs(r), std::fabs((m.prev_left + l) * 0.5f),
                                 std::fabs((m.prev_right + r) * 0.5f)});
    m.prev_left = l;
    m.prev_right = r;
    const float target = peak > m.ceiling_gain ? m.ceiling_gain / peak : 1.0f;
    float g = m.gain;
    if (g > target) {
        g = target;
    } else {
        // The release slides from fast to slow as the reduction deepens: a gain of 0.75 gives f =
        // 0.5, and at 0.5 or below it is fully slow.
        const float u = 1.0f - g;
        const float f = u > 0.5f ? 1.0f : 2.0f * u;
        const float k = m.fast_release + (m.slow_release - m.fast_release) * f;
        g = g * k + target * (1.0f - k);
    }
    if (!std::isfinite(g)) g = 1.0f;
    m.gain = std::clamp(g, 0.0f, 1.0f);

    const float mix = p.mix;
    // A NaN mix passes the dry signal, which is the input before the drive gain.
    const float w = std::isnan(mix) ? 0.0f : std::clamp(mix, 0.0f, 1.0f);
    float out_l = left * (1.0f - w) + knee(m, l * m.gain) * w;
    float out_r = right * (1.0f - w) + knee(m, r * m.gain) * w;
    if (!std::isfinite(out_l)) out_l = 0.0f;
    if (!std::isfinite(out_r)) out_r = 0.0f;
    // A non-finite input must not stay in the interpolation memory.
    if (!std::isfinite(m.prev_left)) m.prev_left = 0.0f;
    if (!std::isfinite(m.prev_right)) m.prev_right = 0.0f;
    return {out_l, out_r};
}

}  // namespace kv::dsp
