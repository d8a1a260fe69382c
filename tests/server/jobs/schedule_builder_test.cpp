/*
 * Exercises the path from a rebuild request, or a job called directly, to the command that the
 * audio thread would receive. Tests edit the session state or the engine flags on a JobsRig, run a
 * pass or a single job, and then read the receiving end of the channel in the audio thread's
 * place. Whether a finished build is sent, dropped as stale or marked for retry depends on build
 * numbers and retry bits, which are reached through free functions and not through the rig. State
 * guarded by a mutex is edited in a scope that ends before the job runs.
 */
#include "server/jobs/schedule_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/engine/install_mailbox.hpp"
#include "audio/engine/monitor_routes.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "server/jobs/mixer_job.hpp"
#include "jobs_rig.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {
namespace {

using test::JobsRig;

TEST(ScheduleBuilder, OnePassRunsTheJobsInTheirOrder) {
    JobsRig rig("sched-order");
    std::vector<std::string> ran;
    // Each job records its name, so ran shows both which jobs ran and in what order. The warp job
    // is wired up although no request below sets its bit, so running it by mistake would show in
    // the list.
    ScheduleJobs jobs{
        .mixer_topology = [&](const AppState&) { ran.push_back("mixer"); },
        .clip_schedules = [&](const AppState&) { ran.push_back("clips"); },
        .warp_schedules = [&](const AppState&) { ran.push_back("warp"); },
        .armed_inputs = [&](const AppState&) { ran.push_back("inputs"); },
        .render_state = {},
        .client_taps = [&](const AppState&) { ran.push_back("taps"); },  // behind a mixer
    };
    // The bits are combined into one mask, which carries no order, so the order checked below
    // comes from the pass itself. The taps job has no bit in this mask and still runs, right after
    // the mixer.
    request_schedule_rebuild(rig.app(), kDirtyClips | kDirtyArmedInputs | kDirtyMixer);
    EXPECT_EQ(run_schedule_pass(rig.app(), jobs), kDirtyClips | kDirtyArmedInputs | kDirtyMixer);
    EXPECT_EQ(ran, (std::vector<std::string>{"mixer", "taps", "clips", "inputs"}));
    ran.clear();
    request_schedule_rebuild(rig.app(), kDirtyClips);
    EXPECT_EQ(run_schedule_pass(rig.app(), jobs), kDirtyClips);
    EXPECT_EQ(ran, (std::vector<std::string>{"clips"})) << "no mixer, no taps";
    // The earlier passes consumed their bits, so a pass without a new request handles nothing and
    // returns 0.
    EXPECT_EQ(run_schedule_pass(rig.app(), jobs), 0);
    EXPECT_EQ(rig.app().schedule_busy->load(), 0);
}

// While the audio thread does not drain (streams suspended), edit after
// edit rebuilds the topology: the channel holds one ticket for them all and
// only the newest topology waits behind it.
TEST(ScheduleBuilder, TopologiesWaitingForTheAudioThreadAreCoalesced) {
    JobsRig rig("sched-coalesce");
    rig.add_track("a");
    constexpr int kEdits = 150;
    for (int i = 1; i <= kEdits; ++i) {
        {
            std::lock_guard lock(rig.app().engine_state->mutex);
            // Every edit gets its own fader value, from 1/600 up to 150/600 = 0.25, so the value
            // found at the end tells which edit's topology survived.
            rig.app().engine_state->state.tracks.front().fader = static_cast<double>(i) / (4 * kEdits);
        }
        build_mixer_topology_job(rig.app());
    }
    int queued = 0;
    std::optional<audio::AudioCommand> applied;
    // Plays the receiver's part: each command is taken from the channel and resolved against the
    // install mailbox, where the waiting topology is picked up. Counting comes before resolving,
    // so a surplus ticket with nothing behind it would still raise queued.
    while (auto c = rig.test->command_rx.general.try_recv()) {
        ++queued;
        if (audio::resolve_install_ticket_rt(rig.test->command_rx.installs.get(), *c)) applied = std::move(*c);
    }
    EXPECT_EQ(queued, 1);
    ASSERT_TRUE(applied.has_value());
    auto* install = std::get_if<audio::AudioCommand::InstallMixerTopology>(&applied->payload);
    ASSERT_NE(install, nullptr);
    ASSERT_TRUE(install->topology);
    const audio::MixerTopology& topology = *install->topology;
    EXPECT_FLOAT_EQ(topology.rows[topology.id_map.at("a")].fader, 0.25F);  // the last edit's
    // Once drained, the next edit sends a ticket again.
    build_mixer_topology_job(rig.app());
    EXPECT_TRUE(rig.test->next_general().has_value());
}

TEST(ScheduleBuilder, StaleBuildNeverReplacesANewerOne) {
    JobsRig rig("sched-stale");
    // Both builds take their numbers before either installs. The number, not the moment of
    // finishing, decides which one is newer.
    const std::uint64_t older = begin_schedule_build(ScheduleSlot::MonitorRoutes);
    const std::uint64_t newer = begin_schedule_build(ScheduleSlot::MonitorRoutes);
    EXPECT_EQ(install_schedule(rig.app(), ScheduleSlot::MonitorRoutes, newer,
                               audio::AudioCommand::SetMonitorRoutes{audio::make_owned<audio::MonitorRouteList>()}),
              InstallOutcome::Sent);
    EXPECT_EQ(install_schedule(rig.app(), ScheduleSlot::MonitorRoutes, older,
                               audio::AudioCommand::SetMonitorRoutes{audio::make_owned<audio::MonitorRouteList>()}),
              InstallOutcome::Stale);
    // The stale install was dropped before it reached the channel, so only the newer command is
    // there.
    EXPECT_EQ(rig.commands().size(), 1U);
}

TEST(ScheduleBuilder, AFullChannelMarksTheSlotForARetry) {
    JobsRig rig("sched-full");
    // Fills the general channel until a send is refused, so the push below finds no room. The
    // retry bits are zeroed afterwards so that the check sees only what this push sets.
    while (audio::try_send_general(*rig.app().commands, audio::AudioCommand::MarkLatencyDirty{})) {
    }
    (void)schedule_generations().retry_bits.exchange(0);
    push_armed_inputs(rig.app());
    // Reading with exchange also clears the bit, so it is not left behind for a later reader.
    EXPECT_EQ(schedule_generations().retry_bits.exchange(0), kDirtyArmedInputs);
}

TEST(ScheduleBuilder, ArmedInputRoutes) {
    JobsRig rig("sched-inputs");
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        auto& tracks = rig.app().engine_state->state.tracks;
        // A null mode leaves monitor_mode out of the track's extra data altogether, which differs
        // from storing a JSON null there.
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
        // Kinds are compared with case, so "Audio" gets no route although the track is armed and
        // has an input. Track d is left out for its midi kind and e because it is not armed, which
        // leaves a, c, f, g and h in session order.
        add("b", "Audio", true, "in2", "on");
        add("c", "voice", true, std::nullopt, "On");
        add("d", "midi", true, "in3", nullptr);
        add("e", "audio", false, "in4", true);
        add("f", "audio", true, "in5", true);
        add("g", "voice", true, "in6", "in");
        add("h", "audio", true, "in7", "cue");
    }
    push_armed_inputs(rig.app());
    auto cmd = rig.test->next_general();
    ASSERT_TRUE(cmd.has_value());
    auto* set = std::get_if<audio::AudioCommand::SetMonitorRoutes>(&cmd->payload);
    ASSERT_NE(set, nullptr);
    const auto& r = set->routes->routes;
    ASSERT_EQ(r.size(), 5U);
    EXPECT_EQ(r[0].track_id, "a");
    EXPECT_TRUE(r[0].monitor);
    EXPECT_EQ(r[1].track_id, "c");
    // An armed track without an input keeps its route, with an empty input id. Its mode "On" does
    // not count as "on", so monitoring stays off.
    EXPECT_EQ(r[1].input_id, "");
    EXPECT_FALSE(r[1].monitor);
    EXPECT_EQ(r[2].track_id, "f");
    // The mode here is the JSON boolean true, not a string, and it does not switch monitoring on.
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
        // The claim alone must raise capture_wanted, since this session has no armed track that
        // could do it.
        rig.app().capture_lock->value.claimed = true;
    }
    push_armed_inputs(rig.app());
    auto cmd = rig.test->next_general();
    ASSERT_TRUE(cmd.has_value());
    auto* set = std::get_if<audio::AudioCommand::SetMonitorRoutes>(&cmd->payload);
    ASSERT_NE(set, nullptr);
    // The empty list is still sent, because the audio thread would otherwise go on using the
    // routes it had before.
    EXPECT_TRUE(set->routes->routes.empty());
    EXPECT_EQ(rig.app().engine_flags->capture_wanted.load(), 1U);
}

// With no track armed, a recording of the inputs keeps the input open; a
// render's capture takes the mix, and opening the input under it would
// disturb the export.
TEST(ScheduleBuilder, ARecordingWantsTheInputARenderDoesNot) {
    struct Case {
        const char* name;
        std::uint8_t capture_running, render_armed, wanted;
    };
    // Capture is wanted when capture_running is set and render_armed is not: 1 and 0 give 1, while
    // 1 and 1 give 0. Each case gets a fresh rig, so no flag carries over from the one before.
    for (const Case& c : {Case{"idle", 0, 0, 0}, Case{"a recording", 1, 0, 1}, Case{"a render", 1, 1, 0}}) {
        JobsRig rig("sched-capture");
        rig.app().engine_flags->capture_running.store(c.capture_running);
        rig.app().engine_flags->render_armed.store(c.render_armed);
        push_armed_inputs(rig.app());
        EXPECT_EQ(rig.app().engine_flags->capture_wanted.load(), c.wanted) << c.name;
    }
}

}  // namespace
}  // namespace kv::server
