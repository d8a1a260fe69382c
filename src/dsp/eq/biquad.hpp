// Second-order sections in transposed direct form II, shared by the EQ band,
// the linear-phase kernel design and the room-correction stage. Coefficients
// are normalised by a0 (designed in double, stored in single precision);
// memories that fall below 1e-15 in magnitude are set to 0 so decaying
// filters never linger in denormal range.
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

// A section as designed in double (its b0 … a2 as the cookbook writes
// them), divided through by a0 in double.
struct Biquad64Coeffs {
    double b0 = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

[[nodiscard]] inline Biquad64Coeffs normalised_biquad64(double b0, double b1, double b2, double a0, double a1,
                                                        double a2) noexcept {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The same section stored in single precision: the designs run in double
// (in single precision cos(w0) is 1 or its neighbour for low corners at
// high rates), and only the normalised result is rounded.
[[nodiscard]] inline BiquadCoeffs normalised_biquad(double b0, double b1, double b2, double a0, double a1,
                                                   double a2) noexcept {
    const Biquad64Coeffs c = normalised_biquad64(b0, b1, b2, a0, a1, a2);
    return {static_cast<float>(c.b0), static_cast<float>(c.b1), static_cast<float>(c.b2),
            static_cast<float>(c.a1), static_cast<float>(c.a2)};
}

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

// Largest pole radius a section may have to count as usable; the margin
// keeps poles off the unit circle itself. Low corners at high rates put poles
// within about w0 of z = 1, and rounding the coefficients to single precision
// moves such poles by up to about 3e-4, onto or past the circle: cuts below
// roughly 14 Hz at 384 kHz, 7 Hz at 192 kHz or 4 Hz at 96 kHz can have no
// usable single-precision design.
inline constexpr double kMaxPoleRadius = 1.0 - 1e-6;

// Magnitude above which a filter's output can only come from a runaway
// section (100 dB above full scale): the filter state is then cleared.
inline constexpr float kFilterOutputBound = 1e5f;

// True when the section's coefficients, exactly as stored, are finite and put
// both poles (roots of z^2 + a1 z + a2) inside kMaxPoleRadius.
[[nodiscard]] inline bool is_stable(const BiquadCoeffs& c) noexcept {
    if (!is_finite(c)) return false;
    const double a1 = c.a1;
    const double a2 = c.a2;
    const double disc = a1 * a1 - 4.0 * a2;
    if (disc < 0.0) return a2 < kMaxPoleRadius * kMaxPoleRadius;  // |p|^2 = a2
    const double root = std::sqrt(disc);
    const double largest = (std::fabs(a1) + root) * 0.5;  // the real pole of larger magnitude
    return largest < kMaxPoleRadius;
}

// The output guard of a filter cascade: true while |y| is within bound (false
// for NaN and infinities too).
[[nodiscard]] inline bool within_output_bound(float y) noexcept {
    return std::fabs(y) <= kFilterOutputBound;
}

}  // namespace kv::dsp
