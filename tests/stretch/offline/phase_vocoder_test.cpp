// The offline vocoder: lengths and FFT sizes by ratio, the degenerate
// ratios that return copies, and that a stretched tone keeps its pitch and
// level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stretch/offline/offline_stretch.hpp"
#include "stretch/support/signals.hpp"

namespace kv::stretch {
namespace {

using testing::rms;
using testing::sine;
using testing::zero_crossing_hz;

constexpr double kPhaseVocoderRate = 48000.0;

TEST(OfflineVocoder, LengthAndFftSizeFollowTheRatio) {
    struct Case {
        std::size_t frames;
        double ratio;
        std::size_t out;
        std::size_t fft;  // 0: the input comes back as it was
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Lengths are rounded, so 48000 * 1.0002 = 48009.6 gives 48010, and one frame at 0.1 still
    // gives one frame, not none. A ratio of 1.00005 returns the input while 1.0002 is stretched.
    // The FFT size steps from 1024 at 0.7 to 2048 near one and 4096 from 1.5 in these cases.
    const Case cases[] = {
        {48000, 2.0, 96000, 4096},   {48000, 0.5, 24000, 1024}, {48000, 1.0002, 48010, 2048},
        {48000, 1.00005, 48000, 0},  {48000, 0.0, 48000, 0},    {48000, nan, 48000, 0},
        {48000, 1.5, 72000, 4096},   {48000, 0.7, 33600, 1024}, {48000, 1.25, 60000, 2048},
        {1, 0.1, 1, 1024},
    };
    for (const Case& c : cases) {
        const std::vector<float> in = sine(c.frames, 440.0, kPhaseVocoderRate);
        const std::vector<float> out = stretch_vocoder_mono(in, c.ratio, StretchConfig{});
        EXPECT_EQ(out.size(), c.out) << c.ratio;
        if (c.fft == 0) {
            EXPECT_EQ(out, in) << c.ratio;
        } else {
            EXPECT_EQ(offline_vocoder_fft_size(c.ratio), c.fft) << c.ratio;
        }
    }
}

TEST(OfflineVocoder, StretchedToneKeepsPitchAndLevel) {
    const std::vector<float> in = sine(96000, 440.0, kPhaseVocoderRate);
    const std::vector<float> out = stretch_vocoder_mono(in, 1.5, StretchConfig{});
    ASSERT_EQ(out.size(), 144000U);
    // Resampling alone would bring the tone down to about 293 Hz at this ratio.
    EXPECT_NEAR(zero_crossing_hz(out, 20000, 120000, kPhaseVocoderRate), 440.0, 0.5);
    const double level_in = rms(in, 10000, 86000);
    // Ten windows from 10000 to 130000 are judged one by one, because a level that swells and dips
    // could still average out over the whole tone. Half a decibel is about 6 percent in amplitude.
    for (std::size_t from = 10000; from + 12000 <= 130000; from += 12000) {
        const double db = 20.0 * std::log10(rms(out, from, from + 12000) / level_in);
        EXPECT_NEAR(db, 0.0, 0.5) << "at " << from;
    }
}

TEST(OfflineVocoder, ChannelsShareOnePhaseCorrection) {
    // The same tone on both channels comes out identical on both.
    const std::vector<float> tone = sine(30000, 330.0, kPhaseVocoderRate);
    // Equality is exact, so a phase correction worked out separately for each channel must not
    // creep in and shift one against the other.
    const ChannelSamples out = stretch_phase_vocoder({tone, tone}, 1.3, StretchConfig{});
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].size(), 39000U);
    EXPECT_EQ(out[0], out[1]);
}

TEST(OfflineVocoder, SilenceStretchesToSilence) {
    const ChannelSamples out = stretch_phase_vocoder({std::vector<float>(10000, 0.0F)}, 1.7, StretchConfig{});
    ASSERT_EQ(out[0].size(), 17000U);
    // Bins of zero magnitude have no meaningful phase, and they must still come out as exact zeros
    // and not as NaN.
    for (float v : out[0]) ASSERT_EQ(v, 0.0F);
    // Having no channels is valid input and gives no channels back.
    EXPECT_TRUE(stretch_phase_vocoder({}, 2.0, StretchConfig{}).empty());
}

TEST(OfflineVocoder, ListedTransientsAndShortWindowsStillStretch) {
    StretchConfig config;
    config.transient_positions = std::vector<std::uint64_t>{12000, 24000};
    config.shorten_windows = true;
    const std::vector<float> in = sine(48000, 440.0, kPhaseVocoderRate);
    const std::vector<float> out = stretch_vocoder_mono(in, 1.25, config);
    ASSERT_EQ(out.size(), 60000U);
    // Even scaled by 1.25 the later transient falls at 30000, so measuring from 35000 keeps both
    // phase resets out of the pitch estimate.
    EXPECT_NEAR(zero_crossing_hz(out, 35000, 55000, kPhaseVocoderRate), 440.0, 1.0);
    // A single NaN or infinity anywhere would fail here, including in the stretch before 35000
    // that the pitch check skips.
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(OfflineVocoderDeathTest, InvalidFixedSizeOrUnequalChannelsStop) {
    StretchConfig config;
    config.fixed_fft_size = 1000;
    // The configured size is not rounded to a usable one: 1000 goes through to the FFT plan, whose
    // own length check stops the process.
    EXPECT_DEATH((void)stretch_vocoder_mono(sine(5000, 440.0, kPhaseVocoderRate), 1.5, config),
                 "real FFT length must be a power of two");
    // Channels of 10 and 11 samples are refused outright instead of being cut or padded to a
    // common length.
    EXPECT_DEATH((void)stretch_phase_vocoder({std::vector<float>(10), std::vector<float>(11)}, 1.5, StretchConfig{}),
                 "differ in length");
}

}  // namespace
}  // namespace kv::stretch
