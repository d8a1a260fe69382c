// The block render: mode and size decision with hysteresis, request limits,
// the end of the source, mono output, the transposition slew and the
// gapless switch between modes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stretch/streaming/streaming_stretcher.hpp"
#include "stretch/support/signals.hpp"

namespace kv::stretch {
namespace {

using testing::mono_stretcher;
using testing::render_stream;
using testing::rms;
using testing::sine;

constexpr double kStreamingRenderRate = 48000.0;

void render(StreamingStretcher& s, std::size_t frames) {
    std::vector<float> left(frames), right(frames);
    (void)process_streaming_stretch(s, left, right, 2);
}

TEST(StreamingRender, ModeAndSizeFollowTheRatioWithHysteresis) {
    struct Case {
        double before;  // ratio of the first 4096 output frames (0: none)
        double after;
        bool time_domain;
        std::uint64_t size;
    };
    const Case cases[] = {
        {0.0, 1.0, true, 2048},     {0.0, 1.03, true, 2048},    {0.0, 1.037, true, 2048},
        {1.2, 1.037, false, 2048},  // does not enter splicing from the vocoder
        {0.0, 1.05, false, 2048},   {0.0, 1.45, false, 2048},   {1.6, 1.45, false, 4096},
        {0.0, 1.5, false, 4096},    {0.0, 0.72, false, 2048},   {0.6, 0.72, false, 1024},
        {0.0, 0.7, false, 1024},    {1.6, 0.74, false, 2048},
    };
    for (const Case& c : cases) {
        std::vector<WarpSegment> map;
        if (c.before > 0.0) map.push_back({0.0, 0.0, c.before});
        map.push_back({c.before > 0.0 ? 4096.0 : 0.0, c.before > 0.0 ? 4096.0 / c.before : 0.0, c.after});
        StreamingStretcher s = mono_stretcher(sine(40000, 440.0, kStreamingRenderRate), map);
        for (int i = 0; i < 16; ++i) render(s, 512);
        EXPECT_EQ(s.time_domain, c.time_domain) << c.before << " → " << c.after;
        if (!c.time_domain) {
            EXPECT_EQ(s.fft_size, c.size) << c.before << " → " << c.after;
        }
    }
}

TEST(StreamingRender, EmptyAndOversizedRequestsReturnNothing) {
    StreamingStretcher s = mono_stretcher(sine(20000, 440.0, kStreamingRenderRate));
    std::vector<float> left(12289, 7.0F), right(12289, 7.0F);
    EXPECT_EQ(process_streaming_stretch(s, std::span<float>(left.data(), 0), std::span<float>(right.data(), 0), 2),
              0U);
    EXPECT_EQ(left[0], 7.0F);
    EXPECT_EQ(process_streaming_stretch(s, left, right, 2), 0U);
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(left[i], 0.0F);
        ASSERT_EQ(right[i], 0.0F);
    }
    EXPECT_EQ(s.produced, 0.0);
    std::vector<float> most(12288);
    EXPECT_EQ(process_streaming_stretch(s, most, {}, 1), 12288U);
}

TEST(StreamingRender, TheSourceEndGivesAShortBlockThenNothing) {
    for (const double ratio : {1.0, 1.3}) {
        const std::vector<WarpSegment> map{{0.0, 0.0, ratio}};
        StreamingStretcher s = mono_stretcher(sine(10000, 440.0, kStreamingRenderRate), map);
        const auto expected_end = static_cast<std::size_t>(10000.0 * ratio);
        std::vector<float> left(512, 1.0F);
        std::uint64_t total = 0;
        std::uint64_t got = 512;
        while (got == 512) {
            std::fill(left.begin(), left.end(), 1.0F);
            got = process_streaming_stretch(s, left, {}, 1);
            total += got;
            ASSERT_LT(total, 2 * expected_end);
        }
        EXPECT_NEAR(static_cast<double>(total), static_cast<double>(expected_end), 600.0) << ratio;
        for (std::size_t i = got; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0F) << i;
        EXPECT_EQ(process_streaming_stretch(s, left, {}, 1), 0U);
        EXPECT_EQ(rms(left, 0, left.size()), 0.0);
    }
    // Ratio exactly 1: the source itself, sample for sample, as far as the
    // splices have finalised it: 2880 + 3 × 2496 frames, less the last
    // chunk's 384-frame overlap, which no later chunk completes.
    const std::vector<float> src = sine(10000, 440.0, kStreamingRenderRate);
    StreamingStretcher s = mono_stretcher(src);
    const testing::Rendered out = render_stream(s, 300, 20000);
    ASSERT_EQ(out.frames, 9984U);
    for (std::size_t i = 0; i < out.frames; ++i) ASSERT_EQ(out.left[i], src[i]) << i;
    for (std::size_t i = out.frames; i < out.left.size(); ++i) ASSERT_EQ(out.left[i], 0.0F) << i;
}

TEST(StreamingRender, AMonoStretcherWritesOnlyTheLeftOutput) {
    StreamingStretcher s = mono_stretcher(sine(20000, 440.0, kStreamingRenderRate), {}, 1.3);
    std::vector<float> left(512, 9.0F), right(512, 9.0F);
    ASSERT_EQ(process_streaming_stretch(s, left, right, 2), 512U);
    EXPECT_GT(rms(left, 0, 512), 0.1);
    for (const float v : right) ASSERT_EQ(v, 9.0F);
}

TEST(StreamingRender, TranspositionIsClampedAndSlewsAtMostOneUnitPer1440Frames) {
    struct Case {
        double target;
        double settles_at;
    };
    for (const Case c : {Case{8.0, 4.0}, Case{std::numeric_limits<double>::quiet_NaN(), 1.0}, Case{0.1, 0.25}}) {
        StreamingStretcher s = mono_stretcher(sine(40000, 440.0, kStreamingRenderRate));
        s.pitch_target = c.target;
        render(s, 480);
        EXPECT_NEAR(s.pitch_current, 1.0 + std::clamp(c.settles_at - 1.0, -480.0 / 1440.0, 480.0 / 1440.0), 1e-12);
        for (int i = 0; i < 20; ++i) render(s, 480);
        EXPECT_DOUBLE_EQ(s.pitch_current, c.settles_at);
        reset_streaming_stretcher(s);
        EXPECT_DOUBLE_EQ(s.pitch_current, c.settles_at);
        EXPECT_EQ(s.pitch_step, 0.0);
    }
}

// A vocoder stream starts at full level: its first frames are not faded in
// while the overlap of its windows builds up. Compressing, the frames that
// pre-roll before the clip start hold less of it, so the level settles
// within the first 384 frames (it used to take a whole window).
TEST(StreamingRender, TheVocoderStartsAtFullLevel) {
    struct Case {
        double ratio;
        std::size_t settled_from;
    };
    for (const Case c : {Case{1.25, 0}, Case{1.6, 0}, Case{0.6, 384}}) {
        const std::vector<WarpSegment> map{{0.0, 0.0, c.ratio}};
        StreamingStretcher s = mono_stretcher(sine(48000, 1000.0, kStreamingRenderRate), map);
        const testing::Rendered out = render_stream(s, 256, 4096);
        EXPECT_FALSE(s.time_domain);
        for (std::size_t at = c.settled_from; at + 256 <= 4096; at += 256) {
            EXPECT_NEAR(rms(out.left, at, at + 256), 0.354, 0.04) << c.ratio << " " << at;
        }
    }
}

// Crossing from splicing into the vocoder and between sizes leaves no gap:
// the 1 kHz sine (RMS 0.354) never drops out. Where the new output and the
// saved frames are crossfaded out of phase the level dips briefly, by less
// than 8 dB (without the new vocoder's pre-roll it fell by 13 dB).
TEST(StreamingRender, SwitchesBetweenModesLeaveNoGap) {
    const std::vector<WarpSegment> map{
        {0.0, 0.0, 1.0}, {6000.0, 6000.0, 1.2}, {14400.0, 13000.0, 1.8}, {30600.0, 22000.0, 0.6}};
    StreamingStretcher s = mono_stretcher(sine(40000, 1000.0, kStreamingRenderRate), map);
    const testing::Rendered out = render_stream(s, 256, 36000);
    ASSERT_EQ(out.frames, out.left.size());
    for (std::size_t at = 480; at + 240 <= out.frames; at += 240) {
        ASSERT_GT(rms(out.left, at, at + 240), 0.15) << at;
        ASSERT_LT(rms(out.left, at, at + 240), 0.5) << at;
    }
    EXPECT_EQ(s.fft_size, 1024U);
}

}  // namespace
}  // namespace kv::stretch
