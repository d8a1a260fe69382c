#include "audio/recorder/render_capture.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "audio/recorder/recorder.hpp"

namespace kv::audio {
namespace {

std::vector<float> drain(RecorderShared& s) {
    std::vector<float> out;
    ring_drain(s.record_ring, out);
    return out;
}

struct Block {
    std::vector<double> beats;
    std::vector<float> left;
    std::vector<float> right;
    // frames of `n` from beat `start`, `step` beats apart; left = frame's
    // global index `first`.., right = negative.
    Block(double start, double step, std::size_t n, float first) {
        for (std::size_t k = 0; k < n; ++k) {
            beats.push_back(start + step * static_cast<double>(k));
            left.push_back(first + static_cast<float>(k));
            right.push_back(-(first + static_cast<float>(k)));
        }
    }
    CaptureSource source() const { return {left.data(), right.data(), left.size()}; }
};

TEST(RenderCapture, NothingWithoutARunningCapture) {
    auto shared = new_recorder_shared();
    CaptureTakeState st;
    Block b(0.0, 0.01, 64, 0.0F);
    const CaptureSource src = b.source();
    capture_block_rt(st, *shared, b.beats, {&src, 1}, 10);
    EXPECT_TRUE(drain(*shared).empty());
    EXPECT_FALSE(st.take_active);
}

TEST(RenderCapture, RenderWindowStartsAndEndsOnTheExactFrame) {
    // Whatever the block size, the first pushed pair is the frame at the
    // window start and the take's stamp is that frame's position.
    for (std::size_t block : {64U, 100U, 512U}) {
        auto shared = new_recorder_shared();
        shared->render_start_beats = 1.0;
        shared->render_stop_beats = 2.0;
        shared->render_armed = 1;
        shared->capture_running = 1;
        CaptureTakeState st;
        const double step = 1.0 / 1000.0;  // frame k at beat k/1000
        std::size_t frame = 0;
        while (frame < 2600) {
            Block b(static_cast<double>(frame) * step, step, block, static_cast<float>(frame));
            const CaptureSource src = b.source();
            capture_block_rt(st, *shared, b.beats, {&src, 1}, 77);
            frame += block;
        }
        const auto got = drain(*shared);
        ASSERT_EQ(got.size(), 2000U) << block;
        EXPECT_EQ(got[0], 1000.0F);
        EXPECT_EQ(got[1], -1000.0F);
        EXPECT_EQ(got[1998], 1999.0F);
        EXPECT_DOUBLE_EQ(shared->take_start_beats.load(), 1.0);
        EXPECT_DOUBLE_EQ(shared->gate_open_beats.load(), 1.0);
        EXPECT_EQ(shared->tap_latency.load(), 77U);
        EXPECT_FALSE(st.take_active);
        EXPECT_EQ(shared->take_started.load(), 0U);
    }
}

TEST(RenderCapture, PunchRangeAndDisarm) {
    auto shared = new_recorder_shared();
    shared->punch_in_beats = 10.0;
    shared->punch_out_beats = 20.0;
    shared->punch_enabled = 1;
    shared->capture_running = 1;
    CaptureTakeState st;
    Block before(9.0, 0.5, 2, 0.0F);  // 9.0, 9.5
    const CaptureSource s0 = before.source();
    capture_block_rt(st, *shared, before.beats, {&s0, 1}, 0);
    EXPECT_TRUE(drain(*shared).empty());
    Block in(9.75, 0.25, 4, 100.0F);  // 9.75 10 10.25 10.5
    const CaptureSource s1 = in.source();
    capture_block_rt(st, *shared, in.beats, {&s1, 1}, 5);
    const auto got = drain(*shared);
    ASSERT_EQ(got.size(), 6U);
    EXPECT_EQ(got[0], 101.0F);
    EXPECT_DOUBLE_EQ(shared->take_start_beats.load(), 10.0);
    EXPECT_EQ(shared->take_latency_samples.load(), 5U);
    EXPECT_EQ(shared->take_started.load(), 1U);
    shared->capture_running = 0;
    capture_block_rt(st, *shared, in.beats, {&s1, 1}, 5);
    EXPECT_FALSE(st.take_active);
    EXPECT_EQ(shared->take_started.load(), 0U);
    EXPECT_TRUE(drain(*shared).empty());
}

TEST(RenderCapture, SeveralSourcesMakeOneFrameAndAFullRingDropsWholeFrames) {
    auto shared = new_recorder_shared();
    shared->capture_running = 1;
    CaptureTakeState st;
    Block a(0.0, 0.001, 4, 1.0F);
    Block b(0.0, 0.001, 2, 50.0F);  // shorter: its missing frames are silent
    const CaptureSource srcs[2] = {a.source(), b.source()};
    capture_block_rt(st, *shared, a.beats, srcs, 0);
    const auto got = drain(*shared);
    ASSERT_EQ(got.size(), 16U);
    EXPECT_EQ(got[0], 1.0F);
    EXPECT_EQ(got[2], 50.0F);
    EXPECT_EQ(got[14], 0.0F);
    shared->record_ring.write_pos = shared->record_ring.read_pos.load() + kRecordRingSamples - 6;
    capture_block_rt(st, *shared, a.beats, srcs, 0);
    EXPECT_EQ(shared->record_ring.dropped.load(), 12U);  // one frame of 4 fit, three dropped
}

}  // namespace
}  // namespace kv::audio
