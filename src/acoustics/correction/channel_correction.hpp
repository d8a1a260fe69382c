// One loudspeaker channel's correction: a subsonic high-pass below the
// monitor's usable range, filters that shorten ringing room modes, a
// regularised magnitude correction towards the target, realised as fitted
// peaking sections (zero latency) or as a linear-phase FIR. Pure functions
// on 64-bit floats; any thread; they allocate. The stages are declared in
// correction_stages.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acoustics/correction/biquad_sections.hpp"
#include "acoustics/correction/modal.hpp"
#include "acoustics/correction/response.hpp"
#include "acoustics/correction/target_curve.hpp"
#include "core/acoustics/room_wire.hpp"

namespace kv::acoustics {

struct ChannelAnalysis {
    std::optional<double> arrival_s;
    std::optional<double> level_db;
    std::optional<double> usable_low_hz;
    std::optional<double> rolloff_db_per_oct;
    IrRecord ir;
    std::vector<ModeEstimate> modes;
    std::optional<std::vector<double>> windowed_magnitude_db;  // one value per FFT bin
    std::optional<std::vector<core::ThdPoint>> thd_by_freq;
};

struct DesignParams {
    TargetCurve house;
    double amount = 1.0;
    double max_boost_db = 6.0;
    double max_cut_db = 18.0;
    double schroeder_hz = 250.0;
    double dip_threshold_db = 3.0;
    double correction_low_hz = 18.0;
    double correction_high_hz = 20000.0;
    double reference_low_hz = 200.0;
    double reference_high_hz = 2000.0;
    std::uint8_t translation_target = 0;
    std::uint32_t subsonic_enabled = 1;
    double corner_reference_low_hz = 100.0;
    double corner_reference_high_hz = 400.0;
    double usable_drop_db = 10.0;
    double corner_smoothing_fraction = 3.0;
    double min_corner_hz = 10.0;
    double thd_threshold_pct = 10.0;
    double subsonic_slope_db_per_oct = 48.0;
    std::uint64_t max_highpass_sections = 4;
    double sealed_q = 0.7071067811865476;
    std::uint32_t mode_filters_enabled = 1;
    double target_decay_s = 0.35;
    double mode_low_hz = 18.0;
    double mode_high_hz = 250.0;
    double max_decay_reduction_db = 12.0;
    std::uint64_t max_mode_filters = 8;
    std::uint64_t fir_length = 4096;
    std::uint64_t fir_predelay = 1024;
    double phase_correction_high_hz = 500.0;
    bool phase_correction_allowed = true;
    std::uint64_t max_eq_bands = 20;
    double eq_stop_db = 0.5;
    bool linear_phase = false;
};

enum class SubsonicSource : std::uint8_t { Magnitude = 0, Distortion = 1, Fallback = 2 };
enum class BoxAlignment : std::uint8_t { Sealed = 0, Vented = 1, None = 2 };

struct ChannelDesign {
    std::vector<BiquadSection> sections;  // subsonic, then mode filters, then fitted peaks
    std::vector<double> fir_taps;         // linear-phase mode only
    std::vector<double> correction_db;    // one value per bin of the working response
    double reference_db = 0.0;
    double usable_low_hz = 0.0;
    std::uint64_t acoustic_order = 0;
    double box_tuning_hz = 0.0;
    double highpass_hz = 0.0;
    std::uint64_t highpass_sections = 0;
    double sealed_q = 0.0;
    SubsonicSource subsonic_source = SubsonicSource::Magnitude;
    BoxAlignment alignment = BoxAlignment::None;
    std::uint64_t delay_samples = 0;  // set by the stereo design
    double trim_db = 0.0;             // set by the stereo design
};

[[nodiscard]] std::string_view subsonic_source_name(SubsonicSource source);
[[nodiscard]] std::string_view box_alignment_name(BoxAlignment alignment);

// Never fails; appends its notes to `notes`.
[[nodiscard]] ChannelDesign design_channel_correction(const ChannelAnalysis& analysis, const DesignParams& params,
                                                      std::vector<std::string>& notes);

// The FFT length the channel stages analyse with: at least 16384.
[[nodiscard]] std::size_t analysis_fft_length(std::size_t sample_count);

}  // namespace kv::acoustics
