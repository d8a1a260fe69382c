// Second-order sections in transposed direct form II, shared by the EQ band,
// the linear-phase kernel design and the room-correction stage. Coefficients
// are normalised by a0; memories that fall below 1e-15 in magnitude are set
// to 0 so decaying filters never linger in denormal range.
#pragma once

#include <cmath>

namespace kv::dsp {

struct BiquadCoeffs {
    float b0 = 0.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

struct BiquadState {
    float s1 = 0.0f;
    float s2 = 0.0f;
};

inline constexpr BiquadCoeffs kPassThroughBiquad{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// Memory magnitude below which a section's state is set to exactly 0.
inline constexpr float kFilterFlushThreshold = 1e-15f;

// One sample through one section. Real-time safe.
[[nodiscard]] inline float process_biquad(const BiquadCoeffs& c, BiquadState& s, float x) noexcept {
    const float y = c.b0 * x + s.s1;
    s.s1 = c.b1 * x - c.a1 * y + s.s2;
    s.s2 = c.b2 * x - c.a2 * y;
    if (std::fabs(s.s1) < kFilterFlushThreshold) s.s1 = 0.0f;
    if (std::fabs(s.s2) < kFilterFlushThreshold) s.s2 = 0.0f;
    return y;
}

[[nodiscard]] inline bool is_finite(const BiquadCoeffs& c) noexcept {
    return std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2) &&
           std::isfinite(c.a1) && std::isfinite(c.a2);
}

}  // namespace kv::dsp
