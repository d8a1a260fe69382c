#include "dsp/silence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kv::dsp {
namespace {

// One sample that is not +0 at any position, in the eight-sample steps and
// in the tail, must be seen; -0 and the smallest denormal count as sound.
TEST(Silence, AnySampleOtherThanPlusZeroIsSeenWhereverItSits) {
    const float odd[] = {-0.0F, std::numeric_limits<float>::denorm_min(), 1e-30F, -1.0F, std::nanf(""),
                         std::numeric_limits<float>::infinity()};
    for (std::size_t n : {1U, 7U, 8U, 9U, 16U, 61U, 256U}) {
        std::vector<float> x(n, 0.0F);
        EXPECT_TRUE(all_plus_zero(x.data(), n)) << n;
        for (std::size_t at = 0; at < n; ++at) {
            for (const float v : odd) {
                x[at] = v;
                EXPECT_FALSE(all_plus_zero(x.data(), n)) << "n " << n << " at " << at << " value " << v;
                x[at] = 0.0F;
            }
        }
    }
    EXPECT_TRUE(all_plus_zero(nullptr, 0));
}

}  // namespace
}  // namespace kv::dsp
