#include "dsp/drum/drum_voice.hpp"
#include "dsp/drum/drum_voice_pair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "dsp/fast_math.hpp"

namespace kv::dsp {
namespace {

constexpr float kDrumVoiceTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kSixtyDb = 6.907755f;  // ln(1000): a 60 dB fall
constexpr float kLayerFloor = 0.00003f;
constexpr float kModeFloor = 0.00001f;

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v2u = std::uint64_t __attribute__((vector_size(16)));

v4f load4(const float* p) noexcept {
    v4f r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

void store4(float* p, v4f x) noexcept { std::memcpy(p, &x, sizeof x); }

v4f abs4(v4f x) noexcept {
    const v4i magnitude = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    return reinterpret_cast<v4f>(reinterpret_cast<v4i>(x) & magnitude);
}

// Any lane of a comparison's result set (one test instead of four).
[[gnu::always_inline]] inline bool any_lane(v4i mask) noexcept {
#if defined(__SSE__)
    return __builtin_ia32_movmskps(reinterpret_cast<v4f>(mask)) != 0;
#else
    const v2u halves = reinterpret_cast<v2u>(mask);
    return (halves[0] | halves[1]) != 0;
#endif
}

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

// std::fmod(x, kDrumVoiceTwoPi) without the library's bit-by-bit loop: the
// remainder is exact, and so is this one. x and the multiple of 2 pi below
// it are floats, so their difference in double has no rounding; the
// quotient estimate may be one off near a multiple, which one step fixes.
// Beyond 2^26 (far past any phase a hit reaches) and for non-finite x the
// library's.
inline float phase_remainder(float x) noexcept {
    if (!(std::fabs(x) < 67108864.0f)) return std::fmod(x, kDrumVoiceTwoPi);
    const double y = static_cast<double>(kDrumVoiceTwoPi);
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

template <class Math>
float tone_wave(std::uint8_t wave, float phi) noexcept {
    // The sine first (the default); the triangle needs no sine at all.
    if (wave == 0 || wave > 3) return Math::sin(phi);
    if (wave == 1) {
        const float u = phi / kDrumVoiceTwoPi;
        return u < 0.5f ? 4.0f * u - 1.0f : 3.0f - 4.0f * u;
    }
    const float s = Math::sin(phi);
    if (wave == 2) return s >= 0.0f ? 1.0f : -1.0f;
    return Math::tanh(2.25f * s);
}

template <class Math>
[[gnu::always_inline]] inline float render_tone(DrumVoice& v) noexcept {
    const DrumVoiceParams& p = v.params;
    const float level = drum_number<0>(p);
    if (level <= 0.0f) {
        v.tone_on = false;
        return 0.0f;
    }
    const float attack = drum_number<8>(p);
    float w;
    if (v.tone_swept) {
        w = v.tone_step;
    } else {
        const float progress = std::clamp(v.tone_time / drum_number<4>(p), 0.0f, 1.0f);
        const float start = drum_number<2>(p);
        // Past the sweep the power is exactly 1; skip it. The library's power
        // in both renderings: the frequency adds up in the phase, where a
        // step's difference would grow.
        const float shape = progress < 1.0f ? std::pow(progress, drum_number<5>(p)) : 1.0f;
        const float f = start + (drum_number<3>(p) - start) * shape;
        w = kDrumVoiceTwoPi * std::max(f, 20.0f) / v.sample_rate;
        // The time only grows, so the progress stays 1 and so does the step.
        if (!(progress < 1.0f)) {
            v.tone_swept = true;
            v.tone_step = w;
        }
    }
    v.carrier_phase += w;
    const float depth = drum_number<6>(p);
    float m = 0.0f;
    if (depth > 0.0f) {
        // Without FM (the depth is the hit's) the modulator's phase is never
        // read; it restarts with the next hit.
        v.modulator_phase += drum_number<7>(p) * w;
        m = kDrumVoiceTwoPi * depth * Math::sin(v.modulator_phase);
    }
    float phi = phase_remainder(v.carrier_phase + m);
    if (phi < 0.0f) phi += kDrumVoiceTwoPi;
    const float wave = tone_wave<Math>(drum_choice<1>(p), phi);
    const float t = v.tone_time;
    float env;
    if (t < attack) {
        env = t / attack;
    } else {
        env = Math::exp(-kSixtyDb * (t - attack) / drum_number<9>(p));
        const float curve = drum_number<10>(p);
        if (curve != 1.0f) env = Math::pow(env, curve);  // x^1 is x exactly
    }
    const float out = level * wave * env;
    v.tone_time += v.sample_period;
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
}

template <class Math>
float render_noise(DrumVoice& v) noexcept {
    const DrumVoiceParams& p = v.params;
    const float level = drum_number<11>(p);
    if (level <= 0.0f) {
        v.noise_on = false;
        return 0.0f;
    }
    const float n = drum_noise_draw(v.noise_rng);
    const float c = drum_number<12>(p);
    float x;
    if (c < 0.5f) {
        // Only these colours read the pink filter (the colour is the hit's,
        // and the filter restarts with the next hit).
        v.pink[0] = 0.99765f * v.pink[0] + 0.099046f * n;
        v.pink[1] = 0.963f * v.pink[1] + 0.2965164f * n;
        v.pink[2] = 0.57f * v.pink[2] + 1.0526913f * n;
        const float pink = v.pink[0] + v.pink[1] + v.pink[2] + 0.1848f * n;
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
        env = Math::exp(-kSixtyDb * (t - attack - drum_number<17>(p)) / drum_number<18>(p));
    }
    const float out = level * env * y;
    v.noise_time += v.sample_period;
    if (t > hold_end && env <= kLayerFloor) v.noise_on = false;
    return out;
}

template <class Math>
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
    // Independent lanes, four at a time (each lane's operations in the
    // scalar order, so the result is the same to the bit).
    static_assert(kDrumModeLanes % 4 == 0);
    const v4f ev = {e, e, e, e};
    const v4f floor = {kModeFloor, kModeFloor, kModeFloor, kModeFloor};
    v4i loud = {0, 0, 0, 0};
    for (std::size_t k = 0; k < kDrumModeLanes; k += 4) {
        const v4f a1 = load4(v.mode_a1.data() + k);
        const v4f a2 = load4(v.mode_a2.data() + k);
        const v4f y1 = load4(v.mode_y1.data() + k);
        const v4f y2 = load4(v.mode_y2.data() + k);
        const v4f g = load4(v.mode_g.data() + k);
        const v4f y = a1 * y1 - a2 * y2 + g * ev;
        store4(v.mode_y2.data() + k, y1);
        store4(v.mode_y1.data() + k, y);
        // std::max(|y|, |y1|) lane by lane (a NaN |y| stays NaN and so
        // never counts as loud, as in a running std::max from 0).
        const v4f ay = abs4(y);
        const v4f ay1 = abs4(y1);
        const v4f m = ay < ay1 ? ay1 : ay;
        loud |= m > floor;
    }
    const float* y1 = v.mode_y1.data();
    float sum = 0.0f;
    for (std::size_t k = 0; k < kDrumModes; ++k) sum += y1[k];
    if (!any_lane(loud) && v.burst_left == 0) v.modal_on = false;
    return level * Math::tanh(0.3f * sum);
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

[[gnu::noinline]] float process_eq(EqBandState& state, float x, const EqBandParams& b, float sr) noexcept {
    const float y = process_eq_band(state, x, b, sr);
    // Once a band switched off has faded out, its filter memory goes too.
    if (b.enabled == 0 && state.smoothed_on < 1e-4f && state.section_count != 0) state = fresh_eq_state();
    return y;
}

// A band switched off, faded out and cleared: it passes its input and
// changes nothing but its envelope and dynamic gain, which are zero by then.
inline bool eq_at_rest(const EqBandState& state, const EqBandParams& b) noexcept {
    return b.enabled == 0 && state.smoothed_on < 1e-4f && state.section_count == 0 && state.initialised == 0;
}

// `settled`: the band has been seen holding its settled path for the hit's
// settings, which then keeps it there until the next hit.
[[gnu::always_inline]] inline float run_eq(EqBandState& state, bool& settled, float x, const EqBandParams& b, float sr) noexcept {
    if (settled) return process_settled_eq_band(state, x);
    if (eq_at_rest(state, b)) {
        state.envelope = 0.0f;
        state.dynamic_gain = 0.0f;
        return x;
    }
    if (eq_band_holds_settled(state, b, sr)) {
        settled = true;
        return process_settled_eq_band(state, x);
    }
    return process_eq(state, x, b, sr);
}

template <class Math>
float run_transient(DrumVoice& v, float x) noexcept {
    if constexpr (std::is_same_v<Math, FastMath>) {
        return process_transient_mono_sample_fast(v.shaper, x, v.shaper_params, v.sample_rate);
    } else {
        return process_transient_sample(v.shaper, x, x, v.shaper_params, v.sample_rate).left;
    }
}

template <class Math>
float run_saturator(DrumVoice& v, float x) noexcept {
    // The voice is mono: one channel of the oversampled curve, not two alike.
    if constexpr (std::is_same_v<Math, FastMath>) {
        // The stage followed the hit's settings when the hit started.
        return run_saturator_mono_sample_fast(v.saturator, x, v.saturator_wet_share);
    } else {
        return process_saturator_mono_sample(v.saturator, x, v.saturator_params, v.sample_rate);
    }
}

template <class Math>
float run_comp(DrumVoice& v, float x) noexcept {
    if constexpr (std::is_same_v<Math, FastMath>) {
        return process_channel_comp_mono_sample_fast(v.comp, x, v.comp_params, v.sample_rate);
    } else {
        return process_channel_comp_mono_sample(v.comp, x, v.comp_params, v.sample_rate);
    }
}

// The chain's stages one at a time. A stage switched off passes its input;
// its first call off clears its memory and later ones would change nothing.
template <class Math>
float transient_stage(DrumVoice& v, float x) noexcept {
    if (v.shaper_params.on != 0) {
        x = run_transient<Math>(v, x);
        v.shaper_used = true;
    } else if (v.shaper_used) {
        x = run_transient<Math>(v, x);
        v.shaper_used = false;
    }
    return x;
}

template <class Math>
float saturator_stage(DrumVoice& v, float x) noexcept {
    if (v.saturator_params.on == 1) {
        x = run_saturator<Math>(v, x);
        v.saturator_used = true;
    } else if (v.saturator_used) {
        silence_saturator(v.saturator);
        v.saturator_used = false;
    }
    return x;
}

template <class Math>
float comp_stage(DrumVoice& v, float x) noexcept {
    if (v.comp_params.on != 0) {
        x = run_comp<Math>(v, x);
        v.comp_used = true;
    } else if (v.comp_used) {
        x = run_comp<Math>(v, x);
        v.comp_used = false;
    }
    return x;
}

[[gnu::always_inline]] inline float eq_stage(DrumVoice& v, float x) noexcept {
    x = run_eq(v.eq_a, v.eq_a_settled, x, v.eq_a_params, v.sample_rate);
    return run_eq(v.eq_b, v.eq_b_settled, x, v.eq_b_params, v.sample_rate);
}

template <class Math>
[[gnu::noinline]] float run_chain(DrumVoice& v, float x) noexcept {
    x = transient_stage<Math>(v, x);
    x = saturator_stage<Math>(v, x);
    x = comp_stage<Math>(v, x);
    return eq_stage(v, x);
}

// Two voices' chains, stage by stage in turn: each voice's arithmetic is its
// own and in its own order, but the second voice's stage does not wait on
// the first's, so the processor overlaps the two.
[[gnu::noinline]] void run_chain_pair(DrumVoice& a, DrumVoice& b, float& xa, float& xb) noexcept {
    xa = transient_stage<FastMath>(a, xa);
    xb = transient_stage<FastMath>(b, xb);
    xa = saturator_stage<FastMath>(a, xa);
    xb = saturator_stage<FastMath>(b, xb);
    xa = comp_stage<FastMath>(a, xa);
    xb = comp_stage<FastMath>(b, xb);
    xa = eq_stage(a, xa);
    xb = eq_stage(b, xb);
}

// Every stage switched off with its memory cleared and both bands at rest:
// the chain passes its input and changes nothing until the next hit.
bool chain_at_rest(const DrumVoice& v) noexcept {
    return v.shaper_params.on == 0 && !v.shaper_used && v.saturator_params.on != 1 && !v.saturator_used &&
           v.comp_params.on == 0 && !v.comp_used && eq_at_rest(v.eq_a, v.eq_a_params) &&
           eq_at_rest(v.eq_b, v.eq_b_params);
}

// The stages' settings for a hit's parameters.
void set_chain_params(DrumVoice& v) noexcept {
    const DrumVoiceParams& p = v.params;
    v.shaper_params = {drum_number<31>(p), drum_number<32>(p), drum_number<33>(p), drum_number<34>(p),
                       static_cast<std::uint8_t>(drum_switch<30>(p) ? 1 : 0)};
    v.saturator_params = {drum_number<36>(p), drum_number<38>(p), drum_number<39>(p), drum_choice<37>(p),
                          static_cast<std::uint8_t>(drum_switch<35>(p) ? 1 : 0)};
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
    v.comp_params = comp;
    v.eq_a_params = eq_params(drum_switch<48>(p), drum_number<50>(p), drum_number<51>(p), drum_number<52>(p),
                              drum_number<53>(p), drum_number<55>(p), drum_number<56>(p), drum_number<57>(p),
                              drum_number<58>(p), drum_choice<49>(p), drum_choice<54>(p));
    v.eq_b_params = eq_params(drum_switch<59>(p), drum_number<61>(p), drum_number<62>(p), drum_number<63>(p),
                              drum_number<64>(p), drum_number<66>(p), drum_number<67>(p), drum_number<68>(p),
                              drum_number<69>(p), drum_choice<60>(p), drum_choice<65>(p));
}

template <class Math>
float drive(float x, float amount, std::uint8_t type) noexcept {
    if (!(amount > 0.0001f)) return x;
    // The soft shape (type 0 and every type above 3), the default, first.
    if (type == 0 || type > 3) return x / (1.0f + 6.0f * amount * std::fabs(x));
    if (type == 2) {
        const float l = 1.0f + 127.0f * (1.0f - amount);
        return std::round(x * l) / l;
    }
    const float k = 1.0f + 12.0f * amount;
    if (type == 1) {
        const float sign = x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
        return std::clamp(sign * (1.0f - Math::exp(-k * std::fabs(x))) + 0.08f * Math::sin(2.0f * k * x), -1.2f, 1.2f);
    }
    return Math::tanh(k * x) + 0.1f * Math::sin(3.0f * k * x);
}

// A sample's layers, drive and gain: the chain's input.
template <class Math>
[[gnu::always_inline]] inline float voice_input(DrumVoice& v) noexcept {
    const DrumVoiceParams& p = v.params;
    float x = 0.0f;
    if (v.tone_on) x += render_tone<Math>(v);
    if (v.noise_on) x += render_noise<Math>(v);
    if (v.modal_on) x += render_modal<Math>(v);
    if (v.drive_shape == DrumDriveShape::soft) {
        // drive()'s default shape, its factor 6 x amount made at the hit.
        x = x / (1.0f + v.soft_drive_factor * std::fabs(x));
    } else if (v.drive_shape == DrumDriveShape::other) {
        x = drive<Math>(x, drum_number<19>(p), drum_choice<20>(p));
    }
    return x * v.hit_gain;
}

// The chain's output through the clip and the choke fade; ends the voice.
[[gnu::always_inline]] inline float voice_output(DrumVoice& v, float x) noexcept {
    if (drum_switch<23>(v.params)) x = drum_soft_clip(x);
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

template <class Math>
float render_sample(DrumVoice& v) noexcept {
    if (!v.active) return 0.0f;
    float x = voice_input<Math>(v);
    if (!v.chain_at_rest) {
        x = run_chain<Math>(v, x);
        v.chain_at_rest = chain_at_rest(v);
    }
    return voice_output(v, x);
}

}  // namespace

float drum_noise_draw(std::uint32_t& x) noexcept {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<float>(static_cast<double>(x) * (1.0 / 4294967296.0) * 2.0 - 1.0);
}

float drum_drive(float x, float amount, std::uint8_t type) noexcept { return drive<LibraryMath>(x, amount, type); }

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
    v.sample_period = 1.0f / sample_rate;
    v.noise_rng = 0x12345678u;
    v.burst_rng = 0x12345678u;
    v.saturator = new_saturator(sample_rate);
    v.eq_a = fresh_eq_state();
    v.eq_b = fresh_eq_state();
    v.params = default_drum_voice_params();
    set_chain_params(v);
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
    v.tone_swept = false;
    v.noise_time = 0.0f;
    v.pink = {};
    v.previous_white = 0.0f;
    v.noise_state = {};
    // The filter's settings stay put for the hit.
    design_noise_filter(v, drum_number<13>(params), drum_choice<15>(params), drum_number<14>(params));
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
        const float w = kDrumVoiceTwoPi * f / sr;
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
    set_chain_params(v);
    const float amount = drum_number<19>(params);
    const std::uint8_t type = drum_choice<20>(params);
    v.drive_shape = !(amount > 0.0001f)        ? DrumDriveShape::none
                    : (type == 0 || type > 3) ? DrumDriveShape::soft
                                              : DrumDriveShape::other;
    v.soft_drive_factor = 6.0f * amount;
    v.chain_at_rest = false;
    v.eq_a_settled = false;
    v.eq_b_settled = false;
    // The saturator's settings stay put for the hit: follow them once here
    // rather than on every sample (the exact rendering still follows them
    // per sample; both derive the same coefficients from the same values).
    if (v.saturator_params.on == 1) follow_saturator_params(v.saturator, v.saturator_params, v.sample_rate);
    v.saturator_wet_share = saturator_wet_share(v.saturator_params.mix);
    v.active = true;
}

float render_drum_voice_sample(DrumVoice& v) noexcept { return render_sample<FastMath>(v); }

DrumSamplePair render_drum_voice_pair(DrumVoice& a, DrumVoice& b) noexcept {
    if (!a.active || !b.active) return {render_drum_voice_sample(a), render_drum_voice_sample(b)};
    float xa = voice_input<FastMath>(a);
    float xb = voice_input<FastMath>(b);
    if (!a.chain_at_rest && !b.chain_at_rest) {
        run_chain_pair(a, b, xa, xb);
        a.chain_at_rest = chain_at_rest(a);
        b.chain_at_rest = chain_at_rest(b);
    } else if (!a.chain_at_rest) {
        xa = run_chain<FastMath>(a, xa);
        a.chain_at_rest = chain_at_rest(a);
    } else if (!b.chain_at_rest) {
        xb = run_chain<FastMath>(b, xb);
        b.chain_at_rest = chain_at_rest(b);
    }
    return {voice_output(a, xa), voice_output(b, xb)};
}

float render_drum_voice_sample_exact(DrumVoice& v) noexcept { return render_sample<LibraryMath>(v); }

}  // namespace kv::dsp
