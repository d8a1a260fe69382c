// The stretch library's streaming stretcher behind a ClipStretcher: channel
// layout, the clip player's pulls, jumps and deep starts on the audio
// thread, and the transposition set before installation.
#include "audio/mixer/clips/clip_stretch_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/engine/rt_guard.hpp"

namespace kv::audio {
namespace {

constexpr double kRate = 48000.0;

// Channel c of frame i is a sine of (c + 1) × 300 Hz.
SharedDecodedAudio tones(std::size_t frames, std::uint16_t channels) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const double hz = 300.0 * static_cast<double>(c + 1);
            samples[i * channels + c] =
                0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
        }
    }
    return make_decoded_audio(std::move(samples), 48000, channels);
}

float sample(const DecodedAudio& a, std::size_t frame, std::size_t channel) {
    return a.samples[frame * a.channels + channel];
}

const std::vector<stretch::WarpSegment> kUnity{{0.0, 0.0, 1.0}};

TEST(ClipStretchEngine, TakesTheFirstTwoChannelsOrPlaysMonoOnBothSides) {
    struct Case {
        std::uint16_t channels;
        bool stereo;
    };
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
    const Pull pulls[] = {{0, 512}, {512, 512}, {1024, 256}, {300, 512}, {150000, 512}, {150512, 512}};
    for (const Pull p : pulls) {
        {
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
            const double at = static_cast<double>(i - 1) + s.out_left[i - 1] / (s.out_left[i - 1] - s.out_left[i]);
            if (first < 0.0) first = at;
            last = at;
            ++count;
        }
    }
    return count < 2 ? 0.0 : (count - 1) * kRate / (last - first);
}

TEST(ClipStretchEngine, APitchSetBeforeInstallationHoldsFromTheFirstFrame) {
    const SharedDecodedAudio src = tones(96000, 1);
    auto s = build_clip_stretcher(*src, kUnity);
    set_clip_stretcher_pitch(*s, 1.5);
    EXPECT_EQ(s->next_position, -1);
    pull_stretched_clip_audio_rt(*s, 2048, 4096);
    ASSERT_EQ(s->produced_frames, 4096U);
    EXPECT_NEAR(left_hz(*s, 0, 4096), 450.0, 2.0);
}

}  // namespace
}  // namespace kv::audio
