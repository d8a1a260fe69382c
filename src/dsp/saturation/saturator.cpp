/*
 * Bends samples along a selectable curve at twice the sample rate, filters the result and blends
 * it with the dry input. Parameters first go through a change check that redesigns filters and
 * curve constants only when needed. Each sample then becomes two points, the midpoint from the
 * previous input and the input itself, which are biased, shaped, freed of their DC offset and run
 * through two anti-alias sections. The second result is kept and passes a tone filter at the base
 * rate. The Math type picks library or fast functions for the same signal path, and mono
 * processing uses the left side's memories.
 */
#include "dsp/saturation/saturator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "dsp/fast_math.hpp"
#include "dsp/sample_guard.hpp"

namespace kv::dsp {
namespace {

constexpr float kSaturatorPi = 3.1415927f;
constexpr float kSaturatorTwoPi = 6.2831855f;
constexpr float kFlush = 1e-15f;

// Bilinear low-pass biquad for angular frequency w and damping alpha.
BiquadCoeffs lowpass(float w, float alpha) {
    const float cw = std::cos(w);
    const float norm = 1.0f + alpha;
    BiquadCoeffs c;
    // The numerator sums to 2(1 - cw) / norm and so does 1 + a1 + a2, which gives a gain of 1 at
    // DC whatever the damping.
    c.b0 = (1.0f - cw) / 2.0f / norm;
    c.b1 = (1.0f - cw) / norm;
    c.b2 = c.b0;
    c.a1 = -2.0f * cw / norm;
    c.a2 = (1.0f - alpha) / norm;
    return c;
}

// Mix share clamped to 0..1; a NaN share counts as 0 (dry).
inline float clamp_share(float w) { return std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f); }

inline float flush(float v) { return std::fabs(v) < kFlush ? 0.0f : v; }

// Transposed direct form II step without flushing (the caller flushes).
inline float tdf2(const BiquadCoeffs& c, float& z1, float& z2, float x) {
    const float y = c.b0 * x + z1;
    // z1 has to be updated before z2, because it needs the z2 left by the previous sample.
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
}

template <class Math>
float curve(const Saturator& sat, float x);

// The curve at the two points of one oversampled sample. The points do not
// depend on each other, so the fast form evaluates a tanh curve's two
// values side by side (each lane fast_tanh's exact result).
template <class Math>
[[gnu::always_inline]] inline FloatPair curve_pair(const Saturator& sat, float x0, float x1) {
    if constexpr (std::is_same_v<Math, FastMath>) {
        switch (sat.character) {
            // These characters leave the switch for the scalar calls at the end; only the tanh
            // curves have a paired form.
            case 2:
            case 3:
            case 4:
            case 5: break;
            case 0: {
                // Must stay the same formula as case 0 of curve, since dc_offset is computed there
                // and subtracted from this result.
                const FloatPair t =
                    fast_tanh_pair((0.18f * x0 * x0 + x0) * sat.k, (0.18f * x1 * x1 + x1) * sat.k);
                return {t.first / sat.asym_tanh_norm, t.second / sat.asym_tanh_norm};
            }
            default: {  // 1 and every value from 6 up
                const FloatPair t = fast_tanh_pair(x0 * sat.k, x1 * sat.k);
                return {t.first / sat.tanh_norm, t.second / sat.tanh_norm};
            }
        }
    }
    return {curve<Math>(sat, x0), curve<Math>(sat, x1)};
}

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v2u = std::uint64_t __attribute__((vector_size(16)));

// Every lane of a comparison's result set.
[[gnu::always_inline]] inline bool all_lanes(v4i mask) {
#if defined(__SSE__)
    // A true lane is all ones, so its sign bit is set; the four sign bits gathered together read
    // 15 only when every lane is true.
    return __builtin_ia32_movmskps(reinterpret_cast<v4f>(mask)) == 15;
#else
    const v2u halves = reinterpret_cast<v2u>(mask);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
#endif
}

// One shaped point (the curve's value less its DC offset) through both
// anti-alias sections. The four new memories are then flushed and checked
// side by side: flush() lane by lane, and one test of the four (a
// non-finite input must not stay in the recursion).
[[gnu::always_inline]] inline float filter_point(const Saturator& sat, float v, float* aa) {
    float z[4] = {aa[0], aa[1], aa[2], aa[3]};
    const float y1 = tdf2(sat.aa_section1, z[0], z[1], v);
    const float y2 = tdf2(sat.aa_section2, z[2], z[3], y1);
    v4f m = {z[0], z[1], z[2], z[3]};
    const v4i magnitude = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    const v4f flush_below = {kFlush, kFlush, kFlush, kFlush};
    constexpr float kMax = std::numeric_limits<float>::max();
    const v4f largest = {kMax, kMax, kMax, kMax};
    const v4f size = reinterpret_cast<v4f>(reinterpret_cast<v4i>(m) & magnitude);
    // Negating "below" rather than testing "at least" keeps NaN lanes, as a NaN compares false.
    // They then fail the comparison with the largest float, as infinities do, and one such lane
    // clears all four memories.
    const v4i keep = ~(size < flush_below);
    m = reinterpret_cast<v4f>(reinterpret_cast<v4i>(m) & keep);
    const v4i finite = reinterpret_cast<v4f>(reinterpret_cast<v4i>(size) & keep) <= largest;
    if (!all_lanes(finite)) m = v4f{0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(aa, &m, sizeof m);
    return y2;
}

template <class Math>
[[gnu::always_inline]] inline float process_channel(Saturator& sat, float x, float& prev, float* aa, float& tz1, float& tz2) {
    // Linear interpolation supplies the extra point: prev 0.2 and x 0.6 give 0.4. It lies earlier
    // in time than x, so it must enter the filters first.
    const float mid = (prev + x) * 0.5f;
    const FloatPair shaped = curve_pair<Math>(sat, mid + sat.bias, x + sat.bias);
    (void)filter_point(sat, shaped.first - sat.dc_offset, aa);  // the midpoint's output is decimated away
    // Uses the memories as the midpoint left them; skipping that earlier call would run the
    // sections at half the rate they were designed for.
    const float kept = filter_point(sat, shaped.second - sat.dc_offset, aa);
    // A non-finite input is remembered as 0, so it cannot spoil the next sample's midpoint.
    prev = finite_or_zero(x);
    const float toned = tdf2(sat.tone_filter, tz1, tz2, kept);
    tz1 = flush(tz1);
    tz2 = flush(tz2);
    if (!std::isfinite(tz1) || !std::isfinite(tz2)) tz1 = tz2 = 0.0f;
    return toned;
}

}  // namespace

Saturator new_saturator(float sample_rate) {
    Saturator sat;  // memories zero; stored rate NaN so the design below runs
    set_saturator_drive(sat, 0.0f, 1, 12000.0f, sample_rate);
    return sat;
}

// Drives up to 1 are used directly with negatives raised to 0, while larger ones are read on a
// scale from 1 to 10: 5.5 gives 0.5, and 10 or more gives 1.
float set_saturator_drive(Saturator& sat, float drive, std::uint8_t character, float tone,
                          float sample_rate) {
    // 1. Drive mapping. A NaN drive keeps the previous amount.
    float d = drive > 1.0f ? std::clamp((drive - 1.0f) / 9.0f, 0.0f, 1.0f) : std::max(drive, 0.0f);
    if (std::isnan(drive)) d = sat.drive_amount;
    sat.drive_amount = d;
    sat.character = character;

    // 2. Anti-alias low-pass at the doubled rate (memories kept).
    if (!(sample_rate == sat.sample_rate)) {
        sat.sample_rate = sample_rate;
        sat.oversampled_rate = 2.0f * sample_rate;
        const float fs2 = sat.oversampled_rate;
        // At 48000 the doubled rate is 96000 and the cutoff is min(21600, 47040) = 21600.
        const float fc = std::min(0.45f * sample_rate, 0.49f * fs2);
        const float w = kSaturatorTwoPi * fc / fs2;
        const float sw = std::sin(w);
        // The two divisors give the section dampings of a fourth-order Butterworth low-pass.
        const BiquadCoeffs s1 = lowpass(w, sw / 1.0824f);
        const BiquadCoeffs s2 = lowpass(w, sw / 2.6132f);
        // Both sections are replaced together or not at all, so a rate that yields non-finite
        // coefficients leaves the earlier pair in place.
        if (is_finite(s1) && is_finite(s2)) {
            sat.aa_section1 = s1;
            sat.aa_section2 = s2;
        }
    }

    // 3. Tone low-pass.
    const float hi = 0.49f * sample_rate;
    // A NaN tone fails both comparisons and reaches f, where the finite check below rejects it and
    // keeps the old filter. At 48000, a tone of 30000 is limited to 23520.
    const float f = tone < 200.0f ? 200.0f : (tone > hi ? hi : tone);
    const float tw = kSaturatorTwoPi * f / sample_rate;
    const BiquadCoeffs tc = lowpass(tw, std::sin(tw) / 1.414f);
    if (std::isfinite(f) && is_finite(tc)) {
        sat.tone_freq = f;
        sat.tone_filter = tc;
    }

    // 4.-7. Curve constants.
    const float dk = std::max(d, 0.001f);
    // For d from 0 to 1, k runs from about 0.5 to 10.5, with the square giving finer control at
    // low drive.
    const float k = dk * dk * 10.0f + 0.5f;
    sat.k = k;
    // Each norm is the curve's own value at x = 1, here (0.18 + 1) * k inside the tanh, so
    // full-scale input maps to 1. The floor keeps the divisor above zero.
    sat.asym_tanh_norm = std::max(std::tanh(1.18f * k), 1e-6f);
    sat.atan_norm = std::max(std::atan(2.2f * k), 1e-6f);
    sat.clip_threshold = 1.0f / (0.18f * k + 1.0f);
    sat.fold_factor = 0.35f * k + 1.0f;
    sat.sine_factor = 0.6f * k + 1.0f;
    // As k is at least about 0.5, sine_factor is at least 1.3; the minimum then picks 1 and the
    // norm comes out as about 1.
    sat.sine_norm = std::max(std::sin(std::min(sat.sine_factor, 1.0f) * kSaturatorPi * 0.5f), 1e-6f);
    sat.tanh_norm = std::max(std::tanh(k), 1e-6f);
    // Characters from 6 up are character 1 in every respect, bias included.
    const bool biased = character == 0 || character == 1 || character >= 6;
    sat.bias = biased ? std::sqrt(d) * 0.18f : 0.0f;
    // Has to come last, because the curve reads the character, k and norms set above. Silence then
    // shapes to exactly this offset, which the sample path subtracts.
    sat.dc_offset = saturate_sample(sat, sat.bias);
    return sat.dc_offset;
}

namespace {

template <class Math>
float curve(const Saturator& sat, float x) {
    switch (sat.character) {
        case 0:
            return Math::tanh((0.18f * x * x + x) * sat.k) / sat.asym_tanh_norm;
        case 2:
            return std::atan(x * (sat.k * 2.2f)) / sat.atan_norm;
        case 3: {
            const float t = sat.clip_threshold;
            return std::clamp(x, -t, t) / t;
        }
        case 4: {
            // A triangle wave with a period of 4 in x * fold_factor: products of 1, 2 and 3 give
            // 1, 0 and -1, so louder input folds back instead of clipping.
            const float y = x * sat.fold_factor + 1.0f;
            return 1.0f - std::fabs(y - 4.0f * std::floor(0.25f * y) - 2.0f);
        }
        case 5:
            return Math::sin(x * sat.sine_factor * kSaturatorPi * 0.5f) / sat.sine_norm;
        default:  // 1 and every value from 6 up
            return Math::tanh(x * sat.k) / sat.tanh_norm;
    }
}

}  // namespace

float saturate_sample(const Saturator& sat, float x) { return curve<LibraryMath>(sat, x); }

void follow_saturator_params(Saturator& sat, const SaturatorParams& params, float sample_rate) {
    // Compares the raw parameters, not the mapped drive. The negated equality treats NaN as
    // changed.
    if (!(params.drive == sat.last_drive) || !(params.tone == sat.last_tone) ||
        params.character != sat.last_character || !(sample_rate == sat.last_sample_rate)) {
        set_saturator_drive(sat, params.drive, params.character, params.tone, sample_rate);
        sat.last_drive = params.drive;
        sat.last_tone = params.tone;
        sat.last_character = params.character;
        sat.last_sample_rate = sample_rate;
    }
}

float saturator_wet_share(float mix) { return clamp_share(mix); }

float process_saturator_mono_sample(Saturator& sat, float x, const SaturatorParams& params, float sample_rate) {
    // Bypass leaves the memories untouched, so processing resumes from the state it last had.
    if (params.on != 1) return x;
    follow_saturator_params(sat, params, sample_rate);
    const float wet = process_channel<LibraryMath>(sat, x, sat.prev_l, sat.aa_l, sat.tone_l_z1, sat.tone_l_z2);
    const float w = clamp_share(params.mix);
    return x * (1.0f - w) + wet * w;
}

// Reads no parameters: the caller must already have run follow_saturator_params and pass a share
// within 0..1, as saturator_wet_share returns.
float run_saturator_mono_sample_fast(Saturator& sat, float x, float wet_share) {
    const float wet = process_channel<FastMath>(sat, x, sat.prev_l, sat.aa_l, sat.tone_l_z1, sat.tone_l_z2);
    return x * (1.0f - wet_share) + wet * wet_share;
}

float process_saturator_mono_sample_fast(Saturator& sat, float x, const SaturatorParams& params, float sample_rate) {
    if (params.on != 1) return x;
    follow_saturator_params(sat, params, sample_rate);
    return run_saturator_mono_sample_fast(sat, x, clamp_share(params.mix));
}

// Both sides share one design but keep separate memories, so neither side's signal affects the
// other.
StereoSample process_saturator_sample(Saturator& sat, float left, float right,
                                      const SaturatorParams& params, float sample_rate) {
    if (params.on != 1) return {left, right};
    follow_saturator_params(sat, params, sample_rate);
    const float wet_l = process_channel<LibraryMath>(sat, left, sat.prev_l, sat.aa_l, sat.tone_l_z1, sat.tone_l_z2);
    const float wet_r = process_channel<LibraryMath>(sat, right, sat.prev_r, sat.aa_r, sat.tone_r_z1, sat.tone_r_z2);
    const float w = clamp_share(params.mix);
    return {left * (1.0f - w) + wet_l * w, right * (1.0f - w) + wet_r * w};
}

}  // namespace kv::dsp
