// A stream (re)start: the render context the audio thread builds for it
// starts empty, so the server sends the session's playback state again.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "core/tempo/tempo_map.hpp"
#include "jobs_rig.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/render_resync.hpp"
#include "server/jobs/schedule_builder.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using test::JobsRig;

// Empties both command queues without waiting, the priority one first. The result therefore does
// not show the order in which commands of different queues were sent.
std::vector<AudioCommand> drain(JobsRig& rig) {
    std::vector<AudioCommand> out;
    while (auto c = rig.test->command_rx.priority.try_recv()) out.push_back(std::move(*c));
    while (auto c = rig.test->command_rx.general.try_recv()) out.push_back(std::move(*c));
    return out;
}

// Gives the first command of the wanted type, or null if there is none. The pointer leads into the
// vector passed in, so that vector must outlive it; the tests keep it in a local.
template <class T>
const T* find_command(const std::vector<AudioCommand>& sent) {
    for (const auto& c : sent) {
        if (const auto* p = std::get_if<T>(&c.payload)) return p;
    }
    return nullptr;
}

// Replaces the jobs with lambdas that only note their names, so the test sees the order of a pass
// and nothing of what the real jobs send.
TEST(StreamRestart, EveryScheduleJobRunsAndTheRenderStateGoesFirst) {
    JobsRig rig("restart-order");
    std::vector<std::string> ran;
    ScheduleJobs jobs{
        .mixer_topology = [&](const AppState&) { ran.push_back("mixer"); },
        .clip_schedules = [&](const AppState&) { ran.push_back("clips"); },
        .warp_schedules = [&](const AppState&) { ran.push_back("warp"); },
        .armed_inputs = [&](const AppState&) { ran.push_back("inputs"); },
        .render_state = [&](const AppState&) { ran.push_back("render state"); },
        .client_taps = [&](const AppState&) { ran.push_back("taps"); },
    };
    // A request only marks the work as due; it is run_schedule_pass that runs the jobs, and it
    // returns the bits it dealt with.
    request_schedule_rebuild(rig.app(), kDirtyStreamRestart);
    EXPECT_EQ(run_schedule_pass(rig.app(), jobs), kDirtyStreamRestart);
    // This order belongs to the pass and differs from the order of the members above, where the
    // mixer comes first and the render state fifth.
    EXPECT_EQ(ran, (std::vector<std::string>{"render state", "mixer", "taps", "clips", "warp", "inputs"}));
}

// The taps go onto the new mixer's strips: while the channel refuses the
// mixer they wait, and they follow the mixer's retry, as they follow every
// later mixer.
TEST(StreamRestart, TheTapsWaitForAMixerTheChannelTook) {
    // Three passes: one where the mixer is refused, its retry, and a plain later mixer change. The
    // taps must be missing from the first and follow the mixer in the other two.
    JobsRig rig("restart-taps");
    std::vector<std::string> ran;
    // Captured by reference, so the same job refuses in the first pass and succeeds after the flag
    // is cleared.
    bool refuse = true;
    const ScheduleJob nothing = [](const AppState&) {};
    ScheduleJobs jobs{
        .mixer_topology =
            [&](const AppState&) {
                ran.push_back("mixer");
                // Stands in for a mixer job whose command was refused: it leaves its own bit in
                // retry_bits, and the pass has to notice that before it comes to the taps.
                if (refuse) schedule_generations().retry_bits.fetch_or(kDirtyMixer);
            },
        .clip_schedules = nothing,
        .warp_schedules = nothing,
        .armed_inputs = nothing,
        .render_state = nothing,
        .client_taps = [&](const AppState&) { ran.push_back("taps"); },
    };
    request_schedule_rebuild(rig.app(), kDirtyStreamRestart);
    (void)run_schedule_pass(rig.app(), jobs);
    EXPECT_EQ(ran, (std::vector<std::string>{"mixer"}));

    // The builder's retry: the refused bit comes back as a request.
    refuse = false;
    ran.clear();
    // exchange takes the waiting bits and clears them in one step, so the retry is asked for once.
    // Only the mixer's bit comes back, yet the taps must run too.
    request_schedule_rebuild(rig.app(), schedule_generations().retry_bits.exchange(0));
    (void)run_schedule_pass(rig.app(), jobs);
    EXPECT_EQ(ran, (std::vector<std::string>{"mixer", "taps"}));

    ran.clear();
    request_schedule_rebuild(rig.app(), kDirtyMixer);
    (void)run_schedule_pass(rig.app(), jobs);
    EXPECT_EQ(ran, (std::vector<std::string>{"mixer", "taps"}));
}

// Fills the session with values that differ from the defaults, asks for the render state again and
// checks each command that comes out. Half of the settings are written into the state directly,
// the others go through the dispatcher.
TEST(StreamRestart, TheSessionsTransportAndMasterRecordsAreSentAgain) {
    JobsRig rig("restart-state");
    {
        // The block ends the lock before the actions below are handled, since their handlers may
        // need the same mutex.
        std::lock_guard lock(rig.app().engine_state->mutex);
        auto& st = rig.app().engine_state->state;
        st.transport.bpm = 90.0;
        // The first point holds 90 bpm up to beat 8, so the 140 bpm point has no part in the time
        // of beat 8 that is checked further down.
        st.tempo_points = {{0.0, 90.0, core::TempoCurve::Step}, {8.0, 140.0, core::TempoCurve::Linear}};
        st.transport.time_signature_num = 6;
        st.transport.time_signature_den = 8;
        st.transport.loop_enabled = true;
        st.transport.loop_start_beats = 2.0;
        st.transport.loop_end_beats = 6.0;
        st.master_fx_params.mono_bass_hz = 120.0F;
        st.safety_lock_enabled = true;
    }
    handle_action_text(R"({"action":"SET_METRONOME","enabled":true,"volume":0.5,"subdiv":2})", ClientId{}, rig.app());
    handle_action_text(R"({"action":"SET_SYNTH_PARAM","key":"lfo.rate","value":2.5})", ClientId{}, rig.app());
    handle_action_text(R"({"action":"SET_SYNTH_WAVE","osc":1,"wave":"sine"})", ClientId{}, rig.app());
    (void)drain(rig);

    // The commands the three actions caused were drained and dropped just above, so whatever is
    // found from here on was sent by this call.
    resend_render_state(rig.app());
    const auto sent = drain(rig);
    EXPECT_EQ(find_command<AudioCommand::SetBpm>(sent), nullptr) << "tempo points travel as a map";
    const auto* tempo = find_command<AudioCommand::SetTempoMap>(sent);
    ASSERT_NE(tempo, nullptr);
    EXPECT_EQ(tempo->bpm, 90.0);
    ASSERT_TRUE(tempo->map);
    // Eight beats at a steady 90 bpm take 8 * 60 / 90 = 5.33 seconds. A map that ignored the step
    // and ramped towards 140 would come out shorter.
    EXPECT_DOUBLE_EQ(core::beats_to_seconds(*tempo->map, 8.0), 8.0 * 60.0 / 90.0);
    const auto* signature = find_command<AudioCommand::SetTimeSignature>(sent);
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(signature->numerator, 6);
    EXPECT_EQ(signature->denominator, 8);
    const auto* loop = find_command<AudioCommand::SetLooping>(sent);
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(loop->enabled);
    EXPECT_EQ(loop->start_beats, 2.0);
    EXPECT_EQ(loop->end_beats, 6.0);
    const auto* metronome = find_command<AudioCommand::SetMetronome>(sent);
    ASSERT_NE(metronome, nullptr) << "the last SET_METRONOME is sent again";
    EXPECT_TRUE(metronome->on);
    // Beats are quarter notes, so a bar of 6/8 has 6 * 4 / 8 = 3 of them, although the numerator
    // is 6.
    EXPECT_EQ(metronome->beats_per_bar, 3.0);
    EXPECT_EQ(metronome->clicks_per_beat, 2U);
    EXPECT_EQ(metronome->level, 0.5F);
    const auto* master = find_command<AudioCommand::SetMasterFxParams>(sent);
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->params);
    EXPECT_EQ(master->params->mono_bass_hz, 120.0F);
    const auto* lock = find_command<AudioCommand::SetSafetyLock>(sent);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->on);
    const auto* synth = find_command<AudioCommand::SetSynthPatch>(sent);
    ASSERT_NE(synth, nullptr) << "the built-in synth's settings are sent again";
    EXPECT_EQ(synth->params.lfo_rate, 2.5F);
    EXPECT_EQ(synth->params.osc1_wave, 0);
    // The cutoff was not set in this test. Finding its value shows that the whole patch is sent
    // and not just the settings that were changed.
    EXPECT_EQ(synth->params.filter_cutoff, 6000.0F);
}

// A fresh session has no tempo points and has had no metronome action. The tempo then goes out as
// a single bpm value, and the metronome is left out instead of being sent with invented settings.
TEST(StreamRestart, AConstantTempoIsSentAsBpmAndNoMetronomeBeforeOneWasSet) {
    JobsRig rig("restart-plain");
    resend_render_state(rig.app());
    const auto sent = drain(rig);
    const auto* bpm = find_command<AudioCommand::SetBpm>(sent);
    ASSERT_NE(bpm, nullptr);
    EXPECT_EQ(bpm->bpm, 120.0);
    EXPECT_EQ(find_command<AudioCommand::SetMetronome>(sent), nullptr);
    // The lock is sent even when it is off, so the new render context is told its state either
    // way.
    const auto* lock = find_command<AudioCommand::SetSafetyLock>(sent);
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(lock->on);
}

TEST(StreamRestart, TheLoopIsLeftToARunningRender) {
    // The render switched looping off and brings it back when it ends.
    JobsRig rig("restart-render");
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        rig.app().engine_state->state.transport.loop_enabled = true;
    }
    {
        std::lock_guard lock(rig.app().render_slot->mutex);
        // An occupied slot is enough to count as a running render; no render is started here.
        rig.app().render_slot->value = RenderSlot{.track_id = "master", .request_id = 3, .render_id = 1};
    }
    resend_render_state(rig.app());
    const auto sent = drain(rig);
    EXPECT_EQ(find_command<AudioCommand::SetLooping>(sent), nullptr);
    // The tempo is still sent, so the loop alone was held back and the missing command does not
    // come from an empty resend.
    EXPECT_NE(find_command<AudioCommand::SetBpm>(sent), nullptr);
}

}  // namespace
}  // namespace kv::server
