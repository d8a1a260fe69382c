/*
 * Compresses a stereo signal in three bands and sums them again. Each sample goes through split
 * once per channel, then the left and right parts of a band pass together through that band's
 * compressor and through lift, and the sum is blended with the input. The setter derives
 * coefficients from the stored sample rate, so new_multiband stores the rate before calling it.
 * Filter memories and the current boost survive a settings change.
 */
#include "dsp/dynamics/multiband.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {
namespace {

// Second-order Butterworth low-pass with unity gain at 0 Hz. Two in series, as split uses them,
// are 6 dB down at freq.
void design_lowpass(CrossoverSection& s, double freq, double rate) noexcept {
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / std::numbers::sqrt2;
    const double a0 = 1.0 + alpha;
    s.b0 = (1.0 - cw) / 2.0 / a0;
    s.b1 = (1.0 - cw) / a0;
    s.b2 = s.b0;
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha) / a0;
}

double run(CrossoverSection& s, double x) noexcept {
    const double y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = flush_tiny(y);
    return y;
}

struct Bands {
    double low;
    double mid;
    double high;
};

// Only low-passes are run; the other bands are remainders, which is why the parts sum back to x.
// With x = 1, low = 0.6 and mid = 0.3, high is 0.1. Each section has its own memory, so a section
// must run exactly once per sample.
Bands split(Multiband& mb, std::size_t ch, double x) noexcept {
    const double low = run(mb.lower[ch][1], run(mb.lower[ch][0], x));
    const double mid = run(mb.upper[ch][1], run(mb.upper[ch][0], x - low));
    return {low, mid, x - low - mid};
}

// Raises a band below its threshold by slope dB per dB of shortfall. At threshold -24 and slope
// 0.5, a level of -44 dB asks for 10 dB; -64 dB asks for 20 and is held to max_boost. The 1e-9
// floor keeps silence out of log10(0).
void lift(UpwardStage& u, StereoPair64& band) noexcept {
    if (!(u.slope > 0.0)) return;
    const double peak = std::max({std::fabs(band.left), std::fabs(band.right), 1e-9});
    const double lvl = 20.0 * std::log10(peak);
    const double target = std::min(u.slope * std::max(u.threshold - lvl, 0.0), u.max_boost);
    // A boost that has become too large falls with the quicker coefficient, so a loud onset after
    // a quiet passage is not lifted for long.
    const double coef = u.boost > target ? u.fall_coef : u.rise_coef;
    if (const double next = (1.0 - coef) * target + coef * u.boost; std::isfinite(next)) u.boost = flush_tiny(next);
    const double g = std::pow(10.0, u.boost / 20.0);
    band.left *= g;
    band.right *= g;
}

}  // namespace

Multiband new_multiband(double sample_rate) {
    Multiband mb;
    mb.sample_rate = sample_rate;
    for (CompressorState& band : mb.bands) band = new_comp_state(sample_rate);
    set_multiband_params(mb, MultibandParams{});
    return mb;
}

void set_multiband_params(Multiband& mb, const MultibandParams& p) noexcept {
    const double top = 0.49 * mb.sample_rate;
    // A NaN crossover takes the lowest frequency rather than poisoning the
    // filter memories.
    const double f1 = std::isnan(p.cross_low) ? 20.0 : std::clamp(p.cross_low, 20.0, top);
    double f2 = std::isnan(p.cross_high) ? 20.0 : std::clamp(p.cross_high, 20.0, top);
    // Keeps the crossovers in order: 3000 and 1000 Hz become 3000 and 6000. Both can still meet at
    // top.
    if (f1 >= f2) f2 = std::min(top, 2.0 * f1);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        for (CrossoverSection& s : mb.lower[ch]) design_lowpass(s, f1, mb.sample_rate);
        for (CrossoverSection& s : mb.upper[ch]) design_lowpass(s, f2, mb.sample_rate);
    }
    mb.mix = std::clamp(p.mix, 0.0, 1.0);
    const std::array<double, 3> thresholds = {p.low_threshold, p.mid_threshold, p.high_threshold};
    for (std::size_t b = 0; b < 3; ++b) {
        set_compressor_params(mb.bands[b], CompressorParams{thresholds[b], std::max(p.ratio, 1.0), 0.01, 0.25, 0.0,
                                                            p.makeup, 1.0, 0.0});
        UpwardStage& u = mb.upward[b];
        u.threshold = thresholds[b];
        // An upward ratio of 1 or less gives slope 0, which makes lift return early; a ratio of 2
        // gives 0.5.
        u.slope = 1.0 - 1.0 / std::max(p.upward_ratio, 1.0);
        u.max_boost = std::max(p.upward_max_boost, 0.0);
        u.fall_coef = std::exp(-1.0 / std::max(0.02 * mb.sample_rate, 1.0));
        u.rise_coef = std::exp(-1.0 / std::max(0.35 * mb.sample_rate, 1.0));
    }
}

StereoSample process_multiband_sample(Multiband& mb, float left, float right) noexcept {
    // A non-finite input would stay in the crossover memories.
    const double xl = std::isfinite(left) ? left : 0.0;
    const double xr = std::isfinite(right) ? right : 0.0;
    const Bands l = split(mb, 0, xl);
    const Bands r = split(mb, 1, xr);
    StereoPair64 low = compressor_process_sample(mb.bands[0], l.low, r.low);
    StereoPair64 mid = compressor_process_sample(mb.bands[1], l.mid, r.mid);
    StereoPair64 high = compressor_process_sample(mb.bands[2], l.high, r.high);
    lift(mb.upward[0], low);
    lift(mb.upward[1], mid);
    lift(mb.upward[2], high);
    // The bands sum to the input without a phase shift, so the dry share needs no matching filter.
    const double out_l = (low.left + mid.left + high.left) * mb.mix + xl * (1.0 - mb.mix);
    const double out_r = (low.right + mid.right + high.right) * mb.mix + xr * (1.0 - mb.mix);
    return {static_cast<float>(out_l), static_cast<float>(out_r)};
}

}  // namespace kv::dsp
