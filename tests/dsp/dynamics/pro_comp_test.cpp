/*
 * Checks the compressor with a separate side-chain: set_comp_params turns settings into
 * coefficients, and process_comp_sample takes an audio pair and a side-chain pair, high-passes the
 * latter and moves gain_reduction towards the curve's target. That reduction and the makeup set
 * the gain, and a character setting adds saturation. Because the state is open, tests can plant a
 * reduction or read a coefficient directly, which pins single steps of the chain without long
 * runs.
 */
#include "dsp/dynamics/pro_comp.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ProComp, DefaultsAndLookahead) {
    ProComp c = new_pro_comp(48000.0);
    // The longest lookahead, 0.02 s, is 960 samples; one more slot lets the line hold the current
    // sample beside the delayed one.
    EXPECT_EQ(c.line_l.slots.size(), 961U);
    EXPECT_EQ(c.threshold, -24.0);
    EXPECT_EQ(c.knee, 6.0);
    EXPECT_EQ(c.release, 0.25);
    EXPECT_DOUBLE_EQ(c.ms_coef, std::exp(-1.0 / 480.0));
    EXPECT_DOUBLE_EQ(c.hp_coef, std::exp(-2.0 * std::numbers::pi * 20.0 / 48000.0));
    ProCompParams p;
    p.lookahead = 0.02;
    set_comp_params(c, p);
    EXPECT_EQ(c.line_l.delay, 960U);
    EXPECT_EQ(c.line_r.delay, 960U);
}

TEST(ProComp, CharacterRows) {
    struct Case {
        double character;
        std::size_t row;
    };
    // Halves round up (0.5 to 1, 2.5 to 3), values outside 0 to 4 go to the nearest end, and NaN
    // takes row 0.
    for (const Case k : {Case{2.6, 3}, Case{9.0, 4}, Case{0.4, 0}, Case{0.5, 1}, Case{-3.0, 0}, Case{kNaN, 0},
                         Case{2.5, 3}, Case{1.0, 1}}) {
        EXPECT_EQ(comp_character_index(k.character), k.row) << k.character;
    }
    ProComp c = new_pro_comp(48000.0);
    ProCompParams p;
    p.character = 2.6;
    p.attack = 0.01;
    p.release = 0.1;
    set_comp_params(c, p);
    EXPECT_EQ(c.drive, 0.08);
    EXPECT_EQ(c.drive_by_gr, 0.05);
    EXPECT_EQ(c.bias, 0.1);
    // The row is picked by rounding, but the stored character keeps the value as set.
    EXPECT_EQ(c.character, 2.6);
    // Row 3 scales the attack by 0.8, so 480 samples become 384; the slow release is four times
    // the fast one.
    EXPECT_DOUBLE_EQ(c.attack_coef, std::exp(-1.0 / (0.01 * 0.8 * 48000.0)));
    EXPECT_DOUBLE_EQ(c.release_fast, std::exp(-1.0 / (0.1 * 48000.0)));
    EXPECT_DOUBLE_EQ(c.release_slow, std::exp(-1.0 / (0.4 * 48000.0)));
}

TEST(ProComp, SubstitutesNonFiniteAndInvalidParameters) {
    ProComp c = new_pro_comp(48000.0);
    ProCompParams p{kNaN, 0.5, kNaN, kNaN, 6.0, kNaN, kNaN, 0.0, kNaN, 0.0, 0.0, 0.0};
    set_comp_params(c, p);
    // Substitutes are written back into the caller's struct, so p itself is usable afterwards and
    // the second call below starts from repaired values.
    EXPECT_EQ(p.threshold, -18.0);
    EXPECT_EQ(p.ratio, 4.0);
    EXPECT_EQ(p.attack, 0.01);
    EXPECT_EQ(p.release, 0.1);  // not the constructor's 0.25
    EXPECT_EQ(p.makeup, 0.0);
    EXPECT_EQ(p.mix, 1.0);
    EXPECT_EQ(c.threshold, -18.0);
    EXPECT_EQ(c.release, 0.1);
    EXPECT_DOUBLE_EQ(c.release_fast, std::exp(-1.0 / (0.1 * 48000.0)));
    EXPECT_DOUBLE_EQ(c.hp_coef, std::exp(-2.0 * std::numbers::pi * 20.0 / 48000.0));
    // The side-chain corner is clamped when the coefficient is made.
    p.sidechain_hz = 2000.0;
    set_comp_params(c, p);
    EXPECT_EQ(c.sidechain_hz, 2000.0);
    EXPECT_DOUBLE_EQ(c.hp_coef, std::exp(-2.0 * std::numbers::pi * 500.0 / 48000.0));
}

TEST(ProComp, AdaptiveReleaseBlendsTheCoefficients) {
    ProComp c = new_pro_comp(48000.0);
    ProCompParams p;
    p.adaptive = 1.0;
    set_comp_params(c, p);
    // Planting 4.5 dB lets one sample show the blend: at this reduction the two release
    // coefficients weigh equally. With a target of 0 the step is a plain multiplication.
    c.gain_reduction = 4.5;
    // Silence: the target 0 is below the reduction, so the release runs.
    (void)process_comp_sample(c, 0.0, 0.0, 0.0, 0.0);
    const double coef = 0.5 * (c.release_fast + c.release_slow);
    EXPECT_DOUBLE_EQ(c.gain_reduction, 4.5 * coef);
}

TEST(ProComp, PeakDetectorSettlesOnTheCurve) {
    ProComp c = new_pro_comp(48000.0);
    ProCompParams p;
    p.threshold = -20.0;
    p.knee = 0.0;
    p.ratio = 5.0;
    p.makeup = 2.0;
    set_comp_params(c, p);
    // A constant side-chain is removed by the high-pass, so drive it with an
    // alternating full-scale signal (its high-passed peak is near 1).
    StereoPair64 y{};
    for (int i = 0; i < 96000; ++i) {
        const double s = (i % 2 == 0) ? 1.0 : -1.0;
        y = process_comp_sample(c, 0.5, 0.5, s, s);
    }
    // The side-chain sits near 0 dB, 20 dB over the threshold, and ratio 5 gives 20 * (1 - 1/5) =
    // 16 dB.
    EXPECT_NEAR(c.gain_reduction, 16.0, 0.01);
    // The expected output uses the reduction actually reached, not 16, so the gain can be held to
    // 1e-12 whatever error the detector has left.
    EXPECT_NEAR(y.left, 0.5 * std::pow(10.0, (2.0 - c.gain_reduction) / 20.0), 1e-12);
}

TEST(ProComp, SaturationFollowsTheCharacter) {
    ProComp c = new_pro_comp(48000.0);
    ProCompParams p;
    p.threshold = 0.0;  // no reduction for this signal
    p.character = 4.0;
    set_comp_params(c, p);
    const StereoPair64 y = process_comp_sample(c, 0.3, -0.3, 0.0, 0.0);
    const double f = 0.16 * (0.0 * 0.09 + 1.0) + 1.0;
    const double i = 0.45;
    EXPECT_NEAR(c.gain_reduction, 0.0, 1e-12);
    // The bias makes the curve lopsided, and subtracting tanh(i * f) brings silence back to 0.
    // With f = 1.16, an input of 0.3 gives about 0.191 and -0.3 about -0.265.
    EXPECT_NEAR(y.left, (std::tanh((0.3 + i) * f) - std::tanh(i * f)) / f, 1e-15);
    EXPECT_NEAR(y.right, (std::tanh((-0.3 + i) * f) - std::tanh(i * f)) / f, 1e-15);
}

TEST(ProComp, NonFiniteSideChainDoesNotPoisonTheDetector) {
    ProComp c = new_pro_comp(48000.0);
    (void)process_comp_sample(c, 0.1, 0.1, kNaN, std::numeric_limits<double>::infinity());
    StereoPair64 y{};
    for (int i = 0; i < 10; ++i) y = process_comp_sample(c, 0.1, 0.1, 0.1, 0.1);
    EXPECT_TRUE(std::isfinite(c.hp_out_l));
    EXPECT_TRUE(std::isfinite(c.ms));
    EXPECT_TRUE(std::isfinite(y.left));
}

}  // namespace
}  // namespace kv::dsp
