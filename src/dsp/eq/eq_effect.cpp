/*
 * Runs a stereo equaliser one sample at a time, along one of several paths picked per call.
 * Without settings it is a fixed three-band filter redesigned when its inputs change. With
 * settings, the sample passes an optional phase-align stage, then a convolver pair, the
 * oversampled bands or the per-band loop, and finally the output gains. The sample path reads
 * values that update_eq_auto_gain derives from the bands and switches, so that call must follow a
 * change to them. Filter memories and cached designs live in the caller's EqEffectState.
 */
#include "dsp/eq/eq_effect.hpp"

#include <cmath>
#include <span>
#include <vector>

namespace kv::dsp {

namespace {

// Index into the phase-align stage's transient values for a band frequency. Limits belong to the
// upper region, so 200 Hz gives 1; NaN fails every test and gives 3.
std::size_t region_of(float freq) noexcept {
    if (freq < 200.0F) return 0;
    if (freq < 1200.0F) return 1;
    if (freq < 5000.0F) return 2;
    return 3;
}

float flush(float v) noexcept { return std::fabs(v) < kFilterFlushThreshold ? 0.0F : v; }

float eq_effect_run_sections(const std::array<BiquadCoeffs, 3>& c, std::array<BiquadState, 3>& s, float x) noexcept {
    for (std::size_t i = 0; i < 3; ++i) {
        x = process_biquad(c[i], s[i], x);
        s[i].s1 = flush(s[i].s1);
        s[i].s2 = flush(s[i].s2);
    }
    return x;
}

// Redesigns only when a gain, the mid frequency or the rate differs from the stored key, so a
// steady call costs five comparisons. Filter memories are kept across a redesign.
void design_three_band(ThreeBandEq& t, const EqEffectInputs& in, float sr) noexcept {
    const std::array<float, 5> key{in.low_gain, in.mid_gain, in.mid_freq, in.high_gain, sr};
    // A fresh state must design even if its stored key happens to match the inputs.
    bool same = t.valid != 0;
    for (std::size_t i = 0; same && i < key.size(); ++i) same = key[i] == t.key[i];
    if (same) return;
    const std::array<std::uint8_t, 3> types{static_cast<std::uint8_t>(EqType::low_shelf),
                                            static_cast<std::uint8_t>(EqType::bell),
                                            static_cast<std::uint8_t>(EqType::high_shelf)};
    // A corner at or above half the rate has no design: at 16 kHz the 10 kHz shelf passes audio
    // while the lower two still act.
    const std::array<float, 3> freqs{80.0F, in.mid_freq, 10000.0F};
    const std::array<float, 3> gains{in.low_gain, in.mid_gain, in.high_gain};
    for (std::size_t i = 0; i < 3; ++i) {
        EqBandDesign d;
        // A section without a usable design passes the audio.
        t.sections[i] = design_eq_band(types[i], freqs[i], gains[i], 1.0F, 12.0F, sr, d) && d.count == 1
                            ? d.sections[0]
                            : kPassThroughBiquad;
    }
    t.key = key;
    t.valid = 1;
}

}  // namespace

// Allocates the filter taps, so build the state outside the audio path. The bands start disabled
// with usable values.
EqEffectState new_eq_effect_state() {
    EqEffectState eq;
    const std::vector<float> taps = design_halfband_fir();
    for (EqOversamplers& o : eq.oversamplers) {
        o.up_first = new_oversampler_2x(taps);
        o.up_second = new_oversampler_2x(taps);
        o.down_first = new_downsampler_2x(taps);
        o.down_second = new_downsampler_2x(taps);
        align_eq_decimators(o);
    }
    eq.linear_block = new_linear_phase_kernel_block();
    for (EqBandParams& b : eq.bands) {
        b.freq = 1000.0F;
        b.gain = 0.0F;
        b.q = 1.0F;
        b.slope = 12.0F;
        b.dyn_threshold = -24.0F;
        b.dyn_range = 0.0F;
        b.dyn_attack = 20.0F;
        b.dyn_release = 120.0F;
        b.enabled = 0;
    }
    eq.phase_params.depth = 0.0F;
    eq.phase_params.sensitivity = 0.5F;
    return eq;
}

// Clears signal memory but keeps bands, gains and switches. Emptied slots make each band jump to
// its settings and fade in again, and the three-band design is remade on its next use.
void rest_eq_effect(EqEffectState& eq) noexcept {
    for (auto& slot : eq.slots) slot = {};
    eq.three_band = ThreeBandEq{};
    eq.phase_align = PhaseAlignStage{};
    reset_eq_oversamplers(eq);
    for (PartitionedConvolver& c : eq.linear_block.convolvers) clear_convolver_inputs(c);
}

float update_eq_auto_gain(EqEffectState& eq, std::size_t n) noexcept {
    // The sample loop indexes bands and slots by this count, so it must stay within their size.
    if (n > kEqEffectBands) n = kEqEffectBands;
    eq.active_bands = n;
    eq.all_stereo = 1;
    eq.all_both = 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (eq.bands[i].channel != 0) eq.all_stereo = 0;
        if (eq.bands[i].apply_to != 0) eq.all_both = 0;
    }
    // The stage is also needed with its own switch off, because tonal and transient bands read its
    // transient values.
    eq.stage_needed = (eq.all_both == 0 || eq.phase_params.on != 0) ? 1 : 0;
    double mean = 0.0;
    if (eq.auto_gain != 0) {
        double sum = 0.0;
        for (int i = 0; i < 48; ++i) {
            // 48 points evenly spaced in log frequency, from 10^1.30103 = 20 Hz to 20 kHz,
            // evaluated at a fixed 48 kHz whatever rate the audio runs at.
            const float f = static_cast<float>(std::pow(10.0, 1.30103 + 3.0 * i / 47.0));
            sum += eq_response_db(eq.bands, n, f, 48000.0F);
        }
        mean = sum / 48.0;
    }
    // Takes the mean response back out: with 0 dB output gain and a mean of 6 dB the factor is
    // 10^(-6/20), about 0.5.
    const double factor = std::pow(10.0, (static_cast<double>(eq.output_gain_db) - mean) / 20.0);
    eq.output_factor = std::isfinite(factor) ? static_cast<float>(factor) : 1.0F;
    return eq.output_factor;
}

StereoSample process_eq_effect(EqEffectState& eq, float left, float right, const EqEffectInputs& in,
                               float sample_rate) noexcept {
    if (!in.has_settings) {
        if (!in.eq_on) return {left, right};
        design_three_band(eq.three_band, in, sample_rate);
        ThreeBandEq& t = eq.three_band;
        return {eq_effect_run_sections(t.sections, t.left, left), eq_effect_run_sections(t.sections, t.right, right)};
    }
    if (!in.eq_on || !in.settings_on) return {left, right};
    // Band states, the phase-align stage, the half-band stages and the
    // convolvers all have memory: one NaN or infinity must not stay in them.
    float l = std::isfinite(left) ? left : 0.0F;
    float r = std::isfinite(right) ? right : 0.0F;
    // Runs ahead of the bands, since the loop below weights by its transient values.
    if (eq.stage_needed != 0) {
        const auto aligned = process_phase_align(eq.phase_align, l, r, eq.phase_params, sample_rate);
        l = aligned.first;
        r = aligned.second;
    }
    if (eq.linear != 0 && eq.any_band_enabled != 0) {
        l = convolve_sample(eq.linear_block.convolvers[0], l);
        r = convolve_sample(eq.linear_block.convolvers[1], r);
        return {l * eq.output_factor * eq.left_gain, r * eq.output_factor * eq.right_gain};
    }
    if (eq.oversample_factor >= 2 && eq.active_bands != 0) {
        l = process_eq_oversampled(eq, l, sample_rate, 0);
        r = process_eq_oversampled(eq, r, sample_rate, 1);
        return {l * eq.output_factor * eq.left_gain, r * eq.output_factor * eq.right_gain};
    }
    // Bands run in series, each filtering the result of the ones before it.
    for (std::size_t i = 0; i < eq.active_bands; ++i) {
        const EqBandParams& p = eq.bands[i];
        std::array<EqBandState, 2>& slot = eq.slots[i];
        float nl = l;
        float nr = r;
        switch (p.channel) {
            case 1: nl = process_eq_band(slot[0], l, p, sample_rate); break;
            case 2: nr = process_eq_band(slot[1], r, p, sample_rate); break;
            // Only the mid is filtered and the side is added back unchanged. With l = 1 and r =
            // 0.5, m is 0.75 and s 0.25; if m2 is 1.5 the outputs are 1.75 and 1.25, still 0.5
            // apart.
            case 3: {
                const float m = (l + r) * 0.5F;
                const float s = (l - r) * 0.5F;
                const float m2 = process_eq_band(slot[0], m, p, sample_rate);
                nl = m2 + s;
                nr = m2 - s;
                break;
            }
            case 4: {
                const float m = (l + r) * 0.5F;
                const float s = (l - r) * 0.5F;
                // The side uses the second slot, the mid case the first.
                const float s2 = process_eq_band(slot[1], s, p, sample_rate);
                nl = m + s2;
                nr = m - s2;
                break;
            }
            default:
                nl = process_eq_band(slot[0], l, p, sample_rate);
                nr = process_eq_band(slot[1], r, p, sample_rate);
                break;
        }
        if (p.apply_to == 0) {
            l = nl;
            r = nr;
        } else {
            const float t = eq.phase_align.transient[region_of(p.freq)];
            // Tonal and transient weights add up to 1: at t = 0.25 a tonal band acts at 0.75 and a
            // transient one at 0.25. The filter has already run at full strength, so its memory
            // stays continuous while the weight moves.
            const float w = p.apply_to == 1 ? 1.0F - t : t;
            l = l + (nl - l) * w;
            r = r + (nr - r) * w;
        }
    }
    return {l * eq.output_factor * eq.left_gain, r * eq.output_factor * eq.right_gain};
}

}  // namespace kv::dsp
