// The stages of design_channel_correction, each usable on its own: the
// subsonic high-pass, the mode decay filters, the zero-latency peaking fit,
// the linear-phase FIR and the magnitude correction curve. Pure functions;
// any thread; they allocate.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acoustics/correction/channel_correction.hpp"

namespace kv::acoustics {

// Fills the subsonic fields of `design` and returns the high-pass sections.
[[nodiscard]] std::vector<BiquadSection> design_subsonic_highpass(const ChannelAnalysis& analysis,
                                                                  const DesignParams& params,
                                                                  const FrequencyResponse& full, double sample_rate,
                                                                  ChannelDesign& design,
                                                                  std::vector<std::string>& notes);

// Where the distortion falls below the threshold on its way up, below `limit_hz`.
[[nodiscard]] std::optional<double> distortion_corner(std::span<const core::ThdPoint> points, double limit_hz,
                                                      double threshold_pct);

// One cut-and-resonate section per treated mode, in the modes' order.
[[nodiscard]] std::vector<BiquadSection> design_mode_filters(std::span<const ModeEstimate> modes,
                                                             const DesignParams& params, double sample_rate);

// Greedy peaking bands towards the curve (values per bin of `bin_hz`).
[[nodiscard]] std::vector<BiquadSection> fit_peaking_sections(std::span<const double> correction_db, double bin_hz,
                                                              const DesignParams& params, double sample_rate,
                                                              std::vector<std::string>& notes);

// The FIR taps for the curve, with the excess phase of `full` inverted at
// low frequencies when permitted.
[[nodiscard]] std::vector<double> design_linear_phase_fir(std::span<const double> correction_db, double bin_hz,
                                                          const FrequencyResponse& full, const DesignParams& params);

struct CorrectionCurve {
    std::vector<double> correction_db;
    double reference_db = 0.0;
};

// The curve on the working response; `cascade_db` is the gain of the
// sections so far at each bin (empty for none).
[[nodiscard]] CorrectionCurve magnitude_correction_curve(const FrequencyResponse& working,
                                                         std::span<const double> cascade_db,
                                                         const DesignParams& params);

// The upper median of values[lo..hi], both ends included.
[[nodiscard]] double upper_median(std::span<const double> values, std::size_t lo, std::size_t hi);

}  // namespace kv::acoustics
