#include "dsp/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "dsp/fast_math.hpp"

namespace kv::dsp {
namespace {

constexpr float kFlush = 1e-15f;

float flushed(float v) noexcept { return std::fabs(v) < kFlush ? 0.0f : v; }

float clamp01(float v) noexcept { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

void derive(TransientShaper& s, float sr) noexcept {
    s.fast_attack = std::exp(-1.0f / (0.0005f * sr));
    s.fast_release = std::exp(-1.0f / (0.02f * sr));
    s.slow_attack = std::exp(-1.0f / (0.01f * sr));
    s.slow_release = std::exp(-1.0f / (0.12f * sr));
    s.power_step = 1.0f - std::exp(-1.0f / (0.01f * sr));
    s.gain_step = 1.0f - std::exp(-1.0f / (0.005f * sr));
    s.sample_rate = sr;
}

float follow(float env, float power, float attack, float release) noexcept {
    const float c = power > env ? attack : release;
    return flushed(env * c + (1.0f - c) * power);
}

// The gain to apply for a sample of power p_in, advancing the detector; the
// stage is on and its coefficients derived.
template <class Math>
float shaper_gain(TransientShaper& s, float p_in, const TransientShaperParams& p) noexcept {
    if (!s.power_started) {
        s.power = p_in;
        s.power_started = true;
    } else {
        s.power = flushed(s.power + (p_in - s.power) * s.power_step);
    }
    if (!s.env_started) {
        s.fast_env = s.power;
        s.slow_env = s.power;
        s.env_started = true;
    } else {
        s.fast_env = follow(s.fast_env, s.power, s.fast_attack, s.fast_release);
        s.slow_env = follow(s.slow_env, s.power, s.slow_attack, s.slow_release);
    }
    const float fast = std::max(s.fast_env, 1e-9f);
    const float slow = std::max(s.slow_env, 1e-9f);
    float v;
    if (fast <= slow) {
        // The lead d below is then at most 0 (log10 never falls as its
        // argument grows), so the clamp gives 0: skip the logarithms.
        v = 0.0f;
    } else {
        const float sens = clamp01(p.sensitivity) * 0.85f + 0.15f;
        if (!(sens == s.ratio_sensitivity)) {
            // sens·d >= 1 from a lead of 10/sens dB; the margin of 0.0043 dB
            // is a hundred times the logarithms' rounding.
            s.full_attack_ratio = std::pow(10.0, 0.1 / static_cast<double>(sens)) * 1.001;
            s.ratio_sensitivity = sens;
        }
        if (static_cast<double>(fast) >= static_cast<double>(slow) * s.full_attack_ratio) {
            v = 1.0f;
        } else {
            float d;
            if constexpr (std::is_same_v<Math, FastMath>) {
                // One logarithm of the ratio (its rounding moves d by under
                // 3e-7 dB; both are normal floats here, the ratio finite).
                d = 10.0f * Math::log10(fast / slow);
            } else {
                d = 10.0f * Math::log10(fast) - 10.0f * Math::log10(slow);
            }
            v = clamp01(sens * d);
        }
    }
    const float target = v * p.attack_db + (1.0f - v) * p.sustain_db;
    s.gain_db = flushed(s.gain_db + (target - s.gain_db) * s.gain_step);
    // Once the gain has settled it repeats exactly; so does its power.
    if (!(s.gain_db == s.memo_gain_db)) {
        s.memo_gain = Math::exp10(s.gain_db / 20.0f);
        s.memo_gain_db = s.gain_db;
    }
    return s.memo_gain;
}

// Switched off: the stage forgets its envelopes, power and gain.
void forget(TransientShaper& s) noexcept {
    s.power_started = false;
    s.env_started = false;
    s.fast_env = 0.0f;
    s.slow_env = 0.0f;
    s.power = 0.0f;
    s.gain_db = 0.0f;
}

}  // namespace

StereoSample process_transient_sample(TransientShaper& s, float left, float right, const TransientShaperParams& p,
                                      float sample_rate) noexcept {
    if (p.on == 0) {
        forget(s);
        return {left, right};
    }
    if (s.counter == 0 && !(sample_rate == s.sample_rate)) derive(s, sample_rate);
    s.counter = (s.counter + 1) & 127u;
    const float g = shaper_gain<LibraryMath>(s, (left * left + right * right) * 0.5f, p);
    return {left * (1.0f - p.mix) + left * g * p.mix, right * (1.0f - p.mix) + right * g * p.mix};
}

float process_transient_mono_sample_fast(TransientShaper& s, float x, const TransientShaperParams& p,
                                         float sample_rate) noexcept {
    if (p.on == 0) {
        forget(s);
        return x;
    }
    if (s.counter == 0 && !(sample_rate == s.sample_rate)) derive(s, sample_rate);
    s.counter = (s.counter + 1) & 127u;
    const float g = shaper_gain<FastMath>(s, (x * x + x * x) * 0.5f, p);
    return x * (1.0f - p.mix) + x * g * p.mix;
}

}  // namespace kv::dsp
