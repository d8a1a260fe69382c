// Curve operations shared by the room analysis and the correction design: a
// response's magnitude and unwrapped phase on a uniform FFT grid, the same
// response with another magnitude, fractional-octave and variable smoothing,
// and linear resampling of a uniformly spaced curve. Pure functions on 64-bit
// floats; any thread; they allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::acoustics {

// An impulse response whose time zero is the sample at `origin`.
struct IrRecord {
    std::vector<double> samples;
    std::uint64_t origin = 0;
    double sample_rate = 0.0;
};

// N/2 + 1 values each for an FFT of length N; value k sits at k x bin_hz.
struct FrequencyResponse {
    std::vector<double> magnitude_db;
    std::vector<double> phase_rad;  // unwrapped
    double bin_hz = 0.0;
};

// The smallest power of two not below n (1 for n = 0).
[[nodiscard]] std::size_t next_power_of_two(std::size_t n);

// The origin lands on index 0; a response longer than the FFT folds over.
[[nodiscard]] FrequencyResponse frequency_response(const IrRecord& ir, std::size_t fft_length);
// The magnitude replaced when `magnitude_db` has exactly as many values.
[[nodiscard]] FrequencyResponse replace_magnitude(const FrequencyResponse& response,
                                                  std::span<const double> magnitude_db);
// Power-averaged over 1/x octave around each bin; bin 0 is copied.
[[nodiscard]] std::vector<double> smooth_fractional_octave(std::span<const double> db, double x);
// 1/12 octave up to the transition, widening to one octave four octaves above.
[[nodiscard]] std::vector<double> smooth_variable_octave(const FrequencyResponse& response,
                                                         double transition_hz);
// `count` values at `new_spacing` by linear interpolation; past the end, the last value.
[[nodiscard]] std::vector<double> resample_curve(std::span<const double> values, double spacing,
                                                 double new_spacing, std::size_t count);

}  // namespace kv::acoustics
