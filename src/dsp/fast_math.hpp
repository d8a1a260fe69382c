// Float functions evaluated in double arithmetic and inlined, for per-sample
// code where the library's float calls dominate (a drum voice spends most of
// its time in tanh, log10 and pow once its chain is on).
//
// Each result is a double-precision value rounded once to float: at most
// one float step from the true value (nearly always the correctly rounded
// float) and at most two from the library's float functions (whose log10
// and tanh are themselves up to two steps off): a relative difference of
// 2.4e-7 at worst, far below anything audible.
// Arguments outside the range a polynomial covers (non-finite, huge,
// subnormal results) go to the library, so those edges behave exactly as
// std:: does.
//
// Pure functions; real-time safe, any thread.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace kv::dsp {
namespace fast_math_detail {

inline constexpr double kLn2 = 0x1.62e42fefa39efp-1;
inline constexpr double kLog2e = 0x1.71547652b82fep+0;
inline constexpr double kLn10 = 0x1.26bb1bbb55516p+1;
inline constexpr double kLog10e = 0x1.bcb7b1526e50ep-2;

// The nearest whole number to |v| < 2^51 (ties to even): adding 1.5 * 2^52
// leaves no fraction bits. std::nearbyint is a library call on baseline x86-64.
[[nodiscard]] inline double round_whole(double v) noexcept {
    constexpr double kShift = 0x1.8p52;
    return (v + kShift) - kShift;
}

// 2^(j/32), j = 0..31.
inline constexpr double kExp2Table[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0,
    0x1.11301d0125b51p+0, 0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0,
    0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0, 0x1.306fe0a31b715p+0,
    0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0,
    0x1.6247eb03a5585p+0, 0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0,
    0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0, 0x1.8ace5422aa0dbp+0,
    0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0,
    0x1.cb720dcef9069p+0, 0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0,
    0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};

// e^x for |x| below about 700, relative error below 1e-11: x = (32 n + j)
// ln 2 / 32 + r with |r| <= ln 2 / 64 (ln 2 / 32 split in two parts so r is
// exact), e^r by a degree-4 polynomial, 2^(j/32) from the table and 2^n put
// into the exponent.
[[nodiscard]] inline double exp_d(double x) noexcept {
    const double k = round_whole(x * 0x1.71547652b82fep+5);
    const double r = (x - k * 0x1.62e42fee00000p-6) - k * 0x1.a39ef35793c76p-38;
    const auto ki = static_cast<std::int64_t>(k);
    const double z = r * r;
    const double p = (1.0 + r) + z * (0.5 + r * (1.0 / 6.0)) + (z * z) * (1.0 / 24.0);
    const auto scale = static_cast<std::uint64_t>((ki >> 5) + 1023) << 52;
    return p * kExp2Table[ki & 31] * std::bit_cast<double>(scale);
}

// 1/c and ln c for the 64 bins of a mantissa in [1, 2): c near each bin's
// centre (1 exactly for the first, so values near 1 keep their precision).
inline constexpr double kLogInverse[64] = {
    0x1.0000000000000p+0, 0x1.f440000000000p-1, 0x1.ecc0000000000p-1, 0x1.e580000000000p-1,
    0x1.de60000000000p-1, 0x1.d780000000000p-1, 0x1.d0c0000000000p-1, 0x1.ca40000000000p-1,
    0x1.c400000000000p-1, 0x1.bde0000000000p-1, 0x1.b7e0000000000p-1, 0x1.b200000000000p-1,
    0x1.ac60000000000p-1, 0x1.a6e0000000000p-1, 0x1.a160000000000p-1, 0x1.9c20000000000p-1,
    0x1.9700000000000p-1, 0x1.9200000000000p-1, 0x1.8d40000000000p-1, 0x1.8860000000000p-1,
    0x1.83c0000000000p-1, 0x1.7f40000000000p-1, 0x1.7ae0000000000p-1, 0x1.7680000000000p-1,
    0x1.7240000000000p-1, 0x1.6e20000000000p-1, 0x1.6a20000000000p-1, 0x1.6620000000000p-1,
    0x1.6240000000000p-1, 0x1.5e80000000000p-1, 0x1.5ac0000000000p-1, 0x1.5720000000000p-1,
    0x1.53a0000000000p-1, 0x1.5020000000000p-1, 0x1.4ca0000000000p-1, 0x1.4960000000000p-1,
    0x1.4600000000000p-1, 0x1.42e0000000000p-1, 0x1.3fc0000000000p-1, 0x1.3ca0000000000p-1,
    0x1.39a0000000000p-1, 0x1.36a0000000000p-1, 0x1.33a0000000000p-1, 0x1.30e0000000000p-1,
    0x1.2e00000000000p-1, 0x1.2b40000000000p-1, 0x1.2880000000000p-1, 0x1.25e0000000000p-1,
    0x1.2340000000000p-1, 0x1.20c0000000000p-1, 0x1.1e20000000000p-1, 0x1.1bc0000000000p-1,
    0x1.1940000000000p-1, 0x1.16e0000000000p-1, 0x1.1480000000000p-1, 0x1.1240000000000p-1,
    0x1.0fe0000000000p-1, 0x1.0dc0000000000p-1, 0x1.0b80000000000p-1, 0x1.0960000000000p-1,
    0x1.0740000000000p-1, 0x1.0520000000000p-1, 0x1.0300000000000p-1, 0x1.0100000000000p-1,
};
inline constexpr double kLogOfCentre[64] = {
    0x0.0p+0, 0x1.7c61b1cf5dee0p-6, 0x1.39f07ba0ebd62p-5,
    0x1.b35dd9b58baadp-5, 0x1.163d6ef957a03p-4, 0x1.518874226130ap-4,
    0x1.8c985e9b9ec84p-4, 0x1.c6494a2e418a6p-4, 0x1.fe89139dbd566p-4,
    0x1.1b35ae3b81dbfp-3, 0x1.36f4c27577593p-3, 0x1.527e5e4a1b58dp-3,
    0x1.6d35fee52b83bp-3, 0x1.87ad07c493478p-3, 0x1.a27cc30640ecbp-3,
    0x1.bc69684aee63ep-3, 0x1.d60a17f903515p-3, 0x1.ef5ade4dcffe6p-3,
    0x1.03d95a1d67686p-2, 0x1.107e404ab0f81p-2, 0x1.1ca28c64bae54p-2,
    0x1.2896a13e086a4p-2, 0x1.34585a594b8adp-2, 0x1.403d086cea79cp-2,
    0x1.4becf95d97913p-2, 0x1.5765f1749da6bp-2, 0x1.62a5afc06121fp-2,
    0x1.6e056aa4421d5p-2, 0x1.792955fdf47a2p-2, 0x1.840f1e12667f0p-2,
    0x1.8f12e873862c8p-2, 0x1.99d5d8130607dp-2, 0x1.a4558a1c9b824p-2,
    0x1.aef113b0bc778p-2, 0x1.b9a90a06bcb3ep-2, 0x1.c3b6fb361e301p-2,
    0x1.ce42f18064743p-2, 0x1.d81ff2cce8a4ep-2, 0x1.e21582ecdbf74p-2,
    0x1.ec241d5e2ffd0p-2, 0x1.f5e3c0b5425c6p-2, 0x1.ffbb60ca863b3p-2,
    0x1.04d5ba679ac9bp-1, 0x1.096eb58872addp-1, 0x1.0e4898611cce1p-1,
    0x1.12f799594efbcp-1, 0x1.17b1ac17cbd5bp-1, 0x1.1c3f41fa97c6bp-1,
    0x1.20d74d2fbafe5p-1, 0x1.25413d529caeep-1, 0x1.29ee409f15440p-1,
    0x1.2e32c3d74d58bp-1, 0x1.32bab3a7b21e8p-1, 0x1.37123b54987b6p-1,
    0x1.3b7344be40311p-1, 0x1.3fa238ac248a5p-1, 0x1.44163ef7283d9p-1,
    0x1.481abdce327f6p-1, 0x1.4c649aff0ee16p-1, 0x1.5079fd47366f8p-1,
    0x1.5497c729233afp-1, 0x1.58be1b857aebep-1, 0x1.5ced1e17c35c5p-1,
    0x1.60e52f45788e3p-1,
};

// ln x for a positive normal float, absolute error below 1e-14 and relative
// below 1e-11: x = 2^e m, m in [1, 2); with c from m's bin, ln x =
// e ln 2 + ln c + ln(1 + r), r = m/c - 1 exact and |r| < 1/64, the last by a
// degree-6 polynomial.
[[nodiscard]] inline double log_d(float x) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const int e = static_cast<int>(bits >> 23) - 127;
    const std::uint32_t j = (bits >> 17) & 63u;
    const double m = static_cast<double>(std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u));
    const double r = m * kLogInverse[j] - 1.0;
    const double z = r * r;
    const double p = r + z * ((-0.5 + r * (1.0 / 3.0)) + z * ((-0.25 + r * 0.2) + z * (-1.0 / 6.0)));
    return (static_cast<double>(e) * kLn2 + kLogOfCentre[j]) + p;
}

[[nodiscard]] inline bool positive_normal(float x) noexcept {
    return x >= 1.17549435e-38f && x <= 3.40282347e+38f;
}

}  // namespace fast_math_detail

// std::pow(10.0f, x).
[[nodiscard]] inline float fast_exp10(float x) noexcept {
    if (!(x > -37.0f && x < 38.0f)) return std::pow(10.0f, x);
    return static_cast<float>(fast_math_detail::exp_d(static_cast<double>(x) * fast_math_detail::kLn10));
}

// std::log10(x).
[[nodiscard]] inline float fast_log10(float x) noexcept {
    if (!fast_math_detail::positive_normal(x)) return std::log10(x);
    return static_cast<float>(fast_math_detail::log_d(x) * fast_math_detail::kLog10e);
}

// std::pow(x, y).
[[nodiscard]] inline float fast_pow(float x, float y) noexcept {
    if (!fast_math_detail::positive_normal(x) || !(std::fabs(y) < 1024.0f)) return std::pow(x, y);
    const double l = static_cast<double>(y) * fast_math_detail::log_d(x);
    // Results that overflow or turn subnormal as a float.
    if (!(l > -87.0 && l < 88.0)) return std::pow(x, y);
    return static_cast<float>(fast_math_detail::exp_d(l));
}

// std::tanh(x).
[[nodiscard]] inline float fast_tanh(float x) noexcept {
    const float a = std::fabs(x);
    if (!(a < 9.1f)) {
        // From 13 ln 2 = 9.01 on, tanh is within half a step of +-1.
        return std::isnan(x) ? x : std::copysign(1.0f, x);
    }
    const double ad = static_cast<double>(a);
    double t;
    if (ad < 0x1p-10) {
        // The series, where 1 - 2/(e^2a + 1) would cancel too many digits.
        const double z = ad * ad;
        t = ad + ad * z * (-1.0 / 3.0 + z * (2.0 / 15.0));
    } else {
        t = 1.0 - 2.0 / (fast_math_detail::exp_d(2.0 * ad) + 1.0);
    }
    return static_cast<float>(std::copysign(t, static_cast<double>(x)));
}

// fast_tanh of two values at once, each lane exactly fast_tanh's result:
// the same double operations in the same order, two lanes to an
// instruction (the oversampling saturator shapes two points per sample).
// A lane outside the main range (tiny, near +-1, NaN) sends both through
// fast_tanh.
struct FloatPair {
    float first;
    float second;
};

[[nodiscard, gnu::always_inline]] inline FloatPair fast_tanh_pair(float x0, float x1) noexcept {
    using v2d = double __attribute__((vector_size(16)));
    using v2i = std::int64_t __attribute__((vector_size(16)));
    using v2u = std::uint64_t __attribute__((vector_size(16)));
    const float a0 = std::fabs(x0);
    const float a1 = std::fabs(x1);
    if (!(a0 < 9.1f && a1 < 9.1f && a0 >= 0x1p-10f && a1 >= 0x1p-10f)) return {fast_tanh(x0), fast_tanh(x1)};
    const v2d ad = {static_cast<double>(a0), static_cast<double>(a1)};
    // exp_d(2 a), lane by lane.
    const v2d x = 2.0 * ad;
    const v2d shift = {0x1.8p52, 0x1.8p52};
    const v2d k = (x * 0x1.71547652b82fep+5 + shift) - shift;
    const v2d r = (x - k * 0x1.62e42fee00000p-6) - k * 0x1.a39ef35793c76p-38;
    const v2i ki = __builtin_convertvector(k, v2i);
    const v2d z = r * r;
    const v2d p = (1.0 + r) + z * (0.5 + r * (1.0 / 6.0)) + (z * z) * (1.0 / 24.0);
    const v2d table = {fast_math_detail::kExp2Table[ki[0] & 31], fast_math_detail::kExp2Table[ki[1] & 31]};
    // k >= 0 here, so the exponent's shift needs no sign.
    const v2u scale = ((reinterpret_cast<v2u>(ki) >> 5) + 1023u) << 52;
    const v2d e = p * table * reinterpret_cast<v2d>(scale);
    const v2d t = 1.0 - 2.0 / (e + 1.0);
    return {static_cast<float>(std::copysign(t[0], static_cast<double>(x0))),
            static_cast<float>(std::copysign(t[1], static_cast<double>(x1)))};
}

// The two ways a kernel written once over a math policy can evaluate its
// functions: the library's calls (the formulas as written, the reference)
// and the forms above.
struct LibraryMath {
    static float exp(float x) noexcept { return std::exp(x); }
    static float exp10(float x) noexcept { return std::pow(10.0f, x); }
    static float log10(float x) noexcept { return std::log10(x); }
    static float pow(float x, float y) noexcept { return std::pow(x, y); }
    static float sin(float x) noexcept { return std::sin(x); }
    static float tanh(float x) noexcept { return std::tanh(x); }
};

struct FastMath {
    // The tone's exp and sin stay the library's: the inline forms were no
    // faster there, and default hits then keep their exact samples.
    static float exp(float x) noexcept { return std::exp(x); }
    static float exp10(float x) noexcept { return fast_exp10(x); }
    static float log10(float x) noexcept { return fast_log10(x); }
    static float pow(float x, float y) noexcept { return fast_pow(x, y); }
    static float sin(float x) noexcept { return std::sin(x); }
    static float tanh(float x) noexcept { return fast_tanh(x); }
};

}  // namespace kv::dsp
