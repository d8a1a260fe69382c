/*
 * Computes one smoothed gain reduction from a side-chain pair and applies it to a delayed audio
 * pair. set_comp_params repairs some settings, copies them into ProComp and derives the
 * coefficients that process_comp_sample reads. Per sample, the side-chain is high-passed, measured
 * as peak and RMS, turned into a target reduction and smoothed; then the audio leaves the delay
 * lines, takes the gain and may be saturated. new_pro_comp must store the rate and build the delay
 * lines before it applies the defaults.
 */
#include "dsp/dynamics/pro_comp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace kv::dsp {
namespace {

// Columns follow CompCharacter: attack scale, release scale, drive, drive by reduction, bias. Row
// 0 leaves the times unscaled, and its zero drive skips the saturation.
constexpr std::array<CompCharacter, 5> kCharacters = {{
    {1.0, 1.0, 0.0, 0.0, 0.0},
    {1.6, 2.2, 0.1, 0.06, 0.7},
    {0.4, 0.7, 0.22, 0.1, 0.15},
    {0.8, 1.0, 0.08, 0.05, 0.1},
    {1.2, 1.4, 0.16, 0.09, 0.9},
}};

double finite_or(double v, double fallback) noexcept { return std::isfinite(v) ? v : fallback; }

}  // namespace

std::size_t comp_character_index(double character) noexcept {
    const double c = std::round(character);
    // Both range checks come before the cast, because converting a NaN or an out-of-range double
    // to an integer is undefined.
    if (!(c >= 1.0)) return 0;  // NaN too
    if (c > 4.0) return 4;
    return static_cast<std::size_t>(c);
}

const CompCharacter& comp_character_row(double character) noexcept {
    return kCharacters[comp_character_index(character)];
}

ProComp new_pro_comp(double sample_rate) {
    ProComp c;
    c.sample_rate = sample_rate;
    c.line_l = new_lookahead_line(sample_rate);
    c.line_r = new_lookahead_line(sample_rate);
    c.ms_coef = std::exp(-1.0 / (0.01 * sample_rate));
    ProCompParams defaults;
    set_comp_params(c, defaults);
    return c;
}

void set_comp_params(ProComp& c, ProCompParams& p) noexcept {
    p.threshold = finite_or(p.threshold, -18.0);
    if (!std::isfinite(p.ratio) || p.ratio < 1.0) p.ratio = 4.0;
    p.makeup = finite_or(p.makeup, 0.0);
    p.mix = finite_or(p.mix, 1.0);
    p.attack = finite_or(p.attack, 0.01);
    p.release = finite_or(p.release, 0.1);

    c.threshold = p.threshold;
    c.ratio = p.ratio;
    c.attack = p.attack;
    c.release = p.release;
    c.knee = p.knee;
    c.makeup = p.makeup;
    c.mix = p.mix;
    c.lookahead = p.lookahead;
    c.sidechain_hz = p.sidechain_hz;
    c.detector = p.detector;
    c.adaptive = p.adaptive;
    c.character = p.character;

    const CompCharacter& row = comp_character_row(p.character);
    c.drive = row.drive;
    c.drive_by_gr = row.drive_by_gr;
    c.bias = row.bias;
    // The scaled attack is held to at least 0.1 ms. An attack of 0.01 s in row 2 becomes 0.004 s,
    // or 192 samples at 48 kHz.
    c.attack_coef = std::exp(-1.0 / std::max(std::max(p.attack * row.attack_scale, 0.0001) * c.sample_rate, 1.0));
    const double g = std::max(p.release * row.release_scale, 0.005);
    c.release_fast = std::exp(-1.0 / std::max(g * c.sample_rate, 1.0));
    c.release_slow = std::exp(-1.0 / std::max(4.0 * g * c.sample_rate, 1.0));
    // Both lines get the same delay, which keeps left and right aligned.
    set_lookahead_seconds(c.line_l, p.lookahead, c.sample_rate);
    set_lookahead_seconds(c.line_r, p.lookahead, c.sample_rate);
    // A NaN frequency takes the lowest corner rather than poisoning the filter.
    const double hz = std::isnan(p.sidechain_hz) ? 20.0 : std::clamp(p.sidechain_hz, 20.0, 500.0);
    c.hp_coef = std::exp(-2.0 * std::numbers::pi * hz / c.sample_rate);
}

StereoPair64 process_comp_sample(ProComp& c, double left, double right, double side_left,
                                 double side_right) noexcept {
    // Non-finite side-chain samples would stay in the filter memories.
    const double sl = std::isfinite(side_left) ? side_left : 0.0;
    const double sr = std::isfinite(side_right) ? side_right : 0.0;
    // One-pole high-pass: a constant input cancels in the difference and the remainder decays by
    // hp_coef, so low bass drives the detector less.
    const double out_l = sl - c.hp_in_l + c.hp_coef * c.hp_out_l;
    const double out_r = sr - c.hp_in_r + c.hp_coef * c.hp_out_r;
    c.hp_in_l = sl;
    c.hp_in_r = sr;
    c.hp_out_l = flush_tiny(out_l);
    c.hp_out_r = flush_tiny(out_r);
    c.ms = flush_tiny((out_l * out_l + out_r * out_r) * (1.0 - c.ms_coef) * 0.5 + c.ms_coef * c.ms);

    const double peak = max_ignoring_nan(std::fabs(out_l), std::fabs(out_r));
    const double level = std::sqrt(c.ms) * c.detector + (1.0 - c.detector) * peak;
    const double x = 20.0 * std::log10(max_ignoring_nan(level, 1e-9)) - c.threshold;
    const double target = compressor_gain_computer(x, c.ratio, c.knee);
    double coef = c.attack_coef;
    // The negated test sends a NaN target down this branch too; the finite check below then keeps
    // the old reduction.
    if (!(target > c.gain_reduction)) {
        // The deeper the reduction, the slower the release. With adaptive at 1, a reduction of 4.5
        // dB mixes both coefficients equally and 9 dB or more uses the slow one alone.
        const double b = c.adaptive > 0.0 ? std::min(c.gain_reduction / 9.0 * c.adaptive, 1.0) : 0.0;
        coef = c.release_slow * b + c.release_fast * (1.0 - b);
    }
    if (const double next = target * (1.0 - coef) + c.gain_reduction * coef; std::isfinite(next)) {
        c.gain_reduction = flush_tiny(next);
    }
    const double gain = std::pow(10.0, (c.makeup - c.gain_reduction) / 20.0);

    // The detector has already seen the undelayed side-chain, so with look-ahead the gain starts
    // to move before the matching audio arrives.
    const double dl = lookahead_step(c.line_l, left);
    const double dr = lookahead_step(c.line_r, right);
    const double m = std::clamp(c.mix, 0.0, 1.0);
    // The dry share uses the delayed sample as well; mixing in the undelayed one would cause comb
    // filtering.
    double yl = m * gain * dl + (1.0 - m) * dl;
    double yr = m * gain * dr + (1.0 - m) * dr;
    if (c.drive > 0.0) {
        // More reduction drives the tanh harder: in row 1, 10 dB gives f = 0.1 * 1.6 + 1 = 1.16.
        // The bias makes the curve asymmetric, subtracting offset keeps silence at zero, and
        // dividing by f takes the drive's gain back out.
        const double f = c.drive * (c.gain_reduction * c.drive_by_gr + 1.0) + 1.0;
        const double i = c.bias * 0.5;
        const double offset = std::tanh(i * f);
        yl = (std::tanh((yl + i) * f) - offset) / f;
        yr = (std::tanh((yr + i) * f) - offset) / f;
    }
    return {yl, yr};
}

}  // namespace kv::dsp
