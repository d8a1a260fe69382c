/*
 * Checks that the engine clock keeps its first origin when started again, and that its fractional
 * and whole readings agree.
 */
#include "core/util/engine_clock.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(EngineClock, CountsMillisecondsFromOneFixedStart) {
    engine_clock_start();
    const double t1 = engine_clock_ms();
    EXPECT_GE(t1, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    engine_clock_start();  // a second start must not move the origin
    const double t2 = engine_clock_ms();
    EXPECT_GE(t2 - t1, 30.0);
    EXPECT_LT(t2 - t1, 10'000.0);
    const std::uint64_t whole = engine_clock_ms_u64();
    // The whole count may lack a fraction of a millisecond, hence the slack of 1.0.
    EXPECT_GE(static_cast<double>(whole), t2 - 1.0);
    EXPECT_LE(static_cast<double>(whole), engine_clock_ms());
}

}  // namespace
}  // namespace kv::core
