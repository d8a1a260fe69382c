// The export road end to end, without a device: start, the audio side's
// capture in blocks that do not line up with the range, the recorder, the
// render task's stop and the take completion. The exported file must start
// exactly on the range's first frame whatever the block size.
#include <gtest/gtest.h>

#include <thread>

#include "audio/recorder/recorder.hpp"
#include "audio/recorder/render_capture.hpp"
#include "core/observer/observer_state.hpp"
#include "audio_side.hpp"
#include "jobs_rig.hpp"
#include "server/jobs/render_start.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

TEST(RenderFlow, ExportStartsOnTheRangesFirstFrameForAnyBlockSize) {
    for (const std::size_t block : {64U, 333U, 1024U}) {
        test::JobsRig rig("flow" + std::to_string(block));
        // A running stream takes the render's commands; the capture below
        // plays the audio side's part of the blocks.
        rig.app().observer->ready.store(1);
        test::AudioSide audio(*rig.test);
        auto [take_tx, take_rx] = core::unbounded_channel<audio::RecordedTake>();
        auto [peak_tx, peak_rx] = core::unbounded_channel<audio::RecPeaks>();
        audio::RecorderLinks links{take_tx, peak_tx, std::move(rig.requests)};
        audio::RecorderState rec;
        const audio::RecorderConfig config{rig.dir / "takes", 0};
        audio::RecorderShared& flags = *rig.app().engine_flags;

        const auto path = rig.dir / "mix.wav";
        start_render(rig.app(), RenderRequest{.path = path.string(),
                                              .export_options = {.bit_depth = 32},
                                              .start_beats = 1.0,
                                              .end_beats = 2.0,
                                              .request_id = 5});
        ASSERT_EQ(flags.capture_running.load(), 1U);
        audio::recorder_pass(rec, flags, links, config);

        // 120 bpm at 48 kHz: 1/24000 beat per frame; the transport starts 37
        // frames before the range (a pre-roll the block grid knows nothing of).
        const double step = 1.0 / 24000.0;
        const double stop = flags.render_stop_beats.load();
        audio::CaptureTakeState st;
        std::vector<double> beats(block);
        std::vector<float> left(block);
        std::vector<float> right(block);
        for (std::size_t first = 0;; first += block) {
            for (std::size_t k = 0; k < block; ++k) {
                const std::size_t frame = first + k;
                beats[k] = 1.0 + (static_cast<double>(frame) - 37.0) * step;
                left[k] = static_cast<float>(frame);
                right[k] = -static_cast<float>(frame);
            }
            const audio::CaptureSource src{left.data(), right.data(), block};
            audio::capture_block_rt(st, flags, beats, {&src, 1}, 0);
            if (beats.back() >= stop) break;
        }
        core::TransportBlock at_stop{};
        at_stop.position_beats = stop;
        at_stop.playing = 1;
        rig.app().observer->transport.write(at_stop);
        for (int i = 0; i < 400 && flags.capture_running.load() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(flags.capture_running.load(), 0U) << block;
        audio::recorder_pass(rec, flags, links, config);
        auto take = take_rx.try_recv();
        ASSERT_TRUE(take.has_value()) << block;
        finish_take(rig.app(), std::move(*take));
        auto done = rig.event("EXPORT_DONE");
        ASSERT_TRUE(done.has_value()) << block;
        const auto data = test::read_f32_data(path);
        ASSERT_EQ(data.size(), 2U * 24000U) << block;
        EXPECT_EQ(data[0], 37.0F) << block;
        EXPECT_EQ(data[1], -37.0F) << block;
        EXPECT_EQ(data[2 * 23999], 37.0F + 23999.0F) << block;
        std::lock_guard lock(rig.app().render_slot->mutex);
        EXPECT_FALSE(rig.app().render_slot->value.has_value()) << block;
    }
}

}  // namespace
}  // namespace kv::server
