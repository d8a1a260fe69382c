/*
 * Builds the preset target curves and evaluates a curve's level at one frequency. A preset starts
 * from a default TargetCurve, takes its points through the same filtering and sorting as
 * caller-supplied points, and then gets its roll-offs and mono amount; headphones use shelves and
 * crossfeed instead of points. Evaluation adds tilt, shelves, points and roll-offs in dB and
 * relies on the points being in ascending order. It does not read the mono and crossfeed settings.
 */
#include "acoustics/correction/target_curve.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kv::acoustics {
namespace {

// Indexed by the enum's value, so the order must match TranslationTarget; both the name lookup and
// the parser depend on it.
constexpr std::array<std::string_view, 7> kTargetNames = {"flat",  "car",    "club",      "tv",
                                                          "phone", "laptop", "headphones"};

TargetCurve with_points(std::initializer_list<CurvePoint> points) {
    return target_curve_with_points(TargetCurve{}, std::span<const CurvePoint>(points.begin(), points.size()));
}

void set_highpass(TargetCurve& c, double hz, std::uint32_t order) {
    c.highpass_enabled = true;
    c.highpass_hz = hz;
    c.highpass_order = order;
}

void set_lowpass(TargetCurve& c, double hz, std::uint32_t order) {
    c.lowpass_enabled = true;
    c.lowpass_hz = hz;
    c.lowpass_order = order;
}

}  // namespace

// A value outside the enum reads as "flat", just as translation_target_curve gives it the flat
// curve.
std::string_view translation_target_name(TranslationTarget target) {
    const auto i = static_cast<std::size_t>(target);
    return i < kTargetNames.size() ? kTargetNames[i] : kTargetNames[0];
}

std::optional<TranslationTarget> parse_translation_target(std::string_view name) {
    for (std::size_t i = 0; i < kTargetNames.size(); ++i) {
        if (kTargetNames[i] == name) return static_cast<TranslationTarget>(i);
    }
    return std::nullopt;
}

// The stable sort keeps points of equal frequency in their given order, which lets a pair of them
// describe a step in level.
TargetCurve target_curve_with_points(const TargetCurve& base, std::span<const CurvePoint> points) {
    TargetCurve out = base;
    out.points.clear();
    for (const CurvePoint& p : points) {
        if (std::isfinite(p.freq_hz) && p.freq_hz > 0.0 && std::isfinite(p.level_db)) out.points.push_back(p);
    }
    std::stable_sort(out.points.begin(), out.points.end(),
                     [](const CurvePoint& l, const CurvePoint& r) { return l.freq_hz < r.freq_hz; });
    return out;
}

TargetCurve translation_target_curve(TranslationTarget target) {
    switch (target) {
        case TranslationTarget::Flat: return TargetCurve{};
        case TranslationTarget::Car: {
            TargetCurve c = with_points({{20, 8}, {60, 6}, {120, 1}, {300, -4}, {900, 0}, {3000, 2}, {8000, -2},
                                         {16000, -8}});
            set_highpass(c, 35.0, 2);
            set_lowpass(c, 16000.0, 2);
            return c;
        }
        case TranslationTarget::Club: {
            TargetCurve c = with_points({{25, 10}, {60, 8}, {150, 2}, {600, -3}, {2000, -1}, {6000, 2}, {14000, 3}});
            set_highpass(c, 28.0, 3);
            return c;
        }
        case TranslationTarget::Tv: {
            TargetCurve c = with_points({{200, -3}, {500, 0}, {1500, 3}, {4000, 4}, {9000, -3}});
            set_highpass(c, 160.0, 3);
            set_lowpass(c, 12000.0, 2);
            c.mono_amount = 1.0;
            return c;
        }
        case TranslationTarget::Phone: {
            TargetCurve c = with_points({{600, -6}, {1200, 2}, {2500, 5}, {5000, 3}, {8000, -4}});
            set_highpass(c, 500.0, 4);
            set_lowpass(c, 9000.0, 3);
            c.mono_amount = 1.0;
            return c;
        }
        case TranslationTarget::Laptop: {
            TargetCurve c = with_points({{300, -4}, {800, 0}, {2500, 4}, {6000, 1}, {12000, -4}});
            set_highpass(c, 240.0, 3);
            set_lowpass(c, 14000.0, 2);
            c.mono_amount = 0.7;
            return c;
        }
        case TranslationTarget::Headphones: {
            TargetCurve c;
            c.low_shelf_db = 3.0;
            c.low_shelf_hz = 90.0;
            c.high_shelf_db = -1.5;
            c.high_shelf_hz = 9000.0;
            c.crossfeed_enabled = true;
            c.crossfeed_level_db = -4.0;
            c.crossfeed_time_constant_s = 0.00027;
            return c;
        }
    }
    // Reached only by a value that is none of the enumerators.
    return TargetCurve{};
}

double target_curve_db(const TargetCurve& c, double f) {
    if (!(f > 0.0) || !std::isfinite(f)) return 0.0;
    double db = 0.0;
    // The tilt pivots at 1 kHz, where it adds nothing; at 4 kHz it adds twice its per-octave
    // value.
    db += c.tilt_db_per_oct * std::log2(f / 1000.0);
    const double low_ratio = f / std::max(c.low_shelf_hz, 1e-6);
    // The full shelf gain applies far below the corner and fades out above it. At the corner the
    // dB value is divided by the square root of two, so 3 dB at 90 Hz gives 2.12 dB there. The
    // high shelf mirrors this.
    db += c.low_shelf_db / std::sqrt(low_ratio * low_ratio + 1.0);
    const double high_ratio = std::max(c.high_shelf_hz, 1e-6) / f;
    db += c.high_shelf_db / std::sqrt(high_ratio * high_ratio + 1.0);
    if (!c.points.empty()) {
        const auto& p = c.points;
        // Outside the outermost points the curve stays level instead of extrapolating.
        if (f <= p.front().freq_hz) {
            db += p.front().level_db;
        } else if (f >= p.back().freq_hz) {
            db += p.back().level_db;
        } else {
            // Looks for the segment holding f, lower end included and upper end excluded. Where
            // two points share a frequency, the later one therefore sets the level from that
            // frequency upwards.
            std::size_t i = 1;
            while (i < p.size() && !(p[i - 1].freq_hz <= f && f < p[i].freq_hz)) ++i;
            if (i < p.size()) {
                const CurvePoint& lo = p[i - 1];
                const CurvePoint& hi = p[i];
                if (hi.freq_hz > lo.freq_hz) {
                    // Linear in dB over log frequency. Between the car curve's 60 Hz at 6 dB and
                    // 120 Hz at 1 dB, the halfway level of 3.5 dB falls at 84.9 Hz.
                    db += lo.level_db +
                          (hi.level_db - lo.level_db) * std::log(f / lo.freq_hz) / std::log(hi.freq_hz / lo.freq_hz);
                } else {
                    db += lo.level_db;
                }
            }
        }
    }
    if (c.highpass_enabled && c.highpass_hz > 0.0 && c.highpass_order != 0) {
        // The Butterworth magnitude in dB: about -3 at the corner, then 6 dB per octave for each
        // order. The car's 35 Hz second-order filter gives -10 log10(17), about -12.3 dB, at 17.5
        // Hz. An order or corner of zero leaves the filter out.
        db += -10.0 * std::log10(std::pow(c.highpass_hz / f, 2.0 * c.highpass_order) + 1.0);
    }
    if (c.lowpass_enabled && c.lowpass_hz > 0.0 && c.lowpass_order != 0) {
        db += -10.0 * std::log10(std::pow(f / c.lowpass_hz, 2.0 * c.lowpass_order) + 1.0);
    }
    return db;
}

}  // namespace kv::acoustics
