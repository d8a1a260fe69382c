#include "dsp/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>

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

}  // namespace

StereoSample process_transient_sample(TransientShaper& s, float left, float right, const TransientShaperParams& p,
                                      float sample_rate) noexcept {
    if (p.on == 0) {
        s.power_started = false;
        s.env_started = false;
        s.fast_env = 0.0f;
        s.slow_env = 0.0f;
        s.power = 0.0f;
        s.gain_db = 0.0f;
        return {left, right};
    }
    if (s.counter == 0 && !(sample_rate == s.sample_rate)) derive(s, sample_rate);
    s.counter = (s.counter + 1) & 127u;

    const float p_in = (left * left + right * right) * 0.5f;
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
    const float d = 10.0f * std::log10(std::max(s.fast_env, 1e-9f)) - 10.0f * std::log10(std::max(s.slow_env, 1e-9f));
    const float sens = clamp01(p.sensitivity) * 0.85f + 0.15f;
    const float v = clamp01(sens * d);
    const float target = v * p.attack_db + (1.0f - v) * p.sustain_db;
    s.gain_db = flushed(s.gain_db + (target - s.gain_db) * s.gain_step);
    const float g = std::pow(10.0f, s.gain_db / 20.0f);
    return {left * (1.0f - p.mix) + left * g * p.mix, right * (1.0f - p.mix) + right * g * p.mix};
}

}  // namespace kv::dsp
