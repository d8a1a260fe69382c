// Construction, warp map, reset and seek of the streaming stretcher, and
// what its output sounds like: pitch and length under a warp map and under
// transposition.
#include "stretch/streaming/streaming_stretcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/channel/alloc_probe.hpp"
#include "stretch/support/signals.hpp"

namespace kv::stretch {
namespace {

using testing::mono_stretcher;
using testing::render_stream;
using testing::rms;
using testing::sine;
using testing::zero_crossing_hz;

// Checks the streaming stretcher from its built state up to rendered sound. Most tests build a
// one-channel stretcher from a synthetic signal, render it block by block, and measure length,
// level and zero-crossing frequency over spans that leave out the start, the end and segment
// seams. Warp segments are written as output start, source start and ratio, so each start must
// agree with the segments before it for the source position to run on without a jump. Reset and
// seek are judged by comparing a second render with the first one.
constexpr double kStreamingStretcherRate = 48000.0;

// The mirror does not repeat the last sample: after 5 comes 4, then 3, 2, 1 and zeros. The shorter
// second channel is first filled with zeros to the common length 5 and only then mirrored about
// index 4, so index 5 repeats the 0 at index 3 and index 6 the -3 at index 2.
TEST(StreamingStretcher, SourceIsMirroredAboutItsLastSampleThenZeroPadded) {
    const std::vector<std::vector<float>> ch{{1.0F, 2.0F, 3.0F, 4.0F, 5.0F}, {-1.0F, -2.0F, -3.0F}};
    const StreamingStretcher s = new_streaming_stretcher(ch, 2, StretchConfig{});
    EXPECT_EQ(s.source_len, 5U);
    ASSERT_EQ(s.source[0].size(), 5U + 4096U);
    EXPECT_EQ((std::vector<float>(s.source[0].begin() + 5, s.source[0].begin() + 10)),
              (std::vector<float>{4.0F, 3.0F, 2.0F, 1.0F, 0.0F}));
    // A second channel shorter than the first reads zeros past its end.
    EXPECT_EQ((std::vector<float>(s.source[1].begin(), s.source[1].begin() + 10)),
              (std::vector<float>{-1.0F, -2.0F, -3.0F, 0.0F, 0.0F, 0.0F, -3.0F, -2.0F, -1.0F, 0.0F}));
    // The table holds one side of a windowed sinc at 128 steps per source sample, out to 8 samples
    // (1024 / 128). The zero at 128 is compared exactly, although sin(π) in floating point is not
    // quite 0, so at a whole-sample offset the neighbouring sample must add nothing at all.
    EXPECT_EQ(s.sinc_table[0], 1.0F);
    EXPECT_EQ(s.sinc_table[128], 0.0F);
    EXPECT_EQ(s.sinc_table[1024], 0.0F);
    for (const std::size_t m : {1U, 64U, 300U, 1000U}) {
        const double x = static_cast<double>(m) / 128.0;
        const double u = static_cast<double>(m) / 1024.0;
        // Sinc times a Kaiser window with shape 8.6. For m = 64, x is 0.5 and the sinc factor is
        // 2/π, about 0.637. Entry 0 is left out of this loop because the formula would divide by
        // zero there.
        const double want = std::sin(std::numbers::pi * x) / (std::numbers::pi * x) *
                            std::cyl_bessel_i(0.0, 8.6 * std::sqrt(1.0 - u * u)) / std::cyl_bessel_i(0.0, 8.6);
        EXPECT_NEAR(s.sinc_table[m], want, 1e-6) << m;
    }
    EXPECT_FLOAT_EQ(s.lock_sharpness, 1.0F / 9.0F);
}

TEST(StreamingStretcher, WarpMapPicksTheSegmentHoldingTheTime) {
    StreamingStretcher s = mono_stretcher(std::vector<float>(1000, 0.0F));
    // An empty map means ratio 1, here with no transposition.
    EXPECT_EQ(current_stretch_ratio(s), 1.0);
    const std::vector<WarpSegment> map{{0.0, 0.0, 2.0}, {200.0, 100.0, 0.5}, {300.0, 300.0, NAN}};
    set_warp_segments(s, map);
    s.pitch_current = 1.5;
    struct Case {
        double t, source;
    };
    // Position is the segment's source start plus the output time since its start, divided by its
    // ratio: 250 gives 100 + 50 / 0.5 = 200. Times before the first segment extend it backwards,
    // so -10 gives -5. The NaN ratio acts as 1, so 320 gives 300 + 20 = 320.
    for (const Case c : {Case{-10.0, -5.0}, Case{0.0, 0.0}, Case{150.0, 75.0}, Case{200.0, 100.0},
                         Case{250.0, 200.0}, Case{320.0, 320.0}}) {
        EXPECT_DOUBLE_EQ(source_position_at(s, c.t), c.source) << c.t;
    }
    s.produced = 250.0;
    // The effective ratio is the segment's ratio times the transposition: 0.5 × 1.5.
    EXPECT_DOUBLE_EQ(current_stretch_ratio(s), 0.75);
    s.produced = 400.0;  // a ratio that is not finite counts as 1
    EXPECT_DOUBLE_EQ(current_stretch_ratio(s), 1.5);

    std::vector<WarpSegment> full(kMaxWarpSegments, WarpSegment{});
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = {10.0 * static_cast<double>(i), 5.0 * static_cast<double>(i), 2.0};
    set_warp_segments(s, full);
    EXPECT_EQ(s.segment_count, kMaxWarpSegments);
    // The last of the 512 segments starts at output 5110 and source 2555, so 5114 lands at 2555 +
    // 4 / 2 = 2557.
    EXPECT_DOUBLE_EQ(source_position_at(s, 5114.0), 2557.0);
}

TEST(StreamingStretcherDeathTest, MoreThanTheSegmentStoreStopsTheProcess) {
    StreamingStretcher s = mono_stretcher(std::vector<float>(10, 0.0F));
    const std::vector<WarpSegment> map(kMaxWarpSegments + 1, WarpSegment{});
    EXPECT_DEATH(set_warp_segments(s, map), "at most 512 warp segments");
}

// A 1 kHz sine under a two-segment map (×2 for the first half second of
// source, ×1.5 after it) keeps its pitch, and the stream ends where the map
// puts the source's end: 48000 + 24000 × 1.5 = 84000 output frames.
TEST(StreamingStretcher, FollowsATwoSegmentMapKeepingThePitch) {
    const std::vector<WarpSegment> map{{0.0, 0.0, 2.0}, {48000.0, 24000.0, 1.5}};
    StreamingStretcher s = mono_stretcher(sine(48000, 1000.0, kStreamingStretcherRate), map);
    const testing::Rendered out = render_stream(s, 512, 120000);
    EXPECT_NEAR(static_cast<double>(out.frames), 84000.0, 1500.0);
    // Both spans keep clear of the seam at 48000 as well as of the stream's two ends.
    for (const auto& [from, to] : {std::pair{4000U, 44000U}, std::pair{52000U, 80000U}}) {
        EXPECT_NEAR(zero_crossing_hz(out.left, from, to, kStreamingStretcherRate), 1000.0, 2.0) << from;
        EXPECT_NEAR(rms(out.left, from, to), 0.5 / std::sqrt(2.0), 0.05) << from;
        // No dropouts: every 480-frame stretch of the steady part carries the sine.
        for (std::size_t at = from; at + 480 <= to; at += 480) {
            // 480 frames are ten whole periods of 1 kHz, so the reading does not depend on where
            // the window cuts the wave; the steady level is about 0.354.
            ASSERT_GT(rms(out.left, at, at + 480), 0.25) << at;
        }
    }
    EXPECT_FALSE(s.time_domain);
    EXPECT_EQ(s.fft_size, 4096U);  // ratio 1.5 asks for the long window
}

// Transposition by 2 doubles the frequency and leaves the length alone.
TEST(StreamingStretcher, PitchFactorTwoDoublesTheFrequencyAtTheSameLength) {
    StreamingStretcher s = mono_stretcher(sine(48000, 500.0, kStreamingStretcherRate), {}, 2.0);
    const testing::Rendered out = render_stream(s, 512, 100000);
    EXPECT_NEAR(static_cast<double>(out.frames), 48000.0, 1000.0);
    EXPECT_NEAR(zero_crossing_hz(out.left, 4000, 44000, kStreamingStretcherRate), 1000.0, 2.0);
    EXPECT_NEAR(rms(out.left, 4000, 44000), 0.5 / std::sqrt(2.0), 0.05);
    // The map ratio is 1, but transposing by 2 raises the effective ratio to 2, which rules out
    // splicing.
    EXPECT_FALSE(s.time_domain);
}

TEST(StreamingStretcher, ResetRepeatsTheStreamExactly) {
    const std::vector<WarpSegment> map{{0.0, 0.0, 1.3}, {20000.0, 15384.6, 0.8}};
    StreamingStretcher s = mono_stretcher(sine(30000, 700.0, kStreamingStretcherRate), map, 1.2);
    // 79 blocks of 256 make 20224 frames, so the render just crosses into the second segment at
    // 20000.
    const testing::Rendered first = render_stream(s, 256, 20000);
    reset_streaming_stretcher(s);
    EXPECT_TRUE(s.time_domain);
    EXPECT_EQ(s.fft_size, 2048U);
    // Reset jumps straight to the target instead of slewing towards it.
    EXPECT_EQ(s.pitch_current, 1.2);
    EXPECT_EQ(s.pitch_step, 0.0);
    EXPECT_EQ(s.segment_count, 2U);  // the map stays
    const testing::Rendered again = render_stream(s, 256, 20000);
    EXPECT_EQ(again.left, first.left);
}

// Amplitude-modulated sine: its envelope shows where in the source a
// stream is, so a seeked stream can be compared with one played from the
// start.
std::vector<float> modulated(std::size_t frames, double hz) {
    std::vector<float> x = sine(frames, hz, kStreamingStretcherRate);
    for (std::size_t i = 0; i < frames; ++i) {
        // The gain swings between 0.2 and 1.0 once every 16000 frames.
        x[i] *= static_cast<float>(0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * static_cast<double>(i) / kStreamingStretcherRate));
    }
    return x;
}

TEST(StreamingStretcher, SeekMatchesPlayingFromTheStartAfterTheWarmUp) {
    struct Case {
        const char* name;
        std::vector<WarpSegment> map;
        double pitch;
        double envelope_tolerance;
    };
    const std::vector<Case> cases{
        // Ratio exactly 1: spliced copies, the same samples either way.
        {"unity", {}, 1.0, 0.0},
        {"vocoder", {{0.0, 0.0, 1.25}, {30000.0, 24000.0, 1.25}}, 1.0, 0.06},
        {"transposed", {{0.0, 0.0, 0.9}}, 1.5, 0.06},
    };
    // The seek lands at output frame 15904, which is 32 past a multiple of 512, so the seeked
    // blocks are not aligned with those of the whole render.
    constexpr std::size_t kAt = 20000, kWarm = 4096, kLength = 8192;
    for (const Case& c : cases) {
        StreamingStretcher s = mono_stretcher(modulated(48000, 440.0), c.map, c.pitch);
        const testing::Rendered whole = render_stream(s, 512, kAt + kLength);
        seek_streaming_stretcher(s, static_cast<double>(kAt - kWarm));
        (void)render_stream(s, 512, kWarm);
        const testing::Rendered seeked = render_stream(s, 512, kLength);
        ASSERT_EQ(seeked.frames, kLength) << c.name;
        // A zero tolerance marks the case that must match sample for sample; the others compare
        // level and pitch only.
        if (c.envelope_tolerance == 0.0) {
            for (std::size_t i = 0; i < kLength; ++i) ASSERT_EQ(seeked.left[i], whole.left[kAt + i]) << i;
            continue;
        }
        for (std::size_t at = 0; at + 512 <= kLength; at += 512) {
            EXPECT_NEAR(rms(seeked.left, at, at + 512), rms(whole.left, kAt + at, kAt + at + 512),
                        c.envelope_tolerance)
                << c.name << " " << at;
        }
        EXPECT_NEAR(zero_crossing_hz(seeked.left, 0, kLength, kStreamingStretcherRate),
                    zero_crossing_hz(whole.left, kAt, kAt + kLength, kStreamingStretcherRate), 2.0)
            << c.name;
    }
}

TEST(StreamingStretcher, RenderResetAndSeekNeverAllocate) {
    // A map that walks through every mode: splice, 2048, 4096, 1024.
    const std::vector<WarpSegment> map{
        {0.0, 0.0, 1.0}, {8000.0, 8000.0, 1.2}, {20000.0, 18000.0, 2.0}, {40000.0, 28000.0, 0.5}};
    const std::vector<std::vector<float>> ch{modulated(60000, 300.0), modulated(60000, 450.0)};
    StreamingStretcher s = new_streaming_stretcher(ch, 2, StretchConfig{});
    set_warp_segments(s, map);
    std::vector<float> left(512), right(512);
    std::size_t sizes_seen = 0;
    {
        // The map, channels, stretcher and buffers are built before the probe, so only rendering,
        // seeking and resetting fall within its scope.
        kv::test::AllocProbe probe;
        std::uint64_t last_size = 0;
        for (int block = 0; block < 120; ++block) {
            (void)process_streaming_stretch(s, left, right, 2);
            // This counts changes of size, so coming back to an earlier size counts again.
            if (!s.time_domain && s.fft_size != last_size) {
                ++sizes_seen;
                last_size = s.fft_size;
            }
            // By now 61 blocks, or 31232 frames, are out, so this seek goes backwards. The
            // remaining 59 blocks reach 60208, past the source's end at output 56000.
            if (block == 60) seek_streaming_stretcher(s, 30000.0);
            if (block == 80) s.pitch_target = 1.7;  // the resampler slews and interpolates
        }
        reset_streaming_stretcher(s);
        (void)process_streaming_stretch(s, left, right, 2);
        EXPECT_EQ(probe.allocations(), 0U);
        EXPECT_EQ(probe.frees(), 0U);
    }
    // Without this the test could pass without having left splicing or changed size.
    EXPECT_GE(sizes_seen, 3U);
}

}  // namespace
}  // namespace kv::stretch
