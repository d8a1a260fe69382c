/*
 * Compresses one sample per call: the side-chain's mean square is smoothed, turned into a
 * reduction in dB and then into a gain. The entry points run comp_step once for detector and gain,
 * then comp_shape per output channel for the mix and the saturation; the template argument picks
 * library or fast maths. What lasts between calls sits in ChannelComp: envelope and filter
 * history, coefficients that refresh renews at 128-sample intervals, and memos that save repeated
 * logarithms and powers. Each signal therefore needs its own state, fed in sample order.
 */
#include "dsp/dynamics/channel_comp.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "dsp/fast_math.hpp"

namespace kv::dsp {
namespace {

constexpr float kFlush = 1e-15f;

float flushed(float v) noexcept { return std::fabs(v) < kFlush ? 0.0f : v; }

// Row 0 leaves both times unscaled and has zero drive, so comp_shape skips its tanh stage for it.
constexpr std::array<ChannelCompCharacter, 5> kCharacters{{
    {1.0f, 1.0f, 0.0f, 0.0f, 0.0f},
    {1.6f, 2.2f, 0.1f, 0.06f, 0.7f},
    {0.4f, 0.7f, 0.22f, 0.1f, 0.15f},
    {0.8f, 1.0f, 0.08f, 0.05f, 0.1f},
    {1.2f, 1.4f, 0.16f, 0.09f, 0.9f},
}};

// True when either side is NaN, so a cached NaN forces the first derivation.
bool differs(float a, float b) noexcept { return !(a == b); }

// Unlike ==, this finds a NaN equal to the same NaN and tells -0 from 0.
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

void refresh(ChannelComp& s, const ChannelCompParams& p, float sr) noexcept {
    const std::uint8_t character = std::min<std::uint8_t>(p.character, 4);
    const ChannelCompCharacter& row = kCharacters[character];
    const bool character_changed = character != s.cached_character;
    const bool rate_changed = differs(sr, s.cached_rate);
    if (character_changed || rate_changed || differs(p.attack, s.cached_attack)) {
        // One-pole coefficient for a time constant in samples, held to at least one sample so that
        // a zero attack does not divide by zero. With row 0, 0.01 s at 48000 Hz is 480 samples and
        // gives about 0.9979.
        s.attack_coef = std::exp(-1.0f / std::max(row.attack_scale * p.attack * sr, 1.0f));
        s.cached_attack = p.attack;
    }
    if (character_changed || rate_changed || differs(p.release, s.cached_release)) {
        s.release_coef = std::exp(-1.0f / std::max(row.release_scale * p.release * sr, 1.0f));
        s.cached_release = p.release;
    }
    if (differs(p.makeup_db, s.cached_makeup)) {
        s.makeup_gain = std::pow(10.0f, p.makeup_db / 20.0f);
        s.cached_makeup = p.makeup_db;
    }
    if (character_changed) {
        s.drive = row.drive;
        s.drive_by_gr = row.drive_per_db;
        s.bias = row.bias;
        s.cached_character = character;
    }
    // The automatic make-up follows the reduction with a fixed time constant of 0.3 s.
    if (rate_changed) s.auto_step = 1.0f - std::exp(-1.0f / (0.3f * sr));
    if (rate_changed || differs(p.sidechain_hz, s.cached_sidechain_hz)) {
        const float f = std::clamp(p.sidechain_hz, 20.0f, 500.0f);
        s.hp_coef = std::exp(-2.0f * std::numbers::pi_v<float> * f / sr);
        s.cached_sidechain_hz = p.sidechain_hz;
    }
    s.cached_rate = sr;
}

// A constant input makes x - in zero, so the output decays by c per sample and the side-chain
// loses its DC and lows.
float high_pass(float x, float& in, float& out, float c) noexcept {
    const float y = flushed(x - in + c * out);
    in = x;
    out = y;
    return y;
}

}  // namespace

ChannelCompCharacter channel_comp_character(std::uint8_t character) noexcept {
    return kCharacters[std::min<std::uint8_t>(character, 4)];
}

namespace {

// Share of the excess that is removed: ratio 4 gives 0.75, and ratio 1 or less gives 0, which is
// no compression.
float slope_of(float ratio) noexcept { return 1.0f - 1.0f / std::max(ratio, 1.0f); }

// The parabola meets zero at -knee/2 and the straight line at +knee/2, so the curve has no step.
// With slope 0.75, knee 6 and over 0, t is 3 and the result 0.75 * 9 / 12 = 0.5625 dB. A NaN knee
// takes the hard branch.
float reduction_for_slope(float over, float slope, float knee) noexcept {
    if (!(knee > 0.0f)) return over > 0.0f ? slope * over : 0.0f;
    if (over <= -knee / 2.0f) return 0.0f;
    if (over >= knee / 2.0f) return slope * over;
    const float t = over + knee / 2.0f;
    return slope * t * t / (2.0f * knee);
}

}  // namespace

float channel_comp_gain_reduction(float over, float ratio, float knee) noexcept {
    return reduction_for_slope(over, slope_of(ratio), knee);
}

namespace {

// The detector and gain computer for one sample: the gain to apply, or
// nothing when the stage is off (it has then forgotten its state).
struct CompStep {
    bool on = false;
    float gain = 1.0f;
    float g = 0.0f;
};

template <class Math>
CompStep comp_step(ChannelComp& s, float side_left, float side_right, const ChannelCompParams& p,
                   float sample_rate) noexcept {
    if (p.on == 0) {
        s.started = false;
        s.gain_reduction = 0.0f;
        s.auto_makeup_db = 0.0f;
        s.env = 0.0f;
        s.hp_in_l = s.hp_out_l = s.hp_in_r = s.hp_out_r = 0.0f;
        return {};
    }
    // Must come before the count moves on: a new state starts at 0, so its first active sample
    // derives the coefficients before using them. Later parameter changes wait for the next wrap.
    if (s.counter == 0) refresh(s, p, sample_rate);
    s.counter = (s.counter + 1) & 127u;

    float sl = side_left;
    float sr = side_right;
    if (p.sidechain_hz > 0.0f) {
        sl = high_pass(sl, s.hp_in_l, s.hp_out_l, s.hp_coef);
        sr = high_pass(sr, s.hp_in_r, s.hp_out_r, s.hp_coef);
    }
    const float power = (sl * sl + sr * sr) * 0.5f;
    // The first sample seeds the envelope with its own power, which avoids an attack ramp up from
    // zero after switching on.
    if (!s.started) {
        s.env = power;
        s.started = true;
    } else {
        const float c = power > s.env ? s.attack_coef : s.release_coef;
        s.env = (1.0f - c) * power + c * s.env;
    }
    const float level = std::max(s.env, 1e-9f);
    // Compared bit for bit (a NaN setting then keeps its NaN level rather
    // than making it again, and -0 makes the level of 0 again: the same
    // values either way).
    if (!same_bits(p.threshold_db, s.quiet_threshold_db) || !same_bits(p.knee_db, s.quiet_knee_db)) {
        // No reduction while `over` stays at or below the knee's lower end
        // (0 without a knee); below this mean square it surely does: the
        // margin of 0.0043 dB is a hundred times the logarithm's rounding.
        const float lowest = p.knee_db > 0.0f ? -p.knee_db / 2.0f : 0.0f;
        s.quiet_level = std::pow(10.0, (static_cast<double>(p.threshold_db) + lowest) / 10.0) / 1.001;
        s.quiet_threshold_db = p.threshold_db;
        s.quiet_knee_db = p.knee_db;
    }
    float g;
    // Quiet samples skip the logarithm. A NaN quiet_level fails this test and takes the full path.
    if (static_cast<double>(level) <= s.quiet_level) {
        g = 0.0f;
    } else {
        const float over = 10.0f * Math::log10(level) - p.threshold_db;
        // The slope repeats while the ratio does.
        if (!(p.ratio == s.slope_ratio)) {
            s.slope = slope_of(p.ratio);
            s.slope_ratio = p.ratio;
        }
        g = reduction_for_slope(over, s.slope, p.knee_db);
    }
    s.gain_reduction = g;
    s.auto_makeup_db = flushed(s.auto_makeup_db + (g - s.auto_makeup_db) * s.auto_step);
    // With a reduction of 6 dB, an automatic make-up of 4 dB and a share of 0.5, the exponent is
    // (2 - 6) / 20 = -0.2, a gain of about 0.63.
    const float auto_share = std::isnan(p.auto_makeup) ? 0.0f : std::clamp(p.auto_makeup, 0.0f, 1.0f);
    // A steady gain repeats its exponent exactly; so does the power.
    const float exponent = (auto_share * s.auto_makeup_db - g) / 20.0f;
    if (!(exponent == s.memo_exponent)) {
        s.memo_power = Math::exp10(exponent);
        s.memo_exponent = exponent;
    }
    // Fixed make-up is multiplied in outside the memo, so changing it does not invalidate
    // memo_power.
    const float gain = s.memo_power * s.makeup_gain;
    return {true, gain, g};
}

template <class Math>
float comp_shape(const ChannelComp& s, const ChannelCompParams& p, const CompStep& step, float x) noexcept {
    float y;
    if (p.mix >= 1.0f) {
        y = x * step.gain;
    } else {
        const float m = std::max(p.mix, 0.0f);
        y = m * x * step.gain + (1.0f - m) * x;
    }
    // Saturation follows the mix, so the dry share is shaped too. Drive grows with the reduction:
    // row 1 at 6 dB gives f = 0.1 * (6 * 0.06 + 1) + 1 = 1.136. Subtracting tanh(b * f) keeps
    // silence at zero despite the bias, and dividing by f offsets the added input gain.
    if (s.drive > 0.0f) {
        const float f = s.drive * (step.g * s.drive_by_gr + 1.0f) + 1.0f;
        const float b = s.bias * 0.5f;
        y = (Math::tanh((y + b) * f) - Math::tanh(b * f)) / f;
    }
    return y;
}

}  // namespace

StereoSample process_channel_comp_sample(ChannelComp& s, float left, float right, float side_left, float side_right,
                                         const ChannelCompParams& p, float sample_rate) noexcept {
    // One step serves both channels; equal gain on left and right keeps the stereo image still.
    const CompStep step = comp_step<LibraryMath>(s, side_left, side_right, p, sample_rate);
    if (!step.on) return {left, right};
    return {comp_shape<LibraryMath>(s, p, step, left), comp_shape<LibraryMath>(s, p, step, right)};
}

float process_channel_comp_mono_sample(ChannelComp& s, float x, const ChannelCompParams& p,
                                       float sample_rate) noexcept {
    const CompStep step = comp_step<LibraryMath>(s, x, x, p, sample_rate);
    return step.on ? comp_shape<LibraryMath>(s, p, step, x) : x;
}

float process_channel_comp_mono_sample_fast(ChannelComp& s, float x, const ChannelCompParams& p,
                                            float sample_rate) noexcept {
    const CompStep step = comp_step<FastMath>(s, x, x, p, sample_rate);
    return step.on ? comp_shape<FastMath>(s, p, step, x) : x;
}

}  // namespace kv::dsp
