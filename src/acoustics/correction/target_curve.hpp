// Target curves: a response in dB built from a tilt around 1 kHz, two
// shelves, log-frequency points and Butterworth-shaped roll-offs. The house
// curve of the monitor settings is one; each of the seven translation
// targets (playback systems a mix can be auditioned through) has a built-in
// one that also carries a mono amount and, for headphones, a crossfeed.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kv::acoustics {

struct CurvePoint {
    double freq_hz = 0.0;
    double level_db = 0.0;
};

struct TargetCurve {
    bool highpass_enabled = false;
    double highpass_hz = 0.0;
    std::uint32_t highpass_order = 0;
    bool lowpass_enabled = false;
    double lowpass_hz = 0.0;
    std::uint32_t lowpass_order = 0;
    std::vector<CurvePoint> points;  // ascending frequency
    double tilt_db_per_oct = 0.0;
    double low_shelf_db = 0.0;
    double low_shelf_hz = 100.0;
    double high_shelf_db = 0.0;
    double high_shelf_hz = 5000.0;
    bool crossfeed_enabled = false;
    double crossfeed_level_db = 0.0;
    double crossfeed_time_constant_s = 0.0;
    double mono_amount = 0.0;  // 0..1
};

enum class TranslationTarget : std::uint8_t { Flat = 0, Car = 1, Club = 2, Tv = 3, Phone = 4, Laptop = 5, Headphones = 6 };

[[nodiscard]] std::string_view translation_target_name(TranslationTarget target);
// Exact, case-sensitive match of a canonical name.
[[nodiscard]] std::optional<TranslationTarget> parse_translation_target(std::string_view name);

[[nodiscard]] TargetCurve translation_target_curve(TranslationTarget target);
// `base` with its points replaced by the finite, positive-frequency ones of
// `points`, stably sorted by frequency.
[[nodiscard]] TargetCurve target_curve_with_points(const TargetCurve& base, std::span<const CurvePoint> points);
// The curve's level at `freq_hz`; 0 dB at a frequency that is not positive and finite.
[[nodiscard]] double target_curve_db(const TargetCurve& curve, double freq_hz);

}  // namespace kv::acoustics
