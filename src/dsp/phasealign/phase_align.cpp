/*
 * Corrects the phase of one channel against the other with a chain of allpass filters, easing off
 * during transients. For each sample process_phase_align splits both channels into four bands,
 * measures how sharply each band's energy rises, and blends the filtered channel back by depth and
 * by the strongest transient. The band filters serve only the measurement; the output is never
 * rebuilt from them. install_phase_correction supplies the filters and the target channel, and the
 * filter, envelope and depth memories all live in the stage.
 */
#include "dsp/phasealign/phase_align.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {

namespace {

constexpr std::array<float, kPhaseAlignCrossovers> kCrossoverHz{200.0F, 1200.0F, 5000.0F};
// One entry per band, the lower edge of each with 30 for the lowest. They set how long each band's
// energy is averaged, not where the bands split.
constexpr std::array<float, kPhaseAlignRegions> kEnergyHz{30.0F, 200.0F, 1200.0F, 5000.0F};

// Decaying feedback values would otherwise shrink into denormals, which are slow on many
// processors.
float phase_align_flush_tiny(float v) noexcept { return std::fabs(v) < kFilterFlushThreshold ? 0.0F : v; }
float phase_align_finite_or_zero(float v) noexcept { return std::isfinite(v) ? v : 0.0F; }

// Designs a second-order Butterworth low-pass and high-pass that share a denominator. split runs
// each twice, giving fourth-order Linkwitz-Riley slopes that are each 6 dB down at the crossover.
// The memories are cleared because they belong to the old coefficients.
void design_crossover(Crossover& x, float nominal, float rate) noexcept {
    // The rate's limit is applied last and wins, keeping the corner below half the sample rate: at
    // 8 kHz the 5000 crossover moves to 3920.
    const float fc = std::min(std::max(nominal, 20.0F), 0.49F * rate);
    const float w = 6.2831855F * fc / rate;
    const float c = std::cos(w);
    const float alpha = std::sin(w) / std::sqrt(2.0F);
    const float a0 = 1.0F + alpha;
    const float a1 = -2.0F * c / a0;
    const float a2 = (1.0F - alpha) / a0;
    x.low = {(1.0F - c) / 2.0F / a0, (1.0F - c) / a0, (1.0F - c) / 2.0F / a0, a1, a2};
    x.high = {(1.0F + c) / 2.0F / a0, -(1.0F + c) / a0, (1.0F + c) / 2.0F / a0, a1, a2};
    x.low_states = {};
    x.high_states = {};
    x.freq = fc;
    x.rate = rate;
}

std::pair<float, float> split(Crossover& x, float v) noexcept {
    const float low = process_biquad(x.low, x.low_states[1], process_biquad(x.low, x.low_states[0], v));
    const float high = process_biquad(x.high, x.high_states[1], process_biquad(x.high, x.high_states[0], v));
    return {low, high};
}

void follow(EnvelopeFollower& f, float e) noexcept {
    // The first energy seeds both followers; starting from zero, they would drift apart at
    // different speeds and report a transient that is not there.
    if (f.initialised == 0) {
        f.fast = f.slow = e;
        f.initialised = 1;
        return;
    }
    // A coefficient nearer 1 moves more slowly. The fast follower rises in 0.5 ms and the slow one
    // in 10 ms, so an onset opens a gap between them.
    const float cf = e > f.fast ? f.fast_attack : f.fast_release;
    f.fast = phase_align_flush_tiny(cf * f.fast + (1.0F - cf) * e);
    const float cs = e > f.slow ? f.slow_attack : f.slow_release;
    f.slow = phase_align_flush_tiny(cs * f.slow + (1.0F - cs) * e);
}

float transient_measure(const EnvelopeFollower& f, float t) noexcept {
    // Energy is already squared, hence 10 and not 20; the floor of 1e-9 keeps the logarithm finite
    // in silence, at -90 dB.
    const float fast_db = 10.0F * std::log10(std::max(f.fast, 1e-9F));
    const float slow_db = 10.0F * std::log10(std::max(f.slow, 1e-9F));
    // The first factor rises from 0 at -70 dB to 1 at -60 dB, so noise near silence does not
    // count. The second scales the gap: with fast at -20, slow at -24 and t at 0.15 the result is
    // 0.6.
    return std::clamp((fast_db + 70.0F) / 10.0F, 0.0F, 1.0F) * std::clamp((fast_db - slow_db) * t, 0.0F, 1.0F);
}

void measure_region(PhaseAlignStage& s, std::size_t i, float e, float t) noexcept {
    const float k = s.energy_coeffs[i];
    s.region_energy[i] = phase_align_flush_tiny((1.0F - k) * e + k * s.region_energy[i]);
    follow(s.followers[i], s.region_energy[i]);
    s.transient[i] = transient_measure(s.followers[i], t);
}

}  // namespace

void new_low_split_filters(PhaseAlignStage& s, float r) noexcept {
    for (std::size_t i = 0; i < kPhaseAlignCrossovers; ++i) {
        design_crossover(s.left[i], kCrossoverHz[i], r);
        design_crossover(s.right[i], kCrossoverHz[i], r);
    }
    for (EnvelopeFollower& f : s.followers) {
        f = EnvelopeFollower{};
        f.fast_attack = std::exp(-1.0F / (0.0005F * r));
        f.fast_release = std::exp(-1.0F / (0.02F * r));
        f.slow_attack = std::exp(-1.0F / (0.01F * r));
        f.slow_release = std::exp(-1.0F / (0.12F * r));
    }
    // The time constant is one over the frequency: 200 Hz averages over 5 ms, about 0.9958 per
    // sample at 48 kHz, and lower bands average longer.
    for (std::size_t i = 0; i < kPhaseAlignRegions; ++i) s.energy_coeffs[i] = std::exp(-kEnergyHz[i] / r);
    s.region_energy = {};
    s.transient = {};
    s.setup_rate = r;
}

std::pair<float, float> process_phase_align(PhaseAlignStage& s, float left, float right,
                                            const PhaseAlignParams& p, float r) noexcept {
    // Rebuilding clears the band filters and envelopes, so it is tied to a change of rate and not
    // done per block.
    if (r != s.rate || std::isnan(r) || std::isnan(s.rate)) {
        new_low_split_filters(s, r);
        s.depth_glide = 1.0F - std::exp(-1.0F / (0.02F * r));
        s.rate = r;
    }
    // Zero sensitivity still leaves 0.15, where a gap of about 6.7 dB counts as a full transient;
    // at 1 a gap of 1 dB is enough.
    const float t = 0.15F + 0.85F * std::clamp(p.sensitivity, 0.0F, 1.0F);

    // A non-finite sample would poison every filter memory it touches.
    const float in_l = phase_align_finite_or_zero(left);
    const float in_r = phase_align_finite_or_zero(right);
    float a = in_l;
    float b = in_r;
    for (std::size_t i = 0; i < kPhaseAlignCrossovers; ++i) {
        const auto [low_a, high_a] = split(s.left[i], a);
        const auto [low_b, high_b] = split(s.right[i], b);
        measure_region(s, i, (low_a * low_a + low_b * low_b) * 0.5F, t);
        // Each crossover splits only what the previous one left above it; the remainder after the
        // third is the top band, measured after the loop.
        a = high_a;
        b = high_b;
    }
    measure_region(s, 3, (a * a + b * b) * 0.5F, t);

    // Switching off aims the depth at zero and lets it glide there over about 20 ms, so the
    // correction fades instead of clicking.
    const float target_depth = p.on != 0 ? std::clamp(p.depth, 0.0F, 1.0F) : 0.0F;
    s.depth = s.depth + (target_depth - s.depth) * s.depth_glide;

    // Below this depth, or without a correction or target, both inputs are returned as they came
    // and the allpass memories stand still.
    if (s.depth >= 1e-4F && s.count != 0 && s.target != 0) {
        const float x = s.target == 2 ? in_r : in_l;
        float y = x;
        for (std::size_t k = 0; k < s.count && k < kMaxAllpassSections; ++k) {
            const AllpassSection& sec = s.sections[k];
            y = process_biquad(BiquadCoeffs{sec.b0, sec.b1, sec.b2, sec.a1, sec.a2}, s.allpass_states[k], y);
        }
        // One band with a full transient is enough to bring the dry signal back. At depth 1 and m
        // = 0.25, three quarters of the corrected difference is applied.
        const float m = *std::max_element(s.transient.begin(), s.transient.end());
        const float out = x + (y - x) * s.depth * (1.0F - m);
        if (s.target == 2) return {left, out};
        return {out, right};
    }
    return {left, right};
}

void install_phase_correction(PhaseAlignStage& s, const PhaseCorrection& c) noexcept {
    // A correction older than the installed one is dropped, so late results cannot undo newer
    // ones; an equal generation is still accepted. The allpass memories are kept across the swap.
    if (c.generation < s.generation) return;
    s.sections = c.sections;
    s.generation = c.generation;
    s.count = std::min<std::uint8_t>(c.count, static_cast<std::uint8_t>(kMaxAllpassSections));
    s.target = c.target;
}

}  // namespace kv::dsp
