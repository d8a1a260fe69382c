/*
 * Processes one stereo sample at a time: two pitch trackers listen to the mono input, their result
 * steers eight stages run in a configurable order, and the outcome is gained and mixed with the
 * dry input. The YIN tracker and the seed estimator feed each other, so one direction lags by a
 * sample. Costly settings are refreshed every 128 samples through counters kept in the state.
 * While a note sounds, its input and output energy is summed for a table entry. Switching off,
 * resetting and recovering from a non-finite output all share clear_stages.
 */
#include "dsp/bass/bass_effect.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {


// Zeroes just the signal memories, so the saturator's other fields survive a clear.
void clear_saturator_memory(Saturator& sat) noexcept {
    sat.tone_l_z1 = sat.tone_l_z2 = sat.tone_r_z1 = sat.tone_r_z2 = 0.0F;
    std::fill(std::begin(sat.aa_l), std::end(sat.aa_l), 0.0F);
    std::fill(std::begin(sat.aa_r), std::end(sat.aa_r), 0.0F);
    sat.prev_l = sat.prev_r = 0.0F;
}

// Clears what the stages remember of the signal but leaves the trackers, histories and note table
// alone. The zeroed EQ counter makes the next EQ sample reload its bands, and sat_cleared is set
// so that an idle saturator is not cleared a second time.
void clear_stages(BassEffectState& s) noexcept {
    s.shaper = TransientShaper{};
    s.comp = ChannelComp{};
    clear_note_level(s.level);
    clear_sustain(s.sustain);
    clear_auto_fundamental(s.auto_gain);
    clear_bass_synth(s.synth);
    clear_dyneq(s.dyneq);
    for (auto& pair : s.eq_states) pair = {};
    s.eq_counter = 0;
    s.eq_largest = 0.0F;
    clear_saturator_memory(s.sat);
    s.sat_counter = 0;
    s.sat_cleared = 1;
    s.auto_gain_db = 0.0F;
    s.sustain_gain = 1.0F;
}

void write_history(BassEffectState& s, float pitch, float confidence, float gain, float level_db) noexcept {
    // One call in 2048 is stored, as it stands and without averaging. At 48 kHz that is a point
    // about every 43 ms, and the 128 entries span roughly 5.5 seconds before the oldest is
    // overwritten.
    if (++s.history_counter < kBassHistoryStep) return;
    s.history_counter = 0;
    const std::size_t i = s.history_write;
    s.pitch_history[i] = pitch;
    s.confidence_history[i] = confidence;
    s.gain_history[i] = gain;
    s.level_history[i] = level_db;
    s.history_write = (s.history_write + 1) % kBassHistory;
}

void end_note(BassEffectState& s) noexcept {
    // Notes shorter than 400 samples (about 8 ms at 48 kHz) or with an input RMS of 1e-6 or less
    // leave no entry, but their sums are still reset below. An unvoiced stretch calls this on
    // every sample with a count of zero, which also protects the division.
    if (s.note_count >= 400) {
        const double in_rms = std::sqrt(s.note_in_sum / s.note_count);
        if (in_rms > 1e-6) {
            const double out_rms = std::sqrt(s.note_out_sum / s.note_count);
            const auto in_db = static_cast<float>(20.0 * std::log10(std::max(in_rms, 1e-9)));
            const auto out_db = static_cast<float>(20.0 * std::log10(std::max(out_rms, 1e-9)));
            // An entry holds pitch, input level, output level and the change: RMS 0.1 in and 0.2
            // out give -20, about -14 and +6 dB.
            s.notes[s.note_write] = {s.note_pitch, in_db, out_db, out_db - in_db};
            s.note_write = (s.note_write + 1) % kBassNoteTable;
        }
    }
    s.note_in_sum = s.note_out_sum = 0.0;
    s.note_count = 0;
}

void fill_eq_bands(BassEffectState& s, const BassParams& p) noexcept {
    auto& b = s.eq_bands;
    // Starting from defaults keeps fields that a band does not set, such as the slope of a gain
    // band, from carrying old values. A band is enabled only when it has work to do: a non-zero
    // gain, or for band 0 a frequency above 20 Hz, the bottom of its range.
    b = {};
    b[0].type = 3;
    b[0].freq = p.eq_hp_freq;
    b[0].slope = p.eq_hp_slope;
    b[0].enabled = p.eq_hp_freq > 20.0F ? 1 : 0;
    b[1].type = 1;
    b[1].freq = p.eq_lo_freq;
    b[1].gain = p.eq_lo_gain;
    b[1].enabled = p.eq_lo_gain != 0.0F ? 1 : 0;
    b[2].type = 0;
    b[2].freq = p.eq_m1_freq;
    b[2].gain = p.eq_m1_gain;
    b[2].q = p.eq_m1_q;
    b[2].enabled = p.eq_m1_gain != 0.0F ? 1 : 0;
    b[3].type = 0;
    b[3].freq = p.eq_m2_freq;
    b[3].gain = p.eq_m2_gain;
    b[3].q = p.eq_m2_q;
    b[3].enabled = p.eq_m2_gain != 0.0F ? 1 : 0;
    b[4].type = 2;
    b[4].freq = p.eq_hi_freq;
    b[4].gain = p.eq_hi_gain;
    b[4].enabled = p.eq_hi_gain != 0.0F ? 1 : 0;
    s.eq_largest = std::max({std::fabs(p.eq_lo_gain), std::fabs(p.eq_m1_gain), std::fabs(p.eq_m2_gain),
                             std::fabs(p.eq_hi_gain)});
}

}  // namespace

float bass_pitch_weight(float p) noexcept {
    // Without a usable pitch the drive is left at full weight.
    if (p >= 110.0F || p <= 0.0F || std::isnan(p)) return 1.0F;
    // The weight rises with the logarithm of pitch from 0.35 at 41.2 Hz to 1 at 110 Hz; the
    // divisor is log2(110 / 41.2). One octave up, at 82.4 Hz, it is about 0.81.
    if (p > 41.2F) return 0.35F + 0.65F * std::log2(p / 41.2F) / 1.4167873F;
    return 0.35F;
}

std::int32_t bass_note_index(float p) noexcept {
    if (!(p > 0.0F) || !std::isfinite(p)) return -1;
    // 41.2 Hz is MIDI note 28 and gives 5. Pitches outside the profile give indices below 0 or
    // above 37, so the caller has to check the range.
    return static_cast<std::int32_t>(std::round(12.0F * std::log2(p / 440.0F) + 69.0F)) - 23;
}

namespace {

// The stages that learn what they hear (seed, sustain, level, gain) and
// those that shape it, as built for `rate`.
void build_bass_stages(BassEffectState& s, float rate) noexcept {
    // The YIN tracker is left out because its buffers are allocated: new_bass_effect creates it,
    // while rest_bass_effect keeps the existing one.
    s.seed = new_seed_estimator(rate);
    s.sustain = new_sustain(rate);
    s.level = new_note_level(rate);
    s.auto_gain = new_auto_fundamental(rate);
    s.sat = new_saturator(rate);
    s.dyneq = new_dyneq(rate);
    s.synth = new_bass_synth(rate);
}

}  // namespace

BassEffectState new_bass_effect(float rate) {
    BassEffectState s;
    s.yin = new_decimated_analyzer(rate);
    build_bass_stages(s, rate);
    // A one-pole step with a 5 ms time constant: 240 samples at 48 kHz, so each sample closes
    // about 0.4 % of the gap.
    s.output_coeff = 1.0F - std::exp(-1.0F / (0.005F * std::max(rate, 1.0F)));
    s.output_rate = rate;
    s.level_history.fill(0.0F);
    return s;
}

void reset_bass_effect(BassEffectState& s) noexcept {
    clear_stages(s);
    reset_yin_tracker(s.yin);
    reset_seed_estimator(s.seed);
    s.pitch_history.fill(0.0F);
    s.confidence_history.fill(0.0F);
    s.gain_history.fill(0.0F);
    s.level_history.fill(0.0F);
    for (auto& n : s.notes) n = {};
    s.history_write = s.history_counter = s.note_write = 0;
    s.note_in_sum = s.note_out_sum = 0.0;
    s.note_count = 0;
    s.note_pitch = 0.0F;
    s.previous_onset = 0;
    // Zero makes the next processed sample check output gain, rate and order again, and the
    // cleared flag below makes gain and mix jump to their targets instead of gliding from old
    // values.
    s.refresh_counter = 0;
    s.output_initialised = 0;
}

void rest_bass_effect(BassEffectState& s, float rate) noexcept {
    // The reset has to come first, since the lines below replace some of what it sets. Cached
    // output gain, coefficient and stage order stay because process_bass_effect compares each with
    // its source value on the first sample.
    reset_bass_effect(s);
    build_bass_stages(s, rate);
    s.eq_bands = {};
    s.sat_drive = 0.0F;
    // The reset has just set this to 1 through clear_stages, whereas a newly built state holds 0.
    s.sat_cleared = 0;
    s.stages_cleared = 0;
    s.smoothed_gain = s.smoothed_mix = 1.0F;
    s.stage_sat_drive = 0.0F;
}

StereoSample process_bass_effect(BassEffectState& s, float left, float right, const BassParams& p,
                                 float rate) noexcept {
    if (p.on == 0) {
        // The stages start clean when the effect comes back; clearing once
        // is the same as clearing on every call while nothing runs them.
        if (s.stages_cleared == 0) {
            clear_stages(s);
            s.stages_cleared = 1;
        }
        // The histories keep advancing while the effect is off, so their time axis stays even.
        write_history(s, 0.0F, 0.0F, 0.0F, -120.0F);
        s.output_initialised = 0;
        s.refresh_counter = 0;
        return {left, right};
    }
    s.stages_cleared = 0;
    // This precedes the dry copies, so the fallback at the end always has finite samples to
    // return.
    if (!std::isfinite(left)) left = 0.0F;
    if (!std::isfinite(right)) right = 0.0F;
    const float dry_l = left;
    const float dry_r = right;

    // The power, exponential and order checks run once per 128 samples, so a changed output, rate
    // or order can take up to 127 samples to arrive.
    if (s.refresh_counter == 0) {
        if (p.output != s.output_db) {
            s.output_db = p.output;
            s.output_gain = std::pow(10.0F, p.output / 20.0F);
        }
        if (rate != s.output_rate) {
            s.output_rate = rate;
            s.output_coeff = 1.0F - std::exp(-1.0F / (0.005F * std::max(rate, 1.0F)));
        }
        // The raw order is kept for this comparison because the normalised one may differ from it,
        // and comparing against that would repeat the work at each refresh.
        if (p.order != s.raw_order) {
            s.raw_order = p.order;
            s.order = normalise_bass_order(p.order);
        }
    }
    s.refresh_counter = (s.refresh_counter + 1) & 127U;

    const float mono = (left + right) / 2.0F;
    const std::uint8_t mode = p.range > 3 ? 0 : p.range;
    // YIN runs first because the seed estimator needs its hint. An onset found by the estimator
    // therefore reaches YIN on the next sample, and the flag is cleared in between so that it is
    // seen once.
    track_pitch_yin(s.yin, mono, mode, rate, p.live != 0, s.previous_onset != 0);
    s.previous_onset = 0;
    const float hint = yin_hint(s.yin);
    seed_pitch_estimate(s.seed, mono, mode, rate, hint);
    if (s.seed.onset != 0) s.previous_onset = 1;

    const BassPitch pitch{.pitch = s.seed.pitch,
                          .confidence = s.seed.confidence,
                          .magnitude = s.seed.magnitude,
                          .level = s.seed.level,
                          .phase = s.seed.phase,
                          .phase_step = s.seed.phase_step,
                          .voiced = s.seed.voiced != 0,
                          .onset = s.seed.onset != 0};

    // These three run before the stage loop and in this order, since the synth takes the automatic
    // gain. They follow the input's pitch and level, not the output of earlier stages; the loop
    // merely applies their results where the order puts them.
    const float auto_db = step_auto_fundamental(s.auto_gain, pitch, p, rate);
    const float synth = step_bass_synth(s.synth, pitch, p, auto_db, rate);
    const float sustain = step_sustain(s.sustain, pitch, p.sustain, p.sustain_ceiling, rate);
    s.auto_gain_db = auto_db;
    s.sustain_gain = sustain;
    s.last_mode = mode;
    s.last_live = p.live;

    const float w = bass_pitch_weight(pitch.pitch);
    // With sat_balance 0.5, automatic gain 6 dB, sat_drive 0.35 and a pitch of 82.4 Hz, the sum is
    // 0.15 + 0.283 = 0.433. Negative automatic gain adds nothing, and 12 dB or more counts in
    // full.
    const float drive = std::clamp(0.6F * std::clamp(p.sat_balance, 0.0F, 1.0F) *
                                           std::min(std::max(auto_db, 0.0F) / 12.0F, 1.0F) +
                                       w * std::clamp(p.sat_drive, 0.0F, 1.0F),
                                   0.0F, 1.0F);
    // Rounding to steps of 1/1024 (0.433 becomes 443/1024) stops tiny pitch movements from
    // changing the drive.
    s.stage_sat_drive = std::round(drive * 1024.0F) / 1024.0F;
    const std::int32_t note = bass_note_index(pitch.pitch);
    const bool note_valid = pitch.pitch > 0.0F && note >= 0 && note <= 37;

    // normalise_bass_order returns each code once, so every stage is visited exactly once per
    // sample.
    for (const std::uint8_t code : s.order) {
        switch (static_cast<BassStage>(code)) {
            case BassStage::level: {
                const StereoSample y = process_note_level(s.level, left, right, pitch, note, note_valid, p.level,
                                                          p.level_range, rate);
                left = y.left;
                right = y.right;
                break;
            }
            case BassStage::sub:
                left += synth;
                right += synth;
                break;
            case BassStage::sustain:
                left *= sustain;
                right *= sustain;
                break;
            case BassStage::dyneq: {
                const float f0 = dyneq_fundamental(yin_voiced(s.yin), yin_median(s.yin), pitch.pitch);
                // Live mode takes the seed estimator's confidence, otherwise YIN's.
                const float c = p.live != 0 ? pitch.confidence : yin_confidence(s.yin);
                const StereoSample y = process_bass_dyneq(s.dyneq, left, right, f0, c, p, rate);
                left = y.left;
                right = y.right;
                break;
            }
            case BassStage::comp: {
                const StereoSample y = process_channel_comp_sample(s.comp, left, right, left, right, p.comp, rate);
                left = y.left;
                right = y.right;
                break;
            }
            case BassStage::sat: {
                if (p.sat <= 0.0F) {
                    // The memory is cleared once on the way to zero, so that saturation resumes
                    // without old samples.
                    if (s.sat_cleared == 0) {
                        clear_saturator_memory(s.sat);
                        s.sat_counter = 0;
                        s.sat_cleared = 1;
                    }
                    break;
                }
                s.sat_cleared = 0;
                // The drive is latched here and held for 128 saturated samples, although
                // stage_sat_drive is updated on each one.
                if (s.sat_counter == 0) s.sat_drive = s.stage_sat_drive;
                s.sat_counter = (s.sat_counter + 1) & 127U;
                const StereoSample y = process_saturator_sample(
                    s.sat, left, right,
                    SaturatorParams{.drive = s.sat_drive,
                                    .tone = p.sat_tone,
                                    .mix = std::min(p.sat, 1.0F),
                                    .character = p.sat_character,
                                    .on = 1},
                    rate);
                left = y.left;
                right = y.right;
                break;
            }
            case BassStage::shape: {
                if (p.shape.mix > 0.0F) {
                    const StereoSample y = process_transient_sample(s.shaper, left, right, p.shape, rate);
                    left = y.left;
                    right = y.right;
                }
                break;
            }
            case BassStage::eq: {
                if (p.eq_on == 0) break;
                if (s.eq_counter == 0) fill_eq_bands(s, p);
                s.eq_counter = (s.eq_counter + 1) & 127U;
                for (std::size_t b = 0; b < kBassEqBands; ++b) {
                    // Enabled bands run in series, each with its own state per channel.
                    if (s.eq_bands[b].enabled != 1) continue;
                    left = process_eq_band(s.eq_states[b][0], left, s.eq_bands[b], rate);
                    right = process_eq_band(s.eq_states[b][1], right, s.eq_bands[b], rate);
                }
                break;
            }
        }
    }

    // The first sample after a reset or an off period takes gain and mix directly, as there is no
    // earlier value to glide from.
    if (s.output_initialised == 0) {
        s.smoothed_gain = s.output_gain;
        s.smoothed_mix = p.mix;
        s.output_initialised = 1;
    } else {
        s.smoothed_gain = flush_tiny(s.smoothed_gain + (s.output_gain - s.smoothed_gain) * s.output_coeff);
        s.smoothed_mix = flush_tiny(s.smoothed_mix + (p.mix - s.smoothed_mix) * s.output_coeff);
    }
    // The output gain touches the wet signal alone: at mix 0 the dry sample passes unchanged, and
    // at mix 1 only the gained one remains.
    float out_l = dry_l + (left * s.smoothed_gain - dry_l) * s.smoothed_mix;
    float out_r = dry_r + (right * s.smoothed_gain - dry_r) * s.smoothed_mix;
    // A stage pushed past its limits must not hand the chain a non-finite
    // sample; its states recover on the next clean input.
    if (!std::isfinite(out_l) || !std::isfinite(out_r)) {
        clear_stages(s);
        out_l = dry_l;
        out_r = dry_r;
    }

    // Closing the old note before the sums below makes the onset sample the first of the new note,
    // whose pitch is taken from that sample.
    if (pitch.onset || !pitch.voiced) end_note(s);
    if (pitch.voiced) {
        if (s.note_count == 0) s.note_pitch = pitch.pitch;
        const double out_mono = (static_cast<double>(out_l) + out_r) / 2.0;
        s.note_in_sum += static_cast<double>(mono) * mono;
        s.note_out_sum += out_mono * out_mono;
        ++s.note_count;
    }

    // The floor of 1e-6 puts silence at -120 dB, the value also written while the effect is off.
    write_history(s, pitch.voiced ? pitch.pitch : 0.0F, pitch.voiced ? pitch.confidence : 0.0F, auto_db,
                  20.0F * std::log10(std::max(pitch.level, 1e-6F)));
    return {out_l, out_r};
}

}  // namespace kv::dsp
