// Mode decay filters: zeros on a mode's measured pole pair, poles at the
// same frequency with a shorter decay.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "acoustics/correction/correction_stages.hpp"

namespace kv::acoustics {

// Visits modes from longest decay to shortest, so a limited budget goes to the ones that ring
// longest. Each filter is stored under its mode's own index, which makes the returned sections
// follow the input order rather than the decay order.
std::vector<BiquadSection> design_mode_filters(std::span<const ModeEstimate> modes, const DesignParams& p, double fs) {
    constexpr double kLn1000 = 6.907755278982137;
    const double low = p.mode_low_hz;
    double high = std::min(p.mode_high_hz, p.schroeder_hz);
    if (std::isnan(high)) high = p.mode_high_hz;

    std::vector<std::size_t> order(modes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t l, std::size_t r) { return modes[l].t60_s > modes[r].t60_s; });

    std::uint64_t budget = p.max_mode_filters;
    const double reduction = std::pow(10.0, -std::fabs(p.max_decay_reduction_db) / 20.0);
    const double a = std::clamp(p.amount, 0.0, 1.0);
    std::vector<std::optional<BiquadSection>> filters(modes.size());
    for (const std::size_t idx : order) {
        const double f = modes[idx].freq_hz;
        const double t = modes[idx].t60_s;
        if (f < low || f > high || p.target_decay_s >= t || !modes[idx].treatable) continue;
        // The slot is spent before the numeric checks below, so a mode that fails them, or whose
        // section turns out unstable, still counts against the limit.
        if (budget == 0) continue;
        --budget;
        // The new decay is limited twice: not below the target, and not below the allowed fraction
        // of the measured one. With 20 dB allowed, a 2 s mode goes no lower than 0.2 s.
        double tn = std::max(p.target_decay_s, t * reduction);
        if (std::isnan(tn)) tn = p.target_decay_s;
        tn = std::min(tn, t);
        if (!(std::isfinite(t) && f > 0.0 && f < fs / 2.0 && a > 0.0 && std::isfinite(tn) && tn > 0.0 && tn < t)) {
            continue;
        }
        const double ta = std::min(t, 5.0);
        // Blends decay rates (1/T), not times. For ta = 2, tn = 0.5 and a = 0.5 this gives 1 /
        // (0.25 + 1) = 0.8 s.
        const double te = 1.0 / ((1.0 - a) / ta + a / std::min(tn, ta));
        const double fs1 = std::max(fs, 1.0);
        // Radius of a pole whose ringing falls by a factor of 1000 (60 dB) in ta seconds: rho^(ta
        // * fs) = 1/1000.
        const double rho_o = std::exp(-kLn1000 / (std::max(ta, 1e-6) * fs1));
        const double rho_n = std::exp(-kLn1000 / (std::max(te, 1e-6) * fs1));
        const double w = 2.0 * kPi * f / fs;
        BiquadSection s;
        s.b0 = 1.0;
        s.b1 = -2.0 * rho_o * std::cos(w);
        s.b2 = rho_o * rho_o;
        s.a1 = -2.0 * rho_n * std::cos(w);
        s.a2 = rho_n * rho_n;
        if (section_is_stable(s)) filters[idx] = s;
    }
    std::vector<BiquadSection> out;
    for (const auto& f : filters) {
        if (f) out.push_back(*f);
    }
    return out;
}

}  // namespace kv::acoustics
