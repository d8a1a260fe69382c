#include "server/jobs/recording_start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tempo/tempo_map.hpp"
#include "server/dispatch/transport_tasks.hpp"
#include "server/jobs/schedule_builder.hpp"

#include "../support/log_capture.hpp"
#include "jobs_rig.hpp"

namespace kv::server {
namespace {

using test::JobsRig;

TEST(RecordingLatency, OffsetIsClampedAndTheStartNeverNegative) {
    EXPECT_DOUBLE_EQ(recording_latency_secs(0.0F, 5000.0), 2.0);
    EXPECT_DOUBLE_EQ(recording_latency_secs(0.0F, -20.0), 0.0);
    const double l = recording_latency_secs(0.010F, 40.0);
    EXPECT_NEAR(l, 0.050, 1e-9);
    const core::TempoMap at120 = core::build_tempo_map({}, 120.0);
    EXPECT_NEAR(recording_start_beats(at120, 8.0, l), 7.9, 1e-9);
    EXPECT_EQ(recording_start_beats(at120, 0.0, l), 0.0);
}

// The compensation is a span of seconds: the beats it covers are those the
// tempo map plays in it where it falls, before the start (where the take
// begins) and after the punch-out (until when the capture reads).
struct MapCase {
    const char* name;
    std::vector<core::TempoPoint> points;
    double base_bpm;
    double position;
    double latency;
    double start;       // played `latency` before `position`
    double read_until;  // rendered `latency` after `position`
};

TEST(RecordingLatency, TheCompensationIsConvertedThroughTheTempoMap) {
    using core::TempoCurve;
    // A ramp 120 → 240 over beats 0–8: beat b is played at 4·ln(1 + b/8) s.
    const auto ramp_secs = [](double b) { return 4.0 * std::log(1.0 + b / 8.0); };
    const auto ramp_beats = [](double t) { return 8.0 * (std::exp(t / 4.0) - 1.0); };
    const std::vector<MapCase> cases{
        {"240 bpm from beat 0", {{0.0, 240.0, TempoCurve::Step}}, 120.0, 2.0, 0.016, 2.0 - 0.064, 2.0 + 0.064},
        {"60 bpm from beat 0", {{0.0, 60.0, TempoCurve::Step}}, 120.0, 2.0, 0.064, 2.0 - 0.064, 2.0 + 0.064},
        {"a ramp 120 to 240", {{0.0, 120.0, TempoCurve::Linear}, {8.0, 240.0, TempoCurve::Step}}, 120.0, 2.0, 0.016,
         ramp_beats(ramp_secs(2.0) - 0.016), ramp_beats(ramp_secs(2.0) + 0.016)},
        // 120 bpm up to beat 4, 240 after: the take starts 0.05 beats early
        // at 120; the capture reads 0.1 beats past a punch-out at 240.
        {"a step at the position", {{4.0, 240.0, TempoCurve::Step}}, 120.0, 4.0, 0.025, 4.0 - 0.05, 4.0 + 0.1},
        {"the base tempo without points", {}, 90.0, 3.0, 0.1, 3.0 - 0.15, 3.0 + 0.15},
    };
    for (const MapCase& c : cases) {
        const core::TempoMap map = core::build_tempo_map(c.points, c.base_bpm);
        EXPECT_NEAR(recording_start_beats(map, c.position, c.latency), c.start, 1e-9) << c.name;
        EXPECT_NEAR(beats_read_after(map, c.position, c.latency), c.read_until, 1e-9) << c.name;
    }
}

class RecordingStart : public ::testing::Test {
protected:
    JobsRig rig{"recstart"};

    RecordingStartArgs args() {
        auto& flags = *rig.app().engine_flags;
        const std::uint32_t take = flags.capture_generation.fetch_add(1) + 1;
        flags.record_start_pending = take;  // as RECORD leaves it
        std::lock_guard lock(rig.app().engine_state->mutex);
        rig.app().engine_state->state.transport.status = "recording";
        return RecordingStartArgs{.track_ids = {"a", "b"},
                                  .latency_offset_ms = 40.0,
                                  .position_beats = 8.0,
                                  .take_no = take};
    }
};

TEST_F(RecordingStart, WithInputOpenStartsAtOnce) {
    test::LogCapture log(core::LogTarget::ServerRoutes);
    auto& flags = *rig.app().engine_flags;
    flags.input_open = 1;
    flags.input_latency_secs = 0.010F;
    start_recording_capture(rig.app(), args());
    auto request = rig.requests.try_recv();
    ASSERT_TRUE(request.has_value());
    ASSERT_EQ(request->tracks.size(), 2U);
    EXPECT_EQ(request->tracks[1].track_id, "b");
    EXPECT_NEAR(request->tracks[0].start_beats, 7.9, 1e-6);
    EXPECT_FALSE(request->render_request_id.has_value());
    EXPECT_EQ(request->take_no, 1U);
    EXPECT_EQ(flags.capture_running.load(), 1U);
    EXPECT_EQ(log.count_starting_with("RECORD: 2 armed track(s), latency-comp 50.0 ms"), 1U);
    EXPECT_EQ(log.count_starting_with("no audio input"), 0U);
    EXPECT_FALSE(rig.commands().empty());
}

TEST_F(RecordingStart, WithoutInputWarnsAndRecordsAnyway) {
    start_recording_capture(rig.app(), args(), RecordingWait{3, std::chrono::milliseconds(1)});
    auto err = rig.event("ERROR");
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE((*err)["message"].get<std::string>().starts_with("Recording started but no audio input opened"));
    EXPECT_TRUE(rig.requests.try_recv().has_value());
    EXPECT_EQ(rig.app().engine_flags->capture_running.load(), 1U);
}

// A newer capture (another RECORD, a render) takes the stage: the task
// leaves it without a word to the clients.
TEST_F(RecordingStart, ACaptureReplacedDuringTheWaitGivesUpWithoutAnError) {
    test::LogCapture log(core::LogTarget::ServerRoutes);
    RecordingStartArgs a = args();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.app().engine_flags->capture_generation.fetch_add(1);
    });
    start_recording_capture(rig.app(), a, RecordingWait{100, std::chrono::milliseconds(5)});
    stopper.join();
    EXPECT_FALSE(rig.requests.try_recv().has_value());
    EXPECT_EQ(rig.app().engine_flags->capture_running.load(), 0U);
    EXPECT_FALSE(rig.event("ERROR", std::chrono::milliseconds(50)).has_value());
    EXPECT_EQ(log.count_starting_with("start left waiting for the input: a newer capture"), 1U);
}

// A STOP while the task waits: nothing is recorded, and the client that was
// told "recording" hears that nothing was, whichever stage the task was in.
TEST_F(RecordingStart, AStopBeforeTheCaptureBeganEndsWithAnError) {
    for (const char* stage : {"before it ran", "waiting for the input"}) {
        test::LogCapture log(core::LogTarget::ServerRoutes);
        RecordingStartArgs a = args();
        // As STOP ends a capture.
        const auto stop = [&] {
            (void)raise_transport_generation(rig.app(), true);
            std::lock_guard lock(rig.app().engine_state->mutex);
            rig.app().engine_state->state.transport.status = "stopped";
        };
        std::thread stopper;
        if (std::string_view(stage) == "before it ran") {
            stop();
        } else {
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                stop();
            });
        }
        start_recording_capture(rig.app(), a, RecordingWait{100, std::chrono::milliseconds(5)});
        if (stopper.joinable()) stopper.join();
        EXPECT_FALSE(rig.requests.try_recv().has_value()) << stage;
        EXPECT_EQ(rig.app().engine_flags->capture_running.load(), 0U) << stage;
        const auto err = rig.event("ERROR");
        ASSERT_TRUE(err.has_value()) << stage;
        EXPECT_EQ((*err)["message"].get<std::string>(),
                  "Recording did not start: it was stopped before its capture began — nothing was recorded.")
            << stage;
        // Before it ran, or at whichever later check the stop found it.
        const std::string said = std::string_view(stage) == "before it ran"
                                     ? std::string("start left before it ran: the recording was stopped")
                                     : std::string(": the recording was stopped");
        EXPECT_EQ(log.count_starting_with(said), 1U) << stage;
    }
}

// A storm of RECORD commands starts one task each. A task whose take was
// replaced before it ran must leave without rebuilding every schedule: such
// tasks piled up by the hundred, each holding the session lock in turn.
TEST_F(RecordingStart, ATakeReplacedBeforeItsTaskRanBuildsNoSchedules) {
    std::atomic<int> built{0};
    const ScheduleJob count = [&](const AppState&) { built.fetch_add(1); };
    ScheduleJobs jobs;
    jobs.mixer_topology = count;
    jobs.clip_schedules = count;
    jobs.warp_schedules = count;
    jobs.armed_inputs = count;
    set_schedule_jobs(std::move(jobs));
    struct Restore {
        ~Restore() { set_schedule_jobs(ScheduleJobs{}); }
    } restore;
    rig.app().engine_flags->input_open = 1;
    const RecordingStartArgs replaced = args();
    const RecordingStartArgs current = args();  // the RECORD that came next
    start_recording_capture(rig.app(), replaced);
    EXPECT_EQ(built.load(), 0);
    EXPECT_FALSE(rig.requests.try_recv().has_value());
    EXPECT_EQ(rig.app().engine_flags->capture_running.load(), 0U);
    // The current take still brings every schedule up to date first.
    start_recording_capture(rig.app(), current);
    EXPECT_EQ(built.load(), 4);
    auto request = rig.requests.try_recv();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->take_no, current.take_no);
}

}  // namespace
}  // namespace kv::server
