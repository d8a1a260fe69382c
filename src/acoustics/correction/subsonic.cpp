// The subsonic high-pass stage: the monitor's usable low limit, its own
// roll-off and box tuning, and a Butterworth high-pass at the limit.
#include <algorithm>
#include <cmath>

#include "acoustics/correction/correction_stages.hpp"

namespace kv::acoustics {
namespace {

constexpr std::string_view kUndeclaredCornerNote =
    "the profile does not declare the monitor's usable low limit, so the subsonic filter's corner was read off "
    "the in-room response — which lands low, because a long-ringing mode smears energy well below the box's own "
    "rolloff";

// The corner search's result: the usable low limit, the roll-off slope below it and the
// measurement that decided it. The defaults, 12 dB per octave and Fallback, hold until a search
// step replaces them.
struct CornerSearch {
    double corner_hz = 0.0;
    double slope_db_per_oct = 12.0;
    SubsonicSource source = SubsonicSource::Fallback;
    bool fit_slope = false;  // the slope is read off the response
};

// Finds where the smoothed dB curve `s`, with bins `delta` Hz apart, rises for good above the
// median of the reference band less the usable drop. It returns nothing when either band holds too
// few bins or no lasting crossing exists, and search_corner then turns to the distortion data.
std::optional<double> magnitude_corner(const std::vector<double>& s, const DesignParams& p, double delta) {
    const std::size_t k_bins = s.size();
    if (k_bins < 2) return std::nullopt;
    const double last = static_cast<double>(k_bins - 1);
    // Bin 0 has no place on a log frequency axis, so the band starts at bin 1 at the earliest. The
    // negated comparison below also turns away bounds that are not numbers.
    const double ref_lo = std::max(1.0, std::ceil(p.corner_reference_low_hz / delta));
    const double ref_hi = std::min(last, std::floor(p.corner_reference_high_hz / delta));
    if (!(ref_hi > ref_lo)) return std::nullopt;
    const double reference = upper_median(s, static_cast<std::size_t>(ref_lo), static_cast<std::size_t>(ref_hi));

    // Starting at bin 2 or above keeps the lower neighbour's frequency above zero, which the ratio
    // f2 / f1 below depends on.
    const double a_d = std::max(2.0, std::ceil(p.min_corner_hz / delta));
    const double b_d = std::min(last, std::floor(p.corner_reference_low_hz / delta));
    if (!(b_d > a_d + 1.0)) return std::nullopt;
    const auto a = static_cast<std::size_t>(a_d);
    const auto b = static_cast<std::size_t>(b_d);
    const double theta = reference - p.usable_drop_db;
    // A curve already above the threshold at the lowest bin has no upward crossing to locate.
    if (s[a] > theta) return std::nullopt;
    for (std::size_t c = a; c <= b; ++c) {
        if (!(s[c] > theta)) continue;
        // The curve must stay above the threshold for a further sixth of an octave, so a narrow
        // peak below the roll-off is not taken for the corner. From bin 40 the run extends to bin
        // 45; close to b it is cut short.
        const auto reach = std::min(b, static_cast<std::size_t>(std::ceil(static_cast<double>(c) * 1.122462048309373)));
        bool holds = true;
        for (std::size_t i = c; i <= reach; ++i) {
            if (!(s[i] > theta)) {
                holds = false;
                break;
            }
        }
        if (!holds) continue;
        const double f1 = static_cast<double>(c - 1) * delta;
        const double f2 = static_cast<double>(c) * delta;
        const double step = s[c] - s[c - 1];
        // The crossing is placed between the two bins on a log frequency axis. With a threshold of
        // -10 dB, -12 dB at 20 Hz and -8 dB at 30 Hz, frac is 0.5 and the corner is 24.5 Hz. A
        // nearly level step would divide by almost zero, so it takes the lower bin.
        const double frac = std::fabs(step) < 1e-12 ? 0.0 : std::min(1.0, std::max(0.0, (theta - s[c - 1]) / step));
        return f1 * std::pow(f2 / f1, frac);
    }
    return std::nullopt;
}

// Least-squares slope of the level against log2 of the frequency, which gives dB per octave, over
// the octave below the corner but not below min_corner_hz. A corner at 40 Hz with a 15 Hz minimum
// is fitted from 20 to 40 Hz. A span that is too narrow gives 12.
double fitted_slope(const std::vector<double>& s, double corner_hz, double min_corner_hz, double delta) {
    const double w = std::max(0.5 * corner_hz, min_corner_hz);
    if (corner_hz <= 1.05 * w) return 12.0;
    const double last = static_cast<double>(s.size()) - 1.0;
    const double lo = std::max(1.0, std::ceil(w / delta));
    const double hi = std::min(last, std::floor(corner_hz / delta));
    // At least three bins are required. A bin spacing of zero makes lo infinite and so ends here
    // too.
    if (!(hi >= lo + 2.0)) return 12.0;
    double n = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    double sxy = 0.0;
    double sx2 = 0.0;
    for (auto i = static_cast<std::size_t>(lo); i <= static_cast<std::size_t>(hi); ++i) {
        const double x = std::log2(static_cast<double>(i) * delta);
        n += 1.0;
        sx += x;
        sy += s[i];
        sxy += x * s[i];
        sx2 += x * x;
    }
    const double den = n * sx2 - sx * sx;
    if (std::fabs(den) < 1e-18) return 12.0;
    // A response that falls towards the corner gives 0 here, which design_subsonic_highpass then
    // replaces with 12.
    return std::max((n * sxy - sx * sy) / den, 0.0);
}

CornerSearch search_corner(const ChannelAnalysis& analysis, const DesignParams& p, const FrequencyResponse& full) {
    CornerSearch out;
    const std::vector<double> s = smooth_fractional_octave(full.magnitude_db, p.corner_smoothing_fraction);
    std::optional<double> distortion;
    if (analysis.thd_by_freq) {
        distortion = distortion_corner(*analysis.thd_by_freq, p.corner_reference_low_hz, p.thd_threshold_pct);
    }
    if (const std::optional<double> w = full.bin_hz > 0.0 ? magnitude_corner(s, p, full.bin_hz) : std::nullopt) {
        // With both corners known the higher one wins, since the monitor must be loud enough and
        // also below the distortion threshold.
        if (distortion && *distortion > *w) {
            out.corner_hz = *distortion;
            out.source = SubsonicSource::Distortion;
        } else {
            out.corner_hz = *w;
            out.source = SubsonicSource::Magnitude;
        }
    } else if (distortion) {
        out.corner_hz = *distortion;
        out.source = SubsonicSource::Distortion;
    } else {
        out.corner_hz = p.min_corner_hz;
        out.slope_db_per_oct = 12.0;
        out.source = SubsonicSource::Fallback;
        return out;
    }
    out.slope_db_per_oct = fitted_slope(s, out.corner_hz, p.min_corner_hz, full.bin_hz);
    return out;
}

}  // namespace

// Walks down from the highest frequency to the first point at or above the threshold, then
// interpolates towards its cleaner upper neighbour on a log axis. With a 3 % threshold, 5 % at 40
// Hz and 1 % at 50 Hz give 44.7 Hz.
std::optional<double> distortion_corner(std::span<const core::ThdPoint> points, double limit_hz,
                                        double threshold_pct) {
    std::vector<core::ThdPoint> kept;
    for (const core::ThdPoint& pt : points) {
        if (pt.freq_hz > 0.0 && pt.freq_hz < limit_hz && std::isfinite(pt.thd_pct)) kept.push_back(pt);
    }
    if (kept.size() < 2) return std::nullopt;
    std::stable_sort(kept.begin(), kept.end(),
                     [](const core::ThdPoint& l, const core::ThdPoint& r) { return l.freq_hz < r.freq_hz; });
    for (std::size_t e = kept.size(); e-- > 0;) {
        if (!(kept[e].thd_pct >= threshold_pct)) continue;
        // Distortion is still over the threshold at the highest kept point, so there is no
        // neighbour to interpolate with and that point is the answer.
        if (e + 1 == kept.size()) return kept[e].freq_hz;
        const core::ThdPoint& lo = kept[e];
        const core::ThdPoint& hi = kept[e + 1];
        const double diff = lo.thd_pct - hi.thd_pct;
        const double frac = std::fabs(diff) < 1e-12 ? 1.0 : std::min(1.0, std::max(0.0, (lo.thd_pct - threshold_pct) / diff));
        return lo.freq_hz * std::pow(hi.freq_hz / lo.freq_hz, frac);
    }
    return std::nullopt;
}

std::vector<BiquadSection> design_subsonic_highpass(const ChannelAnalysis& analysis, const DesignParams& p,
                                                    const FrequencyResponse& full, double fs, ChannelDesign& design,
                                                    std::vector<std::string>& notes) {
    CornerSearch corner;
    // Both declared values are needed; with only one of them, the search supplies both and the
    // note is added.
    if (analysis.usable_low_hz && analysis.rolloff_db_per_oct) {
        corner.corner_hz = *analysis.usable_low_hz;
        corner.slope_db_per_oct = *analysis.rolloff_db_per_oct;
        corner.source = SubsonicSource::Magnitude;
    } else {
        notes.emplace_back(kUndeclaredCornerNote);
        corner = search_corner(analysis, p, full);
    }
    double x = corner.corner_hz;
    if (!(std::isfinite(x) && x > 0.0)) x = std::max(p.min_corner_hz, 1.0);
    double y = corner.slope_db_per_oct;
    if (!(std::isfinite(y) && y > 0.0)) y = 12.0;

    // Each filter order contributes 6 dB per octave, so 24 gives order 4. The clamp keeps the
    // order within 1 to 8.
    const double order_d = std::clamp(std::round(y / 6.0), 1.0, 8.0);
    const auto order = static_cast<std::uint64_t>(order_d);
    // The cutoff at which a Butterworth high-pass of this order is usable_drop_db down at x. For a
    // 10 dB drop, order 2 and x = 40 Hz this is 40 × 9^(1/4), about 69.3 Hz. The inner maximum
    // keeps the result from falling below x for small drops.
    const double box = x * std::pow(std::max(std::pow(10.0, p.usable_drop_db / 10.0) - 1.0, 1.0), 1.0 / (2.0 * order_d));
    // Each section adds 12 dB per octave to the monitor's own slope. A wanted 48 with order 4
    // leaves 24, hence two sections; the small subtraction stops rounding error from adding a
    // third.
    const double wanted = std::ceil((p.subsonic_slope_db_per_oct - 6.0 * order_d) / 12.0 - 1e-9);
    const double most = static_cast<double>(std::max<std::uint64_t>(p.max_highpass_sections, 1));
    // At least one section is built even when the monitor's own slope already suffices.
    const double count_d = std::min(wanted >= 1.0 ? wanted : 1.0, most);
    const auto count = static_cast<std::size_t>(count_d);

    design.usable_low_hz = x;
    design.highpass_hz = x;
    design.acoustic_order = order;
    design.box_tuning_hz = box;
    design.highpass_sections = count;
    design.sealed_q = p.sealed_q;
    design.subsonic_source = corner.source;
    design.alignment = order >= 3 ? BoxAlignment::Vented : BoxAlignment::Sealed;
    return butterworth_highpass_sections(x, count, fs);
}

}  // namespace kv::acoustics
