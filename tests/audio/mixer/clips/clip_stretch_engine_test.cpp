// The stretch library's streaming stretcher behind a ClipStretcher: channel
// layout, the clip player's pulls, jumps and deep starts on the audio
// thread, and the transposition set before installation.
#include "audio/mixer/clips/clip_stretch_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "clip_test_support.hpp"

namespace kv::audio {
namespace {

constexpr double kClipStretchEngineRate = 48000.0;

// Channel c of frame i is a sine of (c + 1) × 300 Hz.
SharedDecodedAudio tones(std::size_t frames, std::uint16_t channels) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const double hz = 300.0 * static_cast<double>(c + 1);
            // Samples are interleaved. A distinct pitch per channel makes a swapped or wrongly
            // chosen channel visible.
            samples[i * channels + c] =
                0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kClipStretchEngineRate));
        }
    }
    return make_decoded_audio(std::move(samples), 48000, channels);
}

float sample(const DecodedAudio& a, std::size_t frame, std::size_t channel) {
    return a.samples[frame * a.channels + channel];
}

// A single segment at ratio 1, so the expected output can be read straight from the source.
const std::vector<stretch::WarpSegment> kUnity{{0.0, 0.0, 1.0}};

TEST(ClipStretchEngine, TakesTheFirstTwoChannelsOrPlaysMonoOnBothSides) {
    struct Case {
        std::uint16_t channels;
        bool stereo;
    };
    // In the three-channel case the 900 Hz third channel must leave no trace: the right side is
    // compared exactly with channel 1. For mono, both sides are compared with channel 0.
    for (const Case c : {Case{1, false}, Case{2, true}, Case{3, true}}) {
        const SharedDecodedAudio src = tones(20000, c.channels);
        auto s = build_clip_stretcher(*src, kUnity);
        EXPECT_EQ(s->stereo, c.stereo);
        pull_stretched_clip_audio_rt(*s, 0, 512);
        ASSERT_EQ(s->produced_frames, 512U) << c.channels;
        // At ratio 1 the stretcher splices the source unchanged.
        for (std::size_t i = 0; i < 512; ++i) {
            ASSERT_EQ(s->out_left[i], sample(*src, i, 0)) << c.channels << " " << i;
            ASSERT_EQ(s->out_right[i], sample(*src, i, c.stereo ? 1 : 0)) << c.channels << " " << i;
        }
    }
}

TEST(ClipStretchEngine, PullsJumpsAndDeepStartsRunOnTheAudioThreadWithoutAllocating) {
    const SharedDecodedAudio src = tones(200000, 2);
    auto s = build_clip_stretcher(*src, kUnity);
    struct Pull {
        std::int64_t position;
        std::size_t frames;
    };
    // The first three pulls follow on from one another up to frame 1280. Then 300 jumps back,
    // 150000 starts deep in the source, and 150512 carries on from there.
    const Pull pulls[] = {{0, 512}, {512, 512}, {1024, 256}, {300, 512}, {150000, 512}, {150512, 512}};
    for (const Pull p : pulls) {
        {
            // The guard's scope closes before the checks, because a failing check allocates its
            // message.
            const RtGuardScope rt;
            pull_stretched_clip_audio_rt(*s, p.position, p.frames);
        }
        ASSERT_EQ(s->produced_frames, p.frames) << p.position;
        for (std::size_t i = 0; i < p.frames; ++i) {
            const auto frame = static_cast<std::size_t>(p.position) + i;
            ASSERT_EQ(s->out_left[i], sample(*src, frame, 0)) << p.position << " " << i;
            ASSERT_EQ(s->out_right[i], sample(*src, frame, 1)) << p.position << " " << i;
        }
    }
}

// Rising zero crossings per second over out_left[from, to).
double left_hz(const ClipStretcher& s, std::size_t from, std::size_t to) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (s.out_left[i - 1] < 0.0F && s.out_left[i] >= 0.0F) {
            // Places the crossing between two samples by linear interpolation: -0.1 followed by
            // 0.3 crosses a quarter of the way along. Without it, whole-frame rounding would
            // coarsen the measured pitch.
            const double at = static_cast<double>(i - 1) + s.out_left[i - 1] / (s.out_left[i - 1] - s.out_left[i]);
            if (first < 0.0) first = at;
            last = at;
            ++count;
        }
    }
    // count crossings enclose count - 1 periods. Fewer than two crossings enclose none, so the
    // result is 0, which fails the pitch checks.
    return count < 2 ? 0.0 : (count - 1) * kClipStretchEngineRate / (last - first);
}

TEST(ClipStretchEngine, APitchSetBeforeInstallationHoldsFromTheFirstFrame) {
    const SharedDecodedAudio src = tones(96000, 1);
    auto s = build_clip_stretcher(*src, kUnity);
    set_clip_stretcher_pitch(*s, 1.5);
    // Setting the pitch must not give the stretcher a playing position; the pull at 2048 is its
    // first.
    EXPECT_EQ(s->next_position, -1);
    pull_stretched_clip_audio_rt(*s, 2048, 4096);
    ASSERT_EQ(s->produced_frames, 4096U);
    // 300 Hz × 1.5 is 450 Hz. Measuring from frame 0 means an untransposed lead-in would pull the
    // result down.
    EXPECT_NEAR(left_hz(*s, 0, 4096), 450.0, 2.0);
}

// Rising zero crossings per second over v[from, to).
double hz_of(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (v[i - 1] < 0.0F && v[i] >= 0.0F) {
            const double at = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
            if (first < 0.0) first = at;
            last = at;
            ++count;
        }
    }
    return count < 2 ? 0.0 : (count - 1) * kClipStretchEngineRate / (last - first);
}

// A 1 kHz source an octave up: the clip starts inside the first block
// (frame 300) and comes round again after a loop wrap inside the second
// (frame 512, back to 20 ms into the clip). Both times it sounds at 2 kHz
// from its first frame; the source read directly would give 1 kHz.
TEST(ClipStretchEngine, ATransposedClipIsTransposedFromItsFirstFrameInABlockAndAfterAWrap) {
    std::vector<float> samples(96000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kClipStretchEngineRate));
    }
    const SharedDecodedAudio src = make_decoded_audio(std::move(samples), 48000, 1);
    auto list = make_owned<ClipPlayerList>();
    AudioClipPlayer p;
    p.track_id = "t1";
    p.source = src;
    // The half frame keeps the start clear of a rounding tie: times[299] is 300 / 48000 s, just
    // before the clip, and times[300] is 301 / 48000 s, just inside it.
    p.start_beats = 2.0 * 300.5 / kClipStretchEngineRate;  // 120 bpm: frame 300 is the clip's first
    p.length_beats = 3.0;
    p.stretcher = build_clip_stretcher(*src, kUnity);
    set_clip_stretcher_pitch(*p.stretcher, 2.0);
    list->players.push_back(std::move(p));
    ClipPlayback pb;
    auto storage = make_active_clip_storage(*list);
    (void)install_clip_players_rt(pb, std::move(list), std::move(storage), testing::test_resolver());
    convert_clip_times_rt(pb, core::build_tempo_map({}, 120.0));

    testing::TestStrips strips(2, 1024);
    std::vector<double> times(1024);
    for (std::size_t i = 0; i < 1024; ++i) times[i] = static_cast<double>(i + 1) / kClipStretchEngineRate;
    ClipBlock block{0.0, 1024, 48000.0F, true, false};
    {
        const RtGuardScope rt;
        prepare_clip_players_rt(pb, block);
        // Pulling comes after prepare and before render, so the stretched audio is ready when the
        // strips are filled.
        pull_stretched_clips_rt(pb, block, times, nullptr);
        render_clip_players_rt(pb, strips.view(), times, 1024);
    }
    EXPECT_EQ(strips.left[1][299], 0.0F);
    EXPECT_NE(strips.left[1][301], 0.0F);
    // The 3 ms de-click fade takes 144 frames from 300.5 and ends near 444.5, so measuring from
    // 450 sees full gain.
    EXPECT_NEAR(hz_of(strips.left[1], 450, 1024), 2000.0, 20.0);

    strips.clear();
    for (std::size_t i = 0; i < 1024; ++i) {
        // Frame 511 is still at 0.5 s plus 512 frames, and frame 512 is one frame after 0.02 s.
        // That point is about 13.7 ms past the clip's start, beyond its fade-in.
        times[i] = i < 512 ? 0.5 + static_cast<double>(i + 1) / kClipStretchEngineRate : 0.02 + static_cast<double>(i - 511) / kClipStretchEngineRate;
    }
    // The last two values are the time the wrap lands on and the time it happens. The latter is
    // half a frame after frame 511, so rounding cannot move the wrap to a neighbouring frame.
    block = ClipBlock{0.5, 1024, 48000.0F, true, true, true, 0.02, 0.5 + 512.5 / kClipStretchEngineRate};
    {
        const RtGuardScope rt;
        prepare_clip_players_rt(pb, block);
        pull_stretched_clips_rt(pb, block, times, nullptr);
        render_clip_players_rt(pb, strips.view(), times, 1024);
    }
    // The halves are measured separately so that a wrong pitch on one side of the wrap cannot hide
    // in an average. Each holds about 21 periods of 24 frames.
    EXPECT_NEAR(hz_of(strips.left[1], 0, 512), 2000.0, 20.0);
    EXPECT_NEAR(hz_of(strips.left[1], 512, 1024), 2000.0, 20.0);
}

}  // namespace
}  // namespace kv::audio
