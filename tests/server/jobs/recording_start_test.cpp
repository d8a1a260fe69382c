#include "server/jobs/recording_start.hpp"

#include <gtest/gtest.h>

#include <atomic>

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
    EXPECT_NEAR(recording_start_beats(8.0, 120.0, l), 7.9, 1e-9);
    EXPECT_EQ(recording_start_beats(0.0, 120.0, l), 0.0);
}

class RecordingStart : public ::testing::Test {
protected:
    JobsRig rig{"recstart"};

    RecordingStartArgs args() {
        auto& flags = *rig.app().engine_flags;
        const std::uint32_t take = flags.capture_generation.fetch_add(1) + 1;
        std::lock_guard lock(rig.app().engine_state->mutex);
        rig.app().engine_state->state.transport.status = "recording";
        return RecordingStartArgs{.track_ids = {"a", "b"},
                                  .latency_offset_ms = 40.0,
                                  .bpm = 120.0,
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

TEST_F(RecordingStart, AStopDuringTheWaitGivesUpQuietly) {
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
