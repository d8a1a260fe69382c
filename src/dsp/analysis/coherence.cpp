/*
 * Measures how two channels relate in phase and level per frequency, and designs an all-pass chain
 * to align them. Pushed frames fill two ring histories; each full hop runs a windowed transform
 * whose products are blended into smoothed spectra. A fit folds those spectra into log-spaced
 * bands, then adds sections one by one while each still lowers a weighted phase cost. The spectra,
 * ring position and band tables live in the analyser, so pushes, rate changes and fits on one
 * analyser must not overlap.
 */
#include "dsp/analysis/coherence.hpp"

#include <algorithm>
#include <cmath>

#include "core/util/convert.hpp"

namespace kv::dsp {

namespace {

constexpr float kTwoPi = 6.2831855F;
constexpr float kLn40 = 3.6888795F;
// Wrapping with a mask works because the transform size is a power of two.
constexpr std::size_t kMask = kCoherenceFftSize - 1;

// Offsets of the band tables inside CoherenceBands.
constexpr std::size_t kCentres = 0;
// The tables lie back to back: eight of 40 bands, then 20 candidates from 320 and the rate at 340.
// Changing a band or candidate count means moving every later offset.
constexpr std::size_t kCos = 40;
constexpr std::size_t kSin = 80;
constexpr std::size_t kCos2 = 120;
constexpr std::size_t kSin2 = 160;
constexpr std::size_t kWeight = 200;
constexpr std::size_t kPhase = 240;
constexpr std::size_t kFitted = 280;
constexpr std::size_t kCandidates = 320;
constexpr std::size_t kRate = 340;

// Divisors of sin(w) in the section design: a larger one gives a smaller alpha and so a steeper
// phase turn around the centre.
constexpr std::array<float, 4> kDivisors{0.6F, 1.4F, 3.0F, 6.0F};

// Stops a decaying average from sinking into denormal floats, which can be slow to compute with.
float coherence_flush_tiny(float v) noexcept { return std::fabs(v) < 1e-15F ? 0.0F : v; }

void derive_rate_values(CoherenceAnalyzer& a, float rate) noexcept {
    if (rate != 0.0F) {
        // A smoothing time constant of 0.25 s in hops of 512. At 48000 Hz this is exp(−512 /
        // 12000), about 0.958, and the wait below is ceil(70.3) = 71 frames.
        a.smoothing = std::exp(-512.0F / (0.25F * rate));
        a.frames_needed = kv::core::saturate_cast<std::uint32_t>(std::ceil(0.75F * rate / 512.0F));
    } else {
        // With no rate the division is skipped, and a smoothing of 0 makes each frame replace the
        // spectra.
        a.smoothing = 0.0F;
        a.frames_needed = 0;
    }
}

// Leaves frames_analysed, frames_since_reset and the fit counter alone; the caller resets what it
// needs.
void clear_analysis(CoherenceAnalyzer& a) noexcept {
    std::fill(a.history1.begin(), a.history1.end(), 0.0F);
    std::fill(a.history2.begin(), a.history2.end(), 0.0F);
    a.write_pos = 0;
    a.hop_counter = 0;
    a.filled = 0;
    for (auto* s : {&a.sxx, &a.syy, &a.re_sxy, &a.im_sxy}) std::fill(s->begin(), s->end(), 0.0F);
}

void analyse_frame(CoherenceAnalyzer& a) noexcept {
    for (std::size_t i = 0; i < kCoherenceFftSize; ++i) {
        // After a push write_pos points at the slot to be overwritten next, which is the oldest
        // sample.
        const std::size_t h = (a.write_pos + i) & kMask;  // oldest first
        a.real_work[i] = a.history1[h] * a.window[i];
        a.imag_work[i] = a.history2[h] * a.window[i];
    }
    fft_transform(a.plan, a.real_work, a.imag_work, false);
    const float k = a.smoothing;
    const float one_minus_k = 1.0F - k;
    const float o = a.scale;
    for (std::size_t bin = 0; bin < kCoherenceBins; ++bin) {
        // Both channels share one complex transform, the first as real and the second as imaginary
        // part. Symmetry with the mirrored bin separates them again; the mask maps bin 0 onto
        // itself.
        const std::size_t mirror = (kCoherenceFftSize - bin) & kMask;
        const float za = a.real_work[bin];
        const float zb = a.imag_work[bin];
        const float zc = a.real_work[mirror];
        const float zd = a.imag_work[mirror];
        const float xr = (za + zc) / 2.0F;
        const float xi = (zb - zd) / 2.0F;
        const float yr = (zb + zd) / 2.0F;
        const float yi = (zc - za) / 2.0F;
        // re and im form X · conj(Y), so a positive phase means the first channel leads. The fit's
        // choice of target depends on this sign.
        const float im = xi * yr - xr * yi;
        const float re = xr * yr + xi * yi;
        const float yy = yr * yr + yi * yi;
        const float xx = xr * xr + xi * xi;
        a.im_sxy[bin] = coherence_flush_tiny(k * a.im_sxy[bin] + one_minus_k * o * im);
        a.re_sxy[bin] = coherence_flush_tiny(k * a.re_sxy[bin] + one_minus_k * o * re);
        a.syy[bin] = coherence_flush_tiny(k * a.syy[bin] + one_minus_k * o * yy);
        a.sxx[bin] = coherence_flush_tiny(k * a.sxx[bin] + one_minus_k * o * xx);
    }
    ++a.frames_analysed;  // wraps
    // Saturates instead of wrapping, so a long run cannot fall back below frames_needed.
    if (a.frames_since_reset != UINT32_MAX) ++a.frames_since_reset;
}

// A single frame on its own would give 1 in any bin with enough power; only averaging over frames
// lets unrelated channels fall below that. Silence in either channel yields 0, and the cap absorbs
// rounding.
float coherence_of(float sxx, float syy, float re, float im) noexcept {
    const float denom = sxx * syy;
    if (denom <= 1e-20F) return 0.0F;
    return std::min(1.0F, (re * re + im * im) / denom);
}

// Level of the mean power of both channels, bounded below at −200 dB.
float level_db(float sxx, float syy) noexcept { return 10.0F * std::log10(std::max((sxx + syy) * 0.5F, 1e-20F)); }

// Band statistics: fills the weights and phases; returns (W, P).
std::pair<float, float> band_statistics(CoherenceAnalyzer& a, float threshold, float floor_db) noexcept {
    auto& v = a.bands.v;
    if (a.analysis_rate != v[kRate]) set_band_bank_rate(a.bands, a.analysis_rate);
    std::array<float, kCoherenceBands> sxx{}, syy{}, re{}, im{};
    const float f39 = v[kCentres + 39];
    const float span = std::log(f39) - kLn40;
    for (std::size_t bin = 1; bin < kCoherenceBins; ++bin) {
        // At 48000 Hz the bins are 23.4 Hz apart: bin 43 is 1008 Hz, has position 21.0 and joins
        // band 21. Low bands can stay without a bin; their zero power gives coherence 0 and weight
        // 0.
        const float f = static_cast<float>(bin) * a.analysis_rate / 2048.0F;
        if (f < 40.0F || f > f39) continue;
        const float pos = 39.0F * (std::log(f) - kLn40) / span;
        const std::size_t band = std::min<std::size_t>(39, kv::core::saturate_cast<std::size_t>(std::round(pos)));
        sxx[band] += a.sxx[bin];
        syy[band] += a.syy[bin];
        re[band] += a.re_sxy[bin];
        im[band] += a.im_sxy[bin];
    }
    // The upper bound keeps the divisor 1 − m from reaching zero.
    const float m = std::clamp(threshold, 0.0F, 0.99F);
    float w_sum = 0.0F;
    float p_sum = 0.0F;
    for (std::size_t j = 0; j < kCoherenceBands; ++j) {
        const float c = coherence_of(sxx[j], syy[j], re[j], im[j]);
        const float l = level_db(sxx[j], syy[j]);
        // Both ramps must be open: 6 dB above the floor gives 0.5, coherence 0.9 against a
        // threshold of 0.8 gives 0.5, so the weight is 0.25.
        const float w =
            std::clamp((l - floor_db) / 12.0F, 0.0F, 1.0F) * std::clamp((c - m) / (1.0F - m), 0.0F, 1.0F);
        const float p = std::atan2(im[j], re[j]);
        v[kWeight + j] = w;
        v[kPhase + j] = p;
        // Starts each fit without phase from an earlier one.
        v[kFitted + j] = 0.0F;
        w_sum += w;
        p_sum += w * p;
    }
    return {w_sum, p_sum};
}

}  // namespace

CoherenceAnalyzer new_coherence_analyzer(float rate) {
    CoherenceAnalyzer a;
    a.plan = new_fft_plan(kCoherenceFftSize);
    a.real_work.assign(kCoherenceFftSize, 0.0F);
    a.imag_work.assign(kCoherenceFftSize, 0.0F);
    a.window.resize(kCoherenceFftSize);
    float sum_sq = 0.0F;
    for (std::size_t i = 0; i < kCoherenceFftSize; ++i) {
        // A periodic Hann window: the division is by 2048, not 2047.
        a.window[i] = 0.5F - 0.5F * std::cos((static_cast<float>(i) * kTwoPi) * (1.0F / 2048.0F));
        sum_sq += a.window[i] * a.window[i];
    }
    // Divides out the window's energy and the transform length, so levels do not depend on either.
    a.scale = 2.0F / (sum_sq * 2048.0F);
    a.history1.assign(kCoherenceFftSize, 0.0F);
    a.history2.assign(kCoherenceFftSize, 0.0F);
    for (auto* s : {&a.sxx, &a.syy, &a.re_sxy, &a.im_sxy}) s->assign(kCoherenceBins, 0.0F);
    a.analysis_rate = rate;
    a.accumulator_rate = rate;
    derive_rate_values(a, rate);
    set_band_bank_rate(a.bands, rate);
    return a;
}

void set_band_bank_rate(CoherenceBands& bands, float rate) noexcept {
    auto& v = bands.v;
    if (rate == v[kRate]) return;
    // Keeps the top band below half the rate: 16000 Hz at 48000, but 14400 Hz at 32000.
    const float top = std::min(0.45F * rate, 16000.0F);
    const float r = top / 40.0F;
    for (std::size_t i = 0; i < kCoherenceBands; ++i) {
        const float f = 40.0F * std::pow(r, static_cast<float>(i) / 39.0F);
        // The cosines and sines of w and 2w are stored so that the fit can evaluate a section at
        // each band without recomputing them.
        const float w = kTwoPi * f / rate;
        v[kCentres + i] = f;
        v[kCos + i] = std::cos(w);
        v[kSin + i] = std::sin(w);
        v[kCos2 + i] = std::cos(2.0F * w);
        v[kSin2 + i] = std::sin(2.0F * w);
    }
    for (std::size_t j = 0; j < kFitCandidates; ++j) {
        v[kCandidates + j] = 40.0F * std::pow(r, static_cast<float>(j) / 19.0F);
    }
    v[kRate] = rate;
}

void change_coherence_rate(CoherenceAnalyzer& a, float rate) noexcept {
    // The spectra of one rate mean nothing at another, so the histories and averages restart and
    // the wait before a fit begins again. frames_analysed keeps counting.
    if (rate != a.accumulator_rate) {
        a.analysis_rate = rate;
        a.accumulator_rate = rate;
        derive_rate_values(a, rate);
        a.frames_since_reset = 0;
        clear_analysis(a);
    }
    set_band_bank_rate(a.bands, rate);
}

bool push_coherence_frame(CoherenceAnalyzer& a, float x1, float x2) noexcept {
    a.history1[a.write_pos] = x1;
    a.history2[a.write_pos] = x2;
    a.write_pos = (a.write_pos + 1) & kMask;
    if (a.filled != SIZE_MAX) ++a.filled;
    if (++a.hop_counter < kCoherenceHop) return false;
    a.hop_counter = 0;
    // The hop counter was already reset, so the grid holds during the first fill: the first
    // analysis comes on push 2048, the next on push 2560.
    if (a.filled < kCoherenceFftSize) return false;
    analyse_frame(a);
    return true;
}

std::optional<PhaseCorrection> request_phase_fit(CoherenceAnalyzer& a, float threshold,
                                                 float level_floor_db) noexcept {
    // Calls made during this wait do not advance the fit counter.
    if (a.frames_since_reset < a.frames_needed) return std::nullopt;
    if (++a.fit_counter < kFitEveryBatches) return std::nullopt;
    a.fit_counter = 0;
    return fit_phase_correction(a, threshold, level_floor_db);
}

PhaseCorrection fit_phase_correction(CoherenceAnalyzer& a, float threshold, float level_floor_db) noexcept {
    PhaseCorrection out;
    const auto [w_sum, p_sum] = band_statistics(a, threshold, level_floor_db);
    // The weight test comes first to guard the division. A mean phase under 0.05 rad, about 3
    // degrees, is left uncorrected.
    if (w_sum <= 1e-6F || std::fabs(p_sum / w_sum) < 0.05F) return out;
    auto& v = a.bands.v;
    std::uint8_t target = 2;
    if (p_sum > 0.0F) {  // the first channel leads
        // An all-pass can only add lag, so the leading channel is the one to filter. Flipping the
        // signs makes the wanted phase negative on average in both cases, and one search serves
        // either target.
        for (std::size_t j = 0; j < kCoherenceBands; ++j) v[kPhase + j] = -v[kPhase + j];
        target = 1;
    }
    // Each band costs from 0 when aligned to twice its weight when opposed. The cosine ignores
    // whole turns, so phases need no unwrapping. A null theta prices the sections accepted so far.
    auto total_cost = [&](const float* theta) {
        float cost = 0.0F;
        for (std::size_t j = 0; j < kCoherenceBands; ++j) {
            const float t = theta != nullptr ? theta[j] : 0.0F;
            cost += v[kWeight + j] * (1.0F - std::cos(t + v[kFitted + j] - v[kPhase + j]));
        }
        return cost;
    };
    float cost = total_cost(nullptr);
    const float min_gain = 0.001F * w_sum;
    const float rate = v[kRate];
    std::array<float, kCoherenceBands> theta{};
    std::array<float, kCoherenceBands> best_theta{};
    // Each round tries 20 centres with 4 divisors and keeps the cheapest; earlier sections are
    // never revisited.
    for (std::size_t s = 0; s < kMaxAllpassSections; ++s) {
        bool have_best = false;
        float best_cost = 0.0F;
        AllpassSection best{};
        for (std::size_t c = 0; c < kFitCandidates; ++c) {
            const float w = v[kCandidates + c] * kTwoPi / rate;
            for (float d : kDivisors) {
                const float alpha = std::sin(w) / d;
                const float a1 = -2.0F * std::cos(w) / (1.0F + alpha);
                const float a2 = (1.0F - alpha) / (1.0F + alpha);
                for (std::size_t j = 0; j < kCoherenceBands; ++j) {
                    const float cw = v[kCos + j];
                    const float sw = v[kSin + j];
                    const float c2 = v[kCos2 + j];
                    const float s2 = v[kSin2 + j];
                    // The phase of the section at this band: angle of the numerator a2 + a1 z^-1 +
                    // z^-2 minus that of the denominator.
                    theta[j] = std::atan2(-(a1 * sw + s2), a2 + a1 * cw + c2) -
                               std::atan2(-(a1 * sw + a2 * s2), 1.0F + a1 * cw + a2 * c2);
                }
                const float cand = total_cost(theta.data());
                if (!have_best || cand < best_cost) {
                    have_best = true;
                    best_cost = cand;
                    best = AllpassSection{a2, a1, 1.0F, a1, a2};
                    best_theta = theta;
                }
            }
        }
        // A section must save at least 0.1 % of the total weight. With w_sum = 20 that is 0.02, so
        // going from 3.00 to 2.99 ends the search.
        if (!have_best || best_cost > cost - min_gain) break;
        // total_cost reads this table, so the next round fits just the phase still left over.
        for (std::size_t j = 0; j < kCoherenceBands; ++j) v[kFitted + j] += best_theta[j];
        out.sections[out.count] = best;
        ++out.count;
        cost = best_cost;
    }
    // Keeps target at 0 when no section was accepted, so count and target agree on "no
    // correction".
    if (out.count != 0) out.target = target;
    return out;
}

// Reads the spectra without changing the analyser; a generation equal to the last one means no new
// frame was analysed, barring a full wrap of the counter.
void fill_coherence_frame(const CoherenceAnalyzer& a, CoherenceFrame& frame) noexcept {
    frame.generation = a.frames_analysed;
    for (std::size_t k = 0; k < kCoherenceBins; ++k) {
        frame.coherence[k] = coherence_of(a.sxx[k], a.syy[k], a.re_sxy[k], a.im_sxy[k]);
        frame.phase[k] = std::atan2(a.im_sxy[k], a.re_sxy[k]);
        frame.level[k] = level_db(a.sxx[k], a.syy[k]);
    }
}

}  // namespace kv::dsp
