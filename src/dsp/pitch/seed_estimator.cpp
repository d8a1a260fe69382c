/*
 * Follows the pitch of one input by combining a slow decision with a per-sample one. Every 64
 * samples analysis_step picks a target from the hint or the band bank, moves or glides s.pitch to
 * it, rates its confidence and recentres the tracking filter. On every sample seed_pitch_estimate
 * low-passes the input, feeds the bank, watches for onsets and pulls s.pitch towards the frequency
 * read from the tracking filter's phase. Both halves write s.pitch and s.output_pitch; the
 * analysis sets the pull rates used by the samples after it, and an onset clears the flags that
 * the next analysis reads.
 */
#include <algorithm>
#include <cmath>

#include "dsp/pitch/pitch_tracking.hpp"
#include "dsp/scalar_math.hpp"
#include "dsp/eq/lowpass_section.hpp"

namespace kv::dsp {

namespace {

constexpr float kPi = 3.1415927F;
constexpr float kTwoPi = 6.2831855F;
constexpr float kTrackingQ = 2.0F;
constexpr float kTrackingK = 0.5F;


struct SeedRange {
    float low;
    float high;
    float cutoff;
};

SeedRange seed_range(std::uint8_t mode) noexcept {
    switch (mode) {
        case 1: return {28.0F, 1100.0F, 2000.0F};
        case 2: return {58.0F, 1400.0F, 2500.0F};
        case 3: return {58.0F, 1250.0F, 2500.0F};
        default: return {28.0F, 420.0F, 800.0F};
    }
}

// Returns the share of the old value kept per sample, about 0.959 for 0.5 ms at 48000 Hz. The
// one_pole_coeff values in design are used the other way round, as the share of the new value
// taken in.
float decay(float seconds, float rate) noexcept { return std::exp(-1.0F / (seconds * rate)); }

// freq must stay below half the rate, where tan diverges; both callers cap it at 0.45 of the rate.
// The 0.5 in a1 is kTrackingK written out, so Q, K and that literal have to change together.
void centre_tracking(SvfBand& b, float freq, float rate) noexcept {
    const float r = std::max(rate, 1.0F);
    if (freq == b.freq && kTrackingQ == b.q && r == b.rate) return;
    b.freq = freq;
    b.q = kTrackingQ;
    b.rate = r;
    const float g = std::tan(kPi * freq / r);
    b.k = kTrackingK;
    b.a1 = 1.0F / ((0.5F + g) * g + 1.0F);
    b.a2 = b.a1 * g;
    b.a3 = b.a2 * g;
}

void design(SeedEstimator& s, std::uint8_t mode, float rate) noexcept {
    const SeedRange range = seed_range(mode);
    const float w = kTwoPi * range.cutoff / rate;
    s.prefilter[0] = lowpass_section(std::cos(w), std::sin(w), 1.0823922F);
    s.prefilter[1] = lowpass_section(std::cos(w), std::sin(w), 2.613126F);
    set_svf_bank_range(s.bank, rate, range.low, range.high);
    s.fast_attack = decay(0.0005F, rate);
    s.fast_release = decay(0.02F, rate);
    s.slow_attack = decay(0.01F, rate);
    s.slow_release = decay(0.12F, rate);
    s.magnitude_coeff = one_pole_coeff(0.01F, rate);
    s.level_attack = one_pole_coeff(0.002F, rate);
    s.level_release = one_pole_coeff(0.06F, rate);
    s.sample_rate = rate;
    s.mode = mode;
    // No snapped pitch can be 0, so this makes the next comparison in analysis_step fail and
    // recentres the tracking filter for the new rate.
    s.snapped_pitch = 0.0F;
}

// Largest band envelope and the bank's peakiness (0..1).
struct BankPeak {
    std::size_t index = 0;
    float largest = 0.0F;
    float peakiness = 0.0F;
};

BankPeak bank_peak(const SvfBandBank& bank) noexcept {
    BankPeak p;
    p.largest = std::max(bank.envelopes[0], 0.0F);
    float sum = 0.0F;
    for (std::size_t i = 0; i < kSvfBandCount; ++i) {
        const float e = bank.envelopes[i];
        sum += e;
        if (e > p.largest) {
            p.largest = e;
            p.index = i;
        }
    }
    if (sum > 1e-12F) {
        // Rescales the largest band's share of the sum so that 24 equal bands give 0 and a single
        // active band gives 1; a share of 0.25 gives 0.22.
        p.peakiness = std::clamp((p.largest / std::max(sum, 1e-12F) - 1.0F / 24.0F) / (23.0F / 24.0F), 0.0F, 1.0F);
    }
    return p;
}

// The pitch the band bank points at, or 0 when it points nowhere.
float band_estimate(const SvfBandBank& bank, const BankPeak& peak) noexcept {
    if (peak.largest <= 1e-12F || peak.peakiness < 0.2F) return 0.0F;
    const auto& e = bank.envelopes;
    const float b = bank.bands_per_octave;
    const float m = peak.largest;
    std::size_t i = peak.index;
    // Strong energy an octave below means the peak is a harmonic.
    const auto octave_below = [&](std::size_t from, std::size_t& to) {
        // With 4.5 bands per octave, band 10 looks at 5.5, rounded to band 6. The threshold is 4 %
        // of the original peak on the second step down too.
        const float t = static_cast<float>(from) - b;
        if (!(t >= 0.0F)) return false;
        const auto j = static_cast<std::size_t>(std::round(t));
        if (j >= kSvfBandCount || !(e[j] >= 0.04F * m)) return false;
        to = j;
        return true;
    };
    std::size_t j = 0;
    if (octave_below(i, j)) {
        i = j;
        if (octave_below(i, j)) i = j;
    }
    float delta = 0.0F;
    // Refines the band with a parabola through the log envelopes: 0.5, 1 and 0.8 give delta =
    // 0.26, a quarter band up. After an octave step the band need not be a local peak, so delta is
    // limited to half a band. The outermost bands lack a neighbour and keep their centre.
    if (i >= 1 && i <= kSvfBandCount - 2) {
        const float a = std::log(std::max(e[i - 1], 1e-20F));
        const float c0 = std::log(std::max(e[i], 1e-20F));
        const float c = std::log(std::max(e[i + 1], 1e-20F));
        const float den = a - 2.0F * c0 + c;
        if (std::fabs(den) > 1e-6F) delta = std::clamp(0.5F * (a - c) / den, -0.5F, 0.5F);
    }
    return std::clamp(std::pow(bank.ratio, delta) * bank.centres[i], bank.low, bank.high);
}

// Maps the level in decibels to a weight: -60 dB or less is 0, -50 dB is 0.5, -40 dB or more is 1.
float level_weight(float level) noexcept {
    return std::clamp((20.0F * std::log10(std::max(level, 1e-9F)) + 60.0F) / 20.0F, 0.0F, 1.0F);
}

void analysis_step(SeedEstimator& s, std::uint8_t mode, float rate, float hint) noexcept {
    if (rate != s.sample_rate || mode != s.mode) design(s, mode, rate);
    const float p = std::max(s.pitch, 1.0F);
    const float c = s.confidence;
    // The rates follow the pitch period, so low notes adapt more slowly. Confidence stretches the
    // pull from 1.5 to 10 periods: at 100 Hz and 48000 Hz it falls from 0.0014 to 0.0002 per
    // sample. rates[3] is applied once per 64 samples, hence its factor of 64.
    s.rates[0] = std::min(p / (rate * (1.5F + 8.5F * c)), 0.25F);
    s.rates[1] = std::min(p / (rate * (1.5F + 2.5F * c)), 0.05F);
    s.rates[2] = std::min(p / (2.0F * rate), 0.5F);
    s.rates[3] = std::min(64.0F * p / (1.5F * rate), 0.25F);

    // Rounds to 288 steps per octave, 100 Hz becoming 99.90 Hz, so that small drifts do not
    // recompute the filter.
    const float snapped = 440.0F * std::exp2(std::round(288.0F * std::log2(p / 440.0F)) / 288.0F);
    if (snapped != s.snapped_pitch) {
        s.snapped_pitch = snapped;
        centre_tracking(s.tracking, std::clamp(snapped, 1.0F, 0.45F * std::max(rate, 1.0F)), rate);
    }

    bool holding = false;
    if (s.hold > 0) {
        // At 48000 Hz an onset sets hold to 336, which keeps this true for five analysis steps
        // (336, 272, 208, 144, 80).
        holding = s.hold >= 65;
        s.hold -= 64;
    }
    const bool confident = c >= 0.15F;

    const BankPeak peak = bank_peak(s.bank);
    const float estimate = band_estimate(s.bank, peak);

    float target = 0.0F;
    const bool from_hint = hint > 0.0F;
    // Read before the flag is set below, so that the first hint after an onset can be told from
    // later ones.
    const bool hint_seen_before = s.hint_seen != 0;
    if (from_hint) {
        target = hint;
        s.hint_seen = 1;
    } else if (estimate > 0.0F) {
        target = estimate;
    }

    // Without confidence the bank reseeds the pitch on every step. With it, the bank may do so
    // once per onset, after the hold has run out.
    if (estimate > 0.0F && !(confident && (holding || s.seeded != 0))) {
        s.pitch = s.output_pitch = estimate;
        s.seeded = 1;
    }

    if (target > 0.0F) {
        // The distance is in octaves, and beyond 0.35 the pitch jumps. From 100 Hz a hint of 104
        // Hz is 0.057 away, enough to start a glide, and the pitch moves to 101 Hz; the same
        // target from the bank would not start one. Once started, gliding continues below the
        // threshold until a jump, an onset or a reset.
        const float d = std::fabs(std::log2(s.pitch / target));
        if (d > 0.35F) {
            s.pitch = s.output_pitch = target;
            s.deviation_initialised = 0;
            s.gliding = 0;
        } else {
            if (d > (from_hint ? 0.03F : 0.15F)) s.gliding = 1;
            if (s.gliding != 0) s.pitch += 0.25F * (target - s.pitch);
        }
    }

    if (from_hint) {
        if (!hint_seen_before) s.output_pitch = s.pitch;
        const float rel = std::fabs(s.output_pitch - hint) / std::max(hint, 1.0F);
        // The deviation is smoothed once it has a starting value; the first hint, or the first
        // after a jump, sets it directly and allows one immediate rise in confidence.
        if (s.deviation_initialised != 0 && hint_seen_before) {
            s.deviation = flush_tiny(s.deviation + (rel - s.deviation) * std::min(64.0F * s.rates[1], 0.5F));
        } else {
            s.deviation = rel;
            s.deviation_initialised = 1;
            s.confidence_attacked = 0;
        }
    }

    // A deviation of 0.05 or less gives 1, 0.1 gives 0.5 and 0.15 or more gives 0. An onset sets
    // 0.5, so the score stays 0 until a hint has been compared.
    const float agreement = std::clamp(1.0F - (s.deviation - 0.05F) / 0.1F, 0.0F, 1.0F);
    const float peak_weight = from_hint ? 1.0F : std::clamp((peak.peakiness - 0.135F) / 0.085F, 0.0F, 1.0F);
    const float score = agreement * peak_weight * level_weight(s.level);
    if (target > 0.0F && s.confidence_attacked == 0 && score > s.confidence) {
        s.confidence = score;
        s.confidence_attacked = 1;
    } else {
        s.confidence += (score - s.confidence) * (score < s.confidence ? 0.35F : s.rates[3]);
    }
    // Voicing starts above 0.4 and ends at 0.2 or below, so a confidence wavering in between does
    // not toggle it.
    s.voiced = s.voiced != 0 ? (s.confidence > 0.2F ? 1 : 0) : (s.confidence > 0.4F ? 1 : 0);
}

}  // namespace

SeedEstimator new_seed_estimator(float rate) noexcept {
    SeedEstimator s;
    const float r = std::max(rate, 1.0F);
    // The tracking filter and every bank band start at 100 Hz, Q 2.
    centre_tracking(s.tracking, std::min(0.45F * r, 100.0F), r);
    for (SvfBand& b : s.bank.bands) b = s.tracking;
    design(s, 0, rate);
    return s;
}

void reset_seed_estimator(SeedEstimator& s) noexcept {
    s.prefilter_state = {};
    s.tracking.ic1eq = s.tracking.ic2eq = 0.0F;
    for (SvfBand& b : s.bank.bands) b.ic1eq = b.ic2eq = 0.0F;
    s.bank.envelopes.fill(0.0F);
    s.bank.decimation_phase = 0;
    // 60 Hz is off the 288-step grid, whose nearest value is 59.98 Hz, so the next analysis step
    // still recentres the tracking filter.
    s.pitch = s.snapped_pitch = 60.0F;
    s.phase = s.phase_copy = s.phase_step = 0.0F;
    s.magnitude = 0.0F;
    s.level = 0.0F;
    s.output_pitch = 60.0F;
    s.deviation = 0.5F;
    s.confidence = 0.0F;
    s.fast_env = s.slow_env = 0.0F;
    s.refractory = 0;
    s.hold = -1;
    s.deviation_initialised = s.hint_seen = s.confidence_attacked = s.gliding = 0;
    s.voiced = s.envelopes_initialised = s.seeded = 0;
}

void seed_pitch_estimate(SeedEstimator& s, float x, std::uint8_t mode, float rate, float hint) noexcept {
    s.onset = 0;
    if (mode >= kPitchModes) mode = 0;
    // A rate that is no audio rate keeps the last design.
    if (!(std::isfinite(rate) && rate >= 1.0F)) rate = s.sample_rate;
    if (!std::isfinite(hint) || hint < 0.0F) hint = 0.0F;
    if (!std::isfinite(x)) x = 0.0F;
    // Runs before the filters so that a new mode or rate is designed before this sample uses them.
    // A change arriving in mid-cycle waits for the counter to wrap.
    if (s.counter == 0) analysis_step(s, mode, rate, hint);
    s.counter = (s.counter + 1) & 63U;

    const float v = process_biquad(s.prefilter[1], s.prefilter_state[1],
                                   process_biquad(s.prefilter[0], s.prefilter_state[0], x));
    (void)push_svf_bank_sample(s.bank, v);

    const float v2 = v * v;
    // Starting both envelopes at the same value makes their ratio 0 dB, so the first sample is no
    // onset.
    if (s.envelopes_initialised == 0) {
        s.fast_env = s.slow_env = v2;
        s.envelopes_initialised = 1;
    } else {
        const float cf = v2 > s.fast_env ? s.fast_attack : s.fast_release;
        s.fast_env = flush_tiny(cf * s.fast_env + (1.0F - cf) * v2);
        const float cs = v2 > s.slow_env ? s.slow_attack : s.slow_release;
        s.slow_env = flush_tiny(cs * s.slow_env + (1.0F - cs) * v2);
    }

    if (s.refractory > 0) {
        --s.refractory;
    } else if (10.0F * std::log10(std::max(s.fast_env, 1e-9F) / std::max(s.slow_env, 1e-9F)) > 6.0F) {
        // An onset needs the fast power envelope at about four times the slow one (6 dB). Further
        // onsets are then blocked for 40 ms, 1920 samples at 48000 Hz.
        s.refractory = static_cast<std::uint32_t>(0.04F * rate);
        s.hold = static_cast<std::int32_t>(0.007F * rate);
        s.seeded = 0;
        s.onset = 1;
        s.deviation = 0.5F;
        s.deviation_initialised = s.hint_seen = s.confidence_attacked = s.gliding = 0;
    }

    const float av = std::fabs(v);
    s.level = flush_tiny(s.level + (av - s.level) * (av > s.level ? s.level_attack : s.level_release));

    SvfBand& t = s.tracking;
    // One step of the state-variable filter. Its low-pass output trails the band-pass by a quarter
    // cycle, so for a sine the pair turns around the origin and atan2 reads its phase.
    const float d = v - t.ic2eq;
    const float band = t.a1 * t.ic1eq + t.a2 * d;
    const float low = t.ic2eq + t.a2 * t.ic1eq + t.a3 * d;
    t.ic1eq = flush_tiny(2.0F * band - t.ic1eq);
    t.ic2eq = flush_tiny(2.0F * low - t.ic2eq);
    const float b = flush_tiny(band);
    const float l = flush_tiny(low);
    s.magnitude = flush_tiny(s.magnitude + (std::sqrt(b * b + l * l) / kTrackingQ - s.magnitude) * s.magnitude_coeff);

    const float phi = std::atan2(l, b);
    // Undoes the wrap at half a turn: from 3.1 to -3.1 the raw step is -6.2, corrected to 0.083.
    float step = phi - s.phase;
    if (step > kPi) {
        step -= kTwoPi;
    } else if (step < -kPi) {
        step += kTwoPi;
    }
    s.phase = s.phase_copy = phi;
    s.phase_step = step;

    const float w = level_weight(s.level);
    // At -60 dB or below the pitch is frozen, but the phase was stored above, so the first step
    // after silence spans one sample.
    if (w == 0.0F) return;
    const SeedRange range = seed_range(s.mode);
    // A step of 0.0131 rad at 48000 Hz reads as 100 Hz. The limits here and on e keep one wild
    // phase step from moving the pitch far: at 100 Hz the error counts as 25 Hz at most, before
    // the small pull rate is applied.
    const float f_inst = std::clamp(rate * step / kTwoPi, 0.5F * range.low, 2.0F * range.high);
    const float e = std::clamp(f_inst - s.pitch, -0.25F * s.pitch, 0.25F * s.pitch);
    s.pitch = std::clamp(s.pitch + w * s.rates[0] * e, range.low, range.high);
    s.output_pitch = flush_tiny(s.output_pitch + (s.pitch - s.output_pitch) * s.rates[2]);
}

}  // namespace kv::dsp
