/*
 * Evens out note loudness, synthesizes a sub-octave and fundamental, stretches decays and rides
 * the first harmonics, with each stage keeping its memory in its own state struct. The pitch
 * reading of the sample drives most stages: onsets restart measurements, voicing gates them and
 * confidence scales the gains. step_auto_fundamental yields the dB figure that step_bass_synth
 * takes as auto_gain_db. Apart from the note leveller, the stages make their slower decisions once
 * per 128 samples through a wrapping counter and smooth towards the result on every sample. Each
 * state must therefore see the samples in order, one call per sample.
 */
#include "dsp/bass/bass_stages.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {

constexpr float kBassStagesTwoPi = 6.2831855F;


float biquad_flushed(const BiquadCoeffs& c, BiquadState& s, float x) noexcept { return process_biquad(c, s, x); }

// --- note level ---------------------------------------------------------

void finish_measurement(NoteLevelState& s) noexcept {
    // Folds the RMS of the finished note into its learned level. A note of -1 discards the
    // measurement, and note must stay below kBassNotes because it indexes the tables directly.
    if (s.measured > 0 && s.note >= 0) {
        const double rms = std::sqrt(s.sum / static_cast<double>(s.measured));
        if (rms > 1e-7) {
            const auto d = static_cast<float>(20.0 * std::log10(rms));
            const auto n = static_cast<std::size_t>(s.note);
            // The first measurement replaces the initial zero outright, later ones move the level
            // a quarter of the way: learned -20 dB and a new -16 dB give -19 dB.
            const float w = s.counts[n] == 0 ? 1.0F : 0.25F;
            s.learned[n] = flush_tiny(s.learned[n] + (d - s.learned[n]) * w);
            // The count stops at 65535, since wrapping to 0 would make a well-learned note look
            // new and let one measurement overwrite it.
            if (s.counts[n] < 65535) ++s.counts[n];
        }
    }
    // Clearing the note makes a second call harmless until the next onset names a note again.
    s.sum = 0.0;
    s.measured = 0;
    s.note = -1;
}

void combine_note_gain(NoteLevelState& s, float amount, float range) noexcept {
    // Decay deficit counts only where it exceeds a positive correction, so the two don't add up
    // twice: correction 3 and deficit 5 give 5 dB, while correction -4 and deficit 5 give 1 dB.
    // The range must not be negative, or the clamp bounds would cross.
    const float c = s.correction + std::max(s.deficit - std::max(s.correction, 0.0F), 0.0F);
    s.target = db_to_gain(std::clamp(c, -range, range) * std::min(amount, 1.0F));
}

float note_correction(const NoteLevelState& s, std::int32_t n) noexcept {
    const auto ni = static_cast<std::size_t>(n);
    // Compares a note with the median of its learned neighbours up to four semitones either side.
    // The note itself needs two measurements and at least three neighbours need two as well;
    // otherwise the correction is 0. Neighbours at -20, -18 and -14 dB against a note at -23 dB
    // give +5 dB.
    if (s.counts[ni] < 2) return 0.0F;
    std::array<float, 8> v{};
    std::size_t count = 0;
    const std::int32_t lo = std::max(n - 4, 0);
    // Limiting n to 33 first keeps the window inside the table: note 36 searches up to 37, the
    // last index.
    const std::int32_t hi = std::min(n, 33) + 4;
    for (std::int32_t k = lo; k <= hi && count < v.size(); ++k) {
        if (k == n) continue;
        const auto ki = static_cast<std::size_t>(k);
        if (s.counts[ki] >= 2) v[count++] = s.learned[ki];
    }
    if (count < 3) return 0.0F;
    std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count));
    const float m = count % 2 == 1 ? v[count / 2] : (v[count / 2 - 1] + v[count / 2]) / 2.0F;
    return std::clamp(m - s.learned[ni], -15.0F, 15.0F);
}

// --- dyneq --------------------------------------------------------------

void design_dyneq_band(DyneqBand& b, float f, float q, float rate) noexcept {
    // Band-pass with unity gain at its centre, divided through by a0. The unity peak matters
    // because process_bass_dyneq adds (gain - 1) times this band to the signal, which then has
    // exactly that gain at the centre.
    const double w = 2.0 * 3.14159265358979323846 * f / rate;
    const double alpha = std::sin(w) / (2.0 * std::max(static_cast<double>(q), 0.3));
    const double a0 = 1.0 + alpha;
    b.coeffs = {static_cast<float>(alpha / a0), 0.0F, static_cast<float>(-alpha / a0),
                static_cast<float>(-2.0 * std::cos(w) / a0), static_cast<float>((1.0 - alpha) / a0)};
}

// The bass synth's rate and its coefficients at that rate; the hold is
// derived again at the next step.
void set_bass_synth_rate(BassSynth& s, float rate) noexcept {
    s.rate = rate;
    s.env_attack = one_pole_coeff(0.001F, rate);
    s.env_release = one_pole_coeff(0.026F, rate);
    s.level_attack = one_pole_coeff(0.00007F, rate);
    s.level_release = one_pole_coeff(0.0417F, rate);
    s.gain_coeff = one_pole_coeff(0.003F, rate);
    // A hold is not negative in normal use, so -1 differs from it and forces hold_coeff to be
    // derived again.
    s.hold_value = -1.0F;
}

// The sustain stage's rate and its coefficients at that rate; the amount is
// taken again at the next step.
void set_sustain_rate(SustainState& s, float rate) noexcept {
    s.rate = rate;
    s.env_attack = one_pole_coeff(0.003F, rate);
    s.env_release = one_pole_coeff(0.03F, rate);
    s.rise = one_pole_coeff(0.03F, rate);
    s.fall = one_pole_coeff(0.08F, rate);
    // Blocks of 128 samples per second, 375 at 48 kHz. The decay estimate is updated per block, so
    // its four-second time constant becomes 1500 blocks there.
    s.block_rate = rate / 128.0F;
    s.estimate_coeff = 1.0F - std::exp(-1.0F / (4.0F * rate / 128.0F));
    // step_sustain returns early for amounts of 0 or less, so -1 never matches an active amount
    // and peak_decay is recomputed for the new rate.
    s.amount = -1.0F;
}

}  // namespace

// --- construction and clears ---------------------------------------------

NoteLevelState new_note_level(float rate) noexcept {
    NoteLevelState s;
    s.rate = rate;
    s.gain_coeff = one_pole_coeff(0.012F, rate);
    return s;
}

AutoFundamental new_auto_fundamental(float rate) noexcept {
    AutoFundamental s;
    s.rate = rate;
    // The gain smooths per sample over 25 ms, while the ratio smooths per 128-sample block over 50
    // ms. The peak falls 0.5 dB per second, also expressed per block.
    s.gain_coeff = 1.0F - std::exp(-1000.0F / (25.0F * rate));
    s.ratio_coeff = 1.0F - std::exp(-1.0F / (0.05F * rate / 128.0F));
    s.peak_decay = 0.5F / (rate / 128.0F);
    return s;
}

BassSynth new_bass_synth(float rate) noexcept {
    BassSynth s;
    set_bass_synth_rate(s, rate);
    // NaN so that the first refresh derives both targets.
    s.sub_db = s.fundamental_db = std::numeric_limits<float>::quiet_NaN();
    return s;
}

SustainState new_sustain(float rate) noexcept {
    SustainState s;
    set_sustain_rate(s, rate);
    return s;
}

DyneqState new_dyneq(float rate) noexcept {
    DyneqState s;
    s.rate = rate;
    s.env_attack = one_pole_coeff(0.005F, rate);
    s.env_release = one_pole_coeff(0.08F, rate);
    s.gain_coeff = one_pole_coeff(0.012F, rate);
    return s;
}

void clear_note_level(NoteLevelState& s) noexcept {
    s.sum = 0.0;
    s.measured = 0;
    s.skip = s.measure = 0;
    s.note = -1;
    s.early_count = s.late_count = 0;
    s.early_sum = s.late_sum = 0.0;
    s.position = -1;
    s.deficit = 0.0F;
    s.correction = 0.0F;
    s.gain = s.target = 1.0F;
    // The next processed sample jumps straight to its target instead of gliding from unity.
    s.gain_initialised = 0;
}

void clear_auto_fundamental(AutoFundamental& s) noexcept {
    s.gain_db = s.target_db = 0.0F;
    s.counter = 0;
    s.deficit_db = 0.0F;
    s.ratio_db = -12.0F;
    // Far below a usual ratio, so the first confident block lifts the peak to its own ratio and
    // starts with no deficit.
    s.ratio_peak_db = -120.0F;
    s.ratio_initialised = 0;
}

void clear_bass_synth(BassSynth& s) noexcept {
    s.sub_phase = 0.0F;
    s.envelope = s.peak = s.level = 0.0F;
    // The targets and the dB values they were derived from stay paired, so only the smoothed gains
    // restart and the tones fade in from silence.
    s.sub_gain = s.fundamental_gain = 0.0F;
}

void clear_sustain(SustainState& s) noexcept {
    s.envelope = 0.0F;
    s.peak_db = -120.0F;
    s.gain_db = 0.0F;
    s.counter = 0;
    s.envelope_initialised = s.block_initialised = 0;
    s.cleared = 1;
}

void clear_dyneq(DyneqState& s) noexcept {
    for (DyneqBand& b : s.bands) {
        b.detector = b.left = b.right = {};
        b.envelope = 0.0F;
        b.gain = b.target = 1.0F;
        // No snapped centre is 0, so the next active block designs every band again.
        b.centre = 0.0F;
        b.gain_db = 0.0F;
    }
    s.counter = 0;
    s.largest_db = 0.0F;
    s.cleared = 1;
}

// --- note level ---------------------------------------------------------

StereoSample process_note_level(NoteLevelState& s, float left, float right, const BassPitch& pitch,
                                std::int32_t note, bool note_valid, float amount, float range, float rate) noexcept {
    if (amount <= 0.0F) {
        clear_note_level(s);
        return {left, right};
    }
    if (rate != s.rate) {
        s.rate = rate;
        s.gain_coeff = one_pole_coeff(0.012F, rate);
    }
    const float y = (left + right) / 2.0F;
    const double y2 = static_cast<double>(y) * static_cast<double>(y);
    if (pitch.onset) {
        // Must run before s.note is overwritten, so the old note gets its measurement.
        // note_correction below then already sees the updated table.
        finish_measurement(s);
        // Leaves out the first 30 ms of attack and then measures up to 250 ms of voiced signal:
        // 1440 and 12000 samples at 48 kHz.
        s.skip = static_cast<std::uint32_t>(0.03F * rate);
        s.measure = static_cast<std::uint32_t>(0.25F * rate);
        if (!note_valid) {
            s.note = -1;
            s.correction = 0.0F;
        } else {
            s.note = note;
            s.correction = note_correction(s, note);
        }
        s.deficit = 0.0F;
        s.early_count = s.late_count = 0;
        s.early_sum = s.late_sum = 0.0;
        s.position = 0;
        // Early energy covers 0 to 20 ms and late energy 30 to 130 ms, counted in voiced samples
        // because position advances only while voiced.
        s.early_end = static_cast<std::uint32_t>(0.02F * rate);
        s.late_start = static_cast<std::uint32_t>(0.03F * rate);
        s.late_end = static_cast<std::uint32_t>(0.13F * rate);
        combine_note_gain(s, amount, range);
    }
    if (s.position != -1 && pitch.voiced) {
        const auto pos = static_cast<std::uint32_t>(s.position);
        if (pos < s.early_end) {
            s.early_sum += y2;
            ++s.early_count;
        } else if (pos >= s.late_start && pos < s.late_end) {
            s.late_sum += y2;
            ++s.late_count;
        }
        ++s.position;
        // Position passes late_end once per onset, so the decay is judged once per note.
        if (static_cast<std::uint32_t>(s.position) == s.late_end && s.early_count > 0 && s.late_count > 0) {
            const double e = std::sqrt(s.early_sum / s.early_count);
            const double l = std::sqrt(s.late_sum / s.late_count);
            if (e > 1e-6 && l > 1e-7) {
                const auto ratio = static_cast<float>(20.0 * std::log10(l / e));
                // The best late-to-early ratio so far is the reference. A note that doesn't beat
                // it lowers it by 0.5 dB, so it adapts to duller playing: peak -3 and ratio -7 dB
                // give a new peak of -3.5 and a deficit of 3.5 dB.
                if (s.decay_peak_initialised != 0 && ratio <= s.decay_peak) {
                    s.decay_peak -= 0.5F;
                } else {
                    s.decay_peak = ratio;
                    s.decay_peak_initialised = 1;
                }
                s.deficit = std::clamp(s.decay_peak - ratio, 0.0F, 12.0F);
                combine_note_gain(s, amount, range);
            }
        }
    }
    if (pitch.voiced) {
        if (s.skip > 0) {
            --s.skip;
        } else if (s.measure > 0) {
            --s.measure;
            s.sum += y2;
            ++s.measured;
        }
    } else {
        // A full measurement is stored as soon as voicing ends. A partial one stays open until
        // voicing resumes or the next onset closes it.
        if (s.measured > 0 && s.measure == 0) finish_measurement(s);
        if (s.skip > 0) --s.skip;
    }
    if (s.gain_initialised != 0) {
        s.gain = flush_tiny(s.gain + (s.target - s.gain) * s.gain_coeff);
    } else {
        s.gain = s.target;
        s.gain_initialised = 1;
    }
    return {left * s.gain, right * s.gain};
}

// --- automatic fundamental, synthesis, sustain ----------------------------

float step_auto_fundamental(AutoFundamental& s, const BassPitch& pitch, const BassParams& p, float rate) noexcept {
    if (s.counter == 0) {
        if (rate != s.rate) {
            s.rate = rate;
            s.gain_coeff = 1.0F - std::exp(-1000.0F / (25.0F * rate));
            s.ratio_coeff = 1.0F - std::exp(-1.0F / (0.05F * rate / 128.0F));
            s.peak_decay = 0.5F / (rate / 128.0F);
        }
        if (pitch.voiced) {
            float t = 0.0F;
            if (pitch.pitch > 0.0F && p.profile_all_zero == 0) {
                // Position in the profile, whose index 0 is MIDI 23: 110 Hz is MIDI 45 and gives
                // 22. Fractions interpolate between neighbouring notes, and pitches outside the
                // table take its end values.
                const float x = 12.0F * std::log2(pitch.pitch / 440.0F) + 69.0F - 23.0F;
                if (x <= 0.0F) {
                    t = p.profile[0];
                } else if (x >= 37.0F) {
                    t = p.profile[37];
                } else {
                    const auto i = static_cast<std::size_t>(std::floor(x));
                    t = p.profile[i] + (x - static_cast<float>(i)) * (p.profile[i + 1] - p.profile[i]);
                }
                t *= std::clamp(p.profile_amount, 0.0F, 1.0F);
            }
            // With weaker confidence the ratio, its peak and the deficit keep their last values,
            // so doubtful readings don't disturb them.
            if (pitch.confidence >= 0.8F) {
                const float r = 20.0F * std::log10(std::max(pitch.magnitude, 1e-6F) / std::max(pitch.level, 1e-6F));
                if (s.ratio_initialised != 0) {
                    s.ratio_db += (r - s.ratio_db) * s.ratio_coeff;
                } else {
                    s.ratio_db = r;
                    s.ratio_initialised = 1;
                }
                s.ratio_peak_db = s.ratio_peak_db < s.ratio_db ? s.ratio_db : s.ratio_peak_db - s.peak_decay;
                s.deficit_db = std::clamp(s.ratio_peak_db - s.ratio_db, 0.0F, 12.0F);
            }
            // The automatic part fills only what a positive profile gain leaves open: profile 2
            // dB, deficit 6 dB and auto amount 0.5 give 2 + 0.5 * 4 = 4 dB.
            s.target_db = std::clamp(
                t + std::clamp(p.auto_amount, 0.0F, 1.0F) * std::max(s.deficit_db - std::max(t, 0.0F), 0.0F), -6.0F,
                12.0F);
        } else {
            s.deficit_db = 0.0F;
            s.target_db = 0.0F;
        }
    }
    s.counter = (s.counter + 1) & 127U;
    s.gain_db = flush_tiny(s.gain_db + (s.target_db * pitch.confidence - s.gain_db) * s.gain_coeff);
    return s.gain_db;
}

float step_bass_synth(BassSynth& s, const BassPitch& pitch, const BassParams& p, float auto_gain_db,
                      float rate) noexcept {
    const float balance = p.sat > 0.0F ? std::clamp(p.sat_balance, 0.0F, 1.0F) : 0.0F;
    // Levels at or below -119 dB mean off. An off fundamental gets no automatic gain, since +12 dB
    // on -120 would switch it on. With saturation active, the balance takes away that share of the
    // automatic gain.
    const float f = p.fundamental > -119.0F ? p.fundamental + (1.0F - balance) * auto_gain_db : p.fundamental;
    const float sub = p.sub;
    if (sub <= -119.0F && f <= -119.0F) {
        s.level = 0.0F;
        s.sub_gain = s.fundamental_gain = 0.0F;
        return 0.0F;
    }
    if (rate != s.rate) set_bass_synth_rate(s, rate);
    if (p.hold != s.hold_value) {
        s.hold_value = p.hold;
        const float h = std::clamp(p.hold, 0.0F, 8.0F);
        s.hold_coeff = h > 0.0F ? one_pole_coeff(h, rate) : 0.0F;
    }
    // The dB conversions run once per 128 samples and only for changed values; the per-sample
    // smoothing below hides the steps.
    if (s.counter == 0) {
        if (sub != s.sub_db) {
            s.sub_db = sub;
            s.sub_target = sub > -119.0F ? db_to_gain(sub) : 0.0F;
        }
        if (f != s.fundamental_db) {
            s.fundamental_db = f;
            s.fundamental_target = f > -119.0F ? db_to_gain(f) : 0.0F;
        }
    }
    s.counter = (s.counter + 1) & 127U;
    s.sub_gain = flush_tiny(s.sub_gain + (s.sub_target - s.sub_gain) * s.gain_coeff);
    s.fundamental_gain = flush_tiny(s.fundamental_gain + (s.fundamental_target - s.fundamental_gain) * s.gain_coeff);

    if (pitch.onset) {
        // Half the phase and half the step give a cosine one octave down, aligned with the
        // fundamental at each onset. Clearing the peak keeps the previous note's loudness out of
        // the new one.
        s.sub_phase = pitch.phase / 2.0F;
        s.peak = 0.0F;
    }
    s.sub_phase += pitch.phase_step / 2.0F;
    if (s.sub_phase > kBassStagesTwoPi) {
        s.sub_phase -= kBassStagesTwoPi;
    } else if (s.sub_phase < -kBassStagesTwoPi) {
        s.sub_phase += kBassStagesTwoPi;
    }

    const float e = pitch.level * pitch.confidence;
    // Rising input uses the attack. Falling input uses the hold coefficient while voiced, if a
    // hold is set, and the release otherwise.
    float coeff = s.env_release;
    if (e > s.envelope) {
        coeff = s.env_attack;
    } else if (pitch.voiced && s.hold_coeff > 0.0F) {
        coeff = s.hold_coeff;
    }
    s.envelope = flush_tiny(s.envelope + (e - s.envelope) * coeff);
    if (s.envelope > s.peak) {
        s.peak = s.envelope;
    } else if (!pitch.voiced) {
        s.peak = flush_tiny(s.peak - s.peak * s.env_release);
    }
    // An env of 1 follows the envelope and 0 the note's held peak: env 0.5 with envelope 0.2 and
    // peak 0.4 gives 0.3.
    const float a = std::min(p.env * s.envelope + (1.0F - p.env) * s.peak, 2.0F);
    float out = 0.0F;
    if (sub > -119.0F) out += std::cos(s.sub_phase) * s.sub_gain;
    if (f > -119.0F) out += std::cos(pitch.phase) * s.fundamental_gain;
    out *= a;
    if (p.drive > 0.0F) {
        // Cubic soft clip, with the input limited to ±1, where the curve flattens; beyond that it
        // would fold back. Drive 1 gives k = 4, so 0.25 becomes 1, then 2/3, and 1/3 after
        // dividing by sqrt(k).
        const float k = 1.0F + 3.0F * p.drive;
        const float x = std::clamp(out * k, -1.0F, 1.0F);
        out = (x - x * x * x / 3.0F) / std::sqrt(k);
    }
    const float m = std::fabs(out);
    s.level = flush_tiny(s.level + (m - s.level) * (m > s.level ? s.level_attack : s.level_release));
    return out;
}

float step_sustain(SustainState& s, const BassPitch& pitch, float amount, float ceiling, float rate) noexcept {
    if (amount <= 0.0F) {
        if (s.cleared == 0) clear_sustain(s);
        return 1.0F;
    }
    s.cleared = 0;
    const auto peak_decay = [&] {
        // Fall of the held peak in dB per sample, slower than the note's own estimated decay.
        // Amount 1 with an estimate of 6 dB per second falls at 1.5 dB per second.
        s.peak_decay = (1.0F - 0.75F * std::min(amount, 1.0F)) * std::clamp(s.decay_estimate, 4.0F, 24.0F) / s.rate;
    };
    // Has to precede the amount check, because it invalidates the stored amount and peak_decay
    // divides by s.rate.
    if (rate != s.rate) set_sustain_rate(s, rate);
    if (amount != s.amount) {
        peak_decay();
        s.amount = amount;
    }
    const float m = pitch.magnitude;
    if (s.envelope_initialised == 0) {
        s.envelope = m;
        s.envelope_initialised = 1;
    }
    s.envelope = flush_tiny(s.envelope + (m - s.envelope) * (m > s.envelope ? s.env_attack : s.env_release));
    const float level = 20.0F * std::log10(std::max(s.envelope, 1e-6F));
    if (s.counter == 0) {
        if (pitch.confidence >= 0.8F && s.block_initialised != 0 && pitch.voiced) {
            // Level drop between blocks as dB per second: 0.02 dB at 375 blocks per second is 7.5.
            // Rises, near-steady levels and sudden drops fall outside 1 to 60 and are ignored.
            const float d = (s.last_block_db - level) * s.block_rate;
            if (d >= 1.0F && d <= 60.0F) {
                s.decay_estimate += (d - s.decay_estimate) * s.estimate_coeff;
                peak_decay();
            }
        }
        s.last_block_db = level;
        s.block_initialised = 1;
    }
    s.counter = (s.counter + 1) & 127U;
    s.peak_db = s.peak_db < level ? level : s.peak_db - s.peak_decay;
    // The peak may lead the level by at most amount * ceiling, which bounds the boost: 0.5 * 9
    // gives 4.5 dB.
    s.peak_db = std::min(s.peak_db, level + amount * ceiling);
    const float target = pitch.voiced ? std::max(s.peak_db - level, 0.0F) * pitch.confidence : 0.0F;
    s.gain_db = flush_tiny(s.gain_db + (target - s.gain_db) * (target > s.gain_db ? s.rise : s.fall));
    return db_to_gain(s.gain_db);
}

// --- dyneq --------------------------------------------------------------

float dyneq_fundamental(bool yin_voiced, float yin_median, float seed_pitch) noexcept {
    if (!yin_voiced) return seed_pitch;
    float m = yin_median;
    // Folds by octaves until the median lies within half an octave of the seed: 220 Hz against a
    // seed of 110 Hz becomes 110. Values of 0 or less skip this, as halving or doubling could not
    // bring them into range.
    if (m > 0.0F && seed_pitch > 0.0F) {
        const float up = seed_pitch * 1.4142135F;
        const float down = seed_pitch / 1.4142135F;
        // Bounded: float exponents give at most a few hundred octaves.
        for (int i = 0; i < 300 && m > up; ++i) m *= 0.5F;
        for (int i = 0; i < 300 && m < down; ++i) m *= 2.0F;
    }
    return m;
}

StereoSample process_bass_dyneq(DyneqState& s, float left, float right, float f0, float confidence,
                                const BassParams& p, float rate) noexcept {
    const float amount = p.dyneq;
    if (amount <= 0.0F) {
        if (s.cleared == 0) clear_dyneq(s);
        return {left, right};
    }
    s.cleared = 0;
    if (rate != s.rate) {
        s.rate = rate;
        s.env_attack = one_pole_coeff(0.005F, rate);
        s.env_release = one_pole_coeff(0.08F, rate);
        s.gain_coeff = one_pole_coeff(0.012F, rate);
    }
    if (s.counter == 0) {
        float largest = 0.0F;
        for (std::size_t k = 0; k < s.bands.size(); ++k) {
            DyneqBand& b = s.bands[k];
            float f = std::clamp(static_cast<float>(k + 1) * f0, 20.0F, 0.45F * rate);
            if (!(f >= 1.0F)) f = 1.0F;  // NaN too
            // Snaps to 144 steps per octave, a twelfth of a semitone, so small pitch wobble
            // doesn't cause a new filter design every block.
            f = 440.0F * std::exp2(std::round(144.0F * std::log2(f / 440.0F)) / 144.0F);
            if (f != b.centre) {
                b.centre = f;
                design_dyneq_band(b, f, p.dyneq_q, rate);
            }
            const float lambda = 20.0F * std::log10(std::max(b.envelope, 1e-6F));
            const float t = p.dyneq_threshold;
            const float rg = p.dyneq_range;
            // The sign of the range picks the direction: negative cuts levels above the threshold,
            // positive boosts levels below it. Threshold -30 and range -6 give -4 dB at a level of
            // -26 and the full -6 dB at -20.
            const float g = rg >= 0.0F ? std::min(rg, std::max(t - lambda, 0.0F))
                                       : -std::min(std::max(lambda - t, 0.0F), -rg);
            b.gain_db = g * std::clamp(confidence, 0.0F, 1.0F) * amount;
            b.target = db_to_gain(b.gain_db);
            largest = std::max(largest, std::fabs(b.gain_db));
        }
        s.largest_db = largest;
    }
    s.counter = (s.counter + 1) & 127U;
    // Taken before the bands change left and right, so every detector hears the unprocessed input
    // although the bands act in series.
    const float d = (left + right) / 2.0F;
    for (DyneqBand& b : s.bands) {
        const float y = biquad_flushed(b.coeffs, b.detector, d);
        const float ay = std::fabs(y);
        b.envelope = flush_tiny(b.envelope + (ay - b.envelope) * (ay > b.envelope ? s.env_attack : s.env_release));
        b.gain = flush_tiny(b.gain + (b.target - b.gain) * s.gain_coeff);
        left = left + (b.gain - 1.0F) * biquad_flushed(b.coeffs, b.left, left);
        right = right + (b.gain - 1.0F) * biquad_flushed(b.coeffs, b.right, right);
    }
    return {left, right};
}

}  // namespace kv::dsp
