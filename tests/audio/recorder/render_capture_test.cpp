#include "audio/recorder/render_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "audio/recorder/recorder.hpp"
#include "core/tempo/tempo_map.hpp"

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

// A recording's window holds what was played inside it: its input lags
// the rendered position by the round trip (in seconds), so the take opens
// and closes on the frames whose played position (the beat of the rendered
// second less the lag) crosses the window's edges, in whatever blocks they
// come, and its stamp is the played position of its first frame. Under a
// tempo map the lag spans as many beats as the tempo where it falls makes
// of it. A render ignores the lag.
struct WindowCase {
    const char* name;
    double lag_secs;
    double record_from;  // -inf: none
    bool punch;
    double punch_in;
    double punch_out;
    bool render;
    std::optional<double> step_to_120_at;  // a tempo step from 60 bpm to 120 there
    std::size_t first_frame;  // frame k is rendered at second k/100
    std::size_t frames;
    double stamp;
};

TEST(RenderCapture, ARecordingsWindowIsTestedWhereItsInputWasPlayed) {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    const std::vector<WindowCase> cases{
        {"punch", 0.25, kNone, true, 4.0, 6.0, false, std::nullopt, 425, 200, 4.0},
        {"record start after a pre-roll", 0.25, 2.0, false, 0.0, 0.0, false, std::nullopt, 225, 675, 2.0},
        {"punch and pre-roll", 0.25, 4.0, true, 4.0, 6.0, false, std::nullopt, 425, 200, 4.0},
        {"no window", 0.25, kNone, false, 0.0, 0.0, false, std::nullopt, 0, 900, -0.25},
        {"a lag of a fraction of a frame", 0.003, kNone, true, 4.0, 6.0, false, std::nullopt, 401, 200, 4.007},
        {"a render", 0.25, kNone, false, 0.0, 0.0, true, std::nullopt, 400, 200, 4.0},
        // Beat 4 is played at 4 s, beat 6 at 5 s: each read 0.25 s later.
        {"punch after a tempo step", 0.25, kNone, true, 4.0, 6.0, false, 4.0, 425, 100, 4.0},
        // Beat 2 at 2 s, read at 2.25 s; beat 6.5 at 5.25 s, read at 5.5 s.
        {"punch across a tempo step", 0.25, kNone, true, 2.0, 6.5, false, 4.0, 225, 325, 2.0},
    };
    for (const WindowCase& c : cases) {
        std::vector<core::TempoPoint> points;
        if (c.step_to_120_at) points.push_back({*c.step_to_120_at, 120.0, core::TempoCurve::Step});
        const core::TempoMap map = core::build_tempo_map(points, 60.0);
        for (std::size_t block : {64U, 100U, 256U}) {
            auto shared = new_recorder_shared();
            shared->played_lag_secs = c.lag_secs;
            shared->record_from_beats = c.record_from;
            shared->punch_in_beats = c.punch_in;
            shared->punch_out_beats = c.punch_out;
            shared->punch_enabled = c.punch ? 1 : 0;
            shared->render_start_beats = 4.0;
            shared->render_stop_beats = 6.0;
            shared->render_armed = c.render ? 1 : 0;
            shared->capture_running = 1;
            CaptureTakeState st;
            for (std::size_t frame = 0; frame < 900; frame += block) {
                const std::size_t n = std::min<std::size_t>(block, 900 - frame);
                Block b(0.0, 0.0, n, static_cast<float>(frame));
                std::vector<double> secs;
                for (std::size_t k = 0; k < n; ++k) {
                    secs.push_back(static_cast<double>(frame + k) / 100.0);
                    b.beats[k] = core::seconds_to_beats(map, secs.back());
                }
                const CaptureSource src = b.source();
                capture_block_rt(st, *shared, b.beats, {&src, 1}, 0, secs, 100, &map);
            }
            const auto got = drain(*shared);
            ASSERT_EQ(got.size(), 2 * c.frames) << c.name << ", blocks of " << block;
            EXPECT_EQ(got.front(), static_cast<float>(c.first_frame)) << c.name << ", blocks of " << block;
            EXPECT_EQ(got[got.size() - 2], static_cast<float>(c.first_frame + c.frames - 1))
                << c.name << ", blocks of " << block;
            EXPECT_NEAR(shared->take_start_beats.load(), c.stamp, 1e-9) << c.name << ", blocks of " << block;
        }
    }
}

// A recording with the frames' seconds: a frame that does not follow the
// take's last one (a seek forward, a loop's wrap back) is a cut, published
// with the take frame it starts, before that frame is pushed; a block
// boundary's half-sample rounding and a stopped stretch are not.
TEST(RenderCapture, AJumpOfTheTransportIsPublishedAsACutOfTheTake) {
    auto shared = new_recorder_shared();
    shared->capture_running = 1;
    CaptureTakeState st;
    constexpr std::uint32_t kRate = 1000;
    const auto run = [&](double first_sec, std::size_t n, float first_value) {
        std::vector<double> secs;
        std::vector<double> beats;
        for (std::size_t k = 0; k < n; ++k) {
            secs.push_back(first_sec + static_cast<double>(k) / kRate);
            beats.push_back(2.0 * secs.back());
        }
        Block b(0.0, 0.0, n, first_value);
        b.beats = beats;
        const CaptureSource src = b.source();
        capture_block_rt(st, *shared, beats, {&src, 1}, 0, secs, kRate);
    };
    run(1.0, 100, 0.0F);
    run(1.1004, 100, 100.0F);  // 0.4 sample off: the same run
    run(5.0, 50, 200.0F);      // a seek forward
    run(1.0, 30, 250.0F);      // a loop's wrap back
    ASSERT_EQ(shared->take_cuts_written.load(), 2U);
    EXPECT_EQ(shared->take_cuts[0].frame, 200U);
    EXPECT_DOUBLE_EQ(shared->take_cuts[0].beats, 10.0);
    EXPECT_EQ(shared->take_cuts[0].ring_at, 400U);  // two samples a frame
    EXPECT_EQ(shared->take_cuts[1].frame, 250U);
    EXPECT_DOUBLE_EQ(shared->take_cuts[1].beats, 2.0);
    EXPECT_EQ(drain(*shared).size(), 560U);
    // Without the seconds (a render's capture) nothing is cut.
    auto plain = new_recorder_shared();
    plain->capture_running = 1;
    CaptureTakeState other;
    Block a(1.0, 0.001, 10, 0.0F);
    Block b(9.0, 0.001, 10, 0.0F);
    for (const Block* blk : {&a, &b}) {
        const CaptureSource src = blk->source();
        capture_block_rt(other, *plain, blk->beats, {&src, 1}, 0);
    }
    EXPECT_EQ(plain->take_cuts_written.load(), 0U);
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
