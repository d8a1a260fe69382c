/*
 * Builds a magnitude response whose time window shortens as frequency rises. fdw_magnitude
 * measures how long the response stays above its tail, derives a ladder of window lengths from
 * that, and transforms the windowed samples once per rung. Each output bin is then a blend of the
 * two rungs on either side of the window length it wants. Window lengths stay in milliseconds
 * until the samples are cut.
 */
#include "acoustics/correction/fdw.hpp"

#include <algorithm>
#include <cmath>

#include "acoustics/correction/biquad_sections.hpp"
#include "acoustics/correction/response.hpp"

namespace kv::acoustics {
namespace {

// nu is the distance from the arrival as a fraction of the window: the weight is 1 at nu = 0 and 0
// at nu = 1.
double fdw_hann(double nu) { return 0.5 + 0.5 * std::cos(kPi * nu); }

double fdw_weight(WindowShape shape, double tukey_fraction, double nu) {
    switch (shape) {
        case WindowShape::Rectangular: return 1.0;
        case WindowShape::Hann: return fdw_hann(nu);
        case WindowShape::Tukey: {
            const double tau = std::clamp(tukey_fraction, 0.0, 1.0);
            // Flat up to 1 - tau, then a Hann fall: with a fraction of 0.25 the weight is 1 until
            // nu = 0.75 and 0.5 at nu = 0.875. The test for zero also avoids dividing by tau.
            if (tau <= 0.0 || nu <= 1.0 - tau) return 1.0;
            return fdw_hann((nu - (1.0 - tau)) / tau);
        }
        case WindowShape::BlackmanHarris:
            return 0.35875 + 0.48829 * std::cos(kPi * nu) + 0.14128 * std::cos(2.0 * kPi * nu) +
                   0.01168 * std::cos(3.0 * kPi * nu);
    }
    return 1.0;
}

// Non-negative milliseconds to whole samples, halves away from zero.
std::size_t fdw_ms_to_samples(double ms, double fs) {
    const double v = std::round(ms / 1000.0 * fs);
    // NaN fails this comparison too and becomes 0; the next test keeps the cast within the range
    // of a 64-bit size.
    if (!(v > 0.0)) return 0;
    if (v >= 1.8e19) return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(v);
}

double fdw_longest_ms(const FdwSettings& settings, std::size_t effective_length, double fs) {
    // A window is never longer than the response itself: 24000 samples at 48 kHz cap the default
    // 2000 ms at 500 ms.
    const double inner = std::min(settings.max_window_ms, 1000.0 * static_cast<double>(effective_length) / fs);
    return std::isnan(inner) ? settings.max_window_ms : inner;
}

}  // namespace

std::size_t fdw_effective_length(std::span<const double> samples, std::size_t origin, double fs) {
    if (origin >= samples.size()) return 0;
    double peak = 0.0;
    for (std::size_t i = origin; i < samples.size(); ++i) {
        const double a = std::fabs(samples[i]);
        if (a > peak) peak = a;  // NaN never compares greater
    }
    std::size_t length = samples.size() - origin;
    if (peak > 0.0) {
        // Blocks last 10 ms (480 samples at 48 kHz) and hold at least one sample, so that each
        // pass of the loop shortens the length.
        const double block_d = std::max(1.0, std::floor(0.01 * fs));
        const std::size_t block = static_cast<std::size_t>(block_d);
        // Drops trailing blocks while their RMS is at most a thousandth of the peak. The loop
        // stops before the length reaches zero.
        while (block < length) {
            const std::size_t end = origin + length;
            double sum = 0.0;
            for (std::size_t i = end - block; i < end; ++i) sum += samples[i] * samples[i];
            const double rms = std::sqrt(sum / static_cast<double>(block));
            if (rms > 0.001 * peak) break;
            length -= block;
        }
    }
    return length;
}

std::vector<double> fdw_window_ladder(std::size_t effective_length, double fs, const FdwSettings& settings) {
    const double longest = fdw_longest_ms(settings, effective_length, fs);
    const double first = std::max(longest, settings.min_window_ms);
    // With a minimum of zero the 0.05 ms floor still gives the ladder a shortest rung.
    const double floor_ms = std::max(settings.min_window_ms, 0.05);
    std::vector<double> ladder{first};
    double w = first;
    while (ladder.size() < 25) {
        w /= 2.0;
        // The 1% margin prevents a rung almost equal to the floor. From 500 ms with a 0.7 ms
        // floor, halving ends at 0.98 ms and 0.7 ms is appended, giving 11 rungs.
        if (!(w > 1.01 * floor_ms)) break;
        ladder.push_back(w);
    }
    if (ladder.back() > 1.01 * floor_ms) ladder.push_back(floor_ms);
    if (ladder.size() < 2) return {};
    return ladder;
}

std::optional<std::vector<double>> fdw_magnitude(std::span<const double> samples, std::uint64_t origin64,
                                                 double fs, std::size_t fft_length,
                                                 const FdwSettings& settings) {
    if (origin64 >= samples.size() || !(fs > 0.0)) return std::nullopt;
    const std::size_t origin = static_cast<std::size_t>(origin64);
    const std::size_t length = fdw_effective_length(samples, origin, fs);
    const std::vector<double> ladder = fdw_window_ladder(length, fs, settings);
    if (ladder.empty()) return std::nullopt;

    const std::size_t pre = fdw_ms_to_samples(std::max(settings.pre_arrival_ms, 0.0), fs);
    const std::size_t start = origin > pre ? origin - pre : 0;
    const std::size_t arrival = origin - start;

    std::vector<std::vector<double>> magnitudes;
    magnitudes.reserve(ladder.size());
    for (const double w : ladder) {
        const std::size_t kw = fdw_ms_to_samples(w, fs);
        // Testing kw first keeps the sum from wrapping when the window is huge.
        const std::size_t reach = kw > samples.size() ? samples.size() : std::min(samples.size(), origin + 1 + kw);
        IrRecord segment;
        segment.origin = arrival;
        segment.sample_rate = fs;
        if (start < reach) {
            segment.samples.resize(reach - start);
            for (std::size_t k = 0; k < segment.samples.size(); ++k) {
                double nu = 0.0;
                if (k < arrival) {
                    // pre is nonzero here, because arrival never exceeds it. When the origin lies
                    // closer to the start than pre, the fade begins part of the way in.
                    nu = std::min(1.0, static_cast<double>(arrival - k) / static_cast<double>(pre));
                } else if (kw != 0) {
                    nu = std::min(1.0, static_cast<double>(k - arrival) / static_cast<double>(kw));
                }
                segment.samples[k] = samples[start + k] * fdw_weight(settings.shape, settings.tukey_fraction, nu);
            }
        }
        // The same FFT length for each rung puts their bins at the same frequencies, which the
        // blend below relies on.
        magnitudes.push_back(frequency_response(segment, fft_length).magnitude_db);
    }

    const double longest = fdw_longest_ms(settings, length, fs);
    const std::size_t n = ladder.size();
    const std::size_t bins = magnitudes.front().size();
    const double fft_len_d = static_cast<double>(next_power_of_two(fft_length));
    std::vector<double> out(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const double f = static_cast<double>(k) * fs / fft_len_d;
        double wanted = longest;
        // Bin 0 has no period to count cycles of, so it takes the longest window. At 1000 Hz, 15
        // cycles ask for 15 ms.
        if (f != 0.0 && std::isfinite(f)) {
            wanted = std::min(std::max(settings.cycles * 1000.0 / f, settings.min_window_ms), longest);
        }
        // The ladder has at least two rungs, so n - 2 does not wrap and j + 1 stays a valid index.
        std::size_t j = 0;
        while (j < n - 2 && wanted < ladder[j + 1]) ++j;
        double u = 0.0;
        if (ladder[j + 1] < ladder[j]) {
            // Position between the rungs in log length: 15 ms between 15.625 and 7.8125 gives u =
            // 0.06, so the longer window dominates.
            u = std::min(1.0, std::max(0.0, std::log(ladder[j] / wanted) / std::log(ladder[j] / ladder[j + 1])));
        }
        out[k] = (1.0 - u) * magnitudes[j][k] + u * magnitudes[j + 1][k];
    }
    return out;
}

}  // namespace kv::acoustics
