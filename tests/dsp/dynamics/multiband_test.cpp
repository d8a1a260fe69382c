/*
 * Checks the three-band compressor: its crossover filters, the downward compressor of each band
 * and the upward stage that lifts quiet ones. new_multiband fixes the rate and
 * set_multiband_params turns settings into coefficients, so a changed MultibandParams needs
 * another call before process_multiband_sample acts on it. The tests read the coefficients
 * straight after that call, and the gain state and output after feeding tones or silence.
 */
#include "dsp/dynamics/multiband.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

// The output matches the input sample by sample, not merely in level: a plain sum of the crossover
// bands would shift the phase and miss the 1e-6 tolerance.
TEST(Multiband, IdleBandsReturnTheInput) {
    Multiband mb = new_multiband(48000.0);
    MultibandParams p;
    p.low_threshold = p.mid_threshold = p.high_threshold = 0.0;  // above the signal
    set_multiband_params(mb, p);
    for (int i = 0; i < 4800; ++i) {
        const float l = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
        const float r = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 3000.0 * i / 48000.0));
        const StereoSample y = process_multiband_sample(mb, l, r);
        ASSERT_NEAR(y.left, l, 1e-6) << i;
        ASSERT_NEAR(y.right, r, 1e-6) << i;
    }
    for (const CompressorState& b : mb.bands) EXPECT_EQ(b.gain_reduction, 0.0);
}

TEST(Multiband, CrossoversAreLimitedAndOrdered) {
    Multiband mb = new_multiband(48000.0);
    MultibandParams p;
    p.cross_low = 1000.0;
    p.cross_high = 500.0;  // below the lower one: 2 * f1
    set_multiband_params(mb, p);
    // At 0 Hz z is 1, so a section's gain is the sum of its b values over 1 + a1 + a2; a low-pass
    // gives 1.
    const auto lowpass_gain_at_dc = [](const CrossoverSection& s) { return (s.b0 + s.b1 + s.b2) / (1.0 + s.a1 + s.a2); };
    // A section with Q = 1 / sqrt(2) has alpha = sin(w) / sqrt(2). Since a1 depends on the corner
    // and the rate alone, comparing it reveals which frequency was used.
    const auto a1_for = [](double f) {
        const double w = 2.0 * std::numbers::pi * f / 48000.0;
        return -2.0 * std::cos(w) / (1.0 + std::sin(w) / std::numbers::sqrt2);
    };
    EXPECT_NEAR(mb.lower[0][0].a1, a1_for(1000.0), 1e-15);
    EXPECT_NEAR(mb.upper[1][1].a1, a1_for(2000.0), 1e-15);
    EXPECT_NEAR(lowpass_gain_at_dc(mb.upper[0][0]), 1.0, 1e-12);

    p.cross_low = 30000.0;
    p.cross_high = 100.0;
    set_multiband_params(mb, p);  // both end at 0.49 * rate: 2 * f1 is capped too
    // 0.49 * 48000 = 23520; doubling that for the upper crossover gives 47040, which the same
    // limit brings back.
    EXPECT_NEAR(mb.lower[0][0].a1, a1_for(23520.0), 1e-12);
    EXPECT_NEAR(mb.upper[0][0].a1, a1_for(23520.0), 1e-12);

    p.cross_low = 5.0;
    p.cross_high = std::numeric_limits<double>::quiet_NaN();
    set_multiband_params(mb, p);  // 20 Hz floor; NaN at 20, then 2 * f1
    EXPECT_NEAR(mb.lower[1][1].a1, a1_for(20.0), 1e-12);
    EXPECT_NEAR(mb.upper[1][1].a1, a1_for(40.0), 1e-12);
}

TEST(Multiband, BandsCompressAndTheChainsUpwardStageStaysIdle) {
    Multiband mb = new_multiband(48000.0);
    MultibandParams p;
    p.low_threshold = p.mid_threshold = p.high_threshold = -60.0;
    p.ratio = 20.0;
    set_multiband_params(mb, p);
    // The upward settings are left at their defaults, which must mean no lift: slope 0 here and
    // boost still 0 after the run.
    for (const UpwardStage& u : mb.upward) EXPECT_EQ(u.slope, 0.0);
    double in_energy = 0.0;
    double out_energy = 0.0;
    for (int i = 0; i < 48000; ++i) {
        const float x = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 60.0 * i / 48000.0));
        const StereoSample y = process_multiband_sample(mb, x, x);
        if (i >= 24000) {
            in_energy += static_cast<double>(x) * x;
            out_energy += static_cast<double>(y.left) * y.left;
        }
    }
    for (const CompressorState& b : mb.bands) EXPECT_GT(b.gain_reduction, 20.0);
    // A hundredth of the energy is 20 dB less, measured over the second half, after the attack has
    // settled.
    EXPECT_LT(out_energy, in_energy * 0.01);
    for (const UpwardStage& u : mb.upward) EXPECT_EQ(u.boost, 0.0);
}

TEST(Multiband, UpwardStageLiftsQuietBands) {
    Multiband mb = new_multiband(48000.0);
    MultibandParams p;
    p.low_threshold = p.mid_threshold = p.high_threshold = -20.0;
    // Ratio 1 turns off the downward compression, so any change in level comes from the upward
    // stage.
    p.ratio = 1.0;
    p.upward_ratio = 2.0;
    p.upward_max_boost = 6.0;
    set_multiband_params(mb, p);
    const int n = 24000;
    for (int i = 0; i < n; ++i) (void)process_multiband_sample(mb, 0.0F, 0.0F);
    // Silence asks for the capped boost, reached at the 350 ms rise rate.
    const double rise = std::exp(-1.0 / (0.35 * 48000.0));
    for (const UpwardStage& u : mb.upward) EXPECT_NEAR(u.boost, 6.0 * (1.0 - std::pow(rise, n)), 1e-9);
    const StereoSample y = process_multiband_sample(mb, 1e-4F, 1e-4F);
    // After half a second the boost is 6 * (1 - exp(-0.5 / 0.35)), about 4.56 dB or a factor of
    // 1.69, so 1.5 leaves some margin.
    EXPECT_GT(y.left, 1e-4F * 1.5F);
}

TEST(Multiband, MixAndNonFiniteInput) {
    Multiband mb = new_multiband(48000.0);
    MultibandParams p;
    p.mix = 0.0;
    p.makeup = 12.0;
    set_multiband_params(mb, p);
    // Mix 0 must return the input exactly, with the 12 dB makeup left out of the dry path.
    EXPECT_EQ(process_multiband_sample(mb, 0.25F, -0.25F).left, 0.25F);
    p.mix = 1.0;
    set_multiband_params(mb, p);
    (void)process_multiband_sample(mb, std::numeric_limits<float>::quiet_NaN(), 0.0F);
    const StereoSample y = process_multiband_sample(mb, 0.1F, 0.1F);
    EXPECT_TRUE(std::isfinite(y.left));
    EXPECT_TRUE(std::isfinite(y.right));
}

}  // namespace
}  // namespace kv::dsp
