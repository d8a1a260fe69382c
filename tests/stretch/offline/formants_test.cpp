// Formant preservation and the true envelope.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stretch/offline/offline_stretch.hpp"
#include "stretch/support/signals.hpp"

namespace kv::stretch {
namespace {

using testing::sine;

TEST(Formants, LifterLengthFollowsTheRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t lifter;
    };
    // The expected values follow rate * 0.0015, rounded and kept within 1 to 1024: 44100 gives
    // 66.15 and so 66, 1000 gives 1.5 and so 2, 100 gives 0.15 and is raised to 1, and 690000
    // gives 1035 and is cut to 1024.
    const Case cases[] = {{48000, 72}, {44100, 66}, {1000, 2}, {100, 1}, {682000, 1023}, {690000, 1024}};
    for (const Case& c : cases) EXPECT_EQ(formant_lifter_length(c.rate), c.lifter) << c.rate;
}

TEST(Formants, EnvelopeRidesOnThePeaks) {
    // Harmonics five bins wide every 16 bins over a floor 60 dB down: the
    // true envelope passes near the peaks instead of averaging them with
    // the gaps, as one cepstral smoothing would.
    std::vector<float> magnitude(1025, 1e-3F);
    const float shape[] = {0.25F, 0.6F, 1.0F, 0.6F, 0.25F};
    for (std::size_t k = 16; k + 2 < 1025; k += 16) {
        // The peak of 1.0 falls on bin k itself, with two bins on either side; the loop's bound
        // keeps the upper pair inside the array.
        for (std::size_t j = 0; j < 5; ++j) magnitude[k - 2 + j] = shape[j];
    }
    const StretchFftPlan plan = new_stretch_fft_plan(2048);
    EnvelopeWork work = new_envelope_work();
    std::vector<float> envelope(1025);
    spectral_envelope(magnitude, 72, plan, work, envelope);
    // The first peak and the last one are left out, so the limits apply only where there are
    // neighbours on both sides.
    for (std::size_t k = 32; k < 1000; k += 16) {
        EXPECT_GT(envelope[k], 0.15F) << k;  // one smoothing alone gives about 0.007
        EXPECT_LT(envelope[k], 3.0F) << k;
        // Bin k + 8 is midway between two peaks, where the magnitude is 0.001.
        EXPECT_GT(envelope[k + 8], 0.02F) << k + 8;  // far above the gap's floor
    }
}

TEST(Formants, SilentShiftedInputGivesSilence) {
    const std::vector<float> unshifted = sine(20000, 200.0, 48000.0);
    // The result has to be exactly zero, so the ratio of the two envelopes must not turn silence
    // into NaN or noise.
    const std::vector<float> out = preserve_formants(unshifted, std::vector<float>(20000, 0.0F), 48000, 1.0F);
    ASSERT_EQ(out.size(), 20000U);
    for (float v : out) ASSERT_EQ(v, 0.0F);
    // The output takes its length from the shifted signal: none in, none out, even though the
    // unshifted one has 20000 samples.
    EXPECT_TRUE(preserve_formants(unshifted, {}, 48000, 1.0F).empty());
}

TEST(Formants, FactorsNearOneOrInvalidKeepTheFormantsInPlace) {
    std::vector<float> tone = sine(24000, 150.0, 48000.0);
    const std::vector<float> upper = sine(24000, 1250.0, 48000.0, 0.2F);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += upper[i];
    const std::vector<float> shifted = sine(24000, 180.0, 48000.0);
    const std::vector<float> at_one = preserve_formants(tone, shifted, 48000, 1.0F);
    // A factor this close to one, and those that are NaN, negative or zero, must all give the very
    // samples that 1.0 gives.
    for (float factor : {1.00005F, std::numeric_limits<float>::quiet_NaN(), -2.0F, 0.0F}) {
        EXPECT_EQ(preserve_formants(tone, shifted, 48000, factor), at_one) << factor;
    }
    // Without this check the loop would also pass if the factor were never used.
    EXPECT_NE(preserve_formants(tone, shifted, 48000, 1.3F), at_one);
}

TEST(Formants, SameSignalComesBackUnchanged) {
    std::vector<float> x = sine(48000, 220.0, 48000.0);
    const std::vector<float> y = sine(48000, 660.0, 48000.0, 0.2F);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    // With the same signal on both sides the envelopes agree, so the correction is one and only
    // the analysis and resynthesis remain. The first and last 2048 samples are not held to the
    // tolerance.
    const std::vector<float> out = preserve_formants(x, x, 48000, 1.0F);
    ASSERT_EQ(out.size(), x.size());
    for (std::size_t i = 2048; i < x.size() - 2048; ++i) ASSERT_NEAR(out[i], x[i], 2e-3F) << i;
}

}  // namespace
}  // namespace kv::stretch
