/*
 * Estimates the input's spectral envelope and applies it through two lattice filters. Each pushed
 * sample enters a ring; every hop, the windowed ring is autocorrelated and solved for reflection
 * coefficients, which the current ones then approach sample by sample. The whitening and synthesis
 * filters cancel each other only when given the same coefficients and matching states.
 */
#include "dsp/harm/lpc.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {


void analyse(LpcAnalyzer& a) noexcept {
    for (std::size_t j = 0; j < kLpcWindow; ++j) {
        // `pos` is the oldest sample, as the next push overwrites it, so this unrolls the ring in
        // time order.
        a.work[j] = a.ring[(a.pos + j) % kLpcWindow] * a.window[j];
    }
    for (std::size_t i = 0; i <= kLpcOrder; ++i) {
        float sum = 0.0F;
        for (std::size_t j = 0; j + i < kLpcWindow; ++j) sum += a.work[j] * a.work[j + i];
        a.r[i] = sum;
    }
    // Near silence would make the recursion divide by almost nothing; the negated test also
    // catches NaN.
    if (!(a.r[0] > 1e-12F)) {
        a.k_target.fill(0.0F);
        a.gain_target = 0.0F;
        return;
    }
    // Slightly raising the zero lag keeps the recursion well conditioned for strongly tonal input.
    a.r[0] *= 1.0001F;
    for (std::size_t l = 1; l <= kLpcOrder; ++l) {
        const float t = 0.008F * static_cast<float>(l) / 20.0F;
        a.r[l] *= std::exp(-0.5F * t * t);
    }
    a.a.fill(0.0F);
    a.a[0] = 1.0F;
    float e = a.r[0];
    // Levinson-Durbin recursion: each order adds one coefficient and shrinks the residual energy
    // `e` by 1 - kappa². Holding kappa below 1 in magnitude keeps the all-pole lattice stable.
    for (std::size_t m = 1; m <= kLpcOrder; ++m) {
        float acc = a.r[m];
        for (std::size_t i = 1; i < m; ++i) acc += a.a[i] * a.r[m - i];
        float kappa = std::fabs(e) > 1e-20F ? -acc / e : 0.0F;
        kappa = std::clamp(kappa, -0.999F, 0.999F);  // NaN stays NaN: caught below
        if (!std::isfinite(kappa)) kappa = 0.0F;
        a.k_target[m] = kappa;
        a.a_prev = a.a;
        for (std::size_t i = 1; i < m; ++i) a.a[i] = a.a_prev[i] + kappa * a.a_prev[m - i];
        a.a[m] = kappa;
        e *= 1.0F - kappa * kappa;
        if (e <= 0.0F && m < kLpcOrder) {
            for (std::size_t i = m + 1; i <= kLpcOrder; ++i) a.k_target[i] = 0.0F;
            break;
        }
    }
    a.gain_target = std::sqrt(std::max(e, 0.0F) / static_cast<float>(kLpcWindow));
}

}  // namespace

LpcAnalyzer new_lpc_analyzer() {
    LpcAnalyzer a;
    a.ring.assign(kLpcWindow, 0.0F);
    a.window.resize(kLpcWindow);
    for (std::size_t n = 0; n < kLpcWindow; ++n) {
        a.window[n] = 0.5F - 0.5F * std::cos(6.2831855F * static_cast<float>(n) / 511.0F);
    }
    return a;
}

void clear_lpc_analyzer(LpcAnalyzer& a) noexcept {
    std::fill(a.ring.begin(), a.ring.end(), 0.0F);
    a.pos = a.hop = 0;
    a.k_target.fill(0.0F);
    a.k.fill(0.0F);
    a.lattice.fill(0.0F);
    a.gain_target = a.gain = 0.0F;
    a.r.fill(0.0F);
    a.a.fill(0.0F);
    a.a_prev.fill(0.0F);
    a.work.fill(0.0F);
}

void push_lpc_sample(LpcAnalyzer& a, float x) noexcept {
    a.ring[a.pos] = std::isfinite(x) ? x : 0.0F;
    a.pos = (a.pos + 1) % kLpcWindow;
    if (++a.hop == kLpcHop) {
        a.hop = 0;
        analyse(a);
    }
    // One 128th per sample covers about 63% of the distance in a hop, avoiding steps at each
    // analysis.
    for (std::size_t i = 0; i <= kLpcOrder; ++i) a.k[i] = flush_tiny(a.k[i] + (a.k_target[i] - a.k[i]) / 128.0F);
    a.gain = flush_tiny(a.gain + (a.gain_target - a.gain) / 128.0F);
}

float whiten_sample(LatticeState& s, const Reflections& kappa, float x) noexcept {
    float f = x;
    // Each stage needs the previous sample's state, hence the separate copy.
    LatticeState next{};
    for (std::size_t m = 1; m <= kLpcOrder; ++m) {
        const float f_new = f + kappa[m] * s[m - 1];
        next[m] = flush_tiny(kappa[m] * f + s[m - 1]);
        f = f_new;
    }
    next[0] = x;
    s = next;
    return f;
}

float lattice_synthesize(LatticeState& s, const Reflections& kappa, float x) noexcept {
    float f = x;
    // Descending order reads s[m - 1] before the next pass overwrites it, so no copy is needed.
    for (std::size_t m = kLpcOrder; m >= 1; --m) {
        f -= kappa[m] * s[m - 1];
        s[m] = flush_tiny(kappa[m] * f + s[m - 1]);
    }
    s[0] = f;
    return f;
}

}  // namespace kv::dsp
