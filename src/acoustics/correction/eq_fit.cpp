// The zero-latency realisation: peaking bands fitted greedily to the
// correction curve on a 512-point log grid.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "acoustics/correction/correction_stages.hpp"

namespace kv::acoustics {
namespace {

// The grid formula divides by 511, one less than this count, so both must change together.
constexpr std::size_t kFitPoints = 512;

double fit_rms(const std::vector<double>& r) {
    double sum = 0.0;
    for (const double v : r) sum += v * v;
    return std::sqrt(sum / static_cast<double>(r.size()));
}

}  // namespace

std::vector<BiquadSection> fit_peaking_sections(std::span<const double> c, double delta, const DesignParams& p,
                                                double fs, std::vector<std::string>& notes) {
    const double fl = std::max({p.correction_low_hz, 10.0, 1e-6});
    double fh = std::min(p.correction_high_hz, 0.45 * fs);
    if (std::isnan(fh)) fh = p.correction_high_hz;
    // Keeps the upper limit above the lower one so that the log spacing stays positive: limits of
    // 20 and 8 Hz give a grid from 20 to 20.002 Hz.
    fh = std::max(fh, 1.0001 * fl);
    std::vector<double> grid(kFitPoints);
    for (std::size_t k = 0; k < kFitPoints; ++k) {
        grid[k] = fl * std::exp(static_cast<double>(k) * std::log(fh / fl) / 511.0);
    }

    std::vector<double> target(kFitPoints, 0.0);
    const std::size_t n = c.size();
    if (n != 0 && delta > 0.0) {
        for (std::size_t k = 0; k < kFitPoints; ++k) {
            const double pos = std::max(grid[k] / delta, 0.0);
            const double fi = std::floor(pos);
            // Positions at or beyond the last curve bin take the last curve value instead of
            // reading past the end.
            const std::size_t i = fi >= static_cast<double>(n) ? n : static_cast<std::size_t>(fi);
            if (i + 1 < n) {
                const double t = pos - static_cast<double>(i);
                target[k] = (1.0 - t) * c[i] + t * c[i + 1];
            } else {
                target[k] = c[n - 1];
            }
        }
    }

    std::vector<double> residual = target;
    std::vector<BiquadSection> bands;
    // Each round puts one band on the largest remaining deviation and subtracts what that band
    // really does. The loop ends at the band budget, at a deviation below eq_stop_db, at an
    // unstable section, or when a band brings no gain.
    while (bands.size() < p.max_eq_bands) {
        std::size_t m = 0;
        for (std::size_t k = 1; k < kFitPoints; ++k) {
            if (std::fabs(residual[k]) > std::fabs(residual[m])) m = k;
        }
        const double v = residual[m];
        // Written as a negated comparison so that a NaN deviation also ends the loop.
        if (!(std::fabs(v) >= p.eq_stop_db)) break;
        const double half = std::fabs(v) / 2.0;
        // Walks outwards from the peak while the residual keeps its sign and at least half its dB
        // height; a +6 dB peak is bounded where it drops under +3 dB.
        std::size_t u = m;
        while (u > 0 && residual[u - 1] * v > 0.0 && std::fabs(residual[u - 1]) >= half) --u;
        std::size_t e = m;
        while (e + 1 < kFitPoints && residual[e + 1] * v > 0.0 && std::fabs(residual[e + 1]) >= half) ++e;
        // A peak one grid point wide has zero bandwidth, which would divide by zero in the next
        // step; the floor is 1/48 octave.
        const double bw = std::max(std::log2(grid[e] / grid[u]), 1.0 / 48.0);
        // The constant is ln(2) / 2, which converts octaves to Q: a width of one octave gives a Q
        // of about 1.41.
        const double q = std::clamp(1.0 / (2.0 * std::sinh(bw * 0.34657359027997264)), 0.25, 12.0);
        const BiquadSection section = design_peaking_section(PeakBand{grid[m], v, q}, fs);
        if (!section_is_stable(section)) break;
        std::vector<double> trial(kFitPoints);
        for (std::size_t k = 0; k < kFitPoints; ++k) trial[k] = residual[k] - section_response_db(section, grid[k], fs);
        // The RMS error must strictly fall, so a band that only moves the error elsewhere is
        // dropped and the fit stops there.
        if (!(fit_rms(trial) < fit_rms(residual))) break;
        bands.push_back(section);
        residual = std::move(trial);
    }

    double err = 0.0;
    for (std::size_t k = 0; k < kFitPoints; ++k) {
        double sum = 0.0;
        for (const BiquadSection& s : bands) sum += section_response_db(s, grid[k], fs);
        const double d = std::fabs(sum - target[k]);
        if (!std::isnan(d) && d > err) err = d;
    }
    // The note depends on the worst grid point alone: with eq_stop_db at 0.5 it appears above 2
    // dB.
    if (err > 4.0 * p.eq_stop_db) {
        notes.push_back(fmt::format("the zero-latency cascade ran out of stages with {:.1f} dB still unrealised — "
                                    "raise the stage budget, or use linear phase",
                                    err));
    }
    return bands;
}

}  // namespace kv::acoustics
