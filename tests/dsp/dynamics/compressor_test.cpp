/*
 * Tests a look-ahead compressor from its parts up to whole samples. The gain computer turns
 * decibels over the threshold into a reduction, a ring buffer delays the audio, and the per-sample
 * call smooths the reduction and applies it with make-up and mix. Parameter lists run threshold,
 * ratio, attack, release, knee, make-up, mix, look-ahead, with times in seconds. Parameters are
 * set before samples run, and setting them again keeps the smoothed reduction, which several tests
 * rely on.
 */
#include "dsp/dynamics/compressor.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

TEST(CompressorGainComputer, HardAndSoftKnee) {
    // Knee 0: exactly slope * x above the threshold, 0 at or below.
    EXPECT_EQ(compressor_gain_computer(12.0, 4.0, 0.0), 9.0);
    EXPECT_EQ(compressor_gain_computer(0.0, 4.0, 0.0), 0.0);
    EXPECT_EQ(compressor_gain_computer(-3.0, 4.0, 0.0), 0.0);
    // Knee W: continuous at both edges, quadratic inside.
    const double w = 6.0;
    EXPECT_NEAR(compressor_gain_computer(-w / 2 + 1e-9, 4.0, w), 0.0, 1e-9);
    EXPECT_NEAR(compressor_gain_computer(w / 2 - 1e-9, 4.0, w), 0.75 * w / 2, 1e-8);
    // At the threshold the knee has already begun: 0.75 * (0 + 3)^2 / (2 * 6) = 0.5625 dB.
    EXPECT_DOUBLE_EQ(compressor_gain_computer(0.0, 4.0, w), 0.75 * 9.0 / 12.0);
    // Ratio 1 (or below): no reduction at any level.
    for (double x : {-50.0, 0.0, 50.0}) {
        EXPECT_EQ(compressor_gain_computer(x, 1.0, 6.0), 0.0);
        // Unclamped, ratio 0.5 would give a slope of 1 - 1/0.5 = -1, a boost above the threshold.
        EXPECT_EQ(compressor_gain_computer(x, 0.5, 0.0), 0.0);
    }
}

TEST(LookaheadLine, LengthAndDelay) {
    LookaheadLine line = new_lookahead_line(48000.0);
    // 20 ms at 48 kHz is 960 samples, plus one slot so that the longest delay still fits.
    EXPECT_EQ(line.slots.size(), 961U);
    set_lookahead_seconds(line, 0.02, 48000.0);
    EXPECT_EQ(line.delay, 960U);
    set_lookahead_seconds(line, 1.0, 48000.0);
    EXPECT_EQ(line.delay, 960U);
    set_lookahead_seconds(line, -1.0, 48000.0);
    EXPECT_EQ(line.delay, 0U);
    set_lookahead_seconds(line, std::numeric_limits<double>::quiet_NaN(), 48000.0);
    EXPECT_EQ(line.delay, 0U);
    EXPECT_EQ(new_lookahead_line(44100.0).slots.size(), 883U);

    // A delay of 3 returns each sample three steps later.
    set_lookahead_seconds(line, 3.0 / 48000.0, 48000.0);
    ASSERT_EQ(line.delay, 3U);
    // 2000 steps wrap the 961 slots twice, so the index arithmetic is checked across the seam; the
    // first three outputs are the line's initial zeros.
    for (int i = 1; i <= 2000; ++i) {
        const double out = lookahead_step(line, i);
        EXPECT_EQ(out, i > 3 ? i - 3 : 0) << i;
    }
    // Delay 0 passes the sample and leaves the line alone.
    set_lookahead_seconds(line, 0.0, 48000.0);
    const std::size_t w = line.write;
    EXPECT_EQ(lookahead_step(line, 0.125), 0.125);
    EXPECT_EQ(line.write, w);
}

TEST(CompressorState, SettlesOnTheStaticCurveWithMakeupAndMix) {
    CompressorState s = new_comp_state(48000.0);
    EXPECT_EQ(s.knee, 6.0);
    set_compressor_params(s, {-20.0, 4.0, 0.001, 0.05, 0.0, 6.0, 1.0, 0.0});
    StereoPair64 y{};
    // One second is many 1 ms attacks, so the reduction reaches 0.75 * 20 = 15 dB.
    for (int i = 0; i < 48000; ++i) y = compressor_process_sample(s, 1.0, -0.5);  // 0 dBFS: 20 dB over
    EXPECT_NEAR(s.gain_reduction, 15.0, 1e-9);
    const double g = std::pow(10.0, (6.0 - 15.0) / 20.0);
    EXPECT_NEAR(y.left, g, 1e-9);
    EXPECT_NEAR(y.right, -0.5 * g, 1e-9);

    set_compressor_params(s, {-20.0, 4.0, 0.001, 0.05, 0.0, 6.0, 0.25, 0.0});
    // One sample is enough because the settled 15 dB carries over; the output is 0.25 * 0.355 +
    // 0.75, about 0.839.
    y = compressor_process_sample(s, 1.0, 1.0);
    EXPECT_NEAR(y.left, 0.25 * g + 0.75, 1e-6);

    // Ratio 1: only makeup and mix.
    CompressorState flat = new_comp_state(48000.0);
    set_compressor_params(flat, {-60.0, 1.0, 0.01, 0.1, 6.0, 0.0, 1.0, 0.0});
    for (int i = 0; i < 100; ++i) y = compressor_process_sample(flat, 0.9, 0.9);
    EXPECT_EQ(y.left, 0.9);
    EXPECT_EQ(flat.gain_reduction, 0.0);
}

TEST(CompressorState, AttackAndReleaseSmoothing) {
    CompressorState s = new_comp_state(1000.0);
    set_compressor_params(s, {-20.0, 2.0, 0.01, 0.1, 0.0, 0.0, 1.0, 0.0});
    EXPECT_DOUBLE_EQ(s.attack_coef, std::exp(-1.0 / 10.0));
    EXPECT_DOUBLE_EQ(s.release_coef, std::exp(-1.0 / 100.0));
    (void)compressor_process_sample(s, 1.0, 0.0);
    // The target is 20 dB over * slope 0.5 = 10 dB, and one step from zero covers 1 - exp(-0.1) of
    // it, about 0.95 dB.
    EXPECT_DOUBLE_EQ(s.gain_reduction, (1.0 - s.attack_coef) * 10.0);
    const double after_attack = s.gain_reduction;
    (void)compressor_process_sample(s, 0.0, 0.0);
    EXPECT_DOUBLE_EQ(s.gain_reduction, s.release_coef * after_attack);
    // Very short times give a coefficient of exp(-1).
    set_compressor_params(s, {-20.0, 2.0, 0.0, -1.0, 0.0, 0.0, 1.0, 0.0});
    // Times are held to at least one sample; a negative one would otherwise give a coefficient
    // above 1 and a growing reduction.
    EXPECT_DOUBLE_EQ(s.attack_coef, std::exp(-1.0));
    EXPECT_DOUBLE_EQ(s.release_coef, std::exp(-1.0));
}

TEST(CompressorState, DetectorSeesTheUndelayedInput) {
    CompressorState s = new_comp_state(48000.0);
    set_compressor_params(s, {-20.0, 10.0, 0.0, 0.05, 0.0, 0.0, 1.0, 10.0 / 48000.0});
    const StereoPair64 y = compressor_process_sample(s, 1.0, 1.0);
    EXPECT_EQ(y.left, 0.0);  // delayed
    // The target is 20 * 0.9 = 18 dB, and one step at exp(-1) reaches about 11.4 dB.
    EXPECT_GT(s.gain_reduction, 10.0);  // already reducing
}

TEST(CompressorState, NonFiniteParametersDoNotStick) {
    CompressorState s = new_comp_state(48000.0);
    set_compressor_params(s, {std::numeric_limits<double>::quiet_NaN(), 4.0, 0.01, 0.1, 6.0, 0.0, 1.0, 0.0});
    for (int i = 0; i < 10; ++i) (void)compressor_process_sample(s, 1.0, 1.0);
    // The smoother feeds on its own last value, so a NaN stored once would outlast the bad
    // threshold.
    EXPECT_TRUE(std::isfinite(s.gain_reduction));
    set_compressor_params(s, {-20.0, 4.0, 0.01, 0.1, 0.0, 0.0, 1.0, 0.0});
    StereoPair64 y{};
    for (int i = 0; i < 48000; ++i) y = compressor_process_sample(s, 1.0, 1.0);
    EXPECT_NEAR(y.left, std::pow(10.0, -15.0 / 20.0), 1e-9);
}

}  // namespace
}  // namespace kv::dsp
