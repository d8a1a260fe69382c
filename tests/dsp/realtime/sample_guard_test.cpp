/*
 * Runs a mixed buffer through the in-place scrub and checks that NaNs and infinities become zero
 * while finite samples, from the smallest subnormal to the largest float, survive.
 */
#include "dsp/sample_guard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kv::dsp {
namespace {

TEST(SampleGuard, NonFiniteSamplesBecomeZeroAndOthersStayBitForBit) {
    using L = std::numeric_limits<float>;
    std::vector<float> s = {0.5f, L::quiet_NaN(), -1.0f, L::infinity(), -L::infinity(),
                            L::denorm_min(), -0.0f, 4.0f, L::max(), -L::signaling_NaN()};
    const std::vector<float> want = {0.5f, 0.0f, -1.0f, 0.0f, 0.0f, L::denorm_min(), -0.0f, 4.0f, L::max(), 0.0f};
    scrub_non_finite_rt(s);
    ASSERT_EQ(s.size(), want.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i], want[i]) << i;
        // Equality treats -0 and +0 as the same, so signs are compared too.
        EXPECT_EQ(std::signbit(s[i]), std::signbit(want[i])) << i;
    }
}

}  // namespace
}  // namespace kv::dsp
