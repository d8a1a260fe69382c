// The linear-phase realisation: one FIR with a fixed delay that follows the
// correction curve and, where the timing permits, inverts the measured
// excess phase at low frequencies.
#include <algorithm>
#include <cmath>

#include "acoustics/correction/correction_stages.hpp"
#include "acoustics/correction/fft_plans.hpp"
#include "dsp/fft/fft.hpp"

namespace kv::acoustics {
namespace {

// Minimum phase of a magnitude given at K bins of an FFT of length 2K - 2,
// through the folded real cepstrum.
std::vector<double> minimum_phase(std::span<const double> magnitude_db) {
    const std::size_t k_bins = magnitude_db.size();
    std::vector<double> phase(k_bins, 0.0);
    if (k_bins <= 1) return phase;
    // The plan needs a power of two, so the bin count has to be a power of two plus one.
    const std::size_t t = 2 * k_bins - 2;
    std::vector<double> re(t, 0.0);
    std::vector<double> im(t, 0.0);
    constexpr double kLn10Over20 = 2.302585092994046 / 20.0;
    // Natural-log magnitude is what makes the resulting phase come out in radians.
    for (std::size_t k = 0; k < k_bins; ++k) re[k] = magnitude_db[k] * kLn10Over20;
    // Mirrors the inner bins to form the even spectrum of a real cepstrum; the first and last bins
    // have no partner.
    for (std::size_t k = 1; k + 1 < k_bins; ++k) re[t - k] = re[k];
    const auto plan_owner = shared_fft_plan(t);
    const dsp::FftPlan64& plan = *plan_owner;
    dsp::fft_transform_f64(plan, re, im, true);
    const double scale = 1.0 / static_cast<double>(t);
    std::vector<double> yr(t, 0.0);
    std::vector<double> yi(t, 0.0);
    // Folding: the inner terms are doubled, the two ends are kept once and the second half stays
    // zero. The transform of this one-sided sequence has the minimum phase as its imaginary part.
    yr[0] = re[0] * scale;
    for (std::size_t k = 1; k + 1 < k_bins; ++k) yr[k] = 2.0 * (re[k] * scale);
    yr[k_bins - 1] = re[k_bins - 1] * scale;
    dsp::fft_transform_f64(plan, yr, yi, false);
    for (std::size_t k = 0; k < k_bins; ++k) phase[k] = yi[k];
    return phase;
}

}  // namespace

std::vector<double> design_linear_phase_fir(std::span<const double> correction_db, double curve_bin_hz,
                                            const FrequencyResponse& full, const DesignParams& p) {
    const std::size_t length = static_cast<std::size_t>(std::max<std::uint64_t>(64, p.fir_length));
    // The circle must hold the taps and more than twice the predelay: 4096 taps with a predelay of
    // 3000 need 6002, so n becomes 8192.
    const std::size_t n = next_power_of_two(std::max<std::size_t>(length, 2 * static_cast<std::size_t>(p.fir_predelay) + 2));
    const std::size_t half = n / 2 + 1;
    const std::size_t k_full = full.magnitude_db.size();
    const double delta = full.bin_hz;
    // (2K - 2) bins times the bin width is the sample rate, so this is the bin width of an n-point
    // FFT at the same rate.
    const double grid_hz = (2.0 * static_cast<double>(k_full) - 2.0) * delta / static_cast<double>(n);

    const std::vector<double> magnitude = resample_curve(correction_db, curve_bin_hz, grid_hz, half);
    const double a = std::clamp(p.amount, 0.0, 1.0);
    std::vector<double> excess(half, 0.0);
    if (a > 0.0 && p.phase_correction_allowed) {
        const std::vector<double> min_phase = minimum_phase(full.magnitude_db);
        const std::size_t common = std::min(full.phase_rad.size(), min_phase.size());
        if (common != 0) {
            std::vector<double> e(common);
            // What remains after removing the minimum phase is the part that a magnitude
            // correction cannot undo.
            for (std::size_t k = 0; k < common; ++k) e[k] = full.phase_rad[k] - min_phase[k];
            excess = resample_curve(e, delta, grid_hz, half);
        }
    }

    std::vector<double> re(n, 0.0);
    std::vector<double> im(n, 0.0);
    for (std::size_t k = 0; k < half; ++k) {
        const double f = static_cast<double>(k) * grid_hz;
        const double amp = std::pow(10.0, magnitude[k] / 20.0);
        double w = 0.0;
        // A limit of zero or less switches phase correction off and keeps the logarithm below from
        // dividing by zero.
        if (p.phase_correction_high_hz <= 0.0) {
            w = 0.0;
        } else if (f <= p.phase_correction_high_hz) {
            w = 1.0;
        } else {
            // Fades out over one octave: with a limit of 200 Hz the weight is 0.5 at 283 Hz and 0
            // from 400 Hz.
            w = std::min(1.0, std::max(0.0, 1.0 - std::log2(f / p.phase_correction_high_hz)));
        }
        // The minus sign makes the filter cancel the excess phase; amount scales the correction.
        const double theta = -excess[k] * a * w;
        re[k] = amp * std::cos(theta);
        im[k] = amp * std::sin(theta);
    }
    // The bins at 0 Hz and half the rate must be real, and the rest conjugate-symmetric, for the
    // taps to be real.
    im[0] = 0.0;
    im[n / 2] = 0.0;
    for (std::size_t k = n / 2 + 1; k < n; ++k) {
        re[k] = re[n - k];
        im[k] = -im[n - k];
    }
    const auto plan_owner = shared_fft_plan(n);
    const dsp::FftPlan64& plan = *plan_owner;
    dsp::fft_transform_f64(plan, re, im, true);
    const double scale = 1.0 / static_cast<double>(n);

    std::vector<double> taps(length);
    const std::size_t m = std::min<std::size_t>(length - 1, static_cast<std::size_t>(p.fir_predelay));
    // Rotates the circular response so that time zero lands on tap m: with n = 8192 and m = 3000,
    // tap 0 reads index 5192 and tap 3000 reads index 0.
    for (std::size_t i = 0; i < length; ++i) taps[i] = re[(i + n - m) % n] * scale;
    // Each end fades over 5% of the length, 204 taps of 4096, to soften the cut; the outermost
    // taps become zero.
    const std::size_t fade = length / 20;
    for (std::size_t i = 0; i < fade; ++i) {
        const double g = 0.5 - 0.5 * std::cos(static_cast<double>(i) * kPi / static_cast<double>(fade));
        taps[i] *= g;
        taps[length - 1 - i] *= g;
    }
    return taps;
}

}  // namespace kv::acoustics
