/*
 * Checks a stereo gain stage whose gain, left and right values each move a fraction c of the
 * remaining distance to their target on every sample. The caller's current values are updated in
 * place, so a ramp continues over successive block calls with the same struct. A value close
 * enough to its target lands on it exactly.
 */
#include "dsp/gain/gain_ramp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kv::dsp {
namespace {

struct Block {
    std::vector<float> in_l, in_r, out_l, out_r;
    // The outputs start at -9, so a sample that is never written stands out.
    explicit Block(std::size_t n) : in_l(n), in_r(n), out_l(n, -9.0f), out_r(n, -9.0f) {
        for (std::size_t i = 0; i < n; ++i) {
            in_l[i] = 0.25f + 0.01f * static_cast<float>(i);
            in_r[i] = -0.5f + 0.02f * static_cast<float>(i);
        }
    }
    void run(GainRampValues& cur, const GainRampValues& target, float c) {
        apply_gain_pan_ramp(in_l.size(), in_l, in_r, out_l, out_r, cur, target, c);
    }
};

TEST(GainRamp, HeldValuesMultiplyAndStayUntouched) {
    // 37 is not a multiple of 4, 8 or 16, so samples left over after whole vectors are checked
    // too.
    Block b(37);
    GainRampValues cur{0.5f, 0.8f, 1.0f};
    b.run(cur, {0.5f, 0.8f, 1.0f}, 0.01f);
    EXPECT_EQ(cur.gain, 0.5f);
    EXPECT_EQ(cur.left, 0.8f);
    for (std::size_t i = 0; i < 37; ++i) {
        EXPECT_EQ(b.out_l[i], b.in_l[i] * (0.8f * 0.5f));
        EXPECT_EQ(b.out_r[i], b.in_r[i] * (0.5f * 1.0f));
    }
}

TEST(GainRamp, RampsPerSampleThenSnaps) {
    Block b(64);
    GainRampValues cur{0.0f, 1.0f, 1.0f};
    const GainRampValues target{1.0f, 0.5f, 1.0f};
    const float c = 0.1f;
    b.run(cur, target, c);
    float g = 0.0f, l = 1.0f, r = 1.0f;
    for (std::size_t i = 0; i < 64; ++i) {
        // The step comes before the multiplication, so the first sample already uses 0.1, the next
        // 0.19.
        g = g + (1.0f - g) * c;
        l = l + (0.5f - l) * c;
        r = r + (1.0f - r) * c;
        ASSERT_EQ(b.out_l[i], g * l * b.in_l[i]) << i;
        ASSERT_EQ(b.out_r[i], g * r * b.in_r[i]) << i;
    }
    EXPECT_EQ(cur.gain, g);  // 0.9^64 away: not yet close enough to snap
    // Many blocks later every value sits exactly on its target.
    for (int k = 0; k < 20; ++k) b.run(cur, target, c);
    EXPECT_EQ(cur.gain, 1.0f);
    EXPECT_EQ(cur.left, 0.5f);
    EXPECT_EQ(cur.right, 1.0f);
}

TEST(GainRamp, CoefficientOneReachesTargetsInTheFirstSample) {
    Block b(8);
    GainRampValues cur{0.2f, 0.3f, 0.4f};
    b.run(cur, {0.9f, 0.7f, 0.6f}, 1.0f);
    EXPECT_EQ(b.out_l[0], 0.9f * 0.7f * b.in_l[0]);
    EXPECT_EQ(cur.gain, 0.9f);
    EXPECT_EQ(cur.left, 0.7f);
    EXPECT_EQ(cur.right, 0.6f);
}

TEST(GainRamp, ZeroTargetSnapsWithinAbsoluteThreshold) {
    Block b(1);
    GainRampValues cur{1.5e-7f, 1.0f, 1.0f};
    b.run(cur, {0.0f, 1.0f, 1.0f}, 0.5f);  // 7.5e-8 after one sample
    EXPECT_EQ(cur.gain, 0.0f);
    GainRampValues far{4e-7f, 1.0f, 1.0f};
    b.run(far, {0.0f, 1.0f, 1.0f}, 0.5f);  // 2e-7: not yet
    EXPECT_EQ(far.gain, 2e-7f);
}

TEST(GainRamp, NonFiniteSettingsNeverReachTheOutput) {
    Block b(16);
    GainRampValues cur{NAN, 1.0f, INFINITY};
    b.run(cur, {NAN, 1.0f, 1.0f}, 0.1f);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(b.out_l[i], 0.0f);
        EXPECT_EQ(b.out_r[i], 0.0f);
    }
    EXPECT_EQ(cur.gain, 0.0f);
    // Ramping from 0 would reach only about 0.81 in 16 samples, so a non-finite current value must
    // go straight to its target.
    EXPECT_EQ(cur.right, 1.0f);
}

TEST(GainRamp, ShortSpansLimitTheBlock) {
    std::vector<float> in(8, 1.0f), out_l(4, -1.0f), out_r(8, -1.0f);
    GainRampValues cur{1.0f, 1.0f, 1.0f};
    apply_gain_pan_ramp(8, in, in, out_l, out_r, cur, {1.0f, 1.0f, 1.0f}, 0.1f);
    // The shortest span, out_l with 4 elements, limits both channels, so out_r keeps its fill from
    // index 4 on.
    EXPECT_EQ(out_l[3], 1.0f);
    EXPECT_EQ(out_r[4], -1.0f);
}

}  // namespace
}  // namespace kv::dsp
