/*
 * Applies a smoothed gain, a gliding peaking filter and a preamp with a peak limiter, sample by
 * sample on state the caller owns. The gain stage redoes its power only when the gain reaches
 * another 0.1 dB step. The peaking filter wants its update call once per frame, then its process
 * call, which runs the coefficients found there. The preamp is built for one rate, refreshed with
 * parameters, then processed; both channels share one held peak, so limiting keeps the stereo
 * balance.
 */
#include "dsp/stages/chain_stages.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

namespace {

// Truncates towards zero, so -6.05 dB becomes -60. NaN and values beyond the 32-bit range are
// caught first, since converting them would be undefined.
std::int32_t tenths_key(float db) noexcept {
    const double t = std::trunc(static_cast<double>(db) * 10.0);
    if (std::isnan(t)) return 0;
    if (t >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (t <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

float chain_stages_flush(float v) noexcept { return std::fabs(v) < 1e-15F ? 0.0F : v; }

// Cookbook sections, designed in double.
BiquadCoeffs high_pass(double f, double q, double sr) noexcept {
    const double w = 2.0 * std::numbers::pi * f / sr;
    const double cs = std::cos(w);
    const double al = std::sin(w) / (2.0 * q);
    return normalised_biquad((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + al, -2 * cs, 1 - al);
}

BiquadCoeffs shelf(bool high, double f, double gain_db, double sr) noexcept {
    // The square root of the linear gain, as the shelf reaches a * a: 0.3 dB gives 1.0174 here and
    // 1.035 on the shelf.
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w = 2.0 * std::numbers::pi * f / sr;
    const double cs = std::cos(w);
    const double al = std::sin(w) / 2.0 * std::sqrt(2.0);  // shelf slope 1
    const double t = 2.0 * std::sqrt(a) * al;
    if (!high) {
        return normalised_biquad(a * ((a + 1) - (a - 1) * cs + t), 2 * a * ((a - 1) - (a + 1) * cs),
                          a * ((a + 1) - (a - 1) * cs - t), (a + 1) + (a - 1) * cs + t,
                          -2 * ((a - 1) + (a + 1) * cs), (a + 1) + (a - 1) * cs - t);
    }
    return normalised_biquad(a * ((a + 1) + (a - 1) * cs + t), -2 * a * ((a - 1) + (a + 1) * cs),
                      a * ((a + 1) + (a - 1) * cs - t), (a + 1) - (a - 1) * cs + t, 2 * ((a - 1) - (a + 1) * cs),
                      (a + 1) - (a - 1) * cs - t);
}

}  // namespace

float step_gain_stage(GainStage& g, float gain_db, float sample_rate) noexcept {
    const std::int32_t key = tenths_key(gain_db);
    if (key != g.key) {
        // Uses the exact dB value, not the key, so the first value seen in a step sets the target:
        // going from -6.0 to -6.05 dB changes nothing.
        const float t = static_cast<float>(std::pow(10.0, static_cast<double>(gain_db) / 20.0));
        // A non-finite dB value never reaches the audio: the stage holds.
        g.target = std::isfinite(t) ? t : g.target;
        g.key = key;
    }
    if (sample_rate != g.coeff_rate || std::isnan(sample_rate) || std::isnan(g.coeff_rate)) {
        // 5 ms are 240 samples at 48 kHz, a coefficient of about 0.0042. The floor of one sample
        // holds it to 0.632 at very low rates; a NaN rate gives 1, a jump straight to the target.
        const float c = 1.0F - std::exp(-1.0F / std::max(0.005F * sample_rate, 1.0F));
        g.coeff = std::isfinite(c) ? c : 1.0F;
        g.coeff_rate = sample_rate;
    }
    if (g.current != g.target) {
        g.current += (g.target - g.current) * g.coeff;
        // An exponential approach only creeps towards its end, so a gap under 0.01 % of the target
        // closes at once; the 1e-7 floor lets a fade to 0 finish.
        if (std::fabs(g.current - g.target) < std::max(std::fabs(g.target) * 1e-4F, 1e-7F)) g.current = g.target;
    }
    return g.current;
}

void snap_gain_stage(GainStage& g, float gain_db) noexcept {
    const float t = static_cast<float>(std::pow(10.0, static_cast<double>(gain_db) / 20.0));
    if (!std::isfinite(t)) return;
    g.key = tenths_key(gain_db);
    g.target = t;
    g.current = t;
}

void update_notch_coeffs(NotchStage& n, float freq, float q, float gain_db, float sample_rate) noexcept {
    // Targets that are not numbers leave the glide where it is.
    if (!std::isfinite(freq) || !std::isfinite(q) || !std::isfinite(gain_db)) {
        // One bad value replaces all three with the present ones, so the step below moves nothing
        // while the counter still runs. Before the first usable call there is nothing to hold.
        freq = n.freq;
        q = n.q;
        gain_db = n.gain_db;
        if (!n.initialised) return;
    }
    const float qt = std::max(q, 1e-4F);
    if (!n.initialised) {
        n.freq = freq;
        n.gain_db = gain_db;
        n.q = qt;
        n.initialised = true;
        n.counter = 0;
    } else {
        const float k = 1.0F - std::exp(-1.0F / (0.006F * sample_rate));
        n.freq += (freq - n.freq) * k;
        n.gain_db += (gain_db - n.gain_db) * k;
        n.q += (qt - n.q) * k;
    }
    // The post-increment makes the first call design, then the 129th, and so on: every 2.7 ms at
    // 48 kHz. Between designs the coefficients lag the glide.
    if (n.counter++ % 128 != 0) return;
    const double a = std::pow(10.0, static_cast<double>(n.gain_db) / 40.0);
    const double w = 2.0 * std::numbers::pi * n.freq / sample_rate;
    const double al = std::sin(w) / (2.0 * n.q);
    const double cs = std::cos(w);
    const BiquadCoeffs c = normalised_biquad(1 + al * a, -2 * cs, 1 - al * a, 1 + al / a, -2 * cs, 1 - al / a);
    // Values that design no stable filter keep the last usable one.
    if (is_stable(c)) n.coeffs = c;
}

StereoSample process_notch_sample(NotchStage& n, float left, float right) noexcept {
    float l = process_biquad(n.coeffs, n.left, left);
    float r = process_biquad(n.coeffs, n.right, right);
    if (!within_output_bound(l)) {
        // Clearing the memory stops a runaway value from feeding back into later samples; this
        // channel gives its dry input for the frame, the other is untouched.
        n.left = {};
        l = left;
    }
    if (!within_output_bound(r)) {
        n.right = {};
        r = right;
    }
    return {l, r};
}

PreampStage new_preamp_stage(float sample_rate) noexcept {
    PreampStage p;
    p.rate = std::isfinite(sample_rate) ? std::max(sample_rate, 1000.0F) : 48000.0F;
    const double e = p.rate;
    p.coeffs[0] = high_pass(18.0, 0.7071, e);
    p.coeffs[1] = shelf(false, 60.0, 0.3, e);
    p.coeffs[2] = shelf(true, std::min(0.45 * e, 16000.0), 0.5, e);
    p.decay = static_cast<float>(std::exp(-1.0 / (0.08 * e)));
    return p;
}

void refresh_preamp(PreampStage& p, float drive, float trim_db, float ceiling_db) noexcept {
    const float d = std::isfinite(drive) ? std::clamp(drive, 0.0F, 1.0F) : 0.0F;
    const double tg = std::pow(10.0, static_cast<double>(trim_db) / 20.0);
    const float trim = std::isfinite(tg) ? static_cast<float>(std::clamp(tg, 0.0, 8.0)) : 1.0F;
    const double cg = std::pow(10.0, static_cast<double>(ceiling_db) / 20.0);
    const float ceiling = std::isfinite(cg) ? static_cast<float>(std::clamp(cg, 0.5, 0.999)) : 0.98F;
    // Compared after clamping, so changes beyond a limit cost no redesign: trims of 20 and 30 dB
    // both end at 8.
    if (d == p.cached_drive && trim == p.cached_trim && ceiling == p.cached_ceiling) return;
    p.cached_drive = d;
    p.cached_trim = trim;
    p.cached_ceiling = ceiling;
    const double e = p.rate;
    p.coeffs[0] = high_pass(18.0, 1.0 / std::sqrt(2.0), e);
    p.coeffs[1] = shelf(false, 60.0, 0.3 + 0.5 * d, e);
    p.coeffs[2] = shelf(true, std::min(0.45 * e, 16000.0), 0.5 + d, e);
    p.pre_gain = 1.0F + 0.5F * d;
    // Undoes pre_gain, so drive pushes the signal further into the curve while quiet signals keep
    // their level.
    p.post_gain = 1.0F / p.pre_gain;
    p.c2 = 0.00015F * d;
    p.c3 = 0.00075F * d;
    p.trim_gain = trim;
    p.ceiling_gain = ceiling;
    p.decay = static_cast<float>(std::exp(-1.0 / (0.08 * e)));
    p.knee = 0.92F * ceiling;
    p.soft = 0.08F * ceiling;
}

void reset_preamp(PreampStage& p) noexcept {
    p.left = {};
    p.right = {};
    p.held = 0.0F;
}

namespace {

float preamp_channel(PreampStage& p, std::array<BiquadState, 3>& s, float x) noexcept {
    // Must come before the clamp, which would let NaN through into the filter memories, where it
    // would stay.
    if (!std::isfinite(x)) x = 0.0F;
    x = std::clamp(x, -8.0F, 8.0F);
    float y = process_biquad(p.coeffs[0], s[0], x);
    const float sh = std::clamp(y * p.pre_gain, -4.0F, 4.0F);
    y = (sh + p.c2 * sh * sh - p.c3 * sh * sh * sh) * p.post_gain;
    y = process_biquad(p.coeffs[1], s[1], y);
    y = process_biquad(p.coeffs[2], s[2], y);
    return y * p.trim_gain;
}

}  // namespace

StereoSample process_preamp_sample(PreampStage& p, float left, float right) noexcept {
    const float yl = preamp_channel(p, p.left, left);
    const float yr = preamp_channel(p, p.right, right);
    const float peak = std::max({std::fabs(yl), std::fabs(yr), p.held * p.decay});
    float g = 1.0F;
    // Above the knee the excess is squeezed into soft, so the level approaches the ceiling: at
    // 0.98, a peak of 1.5 lies 0.5984 over the knee, comes out at 0.971 and gives g = 0.647.
    if (peak > p.knee) g = (p.knee + (peak - p.knee) * p.soft / ((peak - p.knee) + p.soft)) / peak;
    p.held = peak < 1e-15F ? 0.0F : peak;
    return {chain_stages_flush(yl * g), chain_stages_flush(yr * g)};
}

}  // namespace kv::dsp
