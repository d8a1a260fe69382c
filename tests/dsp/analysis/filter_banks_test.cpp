/*
 * Checks two filter banks through their designed coefficients and their response to simple
 * signals. The decimating analyser low-passes its input with two biquads and keeps one filtered
 * sample in every few in a ring, so its tests cover the filter's curve, the decimation factor and
 * the ring position. The band bank spreads 24 resonant filters geometrically over a range and
 * tracks an envelope for each, so its tests cover spacing, when state is kept or cleared, and
 * which band answers a sine.
 */
#include "dsp/analysis/filter_banks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace kv::dsp {
namespace {

// Magnitude (dB) of the two sections in cascade at `freq`.
double cascade_db(const DecimatedAnalyzer& a, double freq) {
    // Uses the undecimated rate, since both sections run on the input before samples are dropped.
    const double w = 2.0 * M_PI * freq / static_cast<double>(a.sample_rate);
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (const BiquadCoeffs* s : {&a.section1, &a.section2}) {
        const auto& k = *s;
        // The denominator's leading 1 means the coefficients are already divided by a0; sections
        // in series multiply.
        h *= (double(k.b0) + double(k.b1) * z1 + double(k.b2) * z2) / (1.0 + double(k.a1) * z1 + double(k.a2) * z2);
    }
    return 20.0 * std::log10(std::abs(h));
}

TEST(DecimatedAnalyzer, DecimatesToAbout8kHz) {
    const struct {
        float rate;
        std::uint32_t d;
        float decimated;
    } cases[] = {{48000, 6, 8000}, {44100, 6, 7350}, {96000, 12, 8000}, {22050, 3, 7350}, {8000, 1, 8000},
                 {4000, 1, 4000},  {0, 1, 0}};
    // Fractional ratios must not be truncated: 44100 / 8000 = 5.51 becomes 6, giving 7350. The
    // factor never falls below 1, even for a rate of 0, which avoids a division by zero.
    for (const auto& c : cases) {
        const DecimatedAnalyzer a = new_decimated_analyzer(c.rate);
        EXPECT_EQ(a.decimation, c.d) << c.rate;
        EXPECT_FLOAT_EQ(a.decimated_rate, c.decimated) << c.rate;
        EXPECT_EQ(a.ring.size(), 512U);
        EXPECT_EQ(a.plan.n, 1024U);
        EXPECT_EQ(a.energy_sums.size(), 513U);
        EXPECT_EQ(a.fill, 512U);
        EXPECT_EQ(a.flags[0], 1U);
    }
}

TEST(DecimatedAnalyzer, ButterworthCutOffAndFourthOrderSlope) {
    // A high rate keeps the octave measured far from Nyquist's warping.
    const DecimatedAnalyzer a = new_decimated_analyzer(384000.0F);
    const double fc = 0.42 * 8000.0;
    EXPECT_NEAR(cascade_db(a, fc), -3.01, 0.05);
    EXPECT_NEAR(cascade_db(a, 100.0), 0.0, 0.01);
    // Measured from 13440 to 26880 Hz, well above the 3360 Hz cut-off, where a fourth-order slope
    // has settled near 24 dB per octave.
    const double octave = cascade_db(a, 4.0 * fc) - cascade_db(a, 8.0 * fc);
    EXPECT_NEAR(octave, 24.0, 1.5);
}

TEST(DecimatedAnalyzer, EveryDthFilteredSampleEntersTheRing) {
    DecimatedAnalyzer a = new_decimated_analyzer(48000.0F);
    int written = 0;
    for (int i = 0; i < 6 * 600; ++i) written += push_decimated_sample(a, 1.0F) ? 1 : 0;
    EXPECT_EQ(written, 600);
    EXPECT_EQ(a.ring_write, 600U % 512U);
    // After 600 writes the next slot is 88, so the newest sample sits at (88 + 511) & 511 = 87.
    // Adding 511 steps back one without going below zero.
    EXPECT_NEAR(a.ring[(a.ring_write + 511) & 511], 1.0F, 1e-4F);  // DC passes at unit gain
    // A NaN input does not poison the filter memory.
    push_decimated_sample(a, std::nanf(""));
    // The filters are recursive, so a NaN held in their state would come back in every later
    // output.
    for (const BiquadState& z : a.filter_state) EXPECT_TRUE(std::isfinite(z.s1) && std::isfinite(z.s2));
}

TEST(SvfBandBank, DesignAt48kHzFrom28To420Hz) {
    SvfBandBank bank;
    set_svf_bank_range(bank, 48000.0F, 28.0F, 420.0F);
    EXPECT_EQ(bank.decimation, 4U);
    // 24 centres have 23 steps between them, and 420 / 28 = 15, so each step is the 23rd root of
    // 15.
    EXPECT_NEAR(bank.ratio, std::pow(15.0, 1.0 / 23.0), 1e-5);
    EXPECT_NEAR(bank.ratio, 1.1250F, 1e-4F);
    EXPECT_FLOAT_EQ(bank.centres[0], 28.0F);
    EXPECT_NEAR(bank.centres[23], 420.0F, 0.01F);
    for (const SvfBand& b : bank.bands) {
        EXPECT_EQ(b.q, 5.0F);
        EXPECT_EQ(b.k, 0.2F);
        EXPECT_EQ(b.rate, 12000.0F);
    }
}

TEST(SvfBandBank, SameRangeKeepsStatesAndANewRangeClearsThem) {
    SvfBandBank bank;
    set_svf_bank_range(bank, 48000.0F, 28.0F, 420.0F);
    for (int i = 0; i < 4000; ++i) push_svf_bank_sample(bank, std::sin(0.01F * static_cast<float>(i)));
    // A full copy, taken once the sine has moved the states, so that both the kept and the cleared
    // case have something to compare with.
    const SvfBandBank before = bank;
    set_svf_bank_range(bank, 48000.0F, 28.0F, 420.0F);
    EXPECT_EQ(bank.envelopes, before.envelopes);
    EXPECT_EQ(bank.bands[3].ic1eq, before.bands[3].ic1eq);

    set_svf_bank_range(bank, 48000.0F, 28.0F, 500.0F);
    for (std::size_t i = 0; i < kSvfBandCount; ++i) {
        EXPECT_EQ(bank.envelopes[i], 0.0F);
        EXPECT_EQ(bank.bands[i].ic1eq, 0.0F);
        EXPECT_EQ(bank.bands[i].ic2eq, 0.0F);
    }
    // Only the upper limit moved, so band 0 is still designed for 28 Hz although its state was
    // cleared with the rest.
    EXPECT_EQ(bank.bands[0].a1, before.bands[0].a1);  // the lowest band did not move
    EXPECT_NE(bank.bands[23].a1, before.bands[23].a1);
}

TEST(SvfBandBank, HighBandsAreDesignedBelowNyquistAt11025Hz) {
    SvfBandBank bank;
    set_svf_bank_range(bank, 11025.0F, 100.0F, 8000.0F);
    EXPECT_EQ(bank.decimation, 1U);
    // The design frequency is capped at 0.45 * 11025 = 4961.25, because 8000 lies above the 5512.5
    // Hz Nyquist limit.
    EXPECT_FLOAT_EQ(bank.bands[23].freq, 4961.25F);
    EXPECT_NEAR(bank.centres[23], 8000.0F, 0.1F);  // the stored centre keeps the unclamped value
}

TEST(SvfBandBank, ASineLightsTheBandAtItsFrequency) {
    SvfBandBank bank;
    set_svf_bank_range(bank, 48000.0F, 28.0F, 420.0F);
    const float f = bank.centres[12];
    for (int i = 0; i < 48000; ++i) {
        // The phase advances at the full 48000 rate, as the bank does its own decimation; band 12
        // is centred near 115 Hz.
        push_svf_bank_sample(bank, std::sin(6.2831855F * f * static_cast<float>(i) / 48000.0F));
    }
    std::size_t loudest = 0;
    for (std::size_t i = 1; i < kSvfBandCount; ++i) {
        if (bank.envelopes[i] > bank.envelopes[loudest]) loudest = i;
    }
    EXPECT_EQ(loudest, 12U);
    // The band-pass output peaks at Q (5) times the input at its centre:
    // mean square 0.5 * 25 for a unit sine.
    EXPECT_NEAR(bank.envelopes[12], 12.5F, 1.0F);
}

}  // namespace
}  // namespace kv::dsp
