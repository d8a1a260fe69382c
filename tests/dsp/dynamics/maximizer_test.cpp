/*
 * Checks the peak limiter one sample at a time through soft_limit_sample, which takes the settings
 * with each call and keeps the values derived from them in the Maximizer next to its running gain.
 * The tests read those derived fields after a single call, or run long enough for the gain to
 * settle and then read gain and output. Each test starts from a fresh Maximizer, because both the
 * cached values and the gain carry over between calls.
 */
#include "dsp/dynamics/maximizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kv::dsp {
namespace {

MaximizerParams params(float ceiling, float release, float drive, float mix) {
    return {ceiling, release, drive, mix, 1};
}

TEST(Maximizer, KneeRoundsOffAboveHalfTheCeiling) {
    Maximizer m;
    const StereoSample y = soft_limit_sample(m, 0.75f, 0.4f, params(0.0f, 0.1f, 0.0f, 1.0f), 48000.0f);
    EXPECT_FLOAT_EQ(y.left, 0.7310586f);
    EXPECT_FLOAT_EQ(y.left, 0.5f + 0.5f * std::tanh(0.5f));
    EXPECT_FLOAT_EQ(y.right, 0.4f);  // below the knee start 0.5
    EXPECT_EQ(m.knee_start, 0.5f);
    EXPECT_EQ(m.inv_knee_range, 2.0f);
}

TEST(Maximizer, DerivedValuesAtTheirLimits) {
    struct Case {
        float ceiling, drive, release;
        float ceiling_gain, drive_gain;
    };
    // The rows pass each limit in turn: ceiling 3 dB ends at 0 dB, -80 at -60 (0.001), drive 30 at
    // 24 dB (15.85) and -6 at 0 dB. The last row lies inside the limits.
    for (const Case c : {Case{3.0f, 30.0f, 0.0f, 1.0f, 15.848933f},
                         Case{-80.0f, -6.0f, 0.0f, 0.001f, 1.0f},
                         Case{-6.0f, 6.0f, 0.0f, 0.5011872f, 1.9952623f}}) {
        Maximizer m;
        (void)soft_limit_sample(m, 0.0f, 0.0f, params(c.ceiling, c.release, c.drive, 1.0f), 48000.0f);
        EXPECT_FLOAT_EQ(m.ceiling_gain, c.ceiling_gain) << c.ceiling;
        EXPECT_EQ(m.drive_gain == 15.848933f, c.drive > 24.0f);
        EXPECT_FLOAT_EQ(m.drive_gain, c.drive_gain) << c.drive;
        // A release of 0 is held to one sample, giving exp(-1) for both coefficients instead of a
        // division by zero.
        EXPECT_EQ(m.fast_release, std::exp(-1.0f));
        EXPECT_EQ(m.slow_release, std::exp(-1.0f));
    }
    Maximizer m;
    (void)soft_limit_sample(m, 0.0f, 0.0f, params(0.0f, 0.05f, 0.0f, 1.0f), 48000.0f);
    EXPECT_FLOAT_EQ(m.fast_release, std::exp(-1.0f / 2400.0f));
    // The slow release is four times the fast one: 0.05 s is 2400 samples, so 9600 here.
    EXPECT_FLOAT_EQ(m.slow_release, std::exp(-1.0f / 9600.0f));
}

TEST(Maximizer, FreshStageValues) {
    const Maximizer m;
    // NaN equals no setting, so a comparison with the first ceiling counts as a change. The gains
    // below belong to a ceiling of about -0.3 dB, with the knee at half of it.
    EXPECT_TRUE(std::isnan(m.last_ceiling));
    EXPECT_EQ(m.ceiling_gain, 0.96605086f);
    EXPECT_EQ(m.knee_start, 0.48302543f);
    EXPECT_EQ(m.gain, 1.0f);
}

TEST(Maximizer, PeaksStayUnderTheCeilingAndReleaseAfterwards) {
    Maximizer m;
    const MaximizerParams p = params(-1.0f, 0.01f, 12.0f, 1.0f);
    const float ceiling = std::pow(10.0f, -1.0f / 20.0f);
    float peak_out = 0.0f;
    for (int i = 0; i < 4800; ++i) {
        const float x = 0.9f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
        const StereoSample y = soft_limit_sample(m, x, -x, p, 48000.0f);
        peak_out = std::max({peak_out, std::abs(y.left), std::abs(y.right)});
    }
    EXPECT_LE(peak_out, ceiling);
    // Held at the ceiling, the knee leaves 0.5 + 0.5·tanh(1) of it.
    EXPECT_NEAR(peak_out, ceiling * (0.5f + 0.5f * std::tanh(1.0f)), 0.01f);
    EXPECT_LT(m.gain, 0.5f);  // +12 dB drive needs about -13 dB of reduction
    // One second of silence is 100 times the 10 ms release and 25 times the slow one, so the gain
    // is back near 1.
    for (int i = 0; i < 48000; ++i) (void)soft_limit_sample(m, 0.0f, 0.0f, p, 48000.0f);
    EXPECT_GT(m.gain, 0.999f);
}

TEST(Maximizer, MixZeroAndOffPassTheInput) {
    Maximizer m;
    const StereoSample dry = soft_limit_sample(m, 0.9f, -0.3f, params(-20.0f, 0.1f, 24.0f, 0.0f), 48000.0f);
    EXPECT_EQ(dry.left, 0.9f);
    EXPECT_EQ(dry.right, -0.3f);
    Maximizer off;
    MaximizerParams p = params(-20.0f, 0.1f, 24.0f, 1.0f);
    p.on = 2;
    const StereoSample y = soft_limit_sample(off, 0.9f, -0.3f, p, 48000.0f);
    EXPECT_EQ(y.left, 0.9f);
    // Still NaN: with on at 2 the stage returned before deriving anything, since just the value 1
    // switches it on.
    EXPECT_TRUE(std::isnan(off.last_ceiling));
}

TEST(Maximizer, NonFiniteValuesNeverReachTheOutput) {
    Maximizer m;
    const MaximizerParams p = params(0.0f, 0.0f, 0.0f, 1.0f);  // release 0: quick recovery
    const StereoSample y = soft_limit_sample(m, INFINITY, 0.2f, p, 48000.0f);
    EXPECT_EQ(y.left, 0.0f);
    EXPECT_TRUE(std::isfinite(y.right));
    const StereoSample z = soft_limit_sample(m, 0.2f, NAN, p, 48000.0f);
    EXPECT_TRUE(std::isfinite(z.left));
    EXPECT_EQ(z.right, 0.0f);
    // A NaN ceiling keeps the previous ceiling gain; a NaN mix is dry.
    (void)soft_limit_sample(m, 0.1f, 0.1f, params(NAN, 0.0f, 0.0f, NAN), 48000.0f);
    EXPECT_EQ(m.ceiling_gain, 1.0f);
    // A NaN that had entered the gain would survive all of these samples, as each new gain builds
    // on the last.
    for (int i = 0; i < 1000; ++i) (void)soft_limit_sample(m, 0.1f, 0.1f, p, 48000.0f);
    EXPECT_TRUE(std::isfinite(m.gain));
    EXPECT_GT(m.gain, 0.99f);
}

}  // namespace
}  // namespace kv::dsp
