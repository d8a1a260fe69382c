#include "dsp/drum/drum_voice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kv::dsp {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kSixtyDb = 6.907755f;  // ln(1000): a 60 dB fall
constexpr float kLayerFloor = 0.00003f;
constexpr float kModeFloor = 0.00001f;

EqBandState fresh_eq_state() noexcept {
    EqBandState s{};
    s.section_coeffs.fill(kPassThroughBiquad);
    return s;
}

// A stage switched off keeps no memory that could return as a click.
void silence_saturator(Saturator& s) noexcept {
    s.tone_l_z1 = s.tone_l_z2 = s.tone_r_z1 = s.tone_r_z2 = 0.0f;
    std::fill(std::begin(s.aa_l), std::end(s.aa_l), 0.0f);
    std::fill(std::begin(s.aa_r), std::end(s.aa_r), 0.0f);
    s.prev_l = s.prev_r = 0.0f;
}

// std::fmod(x, kTwoPi) without the library's bit-by-bit loop: the
// remainder is exact, and so is this one. x and the multiple of 2 pi below
// it are floats, so their difference in double has no rounding; the
// quotient estimate may be one off near a multiple, which one step fixes.
// Beyond 2^26 (far past any phase a hit reaches) and for non-finite x the
// library's.
float phase_remainder(float x) noexcept {
    if (!(std::fabs(x) < 67108864.0f)) return std::fmod(x, kTwoPi);
    const double y = static_cast<double>(kTwoPi);
    const double xd = static_cast<double>(x);
    const auto n = static_cast<double>(static_cast<std::int64_t>(xd * (1.0 / y)));
    double r = xd - n * y;
    if (x >= 0.0f) {
        if (r < 0.0) r += y;
        if (r >= y) r -= y;
    } else {
        if (r > 0.0) r -= y;
        if (r <= -y) r += y;
    }
    // A whole multiple leaves a zero with the sign of x, as fmod does.
    return r == 0.0 ? std::copysign(0.0f, x) : static_cast<float>(r);
}

float tone_wave(std::uint8_t wave, float phi, float s) noexcept {
    switch (wave) {
        case 1: {
            const float u = phi / kTwoPi;
            return u < 0.5f ? 4.0f * u - 1.0f : 3.0f - 4.0f * u;
        }
        case 2: return s >= 0.0f ? 1.0f : -1.0f;
        case 3: return std::tanh(2.25f * s);
        default: return s;
    }
}

float render_tone(DrumVoice& v) noexcept {
    const DrumVoiceParams& p = v.params;
    const float level = drum_number<0>(p);
    if (level <= 0.0f) {
        v.tone_on = false;
        return 0.0f;
    }
    const float attack = drum_number<8>(p);
    const float progress = std::clamp(v.tone_time / drum_number<4>(p), 0.0f, 1.0f);
    const float start = drum_number<2>(p);
    // Past the sweep the power is exactly 1; skip it.
    const float shape = progress < 1.0f ? std::pow(progress, drum_number<5>(p)) : 1.0f;
    const float f = start + (drum_number<3>(p) - start) * shape;
    const float w = kTwoPi * std::max(f, 20.0f) / v.sample_rate;
    v.carrier_phase += w;
    v.modulator_phase += drum_number<7>(p) * w;
    const float depth = drum_number<6>(p);
    const float m = depth > 0.0f ? kTwoPi * depth * std::sin(v.modulator_phase) : 0.0f;
    float phi = phase_remainder(v.carrier_phase + m);
    if (phi < 0.0f) phi += kTwoPi;
    const float wave = tone_wave(drum_choice<1>(p), phi, std::sin(phi));
    const float t = v.tone_time;
    float env;
    if (t < attack) {
        env = t / attack;
    } else {
        env = std::exp(-kSixtyDb * (t - attack) / drum_number<9>(p));
        const float curve = drum_number<10>(p);
        if (curve != 1.0f) env = std::pow(env, curve);  // x^1 is x exactly
    }
    const float out = level * wave * env;
    v.tone_time += 1.0f / v.sample_rate;
    if (t > attack && env <= kLayerFloor) v.tone_on = false;
    return out;
}

void design_noise_filter(DrumVoice& v, float freq, std::uint8_t type, float q) noexcept {
    const double fc = std::min(static_cast<double>(freq), 0.45 * v.sample_rate);
    const double qq = std::max(static_cast<double>(q), 0.0001);
    const double w = 2.0 * std::numbers::pi * fc / v.sample_rate;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * qq);
    const double a0 = 1.0 + alpha;
    double b0, b1, b2;
    if (type == 1) {
        b0 = alpha / a0;
        b1 = 0.0;
        b2 = -alpha / a0;
    } else if (type == 2) {
        b0 = (1.0 + cw) / 2.0 / a0;
        b1 = -(1.0 + cw) / a0;
        b2 = b0;
    } else {
        b0 = (1.0 - cw) / 2.0 / a0;
        b1 = (1.0 - cw) / a0;
        b2 = b0;
    }
    v.noise_filter = {static_cast<float>(b0), static_cast<float>(b1), static_cast<float>(b2),
                      static_cast<float>(-2.0 * cw / a0), static_cast<float>((1.0 - alpha) / a0)};
    v.noise_key = {freq, q, type, true};
}

float render_noise(DrumVoice& v) noexcept {
    const DrumVoiceParams& p = v.params;
    const float level = drum_number<11>(p);
    if (level <= 0.0f) {
        v.noise_on = false;
        return 0.0f;
    }
    const float freq = drum_number<13>(p);
    const float q = drum_number<14>(p);
    const std::uint8_t type = drum_choice<15>(p);
    if (!v.noise_key.valid || v.noise_key.freq != freq || v.noise_key.q != q || v.noise_key.type != type) {
        design_noise_filter(v, freq, type, q);
    }
    const float n = drum_noise_draw(v.noise_rng);
    v.pink[0] = 0.99765f * v.pink[0] + 0.099046f * n;
    v.pink[1] = 0.963f * v.pink[1] + 0.2965164f * n;
    v.pink[2] = 0.57f * v.pink[2] + 1.0526913f * n;
    const float pink = v.pink[0] + v.pink[1] + v.pink[2] + 0.1848f * n;
    const float c = drum_number<12>(p);
    float x;
    if (c < 0.5f) {
        x = 0.25f * pink * (1.0f - 2.0f * c) + n * 2.0f * c;
    } else {
        const float k = 2.0f * (c - 0.5f);
        x = n * (1.0f - k) + 0.5f * (n - v.previous_white) * k;
    }
    v.previous_white = n;
    const float y = process_biquad(v.noise_filter, v.noise_state, x);
    const float attack = drum_number<16>(p);
    const float hold_end = attack + drum_number<17>(p);
    const float t = v.noise_time;
    float env;
    if (t < attack) {
        env = t / std::max(attack, 0.000001f);
    } else if (t < hold_end) {
        env = 1.0f;
    } else {
        env = std::exp(-kSixtyDb * (t - attack - drum_number<17>(p)) / drum_number<18>(p));
    }
    const float out = level * env * y;
    v.noise_time += 1.0f / v.sample_rate;
    if (t > hold_end && env <= kLayerFloor) v.noise_on = false;
    return out;
}

float render_modal(DrumVoice& v) noexcept {
    const DrumVoiceParams& p = v.params;
    const float level = drum_number<24>(p);
    if (level <= 0.0f) {
        v.modal_on = false;
        return 0.0f;
    }
    float e = 0.0f;
    if (v.burst_left > 0) {
        e = 0.5f * drum_number<29>(p) * drum_noise_draw(v.burst_rng);
        --v.burst_left;
    }
    // Independent lanes: the compiler runs them four at a time.
    float* __restrict a1 = v.mode_a1.data();
    float* __restrict a2 = v.mode_a2.data();
    float* __restrict y1 = v.mode_y1.data();
    float* __restrict y2 = v.mode_y2.data();
    const float* __restrict g = v.mode_g.data();
    float mag = 0.0f;
    for (std::size_t k = 0; k < kDrumModeLanes; ++k) {
        const float y = a1[k] * y1[k] - a2[k] * y2[k] + g[k] * e;
        y2[k] = y1[k];
        y1[k] = y;
        mag = std::max(mag, std::max(std::fabs(y), std::fabs(y2[k])));
    }
    float sum = 0.0f;
    for (std::size_t k = 0; k < kDrumModes; ++k) sum += y1[k];
    if (mag <= kModeFloor && v.burst_left == 0) v.modal_on = false;
    return level * std::tanh(0.3f * sum);
}

EqBandParams eq_params(bool on, float freq, float gain, float q, float slope,
                       float threshold, float range, float attack, float release, std::uint8_t type,
                       std::uint8_t mode) noexcept {
    EqBandParams b;
    b.freq = freq;
    b.gain = gain;
    b.q = q;
    b.slope = slope;
    b.dyn_threshold = threshold;
    b.dyn_range = range;
    b.dyn_attack = attack;
    b.dyn_release = release;
    b.type = type;
    b.dyn = mode;
    b.enabled = on ? 1 : 0;
    return b;
}

float run_eq(EqBandState& state, float x, const EqBandParams& b, float sr) noexcept {
    const float y = process_eq_band(state, x, b, sr);
    // Once a band switched off has faded out, its filter memory goes too.
    if (b.enabled == 0 && state.smoothed_on < 1e-4f && state.section_count != 0) state = fresh_eq_state();
    return y;
}

float run_chain(DrumVoice& v, float x) noexcept {
    const DrumVoiceParams& p = v.params;
    const float sr = v.sample_rate;
    const TransientShaperParams shaper{drum_number<31>(p), drum_number<32>(p), drum_number<33>(p),
                                       drum_number<34>(p), static_cast<std::uint8_t>(drum_switch<30>(p) ? 1 : 0)};
    x = process_transient_sample(v.shaper, x, x, shaper, sr).left;

    if (drum_switch<35>(p)) {
        const SaturatorParams sat{drum_number<36>(p), drum_number<38>(p), drum_number<39>(p), drum_choice<37>(p), 1};
        // The voice is mono: one channel of the oversampled curve, not two alike.
        x = process_saturator_mono_sample(v.saturator, x, sat, sr);
        v.saturator_used = true;
    } else if (v.saturator_used) {
        silence_saturator(v.saturator);
        v.saturator_used = false;
    }

    ChannelCompParams comp;
    comp.threshold_db = drum_number<41>(p);
    comp.ratio = drum_number<42>(p);
    comp.attack = drum_number<43>(p);
    comp.release = drum_number<44>(p);
    comp.makeup_db = drum_number<45>(p);
    comp.knee_db = drum_number<46>(p);
    comp.sidechain_hz = 0.0f;  // no side-chain filter, full mix, no auto make-up
    comp.mix = 1.0f;
    comp.auto_makeup = 0.0f;
    comp.character = drum_choice<47>(p);
    comp.on = drum_switch<40>(p) ? 1 : 0;
    x = process_channel_comp_mono_sample(v.comp, x, comp, sr);

    x = run_eq(v.eq_a, x,
               eq_params(drum_switch<48>(p), drum_number<50>(p), drum_number<51>(p), drum_number<52>(p),
                         drum_number<53>(p), drum_number<55>(p), drum_number<56>(p), drum_number<57>(p),
                         drum_number<58>(p), drum_choice<49>(p), drum_choice<54>(p)),
               sr);
    x = run_eq(v.eq_b, x,
               eq_params(drum_switch<59>(p), drum_number<61>(p), drum_number<62>(p), drum_number<63>(p),
                         drum_number<64>(p), drum_number<66>(p), drum_number<67>(p), drum_number<68>(p),
                         drum_number<69>(p), drum_choice<60>(p), drum_choice<65>(p)),
               sr);
    return x;
}

}  // namespace

float drum_noise_draw(std::uint32_t& x) noexcept {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<float>(static_cast<double>(x) * (1.0 / 4294967296.0) * 2.0 - 1.0);
}

float drum_drive(float x, float amount, std::uint8_t type) noexcept {
    if (!(amount > 0.0001f)) return x;
    const float k = 1.0f + 12.0f * amount;
    switch (type) {
        case 1: {
            const float sign = x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
            return std::clamp(sign * (1.0f - std::exp(-k * std::fabs(x))) + 0.08f * std::sin(2.0f * k * x), -1.2f,
                              1.2f);
        }
        case 2: {
            const float l = 1.0f + 127.0f * (1.0f - amount);
            return std::round(x * l) / l;
        }
        case 3: return std::tanh(k * x) + 0.1f * std::sin(3.0f * k * x);
        default: return x / (1.0f + 6.0f * amount * std::fabs(x));
    }
}

float drum_soft_clip(float x) noexcept {
    const float m = std::fabs(x);
    if (!(m > 0.7f)) return x;
    const float a = (m - 0.7f) / 0.29f;
    const float y = 0.7f + 0.29f * a / (1.0f + a);
    return x < 0.0f ? -y : y;
}

DrumVoice new_drum_voice(float sample_rate) {
    DrumVoice v;
    v.sample_rate = sample_rate;
    v.noise_rng = 0x12345678u;
    v.burst_rng = 0x12345678u;
    v.saturator = new_saturator(sample_rate);
    v.eq_a = fresh_eq_state();
    v.eq_b = fresh_eq_state();
    v.params = default_drum_voice_params();
    return v;
}

void start_drum_voice(DrumVoice& v, const DrumVoiceParams& params, float velocity) noexcept {
    v.params = params;
    const float vel = std::isnan(velocity) ? 0.0f : std::clamp(velocity, 0.0f, 1.0f);
    v.hit_gain = (1.0f - (1.0f - vel) * drum_number<22>(params)) * drum_number<21>(params);
    v.fade_level = 1.0f;
    v.fade_step = 0.0f;
    v.carrier_phase = 0.0f;
    v.modulator_phase = 0.0f;
    v.tone_time = 0.0f;
    v.noise_time = 0.0f;
    v.pink = {};
    v.previous_white = 0.0f;
    v.noise_state = {};
    v.noise_key.valid = false;
    v.noise_rng = kDrumNoiseSeed;
    v.tone_on = v.noise_on = v.modal_on = true;

    const float sr = v.sample_rate;
    const float base = std::max(drum_number<25>(params), 20.0f);
    const float decay = drum_number<26>(params);
    const float tilt = drum_number<27>(params);
    const float strike = drum_number<28>(params);
    for (std::size_t k = 0; k < kDrumModes; ++k) {
        const float r = kDrumModeRatios[k];
        const float f = std::min(base * r, 0.45f * sr);
        const float w = kTwoPi * f / sr;
        const float t = std::max(decay / ((r - 1.0f) * tilt + 1.0f), 0.01f);
        const float radius = std::exp(-kSixtyDb / (t * sr));
        const float g = (0.35f + 0.65f * std::fabs(std::cos(std::numbers::pi_v<float> * strike * r))) / std::sqrt(r);
        v.mode_a1[k] = 2.0f * radius * std::cos(w);
        v.mode_a2[k] = radius * radius;
        v.mode_g[k] = g;
        v.mode_y1[k] = g;  // the strike
        v.mode_y2[k] = 0.0f;
    }
    const float burst = std::max(drum_number<29>(params), 0.0f) * 0.004f * sr;
    v.burst_left = burst >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(burst);
    v.burst_rng = kDrumBurstSeed;
    v.active = true;
}

float render_drum_voice_sample(DrumVoice& v) noexcept {
    if (!v.active) return 0.0f;
    const DrumVoiceParams& p = v.params;
    float x = 0.0f;
    if (v.tone_on) x += render_tone(v);
    if (v.noise_on) x += render_noise(v);
    if (v.modal_on) x += render_modal(v);
    x = drum_drive(x, drum_number<19>(p), drum_choice<20>(p));
    x *= v.hit_gain;
    x = run_chain(v, x);
    if (drum_switch<23>(p)) x = drum_soft_clip(x);
    if (v.fade_step > 0.0f) {
        x *= v.fade_level;
        v.fade_level -= v.fade_step;
        if (v.fade_level <= 0.0f) {
            v.fade_level = 0.0f;
            v.active = false;
        }
    } else if (!v.tone_on && !v.noise_on && !v.modal_on) {
        v.active = false;
    }
    return x;
}

}  // namespace kv::dsp
