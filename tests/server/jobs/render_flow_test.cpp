// The export road end to end, without a device: start, the audio side's
// capture in blocks that do not line up with the range, the recorder, the
// render task's stop and the take completion. The exported file must start
// exactly on the range's first frame whatever the block size.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>
#include <variant>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/recorder/recorder.hpp"
#include "audio/recorder/render_capture.hpp"
#include "core/observer/observer_state.hpp"
#include "audio_side.hpp"
#include "jobs_rig.hpp"
#include "server/jobs/render_start.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

// The recorder thread's part, run by hand one pass at a time.
struct HandRecorder {
    explicit HandRecorder(test::JobsRig& rig)
        : takes(core::unbounded_channel<audio::RecordedTake>()),
          peaks(core::unbounded_channel<audio::RecPeaks>()),
          links{takes.first, peaks.first, std::move(rig.requests)},
          config{rig.dir / "takes", 0} {}
    void pass(audio::RecorderShared& flags) { audio::recorder_pass(state, flags, links, config); }

    decltype(core::unbounded_channel<audio::RecordedTake>()) takes;
    decltype(core::unbounded_channel<audio::RecPeaks>()) peaks;
    audio::RecorderLinks links;
    audio::RecorderState state;
    const audio::RecorderConfig config;
};

// Plays the audio side's part of a render: blocks of `block` frames from 37
// frames before the range (a pre-roll the block grid knows nothing of) at
// `beats_per_frame`, each frame's left sample its index and its right the
// negative, until a block reaches the render's stop; then the transport
// reports the stop and the render task must end the capture. The wait is
// generous: a loaded machine decides only how long the task takes.
void capture_through_the_stop(audio::RecorderShared& flags, core::ObserverState& observer,
                              audio::CaptureTakeState& st, std::size_t block, double beats_per_frame) {
    const double stop = flags.render_stop_beats.load();
    std::vector<double> beats(block);
    std::vector<float> left(block);
    std::vector<float> right(block);
    for (std::size_t first = 0;; first += block) {
        for (std::size_t k = 0; k < block; ++k) {
            const std::size_t frame = first + k;
            beats[k] = 1.0 + (static_cast<double>(frame) - 37.0) * beats_per_frame;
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
    observer.transport.write(at_stop);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         flags.capture_running.load() != 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(RenderFlow, ExportStartsOnTheRangesFirstFrameForAnyBlockSize) {
    for (const std::size_t block : {64U, 333U, 1024U}) {
        test::JobsRig rig("flow" + std::to_string(block));
        // A running stream takes the render's commands; the capture below
        // plays the audio side's part of the blocks.
        rig.app().observer->ready.store(1);
        test::AudioSide audio(*rig.test);
        HandRecorder rec(rig);
        audio::RecorderShared& flags = *rig.app().engine_flags;

        const auto path = rig.dir / "mix.wav";
        start_render(rig.app(), RenderRequest{.path = path.string(),
                                              .export_options = {.bit_depth = 32},
                                              .start_beats = 1.0,
                                              .end_beats = 2.0,
                                              .request_id = 5});
        ASSERT_EQ(flags.capture_running.load(), 1U);
        rec.pass(flags);

        // 120 bpm at 48 kHz: 1/24000 beat per frame.
        audio::CaptureTakeState st;
        capture_through_the_stop(flags, *rig.app().observer, st, block, 1.0 / 24000.0);
        ASSERT_EQ(flags.capture_running.load(), 0U) << block;
        rec.pass(flags);
        auto take = rec.takes.second.try_recv();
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

// An export sent right behind a rate change: the recorder opens the take
// while the old stream (48 kHz) still runs, the render waits at its fence for
// the stream rebuilt at 44.1 kHz, gives it its set-up again, and that stream
// plays the range. The file is the range at 44.1 kHz; the frames of the new
// stream must never be written and reported done as 48 kHz audio.
TEST(RenderFlow, AnExportBehindARateChangeComesOutAtTheRebuiltStreamsRate) {
    test::JobsRig rig("flowrate");
    AppState& app = rig.app();
    core::ObserverState& observer = *app.observer;
    audio::RecorderShared& flags = *app.engine_flags;
    flags.output_sample_rate.store(48000);
    observer.ready.store(1);
    test::AudioSide audio(*rig.test);
    HandRecorder rec(rig);

    // The rate change raised its rebuild; the stream builder has not taken
    // it yet, so the render's fence waits for the new stream.
    observer.rebuild_requested.store(1);
    const auto path = rig.dir / "mix.wav";
    start_render(app, RenderRequest{.path = path.string(),
                                    .export_options = {.bit_depth = 32},
                                    .start_beats = 1.0,
                                    .end_beats = 2.0,
                                    .request_id = 6});
    const std::uint32_t render_id = flags.capture_generation.load();
    ASSERT_EQ(flags.capture_running.load(), 1U);
    rec.pass(flags);  // the take opens while the old stream runs
    (void)audio.take_commands();                      // what went to the old stream

    // The old stream stops; the new one is built at 44.1 kHz and runs.
    observer.ready.store(0);
    flags.output_sample_rate.store(44100);
    observer.stream_starts.fetch_add(1);
    observer.ready.store(1);
    observer.rebuild_requested.store(0);

    // The render gives the new stream its capture target and seek, then plays.
    bool target = false;
    bool seek = false;
    bool play = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !play && std::chrono::steady_clock::now() < until;) {
        for (const auto& c : audio.take_commands()) {
            if (const auto* t = std::get_if<audio::AudioCommand::SetCaptureStrip>(&c.payload)) {
                target = target || (t->render_id == render_id && t->target.kind == audio::CaptureTarget::Kind::Master);
            }
            seek = seek || std::holds_alternative<audio::AudioCommand::Seek>(c.payload);
            if (std::holds_alternative<audio::AudioCommand::Play>(c.payload)) {
                EXPECT_TRUE(target && seek) << "played before the new stream had the render's set-up";
                play = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(play);

    // The new stream's blocks: 120 bpm at 44.1 kHz.
    audio::CaptureTakeState st;
    st.stream_rate = 44100;
    capture_through_the_stop(flags, observer, st, 512, 2.0 / 44100.0);
    ASSERT_EQ(flags.capture_running.load(), 0U);
    rec.pass(flags);
    auto take = rec.takes.second.try_recv();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->sample_rate, 44100U);
    finish_take(app, std::move(*take));
    const auto done = rig.event("EXPORT_DONE");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["sample_rate"], 44100);
    EXPECT_DOUBLE_EQ((*done)["duration_secs"].get<double>(), 0.5);
    // Half a second at 44.1 kHz, starting on the range's first frame.
    const auto data = test::read_f32_data(path);
    ASSERT_EQ(data.size(), 2U * 22050U);
    EXPECT_EQ(data[0], 37.0F);
    EXPECT_EQ(data[1], -37.0F);
    EXPECT_EQ(data[2 * 22049], 37.0F + 22049.0F);
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 4> rate{};
    in.seekg(24);
    in.read(reinterpret_cast<char*>(rate.data()), 4);
    EXPECT_EQ(rate[0] | (rate[1] << 8) | (rate[2] << 16) | (rate[3] << 24), 44100);
}

}  // namespace
}  // namespace kv::server
