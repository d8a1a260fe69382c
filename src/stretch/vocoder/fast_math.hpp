// The polynomial approximations of the phase vocoder's frame steps. They are
// part of the stretcher's reference behaviour (its output is defined with
// them), and they are cheaper than the library calls on the audio thread.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kv::stretch {

inline constexpr float kPi = std::numbers::pi_v<float>;
inline constexpr float kTwoPi = 2.0F * std::numbers::pi_v<float>;

// Wraps a phase to [−π, π).
[[nodiscard]] inline float princarg(float phi) noexcept {
    return phi - kTwoPi * std::floor(phi / kTwoPi + 0.5F);
}

[[nodiscard]] inline float fast_atan2(float y, float x) noexcept {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    // fmax and fmin, NaN rules included, without the library calls.
    const float hi = (ay > ax || ax != ax) ? ay : ax;
    const float lo = (ay < ax || ax != ax) ? ay : ax;
    const float a = hi > 0.0F ? lo / hi : 0.0F;
    const float t = a * a;
    float p = a * (0.99999934F +
                   t * (-0.3332986F +
                        t * (0.19946535F +
                             t * (-0.13908483F +
                                  t * (0.09641838F + t * (-0.055907615F + t * (0.021859808F - 0.0040537254F * t)))))));
    if (ay > ax) p = 0.5F * kPi - p;
    if (x < 0.0F) p = kPi - p;
    return y < 0.0F ? -p : p;
}

struct SinCos {
    float sin = 0.0F;
    float cos = 1.0F;
};

// Sine and cosine of an angle in [−π, π].
[[nodiscard]] inline SinCos fast_sin_cos(float theta) noexcept {
    float sign = 1.0F;
    if (theta > 0.5F * kPi) {
        theta = kPi - theta;
        sign = -1.0F;
    } else if (theta < -0.5F * kPi) {
        theta = -kPi - theta;
        sign = -1.0F;
    }
    const float t = theta * theta;
    const float s = theta * (1.0F + t * (-0.16666648F + t * (0.0083329F + t * (-1.98009e-4F + 2.59049e-6F * t))));
    const float c = 0.99999994F + t * (-0.49999905F + t * (0.041663583F + t * (-0.0013853705F + 2.315395e-5F * t)));
    return {s, sign * c};
}

// 2^(−w) for a whole w in [−126, 126], exactly.
[[nodiscard]] inline float exp2_neg_whole(int w) noexcept {
    return std::bit_cast<float>(static_cast<std::uint32_t>(127 - w) << 23);
}

// e^(−a) for 0 ≤ a ≤ 16.
[[nodiscard]] inline float fast_exp_neg(float a) noexcept {
    const float t = 1.442695F * a;
    const float y = t < 126.0F ? t : 126.0F;  // fmin(t, 126), a NaN giving 126
    const float whole = std::floor(y);
    const float f = y - whole;
    const float poly =
        0.99999994F + f * (-0.69314325F + f * (0.24018002F + f * (-0.05530109F + f * (0.009212569F - 0.0009482315F * f))));
    // A product with a power of two rounds once, as ldexp does.
    const int w = static_cast<int>(whole);
    return w >= -126 ? poly * exp2_neg_whole(w) : std::ldexp(poly, -w);
}

// u²(3 − 2u): the smooth step used for the vocoder's soft thresholds.
[[nodiscard]] inline float smooth_step(float u) noexcept { return u * u * (3.0F - 2.0F * u); }

}  // namespace kv::stretch
