/*
 * Converts an impulse response to magnitude and unwrapped phase per frequency bin, and reshapes
 * such spectra by smoothing and resampling. Curves are in dB on a uniform grid where bin i lies at
 * i * bin_hz. The variable smoother blends several runs of the fixed-width one. The functions
 * share no mutable state of their own and return new vectors.
 */
#include "acoustics/correction/response.hpp"

#include <algorithm>
#include <cmath>

#include "acoustics/correction/biquad_sections.hpp"
#include "acoustics/correction/fft_plans.hpp"
#include "dsp/fft/fft.hpp"

namespace kv::acoustics {

// Smallest power of two not below n: 1000 gives 1024, 1024 stays, and 0 gives 1.
std::size_t next_power_of_two(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1U;
    return p;
}

FrequencyResponse frequency_response(const IrRecord& ir, std::size_t fft_length) {
    const std::size_t n = std::max<std::size_t>(next_power_of_two(fft_length), 2);
    std::vector<double> re(n, 0.0);
    std::vector<double> im(n, 0.0);
    const std::size_t origin = static_cast<std::size_t>(ir.origin % n);
    for (std::size_t k = 0; k < ir.samples.size(); ++k) {
        // Rotates the arrival to index 0, which removes its delay from the phase; earlier samples
        // wrap to the end. With n = 8 and origin 3, sample 3 goes to 0 and sample 1 to 6. A
        // response longer than n folds over and adds up, hence +=.
        re[(k % n + n - origin) % n] += ir.samples[k];
    }
    const auto plan_owner = shared_fft_plan(n);
    const dsp::FftPlan64& plan = *plan_owner;
    dsp::fft_transform_f64(plan, re, im, false);
    FrequencyResponse out;
    const std::size_t bins = n / 2 + 1;
    out.magnitude_db.resize(bins);
    out.phase_rad.resize(bins);
    constexpr double kTwoPi = 2.0 * kPi;
    double offset = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        const double mag = std::sqrt(re[k] * re[k] + im[k] * im[k]);
        // The floor keeps an empty bin at -300 dB instead of minus infinity.
        out.magnitude_db[k] = 20.0 * std::log10(std::max(mag, 1e-15));
        const double p = std::atan2(im[k], re[k]);
        if (k == 0) {
            out.phase_rad[0] = p;
            continue;
        }
        // Unwraps the phase by carrying a multiple of 2 pi forward. After 3.0, a raw -3.0 gives d
        // = -6.0, so offset grows by one turn and the stored value is about 3.28.
        const double d = p + offset - out.phase_rad[k - 1];
        if (d > kPi) {
            offset -= kTwoPi * std::floor((d + kPi) / kTwoPi);
        } else if (d < -kPi) {
            offset += kTwoPi * std::floor((kPi - d) / kTwoPi);
        }
        out.phase_rad[k] = p + offset;
    }
    out.bin_hz = ir.sample_rate / static_cast<double>(n);
    return out;
}

FrequencyResponse replace_magnitude(const FrequencyResponse& response, std::span<const double> magnitude_db) {
    // On a length mismatch the response comes back unchanged, with no error raised.
    if (magnitude_db.size() != response.magnitude_db.size()) return response;
    FrequencyResponse out;
    out.magnitude_db.assign(magnitude_db.begin(), magnitude_db.end());
    out.phase_rad = response.phase_rad;
    out.bin_hz = response.bin_hz;
    return out;
}

// Averages power, not dB, over a window 1/x octave wide centred on each bin; prefix sums make each
// mean constant-time. With x = 1, bin 10 averages bins 7 to 15. Bin 0 is copied and left out of
// all averages, and an x that is not positive disables smoothing.
std::vector<double> smooth_fractional_octave(std::span<const double> v, double x) {
    const std::size_t n = v.size();
    if (n == 0) return {};
    if (!(x > 0.0)) return {v.begin(), v.end()};
    const double b = std::pow(2.0, 1.0 / (2.0 * x));
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + std::pow(10.0, v[i] / 10.0);
    std::vector<double> out(n);
    out[0] = v[0];
    for (std::size_t j = 1; j < n; ++j) {
        const double jd = static_cast<double>(j);
        const double hi_d = std::ceil(jd * b) + 1.0;
        const std::size_t hi = hi_d >= static_cast<double>(n) ? n : static_cast<std::size_t>(hi_d);
        const std::size_t lo = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(jd / b)));
        if (lo >= hi) {
            out[j] = v[j];
            continue;
        }
        const double mean = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
        out[j] = 10.0 * std::log10(std::max(mean, 1e-30));
    }
    return out;
}

// Smooths by 1/12 octave up to the transition and by a full octave from four octaves above it,
// widening gradually between.
std::vector<double> smooth_variable_octave(const FrequencyResponse& response, double transition_hz) {
    const auto& m = response.magnitude_db;
    const std::vector<double> s12 = smooth_fractional_octave(m, 12.0);
    const std::vector<double> s6 = smooth_fractional_octave(m, 6.0);
    const std::vector<double> s3 = smooth_fractional_octave(m, 3.0);
    const std::vector<double> s1 = smooth_fractional_octave(m, 1.0);
    const double ft = std::clamp(transition_hz, 20.0, 2000.0);
    std::vector<double> out(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
        const double f = static_cast<double>(i) * response.bin_hz;
        if (f <= ft) {
            out[i] = s12[i];
        } else if (f >= 16.0 * ft) {
            out[i] = s1[i];
        } else {
            // h is the octave fraction wanted at f, falling from 12 to 1. At f = 4 * ft it is
            // sqrt(12), about 3.46, which lies between the 1/6 and 1/3 octave curves; u is then
            // about 0.79, favouring the 1/3 one.
            const double h = std::pow(12.0, 1.0 - std::log2(f / ft) / 4.0);
            double ta = 6.0;
            double tb = 3.0;
            const std::vector<double>* sa = &s6;
            const std::vector<double>* sb = &s3;
            if (h >= 6.0) {
                ta = 12.0;
                tb = 6.0;
                sa = &s12;
                sb = &s6;
            } else if (h < 3.0) {
                ta = 3.0;
                tb = 1.0;
                sa = &s3;
                sb = &s1;
            }
            const double u = std::min(1.0, std::max(0.0, std::log(ta / h) / std::log(ta / tb)));
            out[i] = (1.0 - u) * (*sa)[i] + u * (*sb)[i];
        }
    }
    return out;
}

// Linear interpolation onto a new grid starting at 0 Hz. With spacing 2 and new spacing 3, output
// 1 falls at p = 1.5, midway between v[1] and v[2]. Points past the end hold the last value, and
// an empty input gives zeros.
std::vector<double> resample_curve(std::span<const double> v, double spacing, double new_spacing,
                                   std::size_t count) {
    std::vector<double> out(count, 0.0);
    const std::size_t n = v.size();
    if (n == 0 || !(spacing > 0.0)) return out;
    for (std::size_t i = 0; i < count; ++i) {
        const double p = static_cast<double>(i) * new_spacing / spacing;
        const double jf = p > 0.0 ? std::floor(p) : 0.0;
        // Positions too large for the integer type are sent to n, and so to the hold branch, since
        // casting them would be undefined.
        const std::size_t j = jf >= 1.8e19 ? n : static_cast<std::size_t>(jf);
        if (j + 1 < n) {
            const double t = p - static_cast<double>(j);
            out[i] = (1.0 - t) * v[j] + t * v[j + 1];
        } else {
            out[i] = v[n - 1];
        }
    }
    return out;
}

}  // namespace kv::acoustics
