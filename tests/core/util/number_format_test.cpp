/*
 * Checks the text that format_number gives for doubles and floats: the layout chosen by magnitude,
 * the shortest digits for the type passed in, and the names of non-finite values. A run over
 * pseudo-random bit patterns then checks that the text parses back to the same double.
 */
#include "core/util/number_format.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(NumberFormat, DoubleLayouts) {
    struct Case {
        double v;
        const char* text;
    };
    // The switch to an exponent sits between 9999999999999998.0 and 1e16 at the top, and between
    // 1e-5 and 1e-6 at the bottom.
    const Case cases[] = {
        {48000.0, "48000.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {1.1507282898071236, "1.1507282898071236"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_number(c.v), c.text) << c.text;
    }
}

TEST(NumberFormat, FloatUsesShortestSingleDigits) {
    // Widened to double first, 0.1f would print as 0.10000000149011612.
    EXPECT_EQ(format_number(0.1f), "0.1");
    EXPECT_EQ(format_number(0.7310586f), "0.7310586");
    EXPECT_EQ(format_number(3.4028235e38f), "3.4028235e38");
}

TEST(NumberFormat, NonFiniteAreNamed) {
    EXPECT_EQ(format_number(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_number(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_number(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(NumberFormat, RoundTripsRandomDoubles) {
    // A fixed seed makes failures repeatable; it must not be zero, since these shifts would keep
    // it zero.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double d;
        std::memcpy(&d, &x, sizeof d);
        if (!std::isfinite(d)) continue;
        const std::string s = format_number(d);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    }
}

}  // namespace
}  // namespace kv::core
