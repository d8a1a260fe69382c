#include "dsp/fast_math.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>

namespace kv::dsp {
namespace {

// Distance in float steps, counting +0 and -0 as the same point.
std::int64_t steps_between(float a, float b) {
    auto ordered = [](float f) {
        const auto bits = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(f) & 0x7fffffffu);
        return std::signbit(f) ? -bits : bits;
    };
    return std::llabs(ordered(a) - ordered(b));
}

struct Sweep {
    std::uint64_t compared = 0;
    std::uint64_t from_library = 0;  // results not equal to the library's
};

using FloatFn = std::function<float(float)>;
using TrueFn = std::function<long double(float)>;

// Every `stride`-th float bit pattern (both signs, subnormals, infinities, NaNs):
// the fast form is at most one float step from the true value (long double,
// rounded to float) and at most two from the library (whose log10 and tanh
// are up to two steps off themselves); NaN where the library gives NaN.
Sweep sweep_all_floats(const FloatFn& fast, const FloatFn& library, const TrueFn& truth, const std::string& name,
                       std::uint64_t stride) {
    Sweep s;
    for (std::uint64_t b = 0; b <= 0xffffffffu; b += stride) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(b));
        const float lib = library(x);
        const float got = fast(x);
        ++s.compared;
        if (std::isnan(lib)) {
            EXPECT_TRUE(std::isnan(got)) << name << "(" << x << ")";
            continue;
        }
        const auto exact = static_cast<float>(truth(x));
        if (got != lib) ++s.from_library;
        if (steps_between(got, exact) > 1 || steps_between(got, lib) > 2) {
            ADD_FAILURE() << name << "(" << x << ") = " << got << ", true " << exact << ", library " << lib;
            return s;
        }
    }
    return s;
}

TEST(FastMath, EachFunctionIsWithinOneFloatStepOfTheTrueValueEverywhere) {
    struct Row {
        const char* name;
        float (*fast)(float);
        float (*library)(float);
        long double (*truth)(float);
    };
    const Row rows[] = {
        {"exp10", fast_exp10, [](float x) { return std::pow(10.0f, x); },
         [](float x) { return std::pow(10.0L, static_cast<long double>(x)); }},
        {"log10", fast_log10, [](float x) { return std::log10(x); },
         [](float x) { return std::log10(static_cast<long double>(x)); }},
        {"tanh", fast_tanh, [](float x) { return std::tanh(x); },
         [](float x) { return std::tanh(static_cast<long double>(x)); }},
    };
    for (const Row& r : rows) {
        const Sweep s = sweep_all_floats(r.fast, r.library, r.truth, r.name, 16411);
        // Rounding a double result once gives the library's float nearly
        // always (log10 and tanh differ more often: the library's are the
        // less exact there).
        EXPECT_LT(s.from_library * 20, s.compared) << r.name << ": " << s.from_library << " of " << s.compared;
    }
}

TEST(FastMath, PowIsWithinOneFloatStepOverBasesAndExponents) {
    // Bases over every float (0, subnormals, infinity, NaN included) against
    // exponents from the drum curves' range and beyond.
    const float exponents[] = {0.0f, 0.25f, 0.5f, 1.0f, 2.5f, 4.0f, 10.0f, -0.5f, -3.0f, 1e-3f, 37.5f, -150.0f, 1e6f,
                               std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (const float y : exponents) {
        const Sweep s = sweep_all_floats(
            [y](float x) { return fast_pow(x, y); }, [y](float x) { return std::pow(x, y); },
            [y](float x) { return std::pow(static_cast<long double>(x), static_cast<long double>(y)); },
            "pow(., " + std::to_string(y) + ")", 65537);
        EXPECT_LT(s.from_library * 100, s.compared) << y;
    }
    // Exponents over the whole float line for a few bases.
    for (const float x : {0.37f, 1.0f, 1.5f, 10.0f, 1e-9f}) {
        (void)sweep_all_floats(
            [x](float y) { return fast_pow(x, y); }, [x](float y) { return std::pow(x, y); },
            [x](float y) { return std::pow(static_cast<long double>(x), static_cast<long double>(y)); },
            "pow(" + std::to_string(x) + ", .)", 65537);
    }
}

TEST(FastMath, EdgesAreTheLibrarys) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(fast_log10(0.0f), -kInf);
    EXPECT_TRUE(std::isnan(fast_log10(-1.0f)));
    EXPECT_EQ(fast_log10(1.0f), 0.0f);
    EXPECT_EQ(fast_log10(1000.0f), 3.0f);
    EXPECT_EQ(fast_exp10(0.0f), 1.0f);
    EXPECT_EQ(fast_exp10(2.0f), 100.0f);
    EXPECT_EQ(fast_pow(0.0f, 2.5f), 0.0f);
    EXPECT_EQ(fast_pow(1.0f, 2.5f), 1.0f);
    EXPECT_EQ(fast_tanh(kInf), 1.0f);
    EXPECT_EQ(fast_tanh(-kInf), -1.0f);
    EXPECT_TRUE(std::signbit(fast_tanh(-0.0f)));
}

// The paired tanh is fast_tanh in each lane, to the bit: over a sweep of
// every float pattern (each against a partner from elsewhere on the line, so
// the pair leaves its main range from either lane) and over a dense sweep of
// the range where both lanes take the paired arithmetic.
TEST(FastMath, TanhPairIsFastTanhInEachLane) {
    auto same = [](float x0, float x1) {
        const FloatPair got = fast_tanh_pair(x0, x1);
        const float want0 = fast_tanh(x0);
        const float want1 = fast_tanh(x1);
        const bool ok = std::bit_cast<std::uint32_t>(got.first) == std::bit_cast<std::uint32_t>(want0) &&
                        std::bit_cast<std::uint32_t>(got.second) == std::bit_cast<std::uint32_t>(want1);
        if (!ok) ADD_FAILURE() << "tanh pair (" << x0 << ", " << x1 << ") = (" << got.first << ", " << got.second
                               << "), each alone (" << want0 << ", " << want1 << ")";
        return ok;
    };
    for (std::uint64_t b = 0; b <= 0xffffffffu; b += 16411) {
        const auto bits = static_cast<std::uint32_t>(b);
        const float x = std::bit_cast<float>(bits);
        const float partner = std::bit_cast<float>(bits * 2654435761u);
        if (!same(x, partner) || !same(partner, x)) return;
    }
    // 2^-10 up to 9.1 and their negatives: both lanes in the main range.
    for (std::uint32_t bits = 0x3a800000u; bits < 0x41119999u; bits += 97) {
        const float x = std::bit_cast<float>(bits);
        if (!same(x, -0.73f * x) || !same(-x, x * 1.37f)) return;
    }
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float edges[] = {0.0f, -0.0f, 0x1p-10f, -0x1p-10f, 0x1.fffffep-11f, 9.1f, -9.1f, 9.099999f,
                           kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 1e-30f, 0.5f};
    for (const float a : edges) {
        for (const float b : edges) {
            if (!same(a, b)) return;
        }
    }
}

}  // namespace
}  // namespace kv::dsp
