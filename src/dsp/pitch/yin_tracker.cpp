/*
 * Takes audio one sample at a time, low-passes and decimates it into a ring, and estimates the
 * pitch of the newest stretch by the YIN method. track_pitch_yin does the per-sample work and
 * calls analyse every 64 or 256 kept samples; analyse gets the difference function from an FFT
 * autocorrelation, picks a lag and smooths the result with a short median. Settings, samples and
 * results all live in the caller's DecimatedAnalyzer, where the history and the stable flag of one
 * analysis steer the next. A change of rate or mode redesigns the filter before the sample is
 * used.
 */
#include <algorithm>
#include <cmath>
#include <span>

#include "core/util/convert.hpp"
#include "dsp/fft/fft.hpp"
#include "dsp/pitch/pitch_tracking.hpp"
#include "dsp/eq/lowpass_section.hpp"

namespace kv::dsp {

namespace {

// Ring indices wrap by masking with kRing - 1, so this must stay a power of two.
constexpr std::size_t kRing = kDecimatedRingSize;
constexpr std::size_t kFft = kDecimatedFftSize;
constexpr std::size_t kMinWindow = 128;
constexpr std::size_t kHistory = 5;

float highest_pitch(std::uint8_t mode) noexcept {
    switch (mode) {
        case 1: return 1100.0F;
        case 2: return 1400.0F;
        case 3: return 1250.0F;
        default: return 420.0F;
    }
}

// spare_counter is the number of valid history entries. A previous estimate of 0 means none, so
// the next one cannot count as a repeat.
void clear_history(DecimatedAnalyzer& a) noexcept {
    a.tracker_outputs[kYinPrevious] = 0.0F;
    for (std::size_t i = 0; i < kHistory; ++i) a.tracker_outputs[kYinHistory + i] = 0.0F;
    a.spare_counter = 0;
}

// Forgets every sample and estimate: an empty ring to be filled anew and
// no pitch, marked changed. The decimation filter is the caller's matter.
void forget_analysis(DecimatedAnalyzer& a) noexcept {
    std::fill(a.ring.begin(), a.ring.end(), 0.0F);
    a.ring_write = 0;
    a.samples_held = 0;
    a.hop_counter = 0;
    // A full count puts no limit on the window: the ring now holds zeros, and analyse finds where
    // sound starts by level.
    a.fill = kRing;
    clear_history(a);
    a.tracker_outputs[kYinMedian] = 0.0F;
    a.tracker_outputs[kYinConfidence] = 0.0F;
    a.flags[kYinChanged] = 1;
    a.flags[kYinStable] = 0;
    a.flags[kYinVoiced] = 0;
}

// The median of the history: sorted ascending, entry count / 2 (the upper
// middle for an even count); 0 when empty.
float history_median(const DecimatedAnalyzer& a) noexcept {
    const std::size_t n = std::min(a.spare_counter, kHistory);
    if (n == 0) return 0.0F;
    std::array<float, kHistory> v{};
    for (std::size_t i = 0; i < n; ++i) v[i] = a.tracker_outputs[kYinHistory + i];
    std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return v[n / 2];
}

void redesign(DecimatedAnalyzer& a, std::uint8_t mode, float rate) noexcept {
    const float target = mode == 0 ? 8000.0F : 12000.0F;
    // The nearest whole factor, at least 1: 48000 Hz in mode 0 gives 6 and 8000 Hz, 44100 Hz in
    // mode 1 gives 4 and 11025 Hz.
    const std::uint32_t d = std::max<std::uint32_t>(1, core::saturate_cast<std::uint32_t>(std::round(rate / target)));
    // Samples kept at another factor have a different spacing in time, so they cannot share a
    // frame with new ones.
    if (d != a.decimation) {
        forget_analysis(a);
        a.decimation_phase = 0;
    }
    a.decimation = d;
    a.decimated_rate = rate / static_cast<float>(d);
    // The cutoff is 0.42 of the decimated rate, just under its Nyquist limit: 3360 Hz for 8000 Hz.
    const float w = (0.42F * a.decimated_rate * 6.2831855F) / rate;
    const float c = std::cos(w);
    const float s = std::sin(w);
    a.section1 = lowpass_section(c, s, 1.0823922F);
    a.section2 = lowpass_section(c, s, 2.613126F);
    a.flags[kYinMode] = mode;
    a.sample_rate = rate;
}

// The median, the history and the changed flag stay, so the last pitch remains readable while
// unvoiced.
void unvoice(DecimatedAnalyzer& a, bool clear_confidence) noexcept {
    a.flags[kYinVoiced] = 0;
    a.flags[kYinStable] = 0;
    if (clear_confidence) a.tracker_outputs[kYinConfidence] = 0.0F;
}

void analyse(DecimatedAnalyzer& a, std::uint8_t mode) noexcept {
    std::span<float> re(a.real_work.data(), kFft);
    std::span<float> im(a.imag_work.data(), kFft);
    // Frame, oldest first: the write index points at the oldest sample.
    float peak = 0.0F;
    for (std::size_t i = 0; i < kRing; ++i) {
        const float v = a.ring[(a.ring_write + i) & (kRing - 1)];
        re[i] = v;
        if (std::fabs(v) > peak) peak = std::fabs(v);  // NaN compares false
    }
    // Skips a quiet lead-in: the window starts at the first sample reaching 3 % of the peak. If
    // none does, k stays kRing and the minimum window is used.
    const float threshold = std::max(0.03F * peak, 1e-6F);
    std::size_t k = kRing;
    for (std::size_t i = 0; i < kRing; ++i) {
        if (std::fabs(re[i]) >= threshold) {
            k = i;
            break;
        }
    }
    // fill keeps samples from before a reset out of the window, except where the minimum of 128
    // needs them.
    const std::size_t v = std::min(kRing - k, a.fill);
    const std::size_t w = std::max(v, kMinWindow);
    std::copy(re.begin() + static_cast<std::ptrdiff_t>(kRing - w), re.begin() + static_cast<std::ptrdiff_t>(kRing),
              re.begin());
    // The zeros behind the window keep the circular correlation from wrapping round into the lags
    // read below.
    std::fill(re.begin() + static_cast<std::ptrdiff_t>(w), re.end(), 0.0F);
    std::fill(im.begin(), im.end(), 0.0F);

    // e[i] is the energy of the first i samples, so the energy of any stretch is one subtraction.
    float* e = a.energy_sums.data();
    e[0] = 0.0F;
    for (std::size_t i = 0; i < w; ++i) e[i + 1] = e[i] + re[i] * re[i];
    const float level = 20.0F * std::log10(std::sqrt(std::max(e[w] / static_cast<float>(w), 1e-20F)));
    // Written as a negation so that a NaN level also counts as silence.
    if (!(level >= -55.0F)) {
        unvoice(a, true);
        return;
    }

    // The inverse transform of the power spectrum is the autocorrelation: after scaling, re[t] is
    // the sum of x[i] * x[i + t].
    fft_transform(a.plan, re, im, false);
    for (std::size_t i = 0; i < kFft; ++i) {
        re[i] = re[i] * re[i] + im[i] * im[i];
        im[i] = 0.0F;
    }
    fft_transform(a.plan, re, im, true);
    constexpr float kScale = 1.0F / static_cast<float>(kFft);
    for (std::size_t i = 0; i < kFft; ++i) {
        re[i] *= kScale;
        im[i] *= kScale;
    }

    const float r = a.decimated_rate;
    const auto lowest_lag = static_cast<std::size_t>(std::ceil(r / 28.0F));
    const std::size_t tau_min =
        std::max<std::size_t>(core::saturate_cast<std::size_t>(std::floor(r / highest_pitch(mode))), 2);
    const std::size_t lag_end = std::min(lowest_lag, w - 2);
    // The window must span 1.79 periods of any lag searched: 128 samples allow lags up to 71.
    const std::size_t tau_max =
        std::min(core::saturate_cast<std::size_t>(std::trunc(static_cast<float>(w) / 1.79F)), lag_end);
    if (tau_min >= tau_max) {
        unvoice(a, false);
        return;
    }

    float* d = a.lag_values.data();
    d[0] = 1.0F;
    float sum = 0.0F;
    for (std::size_t t = 1; t <= lag_end; ++t) {
        // The sum of (x[i] - x[i + t])^2 over the overlap, from two energies and the correlation.
        // Rounding can push it just below zero, hence the floor.
        const float raw = std::max(e[w] - e[t] + e[w - t] - 2.0F * re[t], 0.0F);
        sum += raw;
        // Divides by the mean of all differences up to t, which keeps short lags near 1. The sum
        // must therefore start at lag 1, not at tau_min.
        d[t] = sum > 1e-20F ? raw * static_cast<float>(t) / sum : 1.0F;
    }

    // Takes the first dip under 0.15, not the deepest, because multiples of the period dip too. 0
    // can mean "none" since tau_min is at least 2.
    std::size_t tau = 0;
    for (std::size_t t = tau_min; t <= tau_max; ++t) {
        if (d[t] < 0.15F) {
            tau = t;
            while (tau + 1 <= tau_max && d[tau + 1] < d[tau]) ++tau;
            break;
        }
    }
    if (tau == 0) {
        tau = tau_min;
        for (std::size_t t = tau_min + 1; t <= tau_max; ++t) {
            if (d[t] < d[tau]) tau = t;
        }
    }

    // A period found one octave (or more) too high shows a clearly deeper
    // dip at a multiple of its lag.
    if (tau >= 24 && d[tau] > 0.06F) {
        const float chosen = d[tau];
        for (std::size_t m = 2; m <= 4; ++m) {
            if (m * tau > lag_end) break;
            std::size_t cand = m * tau;
            // Searches m lags either side, as the rounding error of tau grows with the multiple:
            // tau 30 and m 2 search 58 to 62.
            const std::size_t lo = std::max<std::size_t>(m * tau > m ? m * tau - m : 1, 1);
            const std::size_t hi = std::min(m * tau + m, lag_end);
            for (std::size_t j = lo; j <= hi; ++j) {
                if (d[j] < d[cand]) cand = j;
            }
            if (d[cand] < 0.5F * chosen) {
                tau = cand;
                break;
            }
        }
    }

    auto tau_f = static_cast<float>(tau);
    // Fits a parabola through the dip and its neighbours: 0.2, 0.1, 0.14 around lag 40 give 40.21.
    // Both neighbours must lie within the lags filled above.
    if (tau > tau_min && tau < lag_end) {
        const float pa = d[tau - 1];
        const float pb = d[tau];
        const float pc = d[tau + 1];
        const float den = pa - 2.0F * pb + pc;
        if (std::fabs(den) > 1e-9F) tau_f = static_cast<float>(tau) + 0.5F * (pa - pc) / den;
    }

    // While the window is too short for the lowest pitch, a lag in the upper half of the range is
    // rejected before it can enter the history.
    if (w - 2 < lowest_lag && 2 * tau > lag_end) {
        unvoice(a, true);
        return;
    }

    const float f = r / tau_f;
    const float m = history_median(a);
    // The limits are in octaves: 0.125 is one and a half semitones from the median, 0.0417 half a
    // semitone from the previous estimate.
    const bool jump = m > 0.0F && std::fabs(std::log2(f / m)) > 0.125F;
    const float p = a.tracker_outputs[kYinPrevious];
    const bool close = p > 0.0F && std::fabs(std::log2(f / p)) < 0.0417F;
    a.tracker_outputs[kYinPrevious] = f;
    const bool changed = m == 0.0F || jump;
    a.flags[kYinChanged] = changed ? 1 : 0;
    if (jump && close) {
        // Two successive estimates agree on a new pitch.
        a.tracker_outputs[kYinHistory] = f;
        for (std::size_t i = 1; i < kHistory; ++i) a.tracker_outputs[kYinHistory + i] = 0.0F;
        a.spare_counter = 1;
    } else {
        // A lone outlier only joins the history, where the median absorbs it. Shifting from the
        // old end keeps entries from being overwritten before they move.
        for (std::size_t i = kHistory - 1; i > 0; --i) {
            a.tracker_outputs[kYinHistory + i] = a.tracker_outputs[kYinHistory + i - 1];
        }
        a.tracker_outputs[kYinHistory] = f;
        a.spare_counter = std::min(a.spare_counter + 1, kHistory);
    }
    a.tracker_outputs[kYinMedian] = history_median(a);

    const float dv = d[tau];
    const float confidence = std::clamp(1.0F - dv, 0.0F, 1.0F);
    a.tracker_outputs[kYinConfidence] = confidence;
    const bool voiced = dv < 0.15F;
    a.flags[kYinVoiced] = voiced ? 1 : 0;
    a.flags[kYinStable] = voiced && confidence >= 0.55F && !changed ? 1 : 0;
}

}  // namespace

// The filter design, mode and rate stay, so the next call with the same settings does not
// redesign.
void reset_yin_tracker(DecimatedAnalyzer& a) noexcept {
    forget_analysis(a);
    a.filter_state = {};
    a.decimation_phase = 0;
}

void track_pitch_yin(DecimatedAnalyzer& a, float x, std::uint8_t mode, float rate, bool long_hop,
                     bool reset) noexcept {
    // Folded before the comparison below; otherwise an out-of-range mode would differ from the
    // stored one on every call.
    if (mode >= kPitchModes) mode = 0;
    if (rate != a.sample_rate || mode != a.flags[kYinMode]) {
        // A rate that is no audio rate keeps the last design.
        if (std::isfinite(rate) && rate >= 1.0F) redesign(a, mode, rate);
    }
    if (reset) {
        a.tracker_outputs[kYinConfidence] = 0.0F;
        a.flags[kYinStable] = 0;
        a.flags[kYinVoiced] = 0;
        // Older samples stay in the ring but no longer count towards the window.
        a.fill = 0;
        clear_history(a);
    }
    // A single NaN would stay in the recursive filters' state and spoil all later output.
    if (!std::isfinite(x)) x = 0.0F;
    // The filters must see every input sample, also those dropped below, or content above the new
    // Nyquist limit would fold down.
    const float y = process_biquad(a.section2, a.filter_state[1], process_biquad(a.section1, a.filter_state[0], x));
    if (++a.decimation_phase < a.decimation) return;
    a.decimation_phase = 0;
    a.ring[a.ring_write] = y;
    a.ring_write = (a.ring_write + 1) & (kRing - 1);

    bool warm_up = false;
    if (a.samples_held < kRing) {
        // Tested before the increment, so the first analysis comes with the 128th kept sample.
        // hop_counter keeps counting meanwhile.
        warm_up = a.samples_held < kMinWindow - 1;
        ++a.samples_held;
    }
    if (a.fill < kRing) ++a.fill;
    ++a.hop_counter;
    const std::size_t hop = long_hop && a.flags[kYinStable] != 0 ? 256 : 64;
    if (a.hop_counter < hop || warm_up) return;
    a.hop_counter = 0;
    analyse(a, mode);
}

}  // namespace kv::dsp
