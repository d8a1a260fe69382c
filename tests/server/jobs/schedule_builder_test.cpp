#include "server/jobs/schedule_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/engine/monitor_routes.hpp"
#include "jobs_rig.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {
namespace {

using test::JobsRig;

TEST(ScheduleBuilder, OnePassRunsTheJobsInTheirOrder) {
    JobsRig rig("sched-order");
    std::vector<std::string> ran;
    ScheduleJobs jobs{
        .mixer_topology = [&](const AppState&) { ran.push_back("mixer"); },
        .clip_schedules = [&](const AppState&) { ran.push_back("clips"); },
        .warp_schedules = [&](const AppState&) { ran.push_back("warp"); },
        .armed_inputs = [&](const AppState&) { ran.push_back("inputs"); },
        .render_state = {},
    };
    request_schedule_rebuild(rig.app(), kDirtyClips | kDirtyArmedInputs | kDirtyMixer);
    EXPECT_EQ(run_schedule_pass(rig.app(), jobs), kDirtyClips | kDirtyArmedInputs | kDirtyMixer);
    EXPECT_EQ(ran, (std::vector<std::string>{"mixer", "clips", "inputs"}));
    EXPECT_EQ(run_schedule_pass(rig.app(), jobs), 0);
    EXPECT_EQ(rig.app().schedule_busy->load(), 0);
}

TEST(ScheduleBuilder, StaleBuildNeverReplacesANewerOne) {
    JobsRig rig("sched-stale");
    const std::uint64_t older = begin_schedule_build(ScheduleSlot::MonitorRoutes);
    const std::uint64_t newer = begin_schedule_build(ScheduleSlot::MonitorRoutes);
    EXPECT_EQ(install_schedule(rig.app(), ScheduleSlot::MonitorRoutes, newer,
                               audio::AudioCommand::SetMonitorRoutes{audio::make_owned<audio::MonitorRouteList>()}),
              InstallOutcome::Sent);
    EXPECT_EQ(install_schedule(rig.app(), ScheduleSlot::MonitorRoutes, older,
                               audio::AudioCommand::SetMonitorRoutes{audio::make_owned<audio::MonitorRouteList>()}),
              InstallOutcome::Stale);
    EXPECT_EQ(rig.commands().size(), 1U);
}

TEST(ScheduleBuilder, AFullChannelMarksTheSlotForARetry) {
    JobsRig rig("sched-full");
    while (audio::try_send_general(*rig.app().commands, audio::AudioCommand::MarkLatencyDirty{})) {
    }
    (void)schedule_generations().retry_bits.exchange(0);
    push_armed_inputs(rig.app());
    EXPECT_EQ(schedule_generations().retry_bits.exchange(0), kDirtyArmedInputs);
}

TEST(ScheduleBuilder, ArmedInputRoutes) {
    JobsRig rig("sched-inputs");
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        auto& tracks = rig.app().engine_state->state.tracks;
        const auto add = [&](std::string id, std::string kind, bool armed, std::optional<std::string> input,
                             nlohmann::json mode) {
            core::Track t;
            t.id = std::move(id);
            t.kind = std::move(kind);
            t.armed = armed;
            t.input_id = std::move(input);
            if (!mode.is_null()) t.extra["monitor_mode"] = mode;
            tracks.push_back(std::move(t));
        };
        add("a", "audio", true, "in1", "on");
        add("b", "Audio", true, "in2", "on");
        add("c", "voice", true, std::nullopt, "On");
        add("d", "midi", true, "in3", nullptr);
        add("e", "audio", false, "in4", true);
        add("f", "audio", true, "in5", true);
        add("g", "voice", true, "in6", "in");
        add("h", "audio", true, "in7", "cue");
    }
    push_armed_inputs(rig.app());
    auto cmd = rig.test->command_rx.general.try_recv();
    ASSERT_TRUE(cmd.has_value());
    auto* set = std::get_if<audio::AudioCommand::SetMonitorRoutes>(&cmd->payload);
    ASSERT_NE(set, nullptr);
    const auto& r = set->routes->routes;
    ASSERT_EQ(r.size(), 5U);
    EXPECT_EQ(r[0].track_id, "a");
    EXPECT_TRUE(r[0].monitor);
    EXPECT_EQ(r[1].track_id, "c");
    EXPECT_EQ(r[1].input_id, "");
    EXPECT_FALSE(r[1].monitor);
    EXPECT_EQ(r[2].track_id, "f");
    EXPECT_FALSE(r[2].monitor);
    EXPECT_EQ(r[3].track_id, "g");
    EXPECT_TRUE(r[3].monitor) << "the mode SET_TRACK_MONITOR_MODE sends";
    EXPECT_EQ(r[4].track_id, "h");
    EXPECT_FALSE(r[4].monitor) << "cue feeds the listen bus, not the input monitor";
    EXPECT_EQ(rig.app().engine_flags->capture_wanted.load(), 1U);
}

TEST(ScheduleBuilder, NoArmedTrackStillSendsAnEmptyListAndTakesTheCaptureClaim) {
    JobsRig rig("sched-empty");
    {
        std::lock_guard lock(rig.app().capture_lock->mutex);
        rig.app().capture_lock->value.claimed = true;
    }
    push_armed_inputs(rig.app());
    auto cmd = rig.test->command_rx.general.try_recv();
    ASSERT_TRUE(cmd.has_value());
    auto* set = std::get_if<audio::AudioCommand::SetMonitorRoutes>(&cmd->payload);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->routes->routes.empty());
    EXPECT_EQ(rig.app().engine_flags->capture_wanted.load(), 1U);
}

}  // namespace
}  // namespace kv::server
