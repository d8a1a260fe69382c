/*
 * Drives the capture path by hand, without an audio device: each test makes a capture, wraps it in
 * a resampler and calls the input callback directly with interleaved samples. The callback
 * resamples them into the capture's input ring, and the tests empty that ring as its consumer
 * would or read its counters. Samples are stored only once a capture-wanted flag is set, so most
 * tests set one before the first call. The resampler keeps its history between calls, so results
 * depend on the order and number of earlier frames.
 */
#include "audio/engine/input_capture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv::audio {
namespace {

// Plays the ring's consumer: it takes out all that is waiting and moves the read count on, so a
// second call returns only what was written since. Both counts keep growing, and only the mask
// turns them into a slot index.
std::vector<float> drain(InputCapture& cap) {
    RecorderRing& ring = cap.rings->input_ring;
    std::vector<float> out;
    while (ring.read_pos.load() < ring.write_pos.load()) {
        out.push_back(ring.samples[ring.read_pos.load() & ring.mask]);
        ring.read_pos.fetch_add(1);
    }
    return out;
}

platform::StreamTiming no_timing() { return {}; }

// The third argument of the callback counts samples, not frames, hence 2 for one stereo frame. The
// right channel is the left negated, so swapped channels would show.
TEST(CaptureResampler, EqualRatesLagByTwoFramesAfterThreeFrames) {
    auto cap = new_input_capture(nullptr);
    cap->capture_wanted.store(1);
    CaptureResampler rs(cap, 2, 2, 48000.0F, 48000.0F);
    EXPECT_EQ(rs.step, 1.0);
    for (int frame = 1; frame <= 3; ++frame) {
        const float f[2] = {static_cast<float>(frame), -static_cast<float>(frame)};
        input_callback_rt(rs, f, 2, no_timing());
    }
    EXPECT_TRUE(drain(*cap).empty());
    for (int frame = 4; frame <= 12; ++frame) {
        const float f[2] = {static_cast<float>(frame), -static_cast<float>(frame)};
        input_callback_rt(rs, f, 2, no_timing());
        const auto out = drain(*cap);
        ASSERT_EQ(out.size(), 2U) << frame;
        // Frame 4 in gives frame 2 out, and frame 1 never comes out. At a step of exactly 1 the
        // values pass through unchanged, so exact comparison holds.
        EXPECT_EQ(out[0], static_cast<float>(frame - 2));
        EXPECT_EQ(out[1], -static_cast<float>(frame - 2));
    }
}

TEST(CaptureResampler, RateRatioAndOutputCount) {
    auto cap = new_input_capture(nullptr);
    cap->capture_wanted.store(1);
    CaptureResampler rs(cap, 1, 1, 44100.0F, 48000.0F);
    // 44100 / 48000 = 0.91875 has no exact binary form. The expected value is rounded to float
    // before widening, as a plain double literal would not compare equal.
    EXPECT_EQ(rs.step, static_cast<double>(0.91875F));
    // 4410 mono frames give about 4797 outputs, which must all fit in the ring, since dropped
    // samples would spoil the count.
    std::vector<float> in(4410);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    input_callback_rt(rs, in.data(), in.size(), no_timing());
    const auto out = drain(*cap);
    // 4407 interpolated input intervals at 0.91875 per output frame.
    EXPECT_NEAR(static_cast<double>(out.size()), 4407.0 / 0.91875, 2.0);
    // A ramp stays a ramp: each output advances by one step.
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_NEAR(out[i] - out[i - 1], 0.91875F, 1e-2F) << i;
}

TEST(CaptureResampler, DeviceChannelsBeyondTheCaptureWidthAreIgnoredAndShortFramesPadded) {
    auto cap = new_input_capture(nullptr);
    cap->capture_wanted.store(1);
    CaptureResampler rs(cap, 2, 3, 48000.0F, 48000.0F);
    // Four full frames of three device channels, then a two-sample frame.
    const float in[14] = {1, 10, 100, 2, 20, 200, 3, 30, 300, 4, 40, 400, 5, 50};
    input_callback_rt(rs, in, 14, no_timing());
    // The 14 samples make five frames, the last one incomplete but still counted: 5 - 3 = 2 frames
    // come out, without the third channel.
    EXPECT_EQ(drain(*cap), (std::vector<float>{2, 20, 3, 30}));
    const float short_frame[1] = {6};
    input_callback_rt(rs, short_frame, 1, no_timing());
    EXPECT_EQ(drain(*cap), (std::vector<float>{4, 40}));
}

TEST(CaptureResampler, NothingStoredUnlessWantedAndFullRingDropsWholeFrames) {
    auto cap = new_input_capture(nullptr);
    CaptureResampler rs(cap, 2, 2, 48000.0F, 48000.0F);
    std::vector<float> in(64, 0.5F);
    input_callback_rt(rs, in.data(), in.size(), no_timing());
    EXPECT_TRUE(drain(*cap).empty());
    // Unwanted input does not even enter the resampler's history, so the three-frame start-up is
    // still to come in the next call.
    EXPECT_EQ(rs.frames_seen, 0U);

    cap->capture_wanted.store(1);
    const std::size_t capacity = cap->rings->input_ring.capacity;
    std::vector<float> big(capacity + 64, 0.25F);
    input_callback_rt(rs, big.data(), big.size(), no_timing());
    const std::size_t frames_out = (big.size() / 2) - 3;
    EXPECT_EQ(cap->rings->input_ring.write_pos.load(), capacity);
    // Drops are counted in samples: capacity + 64 go in, 6 are held back by the start-up, capacity
    // are stored and 58 are lost.
    EXPECT_EQ(cap->input_dropped.load(), frames_out * 2 - capacity);
}

// Opening a capture only asks for the reset: the read count keeps one writer
// (the consumer), which empties the ring when it next looks.
// The server asks for the capture through the shared recorder flags and
// waits on their open flag before a recording starts.
TEST(CaptureResampler, TheServersRecorderFlagsWantAndSeeTheCapture) {
    auto cap = new_input_capture(new_recorder_shared());
    EXPECT_FALSE(capture_wanted(*cap));
    // Only the shared flag is set here; the capture's own one stays clear, so either is enough to
    // make the callback store.
    cap->rings->capture_wanted.store(1);
    EXPECT_TRUE(capture_wanted(*cap));
    CaptureResampler rs(cap, 2, 2, 48000.0F, 48000.0F);
    std::vector<float> in(64, 0.5F);
    input_callback_rt(rs, in.data(), in.size(), no_timing());
    EXPECT_EQ(cap->rings->input_ring.write_pos.load(), 2U * (32U - 3U));

    set_capture_open(*cap, true);
    EXPECT_EQ(cap->capture_open.load(), 1U);
    EXPECT_EQ(cap->rings->input_open.load(), 1U);
    set_capture_open(*cap, false);
    EXPECT_EQ(cap->capture_open.load(), 0U);
    EXPECT_EQ(cap->rings->input_open.load(), 0U);
}

TEST(CaptureResampler, RingResetIsAppliedByTheConsumerOnly) {
    auto cap = new_input_capture(nullptr);
    cap->capture_wanted.store(1);
    CaptureResampler rs(cap, 1, 1, 48000.0F, 48000.0F);
    RecorderRing& ring = cap->rings->input_ring;
    std::vector<float> in(ring.capacity + 100, 0.5F);
    input_callback_rt(rs, in.data(), in.size(), no_timing());
    ASSERT_GT(cap->input_dropped.load(), 0U);
    const std::uint64_t read_before = ring.read_pos.load();

    EXPECT_FALSE(apply_input_ring_reset_rt(*cap));  // nothing requested
    request_input_ring_reset(*cap);
    EXPECT_EQ(ring.read_pos.load(), read_before);  // the request moves nothing
    EXPECT_TRUE(apply_input_ring_reset_rt(*cap));
    EXPECT_EQ(ring.read_pos.load(), ring.write_pos.load());
    EXPECT_EQ(cap->input_dropped.load(), 0U);
    EXPECT_FALSE(apply_input_ring_reset_rt(*cap));  // once per request

    // Input that arrives after the reset is kept.
    const float s[4] = {1, 2, 3, 4};
    input_callback_rt(rs, s, 4, no_timing());
    // The reset empties the ring but leaves the resampler's history, so four frames in give four
    // out. A fresh resampler would give one.
    EXPECT_EQ(drain(*cap).size(), 4U);
}

TEST(CaptureResampler, MeasuredLatencySmoothsValidDelaysOnly) {
    auto cap = new_input_capture(nullptr);
    // No capture-wanted flag is set: latency is measured even while no samples are stored.
    CaptureResampler rs(cap, 1, 1, 48000.0F, 48000.0F);
    const float s[1] = {0};
    auto timing = [](std::int64_t cb_ns, std::int64_t io_ns) {
        platform::StreamTiming t;
        t.callback = {cb_ns / 1'000'000'000, static_cast<std::uint32_t>(cb_ns % 1'000'000'000)};
        t.io = {io_ns / 1'000'000'000, static_cast<std::uint32_t>(io_ns % 1'000'000'000)};
        return t;
    };
    input_callback_rt(rs, s, 1, timing(5'010'000'000, 5'000'000'000));  // 10 ms
    // The first valid delay is taken whole. Later ones move the value by an eighth of the
    // difference: 0.01 + 0.02 × 0.125 = 0.0125 s after the 30 ms one.
    EXPECT_FLOAT_EQ(cap->measured_input_latency.load(), 0.01F);
    input_callback_rt(rs, s, 1, timing(5'000'000'000, 5'010'000'000));  // capture after callback: ignored
    input_callback_rt(rs, s, 1, timing(7'000'000'000, 5'000'000'000));  // 2 s: ignored
    EXPECT_FLOAT_EQ(cap->measured_input_latency.load(), 0.01F);
    input_callback_rt(rs, s, 1, timing(5'030'000'000, 5'000'000'000));  // 30 ms
    EXPECT_FLOAT_EQ(cap->measured_input_latency.load(), 0.01F + (0.03F - 0.01F) * 0.125F);
}

}  // namespace
}  // namespace kv::audio
