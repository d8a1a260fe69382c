/*
 * Pins down what narrowing conversions return at and beyond the limits of the target type, where a
 * plain cast would be undefined for integers.
 */
#include "core/util/convert.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(Convert, SaturatingIntegerCasts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturate_cast<std::int32_t>(nan), 0);
    EXPECT_EQ(saturate_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturate_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
    // Truncates toward zero; rounding down would give -3.
    EXPECT_EQ(saturate_cast<std::int32_t>(-2.9), -2);
    EXPECT_EQ(saturate_cast<std::uint8_t>(300.0), 255);
    EXPECT_EQ(saturate_cast<std::uint8_t>(-1.0), 0);
    EXPECT_EQ(saturate_cast<std::uint32_t>(4294967295.5), 4294967295u);
    // Just above the signed 64-bit limit of about 9.223e18; the next line does the same for the
    // unsigned limit of about 1.845e19.
    EXPECT_EQ(saturate_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturate_cast<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturate_cast<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturate_cast<std::int32_t>(3.0e9f), std::numeric_limits<std::int32_t>::max());
}

TEST(Convert, DoubleToFloatSaturatesToInfinity) {
    EXPECT_EQ(to_f32(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(to_f32(-1e39), -std::numeric_limits<float>::infinity());
    // This double lies slightly above the largest float but rounds to it, so it must not become
    // infinity.
    EXPECT_EQ(to_f32(3.4028235e38), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isnan(to_f32(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(to_f32(0.1), 0.1f);
}

}  // namespace
}  // namespace kv::core
