/*
 * Imposes the spectrum of an input on a carrier, one sample at a time. The state is built at rest,
 * update_vocoder turns settings into coefficients and phase steps, and vocoder_sample reads those
 * while it advances the filter memories, envelopes, phases and noise kept in the same
 * HarmonizerVocoder. The rates must be in place before bands, times or carrier steps are derived,
 * since all of these depend on them. A slowly moving fade scales the output, so switching on or
 * off is gradual.
 */
#include "dsp/harm/vocoder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {

constexpr float kTwoPi = 6.2831855F;


// Transposed direct form II; states below 1e-15 become 0.
float section(float b0, float b1, float b2, float a1, float a2, float& s1, float& s2, float x) noexcept {
    const float y = b0 * x + s1;
    s1 = flush_tiny(b1 * x - a1 * y + s2);
    s2 = flush_tiny(b2 * x - a2 * y);
    return y;
}

// Runs the same section twice in series for steeper band edges. st[0..1] belong to the first pass
// and st[2..3] to the second, so input and carrier each need their own array of four.
float band_pass(VocoderBand& b, std::array<float, 4>& st, float x) noexcept {
    const float y = section(b.b0, b.b1, b.b2, b.a1, b.a2, st[0], st[1], x);
    return section(b.b0, b.b1, b.b2, b.a1, b.a2, st[2], st[3], y);
}

float follow(float e, float v, float attack, float release) noexcept {
    const float k = e < v ? attack : release;
    return flush_tiny((1.0F - k) * v + k * e);
}

// The phase runs from 0 to 1 and one subtraction wraps it, which needs step below 1. Within one
// step of the wrap a quadratic correction rounds off the jump to limit aliasing: at phase 0 the
// plain value -1 gets +1, just below phase 1 the value 1 gets -1, so both sides meet at 0.
float saw(float& phase, float step) noexcept {
    phase += step;
    if (phase >= 1.0F) phase -= 1.0F;
    float s = 2.0F * phase - 1.0F;
    if (phase < step) {
        const float t = phase / step;
        s -= 2.0F * t - t * t - 1.0F;
    } else if (phase > 1.0F - step) {
        const float t = (phase - 1.0F) / step;
        s -= t * t + 2.0F * t + 1.0F;
    }
    return s;
}

void set_times(HarmonizerVocoder& v, float att, float rel) noexcept {
    v.attack_ms = att;
    v.release_ms = rel;
    // The coefficient is the share of the old envelope kept per sample: 3 ms at 48 kHz is 144
    // samples, giving exp(-1/144), about 0.993. The floors keep the divisor above zero for very
    // short times.
    v.attack_coef = std::exp(-1.0F / (std::max(att, 0.05F) * 0.001F * v.sample_rate));
    v.release_coef = std::exp(-1.0F / (std::max(rel, 0.5F) * 0.001F * v.sample_rate));
}

void set_carrier(HarmonizerVocoder& v, float f) noexcept {
    // The limits apply after the note conversion, so note 96 (2093 Hz) sounds at 2000 Hz and note
    // 12 (16.4 Hz) at 20 Hz. The second and third saws lie about 7 cents above and below the
    // first.
    f = std::clamp(f, 20.0F, 2000.0F);
    v.step = {f / v.osc_rate, f * 1.004F / v.osc_rate, f * 0.996F / v.osc_rate};
}

}  // namespace

double vocoder_band_centre(std::uint64_t n, std::size_t i, float rate) noexcept {
    // r is the ratio between neighbouring bands, and the half step puts each centre in the middle
    // of its band. With n = 16, r is about 1.334 and the centres run from about 104 Hz to 7794 Hz,
    // inside the outer edges of 90 Hz and 9 kHz.
    const double r = std::pow(100.0, 1.0 / static_cast<double>(n));
    return std::min(90.0 * std::pow(r, static_cast<double>(i) + 0.5), 0.45 * rate);
}

void set_vocoder_bands(HarmonizerVocoder& v, std::uint64_t n) noexcept {
    v.band_count = n;
    const double r = std::pow(100.0, 1.0 / static_cast<double>(n));
    // a is twice the Q that makes a band as wide as its spacing: about 2 x 3.46 for 16 bands. The
    // coefficients below then give each section unity gain at its centre. n must be 1 to 32,
    // because the loop indexes bands unchecked; update_vocoder clamps to 4 to 32.
    const double a = 2.0 * std::max(1.0 / (std::sqrt(r) - 1.0 / std::sqrt(r)), 1e-4);
    for (std::size_t i = 0; i < n; ++i) {
        const double f = vocoder_band_centre(n, i, v.sample_rate);
        const double w = 2.0 * 3.14159265358979323846 * f / v.sample_rate;
        const double alpha = std::sin(w) / a;
        VocoderBand& b = v.bands[i];
        b.b0 = static_cast<float>(alpha / (1.0 + alpha));
        b.b1 = 0.0F;
        b.b2 = -b.b0;
        b.a1 = static_cast<float>(-2.0 * std::cos(w) / (1.0 + alpha));
        b.a2 = static_cast<float>((1.0 - alpha) / (1.0 + alpha));
    }
}

HarmonizerVocoder new_harmonizer_vocoder(float rate) {
    HarmonizerVocoder v;
    v.analyser = new_lpc_analyzer();
    rest_harmonizer_vocoder(v, rate);
    return v;
}

void rest_harmonizer_vocoder(HarmonizerVocoder& vocoder, float rate) noexcept {
    // Starting from a default-built record resets every field, including phases and noise seed.
    // Only the analyser is carried over, by move, which keeps its buffers.
    HarmonizerVocoder v;
    v.analyser = std::move(vocoder.analyser);
    clear_lpc_analyzer(v.analyser);
    v.sample_rate = rate;
    v.osc_rate = rate;
    set_vocoder_bands(v, 16);
    const float w0 = kTwoPi * 4000.0F / std::max(rate, 1.0F);
    const float alpha = std::sin(w0) / 1.414F;
    const float c = std::cos(w0);
    v.hp_b0 = v.hp_b2 = (1.0F + c) / 2.0F / (1.0F + alpha);
    v.hp_b1 = -(1.0F + c) / (1.0F + alpha);
    v.hp_a1 = -2.0F * c / (1.0F + alpha);
    v.hp_a2 = (1.0F - alpha) / (1.0F + alpha);
    set_times(v, 3.0F, 18.0F);
    v.step = {110.0F / rate, 110.44F / rate, 109.56F / rate};
    vocoder = std::move(v);
}

void update_vocoder(HarmonizerVocoder& v, const VocoderSettings& s, float level, float pitch) noexcept {
    const auto byte = [](float x) {
        // NaN is replaced and the range clamped before the cast, because converting an
        // out-of-range float to an integer is undefined. The cast truncates, so 1.9 selects 1.
        return static_cast<std::uint8_t>(std::clamp(std::isnan(x) ? 0.0F : x, 0.0F, 255.0F));
    };
    v.on = s.on > 0.5F && level > 0.0F;
    v.lpc_mode = byte(s.mode) == 1;
    const std::uint8_t carrier = byte(s.carrier);
    v.carrier_mode = carrier == 2 ? 2 : (carrier == 1 ? 1 : 0);
    const auto n = static_cast<std::uint64_t>(std::clamp(std::isnan(s.bands) ? 4.0F : s.bands, 4.0F, 32.0F));
    if (n != v.band_count) set_vocoder_bands(v, n);
    v.shift = static_cast<std::int32_t>(std::clamp(std::isnan(s.shift) ? 0.0F : s.shift, -16.0F, 16.0F));
    v.sibilance = std::clamp(std::isnan(s.sibilance) ? 0.0F : s.sibilance, 0.0F, 1.0F);
    const float att = std::clamp(std::isnan(s.attack_ms) ? 3.0F : s.attack_ms, 0.2F, 50.0F);
    const float rel = std::clamp(std::isnan(s.release_ms) ? 18.0F : s.release_ms, 1.0F, 400.0F);
    // The exponentials are recomputed only when a time really moves, as this runs on every control
    // update.
    if (std::fabs(att - v.attack_ms) >= 1e-4F || std::fabs(rel - v.release_ms) >= 1e-4F) set_times(v, att, rel);
    float f = 0.0F;
    // A pitch of zero or NaN fails the test, so an untracked input falls back to the note. Note 45
    // gives 440 x 2^-2 = 110 Hz, the same carrier the rest state starts with.
    if (v.carrier_mode == 1 && pitch > 0.0F) {
        f = pitch;
    } else {
        const float note = std::clamp(std::isnan(s.note) ? 45.0F : s.note, 12.0F, 96.0F);
        f = 440.0F * std::exp2((note - 69.0F) / 12.0F);
    }
    set_carrier(v, f);
}

float vocoder_sample(HarmonizerVocoder& v, float x, float carrier_voices) noexcept {
    v.fade += ((v.on ? 1.0F : 0.0F) - v.fade) * 0.0005F;
    // Once faded out, nothing below runs and filters, envelopes and phases stay frozen. The fade
    // closes 0.05 % of its distance per sample, a time constant of about 2000 samples.
    if (!v.on && v.fade < 1e-5F) return 0.0F;
    float c = carrier_voices;
    if (v.carrier_mode != 2) {
        c = (saw(v.phase[0], v.step[0]) + saw(v.phase[1], v.step[1]) + saw(v.phase[2], v.step[2])) * 0.33333334F;
    }
    float d = 0.0F;
    if (v.lpc_mode) {
        push_lpc_sample(v.analyser, x);
        const float y = lattice_synthesize(v.analyser.lattice, v.analyser.k, c);
        d = std::min(6.0F * v.analyser.gain, 4.0F) * y;
        // Clearing the analyser lets synthesis restart from clean memories instead of feeding a
        // non-finite value back into itself.
        if (!std::isfinite(d)) {
            clear_lpc_analyzer(v.analyser);
            d = 0.0F;
        }
    } else {
        const float h = section(v.hp_b0, v.hp_b1, v.hp_b2, v.hp_a1, v.hp_a2, v.hp_s1, v.hp_s2, x);
        v.env_hp = follow(v.env_hp, std::fabs(h), v.attack_coef, v.release_coef);
        v.env_full = follow(v.env_full, std::fabs(x), v.attack_coef, v.release_coef);
        // The share of energy above the high-pass sets the noise amount: a ratio of 0.35 gives 0,
        // 0.55 gives 0.5 and 0.75 or more gives 1. The floor avoids dividing by a silent envelope.
        const float sib = v.env_full > 1e-6F ? std::clamp((v.env_hp / v.env_full - 0.35F) * 2.5F, 0.0F, 1.0F) : 0.0F;
        const auto n = static_cast<std::int32_t>(v.band_count);
        float sum = 0.0F;
        for (std::int32_t i = 0; i < n; ++i) {
            VocoderBand& b = v.bands[static_cast<std::size_t>(i)];
            const float y = band_pass(b, b.mod_state, x);
            b.env = follow(b.env, std::fabs(y), v.attack_coef, v.release_coef);
            // Band i's envelope scales the carrier in band i + shift, so with shift 2 band 3
            // drives band 5. The index is signed because the shift may be negative, and clamped to
            // stay inside the bank.
            VocoderBand& g = v.bands[static_cast<std::size_t>(std::clamp(i + v.shift, 0, n - 1))];
            sum += b.env * band_pass(g, g.car_state, c);
        }
        // A sum of n unrelated bands grows roughly with the square root of n, and this scaling
        // offsets it: 0.5 for 16 bands, 1 for 4.
        d = 2.0F / std::sqrt(static_cast<float>(n)) * sum;
        if (v.sibilance > 0.0F && sib > 0.0F) {
            // This xorshift generator needs a non-zero state, since zero would stay zero; the
            // default seed provides one. The factor 2.3283064e-10 is 2^-32, so u spans -1 to 1.
            v.noise ^= v.noise << 13;
            v.noise ^= v.noise >> 17;
            v.noise ^= v.noise << 5;
            const float u = static_cast<float>(v.noise) * 2.3283064e-10F * 2.0F - 1.0F;
            d += 3.0F * v.sibilance * sib * v.env_hp * u;
        }
    }
    // Tested before the clamp because std::clamp lets a NaN through.
    if (!std::isfinite(d)) return 0.0F;
    return std::clamp(d, -4.0F, 4.0F) * v.fade;
}

}  // namespace kv::dsp
