/*
 * Builds harmony voices, a vocoder signal and an optionally retuned dry signal from the mono sum
 * of the input, one stereo frame per call. process_harm_sample tracks the pitch, writes the sample
 * (whitened when formant handling is active) into a shared ring, and lets each voice read that
 * ring at its own speed. The results pass through synthesis filters, the mix, the meters and the
 * ceiling. Settings act through a control update that runs every 64 samples. rest_harmonizer
 * rebuilds everything inside the existing buffers, while reset_harmonizer clears signal history
 * and leaves the settings alone.
 */
#include "dsp/harm/harmonizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/fxparams/fx_params.hpp"
#include "dsp/sample_guard.hpp"
#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {

constexpr float kPi = 3.1415927F;
// Masking equals a modulo only while kHarmRing is a power of two.
constexpr std::size_t kRingMask = kHarmRing - 1;


// A voice back at its built values, its ratio at its target and its pan
// and delay kept.
void rest_voice(HarmonizerVoice& v) noexcept {
    // Read out before the whole struct is overwritten. The coefficients computed by set_harm_voice
    // go back to their built values too, until it is called again.
    const float target = v.ratio_target;
    const float pan = v.pan;
    const float delay = v.delay;
    v = HarmonizerVoice{};
    v.ratio = v.ratio_target = target;
    v.pan = pan;
    v.delay = delay;
}

}  // namespace

HarmonizerSettings default_harmonizer_settings() noexcept {
    namespace hs = harm_setting;
    // Settings not assigned below stay 0, including the enabled flag, so a harmonizer with these
    // settings passes its input through.
    HarmonizerSettings s{};
    s[hs::mix] = 0.7F;
    s[hs::dry] = 1.0F;
    s[hs::key_source] = 1.0F;
    s[hs::scale_mask] = 2741.0F;
    s[hs::range] = 2.0F;
    s[hs::glide] = 25.0F;
    s[hs::duck] = 30.0F;
    s[hs::hyst] = 60.0F;
    for (std::size_t i = 0; i < kHarmVoices; ++i) {
        // Voice i owns a run of kHarmVoiceSettings values; write_harm_settings addresses the same
        // layout.
        float* v = s.data() + hs::voices + i * kHarmVoiceSettings;
        v[hs::kind] = 1.0F;
        v[hs::amount] = 2.0F;
        v[hs::level] = i == 0 ? -3.0F : -60.0F;
    }
    s[hs::voc_carrier] = 1.0F;
    s[hs::voc_level] = -6.0F;
    s[hs::voc_note] = 45.0F;
    s[hs::voc_bands] = 20.0F;
    s[hs::voc_sib] = 0.6F;
    s[hs::voc_att] = 3.0F;
    s[hs::voc_rel] = 18.0F;
    s[hs::formant] = 1.0F;
    s[hs::snap] = 1.0F;
    return s;
}

// Buffers get their size here, and the rate is stored first because rest_harmonizer reads it back
// from h.
Harmonizer new_harmonizer(float rate) {
    Harmonizer h;
    h.sample_rate = rate;
    h.tracker = new_decimated_analyzer(rate);
    h.ring.resize(kHarmRing);
    h.formant = new_lpc_analyzer();
    h.vocoder = new_harmonizer_vocoder(rate);
    rest_harmonizer(h);
    return h;
}

// A field not named here returns to its default, so a new one needs a line only if it must survive
// or depends on the rate. The settings are replaced as well; a caller with its own must write them
// again.
void rest_harmonizer(Harmonizer& h) noexcept {
    const float rate = h.sample_rate;
    // Every value as a default harmonizer holds it; the buffers move over,
    // and each part is built again in them.
    Harmonizer built;
    built.sample_rate = rate;
    built.held_midi = h.held_midi;  // keys held by commands stay held
    built.tracker = std::move(h.tracker);
    rest_decimated_analyzer(built.tracker, rate);
    built.estimator = new_seed_estimator(rate);
    built.ring = std::move(h.ring);
    std::fill(built.ring.begin(), built.ring.end(), 0.0F);
    built.formant = std::move(h.formant);
    clear_lpc_analyzer(built.formant);
    built.vocoder = std::move(h.vocoder);
    rest_harmonizer_vocoder(built.vocoder, rate);
    built.settings = default_harmonizer_settings();
    // The build's control update, from the settings a new one starts with.
    update_harmonizer_control(built, nullptr);
    h = std::move(built);
}

void write_harm_settings(HarmonizerSettings& s, const core::FxParams& p) noexcept {
    namespace hs = harm_setting;
    s[hs::enabled] = p.harm_on != 0 ? 1.0F : 0.0F;
    // A non-finite parameter is skipped, so that setting keeps its previous value.
    const auto put = [&](std::size_t i, float v) {
        if (std::isfinite(v)) s[i] = v;
    };
    put(hs::mix, p.harm_mix);
    put(hs::dry, p.harm_dry);
    put(hs::key_source, p.harm_keySource);
    put(hs::root, p.harm_root);
    put(hs::scale_mask, p.harm_scaleMask);
    put(hs::range, p.harm_range);
    put(hs::glide, p.harm_glide);
    put(hs::duck, p.harm_duck);
    put(hs::hyst, p.harm_hyst);
// The voice number is pasted into the member names, so the argument must be a literal digit; n - 1
// turns voices 1 to 8 into slots 0 to 7.
#define KV_HARM_VOICE(n)                                                                                  \
    {                                                                                                     \
        const std::size_t b = hs::voices + (n - 1) * kHarmVoiceSettings;                                  \
        put(b + hs::kind, p.harm_v##n##_kind);                                                            \
        put(b + hs::amount, p.harm_v##n##_amount);                                                        \
        put(b + hs::level, p.harm_v##n##_level);                                                          \
        put(b + hs::pan, p.harm_v##n##_pan);                                                              \
        put(b + hs::detune, p.harm_v##n##_detune);                                                        \
        put(b + hs::delay, p.harm_v##n##_delay);                                                          \
        put(b + hs::attack, p.harm_v##n##_attack);                                                        \
        put(b + hs::release, p.harm_v##n##_release);                                                      \
        put(b + hs::lfo_rate, p.harm_v##n##_lfoRate);                                                     \
        put(b + hs::lfo_depth, p.harm_v##n##_lfoDepth);                                                   \
        put(b + hs::lfo_target, p.harm_v##n##_lfoTarget);                                                 \
    }
    KV_HARM_VOICE(1)
    KV_HARM_VOICE(2)
    KV_HARM_VOICE(3)
    KV_HARM_VOICE(4)
    KV_HARM_VOICE(5)
    KV_HARM_VOICE(6)
    KV_HARM_VOICE(7)
    KV_HARM_VOICE(8)
#undef KV_HARM_VOICE
    put(hs::voc_on, static_cast<float>(p.harm_vocOn));
    put(hs::voc_mode, p.harm_vocMode);
    put(hs::voc_level, p.harm_vocLevel);
    put(hs::voc_carrier, p.harm_vocCarrier);
    put(hs::voc_note, p.harm_vocNote);
    put(hs::voc_bands, p.harm_vocBands);
    put(hs::voc_shift, p.harm_vocShift);
    put(hs::voc_sib, p.harm_vocSib);
    put(hs::voc_att, p.harm_vocAtt);
    put(hs::voc_rel, p.harm_vocRel);
    put(hs::formant, p.harm_formant);
    put(hs::output, p.harm_output);
    put(hs::ceiling, static_cast<float>(p.harm_ceiling));
    put(hs::snap, p.harm_snap);
    put(hs::tune, p.harm_tune);
}

// Forgets what was derived from past audio. Voices keep their ratio target, pan and delay through
// rest_voice.
void reset_harmonizer(Harmonizer& h) noexcept {
    reset_yin_tracker(h.tracker);
    reset_seed_estimator(h.estimator);
    h.previous_onset = 0;
    h.pending = 0.0F;
    h.pending_count = 0;
    h.held_valid = false;
    // Unlike rest_harmonizer, this drops the held keys.
    h.held_midi = HeldNotes{};
    for (HarmonizerVoice& v : h.voices) rest_voice(v);
    rest_voice(h.tuned);
    std::fill(h.ring.begin(), h.ring.end(), 0.0F);
    h.write_count = 0;
    clear_lpc_analyzer(h.formant);
    h.kappa.fill(0.0F);
    h.whitening.fill(0.0F);
    for (LatticeState& s : h.synthesis) s.fill(0.0F);
    h.viz = HarmonizerViz{};
    h.voice_notes.fill(0.0F);
    h.input_peak = h.output_peak = 0.0F;
    // Zero makes the next enabled sample run the control update before any voice renders, instead
    // of up to 63 samples later.
    h.control_counter = 0;
}

void set_harm_voice(HarmonizerVoice& v, const HarmVoiceTargets& t, float rate) noexcept {
    const float r = std::max(rate, 1.0F);
    // One-pole coefficient for a time constant in milliseconds: 25 ms at 48000 is 1200 samples,
    // giving about 0.00083. Zero, negative and NaN times give 1, an immediate jump.
    const auto coef = [r](float ms) {
        if (!(ms > 0.0F)) return 1.0F;
        return std::clamp(1.0F - std::exp(-1.0F / (ms * 0.001F * r)), 0.0F, 1.0F);
    };
    v.ratio_target = std::clamp(t.ratio, 0.125F, 8.0F);
    // Checked after the clamp, which lets NaN through because both of its comparisons are false.
    if (std::isnan(v.ratio_target)) v.ratio_target = 1.0F;
    v.ratio_coef = coef(t.glide_ms);
    v.duck_coef = coef(std::max(t.duck_ms, 1.0F));
    v.attack_coef = coef(std::max(t.attack_ms, 0.0F));
    v.release_coef = coef(std::max(t.release_ms, 0.0F));
    v.amp_coef = std::clamp(1.0F - std::exp(-1.0F / (0.005F * r)), 0.0F, 1.0F);
    v.amp_target = finite_or_zero(t.amplitude);
    v.pan = std::clamp(finite_or_zero(t.pan), -1.0F, 1.0F);
    // Held in samples: 20 ms at 48000 is 960. The comparison also turns a NaN delay into 0.
    v.delay = t.delay_ms > 0.0F ? rate * t.delay_ms * 0.001F : 0.0F;
    v.lfo_depth = std::clamp(finite_or_zero(t.lfo_depth), 0.0F, 1.0F);
    v.lfo_step = std::clamp(finite_or_zero(t.lfo_rate), 0.0F, 40.0F) / r;
    v.lfo_target = t.lfo_target;
}

// Reads the ring at fractional position p, counted in samples since the start; count is the total
// written, so the newest sample is count - 1. Positions without all four neighbours in range give
// 0.
float read_harm_ring(const std::vector<float>& ring, std::uint64_t count, double p) noexcept {
    if (!std::isfinite(p)) return 0.0F;
    const double fi = std::floor(p);
    const auto c = static_cast<double>(count);
    // Interpolation needs fi - 1 to fi + 2. With count 1000, p = 997.5 uses samples up to 999 and
    // is accepted, while p = 998 would need sample 1000 and gives 0.
    if (fi - 1.0 < c - 16382.0 || fi + 2.0 > c - 1.0) return 0.0F;
    const auto i = static_cast<std::int64_t>(fi);
    const auto t = static_cast<float>(p - fi);
    // The unsigned cast and mask also give negative positions, possible just after a start, a
    // valid slot.
    const auto at = [&](std::int64_t k) { return ring[static_cast<std::size_t>(k) & kRingMask]; };
    const float a = at(i - 1);
    const float b = at(i);
    const float cc = at(i + 1);
    const float d = at(i + 2);
    // Catmull-Rom cubic: t = 0 gives b exactly and t near 1 approaches cc, so neighbouring
    // segments join without a step.
    return b + t * ((cc - a) / 2.0F + t * ((a - 2.5F * b + 2.0F * cc - d / 2.0F) + t * (1.5F * (b - cc) + (d - a) / 2.0F)));
}

// Shifts pitch by moving a read position through the ring at rho samples per output sample. It
// drifts against the write position, so it jumps by whole periods when it gets too near or too
// far, with a short crossfade hiding the seam. The ring must already hold the current sample and
// count must include it.
StereoSample render_harm_voice(HarmonizerVoice& v, const std::vector<float>& ring, std::uint64_t count, float period,
                               float confidence) noexcept {
    if (std::fabs(v.ratio_target - v.ratio) > 1e-6F) {
        // Gliding in the logarithm makes the steps proportional in pitch; the floors keep log away
        // from zero.
        const float a = std::log(std::max(v.ratio, 1e-4F));
        const float b = std::log(std::max(v.ratio_target, 1e-4F));
        v.ratio = std::exp(a + (b - a) * v.ratio_coef);
    }
    v.amp += (v.amp_target - v.amp) * v.amp_coef;
    // The gate opens at the attack rate and closes at the release rate. The smaller coefficient is
    // the slower one, so duck_coef can slow either direction but not speed it up.
    const float k = confidence > v.gate ? v.attack_coef : v.release_coef;
    v.gate += (confidence - v.gate) * std::min(k, v.duck_coef);

    float rho = v.ratio;
    float factor = 1.0F;
    float pan_offset = 0.0F;
    if (v.lfo_depth > 1e-4F) {
        v.lfo_phase += v.lfo_step;
        if (v.lfo_phase >= 1.0F) v.lfo_phase -= 1.0F;
        const float o = std::sin(2.0F * kPi * v.lfo_phase);
        if (v.lfo_target == 1) {
            // Swings the level between 1 - depth and 1, never above the voice's own level.
            factor = 1.0F - v.lfo_depth * (1.0F - o) / 2.0F;
        } else if (v.lfo_target == 2) {
            pan_offset = v.lfo_depth * o;
        } else {
            // Full depth bends the pitch by 50 cents either way, a ratio of about 1.029.
            rho = v.ratio * std::exp2(v.lfo_depth * 50.0F * o / 1200.0F);
        }
    }

    const double m = std::max(static_cast<double>(period), 2.0);
    const auto c = static_cast<double>(count);
    if (!v.started) {
        // Starts two periods behind the write position, the middle of the allowed lag range.
        v.read_pos = c - (2.0 * m + v.delay);
        v.fade_pos = v.read_pos;
        v.fade_left = 0.0F;
        v.started = true;
    }
    v.read_pos += rho;
    const double lag = c - v.read_pos - v.delay;
    // The lag leaves out the voice's delay, so the limits depend on the period alone. With m = 240
    // they are 180 and 780; at ratio 1.5 the lag shrinks by 0.5 per sample, and at 179.5 the voice
    // jumps back one period to 419.5. Whole periods keep the waveform aligned across the jump.
    if (lag < 0.75 * m || lag > 3.25 * m || !std::isfinite(lag)) {
        v.fade_pos = v.read_pos;
        const double j = std::isfinite(lag) ? std::max(1.0, std::fabs(std::round((2.0 * m - lag) / m))) : 1.0;
        if (std::isfinite(lag)) {
            v.read_pos += lag < 2.0 * m ? -j * m : j * m;
        } else {
            v.read_pos = c - (2.0 * m + v.delay);
        }
        // The crossfade lasts a quarter period, at least one sample, capped in proportion to the 5
        // ms amplitude smoothing. At 48000 the cap is about 192 samples, so a 240-sample period
        // fades over 60.
        const float cap = v.amp_coef > 0.0F ? 0.8F / v.amp_coef : 0.8F * static_cast<float>(m);
        const float len = std::max(1.0F, std::min(cap, 0.25F * static_cast<float>(m)));
        v.fade_left = v.fade_len = len;
    }
    float s = read_harm_ring(ring, count, v.read_pos - v.delay);
    if (v.fade_left > 0.0F) {
        // On the first fade sample the old position has already been advanced with read_pos, so it
        // must not move again.
        if (v.fade_left < v.fade_len) v.fade_pos += v.ratio;
        const float old = read_harm_ring(ring, count, v.fade_pos - v.delay);
        // Raised-cosine weights that sum to 1: kf is 0 on the first sample, so the output starts
        // wholly on the old position and moves to the new one.
        const float kf = 0.5F - 0.5F * std::cos((1.0F - v.fade_left / v.fade_len) * kPi);
        s = s * kf + old * (1.0F - kf);
        v.fade_left -= 1.0F;
    }
    v.latency = v.delay + static_cast<float>(std::max(lag, 0.0));
    // Constant-power pan: the angle runs from 0 to a quarter turn, and a centred voice gets 0.707
    // on both sides.
    const float theta = (std::clamp(v.pan + pan_offset, -1.0F, 1.0F) + 1.0F) * kPi / 4.0F;
    const float y = v.amp * v.gate * factor * s;
    return {std::cos(theta) * y, std::sin(theta) * y};
}

// Stores one entry every kHarmVizStep calls. The peak covers all calls since the last entry; the
// other values are those of the storing call. All rings share one index, so equal positions
// describe the same moment.
void capture_harm_viz(HarmonizerViz& c, float note, float confidence, float x,
                      const std::array<float, kHarmVoices>& voice_notes) noexcept {
    c.running_peak = std::max(c.running_peak, std::fabs(x));
    if (++c.counter < kHarmVizStep) return;
    c.counter = 0;
    const std::uint32_t j = c.write;
    c.input_notes[j] = note;
    c.confidences[j] = confidence;
    c.peaks[j] = c.running_peak;
    c.running_peak = 0.0F;
    for (std::size_t i = 0; i < kHarmVoices; ++i) c.voice_notes[i][j] = voice_notes[i];
    c.write = (j + 1) % kHarmVizRing;
}

// Holds back a pitch candidate more than 6 semitones from the current pitch p until it has stayed
// within a semitone of the first such candidate for 64 ms. Until then it returns 0: from 220 to
// 440 at 48000, that takes a count of 3072. A candidate near p passes at once and restarts the
// count.
float harm_jump_guard(Harmonizer& h, float c, float p) noexcept {
    if (c > 0.0F && p > 0.0F && std::fabs(12.0F * std::log2(c / p)) > 6.0F) {
        if (std::fabs(12.0F * std::log2(c / std::max(h.pending, 1e-6F))) < 1.0F) {
            if (h.pending_count < std::numeric_limits<std::uint32_t>::max()) ++h.pending_count;
        } else {
            h.pending = c;
            h.pending_count = 0;
        }
        // 64 ms as 64 * sr / 1000: 0.064 * sr rounds above 3072 at 48 kHz.
        return static_cast<float>(h.pending_count) * 1000.0F >= 64.0F * h.sample_rate ? c : 0.0F;
    }
    h.pending_count = 0;
    return c;
}

// Leaves values up to 0.966 alone and bends the rest into the remaining 0.034, so the magnitude
// does not pass 1: an input of 1.0 gives about 0.992. The slope is 1 at the bend, which avoids a
// corner.
float harm_ceiling(float y) noexcept {
    const float a = std::fabs(y);
    if (!(a > 0.966F)) return y;
    return std::copysign(0.966F + 0.034F * std::tanh((a - 0.966F) / 0.034F), y);
}

StereoSample process_harm_sample(Harmonizer& h, float left, float right, const HarmonyMap* map) noexcept {
    static constexpr std::array<float, kHarmVoices> kSilent{};
    if (!(h.settings[harm_setting::enabled] > 0.5F)) {
        // Captured even when disabled, so the rings keep moving and fill with zeros.
        capture_harm_viz(h.viz, 0.0F, 0.0F, 0.0F, kSilent);
        return {left, right};
    }
    if (h.control_counter == 0) update_harmonizer_control(h, map);
    h.control_counter = (h.control_counter + 1) & 63U;

    // Non-finite input becomes 0 before it can reach the filters, whose memory would hold on to
    // it.
    const float in_l = finite_or_zero(left);
    const float in_r = finite_or_zero(right);
    const float x = (in_l + in_r) / 2.0F;
    const float sr = h.sample_rate;

    // The tracker gets the previous sample's onset, because this sample's comes from the
    // estimator, which in turn needs the tracker's hint.
    track_pitch_yin(h.tracker, x, h.range, sr, true, h.previous_onset != 0);
    float c = yin_hint(h.tracker);
    c = harm_jump_guard(h, c, h.estimator.pitch);
    seed_pitch_estimate(h.estimator, x, h.range, sr, c);
    h.previous_onset = h.estimator.onset;

    // Fed even while formant handling is off, so the analysis is current when the amount rises.
    push_lpc_sample(h.formant, x);
    h.formant_amount += (h.formant_target - h.formant_amount) / (0.02F * sr);
    const bool formant = h.formant_amount > 1e-4F;
    float residual = x;
    if (formant) {
        // Scaling the coefficients by the smoothed amount fades the effect in and out. Whitening
        // and synthesis use the same kappa, so the envelope removed before the shift is put back
        // after it.
        for (std::size_t m = 1; m <= kLpcOrder; ++m) h.kappa[m] = h.formant_amount * h.formant.k[m];
        residual = whiten_sample(h.whitening, h.kappa, x);
        if (!std::isfinite(residual)) {
            h.whitening.fill(0.0F);
            residual = 0.0F;
        }
    }
    // Store first, then count: read_harm_ring takes count - 1 as the newest sample.
    h.ring[h.write_count & kRingMask] = residual;
    ++h.write_count;

    // A new onset shuts the harmony gates at once, so each voice opens again with its attack; the
    // tuned voice is left running.
    if (h.estimator.onset != 0) {
        h.held_valid = false;
        for (HarmonizerVoice& v : h.voices) v.gate = 0.0F;
    }

    const bool voiced = h.estimator.voiced != 0;
    const float f = h.estimator.pitch;
    // Without a pitch the voices jump by 5 ms, 240 samples at 48000.
    const float fallback = std::max(0.005F * sr, 2.0F);
    const float period = voiced && f > 0.0F ? sr / f : fallback;
    const float q = voiced ? h.estimator.confidence : 0.0F;

    const float base = h.live > 0.0F ? h.live : static_cast<float>(h.held);
    float vl = 0.0F;
    float vr = 0.0F;
    for (std::size_t i = 0; i < kHarmVoices; ++i) {
        HarmonizerVoice& v = h.voices[i];
        const StereoSample y = render_harm_voice(v, h.ring, h.write_count, period, q);
        vl += y.left;
        vr += y.right;
        h.voice_notes[i] = v.amp > 1e-4F ? base + 12.0F * std::log2(std::max(v.ratio, 1e-6F)) : 0.0F;
    }

    const auto restore_tuned = [&] {
        rest_voice(h.tuned);
    };
    if (formant) {
        const float sl = lattice_synthesize(h.synthesis[0], h.kappa, vl);
        const float sr2 = lattice_synthesize(h.synthesis[1], h.kappa, vr);
        // The filters feed back on themselves, so a non-finite result would persist. All their
        // states are cleared, and the tuned voice is rested because its filter, synthesis[2], is
        // cleared too.
        if (std::isfinite(sl) && std::isfinite(sr2)) {
            vl = std::clamp(sl, -4.0F, 4.0F);
            vr = std::clamp(sr2, -4.0F, 4.0F);
        } else {
            h.whitening.fill(0.0F);
            for (LatticeState& s : h.synthesis) s.fill(0.0F);
            restore_tuned();
            vl = vr = 0.0F;
        }
    }

    const float voc = vocoder_sample(h.vocoder, x, (vl + vr) / 2.0F);

    float dry_l = in_l;
    float dry_r = in_r;
    // With tune on, the retuned mono signal replaces the dry input on both sides.
    if (h.tune > 0.0F) {
        const StereoSample t = render_harm_voice(h.tuned, h.ring, h.write_count, period, q);
        // For a centred voice the sum times 0.707 undoes the pan law and gives back its full
        // level.
        float y = (t.left + t.right) * 0.70710677F;
        if (formant) {
            y = lattice_synthesize(h.synthesis[2], h.kappa, y);
            if (std::isfinite(y)) {
                y = std::clamp(y, -4.0F, 4.0F);
            } else {
                h.synthesis[2].fill(0.0F);
                y = 0.0F;
            }
        }
        dry_l = dry_r = y;
    }

    capture_harm_viz(h.viz, voiced ? midi_note_of(f) : 0.0F, voiced ? q : 0.0F, x, h.voice_notes);

    h.output_gain += (h.output_target - h.output_gain) / (0.01F * sr);
    const float g = h.output_gain;
    const float dry = std::clamp(finite_or_zero(h.settings[harm_setting::dry]), 0.0F, 1.0F);
    float out_l = g * (vl + h.vocoder_level * voc + dry * dry_l);
    float out_r = g * (vr + h.vocoder_level * voc + dry * dry_r);

    // Input far beyond full scale can overflow a filter; that sample is
    // silence rather than a non-finite value for the rest of the chain.
    if (!std::isfinite(out_l) || !std::isfinite(out_r)) out_l = out_r = 0.0F;

    h.input_peak = std::fabs(x) > h.input_peak ? std::fabs(x) : h.input_peak * 0.99999F;
    const float op = std::max(std::fabs(out_l), std::fabs(out_r));
    // Peaks rise at once and fall by 0.99999 per sample, to about 62 % after a second at 48000.
    // The output peak is taken before the ceiling, so it can read above 1.
    h.output_peak = op > h.output_peak ? op : h.output_peak * 0.99999F;

    if (h.ceiling_on) {
        out_l = harm_ceiling(out_l);
        out_r = harm_ceiling(out_r);
    }
    return {out_l, out_r};
}

}  // namespace kv::dsp
