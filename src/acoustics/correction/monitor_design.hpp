// The monitor correction design: one measured room and the user's
// correction settings in, the finished monitor-path processor and the report
// the front end shows out (or one refusal text). Runs the channel analysis,
// the correction of each side, the matching of the two sides in time and
// level, the translation target's crossfeed and mono, and the display
// curves. Pure: a function of (settings, profile, rate) and the clock that
// times it. Blocking and allocating: a worker thread, never the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "acoustics/correction/channel_correction.hpp"
#include "acoustics/correction/display_curves.hpp"
#include "acoustics/correction/filter_set.hpp"
#include "core/acoustics/room_wire.hpp"
#include "dsp/roomcorrect/monitor_processor.hpp"

namespace kv::acoustics {

// The longest impulse response a design accepts, per channel (43.7 s at 48 kHz).
inline constexpr std::size_t kMaxDesignSamples = 2097152;

struct ExcursionReport {
    std::string alignment;  // "sealed" or "vented"
    std::string source;     // "magnitude", "distortion" or "fallback"
    double hp_hz = 0.0;
    std::uint64_t hp_stages = 0;
    double usable_low_hz = 0.0;
    double box_tuning_hz = 0.0;
    double acoustic_slope_db_per_oct = 0.0;
};

using DisplayCurve = std::array<float, kDisplayPoints>;

struct MonitorCorrectionReport {
    std::string target;  // canonical translation target name
    std::vector<std::string> warnings;
    DisplayCurve hz{};
    DisplayCurve measured_l{};
    DisplayCurve measured_r{};
    DisplayCurve correction_l{};
    DisplayCurve correction_r{};
    DisplayCurve target_curve{};
    double makeup_db = 0.0;
    double peak_boost_db = 0.0;
    double schroeder_hz = 0.0;
    double design_ms = 0.0;
    std::uint64_t biquads_l = 0;
    std::uint64_t biquads_r = 0;
    std::uint64_t fir_taps = 0;
    double mono_amount = 0.0;
    std::optional<ExcursionReport> excursion_l;
    std::optional<ExcursionReport> excursion_r;
    std::uint32_t latency_samples = 0;
    bool crossfeed = false;
    bool meter = false;
};

// The crossfeed in 64-bit floats, before it is stored for the audio side.
struct CrossfeedDesign {
    bool enabled = false;
    BiquadSection direct = kIdentitySection;
    BiquadSection cross = kIdentitySection;
    double cross_gain = 0.0;
};

// Everything the design decides, before the audio-side object is built.
struct MonitorCorrectionPlan {
    ChannelDesign left;
    ChannelDesign right;
    ChannelFilterSet left_set;   // makeup included
    ChannelFilterSet right_set;  // makeup included
    CrossfeedDesign crossfeed;
    double mono_amount = 0.0;
    std::uint64_t latency_samples = 0;
    std::optional<std::vector<double>> windowed_l;  // frequency-dependent-windowed magnitudes
    std::optional<std::vector<double>> windowed_r;
    std::vector<double> measured_l;  // display curves before the f32 conversion
    std::vector<double> measured_r;
    MonitorCorrectionReport report;
};

struct MonitorCorrection {
    dsp::MonitorProcessor processor;
    MonitorCorrectionReport report;
};

// `engine_sample_rate` is the rate the engine runs at (the caller passes
// 48000 when the engine reports less than 8000).
[[nodiscard]] std::expected<MonitorCorrectionPlan, std::string> plan_monitor_correction(
    const core::MonitorSettings& settings, const core::RoomProfile& profile, double engine_sample_rate);

[[nodiscard]] std::expected<MonitorCorrection, std::string> design_monitor_correction(
    const core::MonitorSettings& settings, const core::RoomProfile& profile, double engine_sample_rate);

// The audio-side object of a plan.
[[nodiscard]] dsp::MonitorProcessor build_monitor_processor(const MonitorCorrectionPlan& plan);

}  // namespace kv::acoustics
