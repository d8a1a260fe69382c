// Frequency-dependent windowing: a magnitude response in which each
// frequency sees a fixed number of its own cycles after the arrival, built
// from a ladder of halving windows (one FFT each) blended in log length.
// Pure functions; any thread; they allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv::acoustics {

enum class WindowShape : std::uint64_t { Rectangular = 0, Hann = 1, Tukey = 2, BlackmanHarris = 3 };

struct FdwSettings {
    WindowShape shape = WindowShape::Tukey;
    double tukey_fraction = 0.25;
    double cycles = 15.0;
    double max_window_ms = 2000.0;
    double min_window_ms = 0.7;
    double pre_arrival_ms = 5.0;
};

// How far the response reaches before its tail sinks 60 dB under the peak,
// in samples from the origin; the sample count minus the origin when the
// samples after the origin are all zero.
[[nodiscard]] std::size_t fdw_effective_length(std::span<const double> samples, std::size_t origin,
                                               double sample_rate);
// The window lengths in ms, longest first; empty when only one would remain.
[[nodiscard]] std::vector<double> fdw_window_ladder(std::size_t effective_length, double sample_rate,
                                                    const FdwSettings& settings);
// N/2 + 1 dB values on the grid of frequency_response with `fft_length`;
// none when the origin is outside the samples, the rate is not positive or
// the ladder holds a single window.
[[nodiscard]] std::optional<std::vector<double>> fdw_magnitude(std::span<const double> samples,
                                                               std::uint64_t origin, double sample_rate,
                                                               std::size_t fft_length,
                                                               const FdwSettings& settings);

}  // namespace kv::acoustics
