/*
 * Implements a stereo-linked compressor in double precision together with its gain curve and
 * look-ahead delay. A state is built by new_comp_state, which sizes both delay lines and loads
 * default settings; set_compressor_params then derives coefficients and delays from the stored
 * sample rate. Per sample, the level is read from the undelayed input while the gain is applied to
 * the delayed signal, so the reduction starts ahead of a peak.
 */
#include "dsp/dynamics/compressor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/util/convert.hpp"

namespace kv::dsp {

// With ratio 4, knee 6 and x = 1, over is 4 and the result 0.75 * 16 / 12 = 1 dB; a knee of zero,
// below zero or NaN gives the hard curve.
double compressor_gain_computer(double x, double ratio, double knee) noexcept {
    const double slope = 1.0 - 1.0 / std::max(ratio, 1.0);
    if (!(knee > 0.0)) return x > 0.0 ? slope * x : 0.0;
    const double half = knee / 2.0;
    if (x <= -half) return 0.0;
    if (x >= half) return slope * x;
    const double over = x + half;
    return slope * over * over / (2.0 * knee);
}

LookaheadLine new_lookahead_line(double sample_rate) {
    const double slots = std::ceil(0.02 * sample_rate) + 1.0;
    LookaheadLine line;
    // At least one slot is kept, since lookahead_step takes an index modulo the size.
    line.slots.assign(std::max<std::size_t>(1, core::saturate_cast<std::size_t>(slots)), 0.0F);
    return line;
}

void set_lookahead_seconds(LookaheadLine& line, double seconds, double sample_rate) noexcept {
    const double samples = std::round(std::max(seconds, 0.0) * sample_rate);
    const std::size_t longest = line.slots.empty() ? 0 : line.slots.size() - 1;
    line.delay = std::min(core::saturate_cast<std::size_t>(samples), longest);
}

double lookahead_step(LookaheadLine& line, double x) noexcept {
    if (line.delay == 0) return x;
    const std::size_t n = line.slots.size();
    // Adding n first keeps the unsigned index from wrapping below zero: with 961 slots, write 0
    // and delay 240 it reads slot 721.
    const double out = line.slots[(n + line.write - line.delay) % n];
    line.slots[line.write] = static_cast<float>(x);
    line.write = line.write + 1 == n ? 0 : line.write + 1;
    return out;
}

CompressorState new_comp_state(double sample_rate) {
    CompressorState s;
    s.sample_rate = sample_rate;
    s.line_l = new_lookahead_line(sample_rate);
    s.line_r = new_lookahead_line(sample_rate);
    // Needs the rate and both lines in place, because coefficients use the one and the delay limit
    // the other.
    set_compressor_params(s, CompressorParams{});
    return s;
}

void set_compressor_params(CompressorState& s, const CompressorParams& p) noexcept {
    s.threshold = p.threshold;
    s.ratio = p.ratio;
    s.attack = p.attack;
    s.release = p.release;
    s.knee = p.knee;
    s.makeup = p.makeup;
    s.mix = p.mix;
    s.lookahead = p.lookahead;
    s.attack_coef = std::exp(-1.0 / std::max(p.attack * s.sample_rate, 1.0));
    s.release_coef = std::exp(-1.0 / std::max(p.release * s.sample_rate, 1.0));
    set_lookahead_seconds(s.line_l, p.lookahead, s.sample_rate);
    set_lookahead_seconds(s.line_r, p.lookahead, s.sample_rate);
}

StereoPair64 compressor_process_sample(CompressorState& s, double left, double right) noexcept {
    const double level = max_ignoring_nan(std::fabs(left), std::fabs(right));
    const double x = 20.0 * std::log10(max_ignoring_nan(level, 1e-9)) - s.threshold;
    const double target = compressor_gain_computer(x, s.ratio, s.knee);
    // A growing reduction uses the attack time, a shrinking one the release time.
    const double coef = target > s.gain_reduction ? s.attack_coef : s.release_coef;
    // A non-finite parameter must not stick in the smoothed reduction: the
    // state recovers as soon as the parameter does.
    if (const double next = (1.0 - coef) * target + coef * s.gain_reduction; std::isfinite(next)) {
        s.gain_reduction = flush_tiny(next);
    }
    const double dl = lookahead_step(s.line_l, left);
    const double dr = lookahead_step(s.line_r, right);
    const double g = std::pow(10.0, (s.makeup - s.gain_reduction) / 20.0);
    // The dry share is taken from the delayed signal as well, so dry and wet stay aligned and do
    // not comb-filter.
    return {dl * g * s.mix + (1.0 - s.mix) * dl, dr * g * s.mix + (1.0 - s.mix) * dr};
}

}  // namespace kv::dsp
