// The render task: progress, the stop at the end of the range, giving up
// when a transport command takes the transport, and the clean-up that
// always follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <vector>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "audio/engine/audio_command.hpp"
#include "core/channel/bounded.hpp"
#include "core/observer/observer_state.hpp"
#include "audio_side.hpp"
#include "jobs_rig.hpp"
#include "plugins/plugin_host.hpp"
#include "plugins/plugin_reset.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/render_start.hpp"
#include "server/jobs/render_task.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;

// The tests play the other threads by hand: the audio side through the observer and the engine
// flags, the recorder through finish_take. The usual course is start_render, opening the window
// with gate_open_beats, moving the position to the stop, waiting for the slot to be settled, then
// emptying it. The audio side borrows the rig's test object, so it is declared after the rig and
// destroyed before it.
class RenderTask : public ::testing::Test {
protected:
    test::JobsRig rig{"rtask"};
    // A running stream takes the commands, as a render's fence waits for.
    test::AudioSide audio{*rig.test};

    // Marks a stream as running before each test; the tests about missing or late streams set it
    // back to 0 before they start a render.
    RenderTask() { app().observer->ready.store(1); }

    AppState& app() { return rig.app(); }

    // Takes what has arrived since the last call, so commands read once are not seen again by a
    // later check.
    std::vector<AudioCommand> commands() { return audio.take_commands(); }
    // Reports a rolling transport at `beats`. A position at or past the stop does not end a render
    // by itself: its window must have opened too, which the tests show by storing gate_open_beats.
    void set_position(double beats) {
        core::TransportBlock block{};
        block.position_beats = beats;
        block.playing = 1;
        app().observer->transport.write(block);
    }
    // Writes the session state directly and sends no command, so an enabled SetLooping seen later
    // comes from the render's clean-up.
    void set_looping(double start, double end) {
        std::lock_guard lock(app().engine_state->mutex);
        auto& t = app().engine_state->state.transport;
        t.loop_enabled = true;
        t.loop_start_beats = start;
        t.loop_end_beats = end;
    }
    // The string is copied while the lock is still held, so the caller gets a value that the
    // render task cannot change under it.
    std::string status() {
        std::lock_guard lock(app().engine_state->mutex);
        return app().engine_state->state.transport.status;
    }
    // Waits until the task has settled the render; then its outcome.
    std::optional<bool> cancelled_when_settled() {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(app().render_slot->mutex);
                const auto& slot = app().render_slot->value;
                if (slot && slot->settled) return slot->cancelled;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    // The settled outcome, waiting up to `limit`.
    std::optional<bool> cancelled_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(app().render_slot->mutex);
                const auto& slot = app().render_slot->value;
                if (slot && slot->settled) return slot->cancelled;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    // Whether Play reached the audio thread within `limit`; the commands
    // read on the way are dropped.
    bool play_sent_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& c : commands()) {
                if (std::holds_alternative<AudioCommand::Play>(c.payload)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The take the recorder hands over for a render that captured nothing.
    void deliver_empty_take(std::uint32_t request_id, std::uint32_t render_id) {
        audio::RecordedTake take;
        take.track_id = "master";
        take.render_request_id = request_id;
        take.take_no = render_id;
        finish_take(app(), std::move(take));
    }
    bool slot_empty() {
        std::lock_guard lock(app().render_slot->mutex);
        return !app().render_slot->value.has_value();
    }
    // For tests that hand over no take: a settled render's task stays until the slot is empty, and
    // here nothing else would empty it.
    void empty_slot() {
        std::lock_guard lock(app().render_slot->mutex);
        app().render_slot->value.reset();  // lets the task end
    }
    // The clean-up commands: the capture target cleared, and the loop back
    // over `loop` when one was given.
    static void expect_cleanup(const std::vector<AudioCommand>& sent, std::optional<std::pair<double, double>> loop) {
        bool cleared = false;
        int loops_on = 0;
        for (const auto& c : sent) {
            if (const auto* s = std::get_if<AudioCommand::SetCaptureStrip>(&c.payload)) {
                // Assigned and not or-ed: the render's own target earlier in the list is
                // overridden by the clearing one, and a target set again after the clearing would
                // fail the check.
                cleared = s->target.kind == audio::CaptureTarget::Kind::None;
            }
            // SetLooping with `enabled` false is passed over, so a render's switching the loop off
            // does not count; what is checked is that the loop comes back exactly once.
            if (const auto* l = std::get_if<AudioCommand::SetLooping>(&c.payload); l && l->enabled) {
                ++loops_on;
                // A failed ASSERT leaves this helper alone; the test that called it goes on.
                ASSERT_TRUE(loop.has_value());
                EXPECT_EQ(l->start_beats, loop->first);
                EXPECT_EQ(l->end_beats, loop->second);
            }
        }
        EXPECT_TRUE(cleared);
        EXPECT_EQ(loops_on, loop ? 1 : 0);
    }
};

// Stands for a hosted plug-in whose audio side exists while it lives.
struct HostedPluginSide {
    // Raises the count of plug-in audio sides for as long as the object lives, which is what makes
    // a render ask the plug-in host for a reset. It must exist before the render starts.
    HostedPluginSide() { plugins::note_plugin_audio_side_made(); }
    ~HostedPluginSide() { plugins::note_plugin_audio_side_gone(); }
    // A copy would lower the count a second time when it is destroyed.
    HostedPluginSide(const HostedPluginSide&) = delete;
    HostedPluginSide& operator=(const HostedPluginSide&) = delete;
};

// With hosted plug-ins, the plug-in host is asked to reset them once the
// render's fence is reached, and the transport starts only on its answer.
TEST_F(RenderTask, HostedPluginsAreResetBeforeTheRenderPlays) {
    const HostedPluginSide plugin;
    // The test keeps the receiving end and answers as the plug-in host would.
    auto [tx, host] = core::bounded_channel<plugins::PluginHostCommand>(8);
    app().plugin_host_tx = std::move(tx);
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 30});
    std::optional<plugins::PluginHostCommand> asked;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!asked && std::chrono::steady_clock::now() < until) {
        if (auto c = host.try_recv()) {
            asked = std::move(*c);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(asked.has_value()) << "the plug-in host was never asked";
    EXPECT_EQ(asked->kind, plugins::PluginHostKind::ResetProcessing);
    ASSERT_TRUE(asked->reset);
    // The reset has been asked for but not answered, so a Play within these 200 ms would mean the
    // render did not wait.
    EXPECT_FALSE(play_sent_within(std::chrono::milliseconds(200))) << "the render played before the reset";
    // The reset is shared with the waiting task; this flag is the host's whole answer.
    asked->reset->done.store(true);
    ASSERT_TRUE(play_sent_within(std::chrono::seconds(10)));
    app().engine_flags->gate_open_beats = 0.0;
    // The stop lies at 6: the range's end at 4 and one second of tail, two beats at 120 bpm. The
    // window is opened first, or the position would be taken for an older one.
    set_position(6.0);
    ASSERT_EQ(cancelled_within(std::chrono::seconds(5)), std::optional<bool>(false));
    empty_slot();
}

// A plug-in host that does not answer in time fails the render with the
// reason; the transport never starts.
TEST_F(RenderTask, ARenderWhosePluginHostDoesNotAnswerFailsWithTheReason) {
    const HostedPluginSide plugin;
    auto [tx, host] = core::bounded_channel<plugins::PluginHostCommand>(8);
    // The receiving end lives until the test ends, so the channel stays open and the request gets
    // no answer instead of failing to be sent.
    app().plugin_host_tx = std::move(tx);  // nobody serves it
    {
        // From here to the arguments the test sets up by hand what start_render would: the status,
        // a new generation and the slot. That lets it pass the task a shorter reset limit.
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.transport.status = "recording";
    }
    // fetch_add returns the old value, so adding 1 gives the generation this render owns.
    const std::uint32_t render_id = app().engine_flags->capture_generation.fetch_add(1) + 1;
    {
        std::lock_guard lock(app().render_slot->mutex);
        app().render_slot->value = RenderSlot{.track_id = "master", .path = (rig.dir / "mix.wav").string(),
                                              .request_id = 31, .render_id = render_id};
    }
    RenderTaskArgs args;
    args.stop_beats = 6.0;
    args.render_id = render_id;
    args.request_id = 31;
    args.is_export = true;
    // Keeps the wait short; the 30 seconds below are just the ceiling for a loaded machine.
    args.plugin_reset_limit = std::chrono::milliseconds(300);
    // The task runs on its own thread because it does not return until the slot is emptied, which
    // this test does at its end.
    std::thread task([&] { render_task(app(), args); });
    ASSERT_EQ(cancelled_within(std::chrono::seconds(30)), std::optional<bool>(true));
    {
        std::lock_guard lock(app().render_slot->mutex);
        ASSERT_TRUE(app().render_slot->value.has_value());
        // The reason is left in the slot, where finish_take can find it when the take comes.
        EXPECT_EQ(app().render_slot->value->failure,
                  "the hosted plug-ins could not be reset before the render (the plug-in host did not answer)");
    }
    for (const auto& c : commands()) EXPECT_FALSE(std::holds_alternative<AudioCommand::Play>(c.payload));
    empty_slot();
    // Joining before the slot is emptied would wait for a task that is itself waiting for the
    // slot.
    task.join();
}

TEST_F(RenderTask, PlayDuringAnExportCancelsItAndRestoresLooping) {
    set_looping(4.0, 8.0);
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 11});
    // Read before the PLAY, which may move the generation on; the take below has to carry this
    // render's id.
    const std::uint32_t render_id = app().engine_flags->capture_generation.load();
    (void)commands();
    handle_action_text(R"({"action":"PLAY"})", ClientId{}, app());
    ASSERT_EQ(cancelled_when_settled(), std::optional<bool>(true));
    // Gives the clean-up commands time to reach the audio side before they are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto sent = commands();
    expect_cleanup(sent, std::pair{4.0, 8.0});
    // The PLAY keeps the transport: no Stop of the render follows it.
    for (const auto& c : sent) EXPECT_FALSE(std::holds_alternative<AudioCommand::Stop>(c.payload));
    EXPECT_EQ(status(), "playing");

    // This take holds sound, 8 samples for 4 stereo frames, so the missing file below shows that
    // the cancel decides and not an empty capture.
    audio::RecordedTake take;
    take.track_id = "master";
    take.samples.assign(8, 0.25F);
    take.frames = 4;
    take.render_request_id = 11;
    take.take_no = render_id;
    finish_take(app(), std::move(take));
    const auto failed = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["request_id"], 11);
    EXPECT_EQ((*failed)["message"], "cancelled");
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "mix.wav"));
}

// The recorder could not write the capture: the render ends at once, long
// before its range has played, and fails naming the folder it was written
// to; nothing is left at the destination.
TEST_F(RenderTask, ACaptureThatCannotBeWrittenEndsTheRenderAtOnce) {
    const auto path = rig.dir / "mix.wav";
    // 4000 beats are 2000 seconds at 120 bpm, so a render that settles within the ten seconds
    // below cannot have reached its end.
    start_render(app(), RenderRequest{.path = path.string(), .start_beats = 0.0, .end_beats = 4000.0,
                                      .request_id = 17});
    const std::uint32_t render_id = app().engine_flags->capture_generation.load();
    app().engine_flags->gate_open_beats = 0.0;
    set_position(1.0);
    // The error number is stored before the take number, so it is in place by the time the task
    // sees that a take has failed.
    app().engine_flags->render_write_errno = ENOSPC;
    // The failure names the render it belongs to, which keeps a late failure of one take from
    // ending another render.
    app().engine_flags->render_write_failed_take = render_id;
    ASSERT_EQ(cancelled_within(std::chrono::seconds(10)), std::optional<bool>(true));
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
    EXPECT_EQ(status(), "stopped");
    audio::RecordedTake take;
    take.track_id = "master";
    take.render_request_id = 17;
    take.take_no = render_id;
    // A second of frames was counted before the error; a take with an error fails all the same and
    // is not exported short.
    take.frames = 48000;
    take.error = "No space left on device";
    take.folder = rig.dir.string();
    finish_take(app(), std::move(take));
    const auto failed = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["message"], "could not write the captured take to " + rig.dir.string() + ": " +
                                        std::error_code(ENOSPC, std::generic_category()).message());
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The staged part file has to go as well, not just the destination.
    EXPECT_FALSE(std::filesystem::exists(export_part_path(path)));
}

TEST_F(RenderTask, AnExportReportsProgressAndStopsAtTheEndOfTheRange) {
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 12});
    set_position(3.0);  // half of the range and its second of tail (6 beats at 120 bpm)
    // Progress at 0 while the render waits at its fence may come first.
    auto progress = rig.event("EXPORT_PROGRESS");
    while (progress && (*progress)["ratio"] == 0.0) progress = rig.event("EXPORT_PROGRESS");
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ((*progress)["request_id"], 12);
    // Position 3 of the 6 beats up to the stop gives 0.5, so the ratio counts the tail and not
    // just the 4 beats asked for.
    EXPECT_DOUBLE_EQ((*progress)["ratio"].get<double>(), 0.5);
    app().engine_flags->gate_open_beats = 0.0;  // the audio side opened the window at the start
    set_position(6.0);
    ASSERT_EQ(cancelled_when_settled(), std::optional<bool>(false));
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
    EXPECT_EQ(app().engine_flags->render_armed.load(), 0);
    EXPECT_EQ(status(), "stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto sent = commands();
    EXPECT_TRUE(std::ranges::any_of(
        sent, [](const AudioCommand& c) { return std::holds_alternative<AudioCommand::Stop>(c.payload); }));
    // No loop was set in this session, so a SetLooping that enables one would be a fault of the
    // clean-up.
    expect_cleanup(sent, std::nullopt);
    empty_slot();
}

// The chains' and instruments' rest can hold an export at its fence for a
// second or more: it says it is under way (at 0), and keeps saying so,
// before its first frame.
TEST_F(RenderTask, AnExportWithALongRestReportsProgressBeforeItsFirstFrame) {
    // An owed rest holds the render at its fence until the audio side sets this back to 0.
    app().observer->render_rest_owed.store(1);
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 21});
    // The first event shows that the export reports while it waits, the second that it keeps
    // reporting.
    for (int i = 0; i < 2; ++i) {
        const auto progress = rig.event("EXPORT_PROGRESS", std::chrono::seconds(20));
        ASSERT_TRUE(progress.has_value()) << "no progress while the render waits, event " << i;
        EXPECT_EQ((*progress)["request_id"], 21);
        EXPECT_EQ((*progress)["ratio"], 0.0);
    }
    for (const auto& c : commands()) {
        ASSERT_FALSE(std::holds_alternative<AudioCommand::Play>(c.payload)) << "the render played while its rest was owed";
    }
    // Plays the audio side's part: the rest is done, the fence opens and Play may follow.
    app().observer->render_rest_owed.store(0);
    ASSERT_TRUE(play_sent_within(std::chrono::seconds(10)));
    app().engine_flags->gate_open_beats = 0.0;
    set_position(6.0);
    ASSERT_EQ(cancelled_within(std::chrono::seconds(5)), std::optional<bool>(false));
    empty_slot();
}

TEST_F(RenderTask, APositionPastTheEndBeforeTheWindowOpensIsThePreviousOne) {
    // The transport still shows where the last render stopped: this render
    // must not take it for its own end.
    set_position(9.0);
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 1.0,
                                      .request_id = 15});
    // Long enough for the task to have polled the old position; the checks below then show that it
    // did not act on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app().engine_flags->capture_running.load(), 1);
    EXPECT_EQ(status(), "recording");
    {
        std::lock_guard lock(app().render_slot->mutex);
        ASSERT_TRUE(app().render_slot->value.has_value());
        EXPECT_FALSE(app().render_slot->value->settled);
    }
    // With the window open the position belongs to this render, and 3 is its stop.
    app().engine_flags->gate_open_beats = 0.0;
    set_position(3.0);
    ASSERT_EQ(cancelled_when_settled(), std::optional<bool>(false));
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
    EXPECT_EQ(status(), "stopped");
    empty_slot();
}

// The generation stays the same here, so the task has to watch the transport status as well. It
// also has to end the capture itself, since no newer capture has replaced it.
TEST_F(RenderTask, AGivenUpRenderEndsItsCapture) {
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 16});
    {
        // A status change that starts no new capture epoch.
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.transport.status = "stopped";
    }
    ASSERT_EQ(cancelled_when_settled(), std::optional<bool>(true));
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
    EXPECT_EQ(app().engine_flags->render_armed.load(), 0);
    empty_slot();
}

TEST_F(RenderTask, ABounceSendsNoProgressAndAPauseGivesItUp) {
    rig.add_track("t1");
    set_looping(1.0, 2.0);
    start_render(app(), RenderRequest{.track_id = "t1", .start_beats = 0.0, .end_beats = 4.0, .request_id = 13});
    set_position(3.0);
    // At position 3 an export would have reported a ratio of 0.5, so 250 ms without an event shows
    // that a bounce is silent.
    EXPECT_FALSE(rig.event("EXPORT_PROGRESS", std::chrono::milliseconds(250)).has_value());
    {
        // The pause is written straight into the session, so the task has to notice it from the
        // status.
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.transport.status = "paused";
    }
    ASSERT_EQ(cancelled_when_settled(), std::optional<bool>(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A paused render gives the loop back as a finished one does.
    expect_cleanup(commands(), std::pair{1.0, 2.0});
    empty_slot();
}

// Calls the task directly on this thread. The slot was never filled, so the task has nothing to
// wait for after its clean-up and returns.
TEST_F(RenderTask, ARangeEndingAtItsStartStopsAtTheFirstPoll) {
    {
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.transport.status = "recording";
    }
    const std::uint32_t render_id = app().engine_flags->capture_generation.fetch_add(1) + 1;
    // The position already stands at the stop, and the test opens no window: an empty range has to
    // end without one.
    set_position(2.0);
    RenderTaskArgs args;
    args.start_beats = 2.0;
    args.stop_beats = 2.0;
    args.render_id = render_id;
    args.request_id = 14;
    args.is_export = true;
    render_task(app(), args);
    EXPECT_EQ(status(), "stopped");
    const auto sent = commands();
    // start_render was not used, so none of its commands come first and the list can be checked by
    // index: Play, Stop, then the clean-up.
    ASSERT_GE(sent.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<AudioCommand::Play>(sent[0].payload));
    // The render's own Play: the audio thread starts its instruments from rest.
    EXPECT_EQ(std::get<AudioCommand::Play>(sent[0].payload).render_id, render_id);
    EXPECT_TRUE(std::holds_alternative<AudioCommand::Stop>(sent[1].payload));
    expect_cleanup(sent, std::nullopt);
}

TEST_F(RenderTask, AnExportResumesSuspendedStreamsAndGivesTheNewContextTheSession) {
    core::ObserverState& observer = *app().observer;
    observer.ready.store(0);
    observer.streams_suspended.store(1);
    // The audio thread's part: once the suspension is lifted a stream runs.
    std::thread audio([&] {
        // Bounded to about three seconds, so the join below returns even if the suspension is not
        // lifted.
        for (int i = 0; i < 3000 && observer.streams_suspended.load() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The start is counted before the stream is marked ready, so a task that sees it ready
        // also sees the new count. Counted later, it would look like a stream replaced under the
        // render.
        observer.stream_starts.fetch_add(1);
        observer.ready.store(1);
    });
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 20});
    audio.join();
    EXPECT_EQ(observer.streams_suspended.load(), 0);
    ASSERT_TRUE(play_sent_within(std::chrono::seconds(3)));
    // The new stream begins without the session's schedule, so the restart bit must be raised for
    // it to be sent again.
    EXPECT_EQ(app().schedule_dirty->load() & kDirtyStreamRestart, kDirtyStreamRestart);
    EXPECT_EQ(status(), "recording");
    app().engine_flags->gate_open_beats = 0.0;
    set_position(6.0);
    ASSERT_EQ(cancelled_within(std::chrono::seconds(2)), std::optional<bool>(false));
    empty_slot();
}

TEST_F(RenderTask, StreamsThatCannotBeResumedFailTheExportWithTheReasonAndFreeTheSlot) {
    app().observer->ready.store(0);
    app().observer->streams_suspended.store(1);  // and no audio thread answers
    const auto started = std::chrono::steady_clock::now();
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 21});
    const std::uint32_t render_id = app().engine_flags->capture_generation.load();
    ASSERT_EQ(cancelled_within(std::chrono::seconds(8)), std::optional<bool>(true));
    // Bounds the whole wait: an export without an output has to give up by itself within seven
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
    EXPECT_EQ(status(), "stopped");
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
    EXPECT_EQ(app().engine_flags->render_armed.load(), 0);
    deliver_empty_take(21, render_id);
    const auto failed = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["request_id"], 21);
    // The slot's stored reason takes the place of the plain "cancelled" message.
    EXPECT_EQ((*failed)["message"], "the audio output could not be started");
    EXPECT_TRUE(slot_empty());
}

// A stream whose build outlasts the wait for a resumed one (a JACK server
// under load lets the engine's client in late) is waited for.
TEST_F(RenderTask, AnExportWaitsForAStreamBuildUnderWay) {
    core::ObserverState& observer = *app().observer;
    observer.ready.store(0);
    observer.initializing.store(1);
    std::atomic<bool> built{false};
    std::thread audio([&] {
        // One second longer than the wait for a resumed stream, so a task that used that limit
        // here would have given up already.
        std::this_thread::sleep_for(kRenderStreamWait + std::chrono::milliseconds(1000));
        // Set before the stream is marked ready, so a Play seen while this is still false would
        // have come before the build was done.
        built.store(true);
        observer.initializing.store(0);
        observer.stream_starts.fetch_add(1);
        observer.ready.store(1);
    });
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 22});
    ASSERT_TRUE(play_sent_within(std::chrono::seconds(30)));
    EXPECT_TRUE(built.load());
    audio.join();
    app().engine_flags->gate_open_beats = 0.0;
    set_position(6.0);
    ASSERT_EQ(cancelled_within(std::chrono::seconds(5)), std::optional<bool>(false));
    empty_slot();
}

// A build that ends without a stream fails the export at once, with the
// reason, however long the build took.
TEST_F(RenderTask, AStreamBuildThatEndsWithoutAStreamFailsTheExport) {
    core::ObserverState& observer = *app().observer;
    observer.ready.store(0);
    observer.initializing.store(1);
    std::atomic<bool> ended{false};
    std::thread audio([&] {
        std::this_thread::sleep_for(kRenderStreamWait + std::chrono::milliseconds(1000));
        ended.store(true);
        // The build ends while `ready` is still 0; these two together tell the task that no stream
        // will come.
        observer.initializing.store(0);
    });
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 23});
    const std::uint32_t render_id = app().engine_flags->capture_generation.load();
    ASSERT_EQ(cancelled_within(std::chrono::seconds(30)), std::optional<bool>(true));
    // Shows that the failure came after the build had ended and not from a time limit during it.
    EXPECT_TRUE(ended.load());
    audio.join();
    deliver_empty_take(23, render_id);
    const auto failed = rig.event("EXPORT_FAILED");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["message"], "the audio output could not be started");
    EXPECT_TRUE(slot_empty());
}

TEST_F(RenderTask, AStreamThatEndsOrIsReplacedUnderARenderCancelsIt) {
    core::ObserverState& observer = *app().observer;
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"replaced", [&] { observer.stream_starts.fetch_add(1); }},
        {"ended", [&] { observer.ready.store(0); }},
    };
    std::uint32_t request = 22;
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        // Each case starts with a running stream, whatever the case before it left.
        observer.ready.store(1);
        start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0,
                                          .end_beats = 4.0, .request_id = request});
        const std::uint32_t render_id = app().engine_flags->capture_generation.load();
        // The change has to come after Play. At its fence a render waits for a new stream and goes
        // on with it; once it rolls, the same change leaves a gap in the range and must cancel it.
        ASSERT_TRUE(play_sent_within(std::chrono::seconds(2)));
        change();
        ASSERT_EQ(cancelled_within(std::chrono::seconds(2)), std::optional<bool>(true));
        EXPECT_EQ(status(), "stopped");
        EXPECT_EQ(app().engine_flags->render_armed.load(), 0);
        EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
        deliver_empty_take(request, render_id);
        const auto failed = rig.event("EXPORT_FAILED");
        ASSERT_TRUE(failed.has_value());
        // No reason was stored for a lost stream, so the message is the plain one.
        EXPECT_EQ((*failed)["message"], "cancelled");
        EXPECT_TRUE(slot_empty());
        ++request;
    }
}

// A change that would corrupt the range being rendered ends the render
// "cancelled" instead of letting it write a wrong file; the change itself
// still happens.
TEST_F(RenderTask, ChangesThatWouldCorruptARenderCancelIt) {
    const std::vector<std::string> changes{
        R"({"action":"SET_SAMPLE_RATE","sample_rate":44100})",
        R"({"action":"SET_BUFFER_SIZE","buffer_size":256})",
        R"({"action":"SET_AUDIO_DEVICE","device_id":"other"})",
        R"({"action":"SET_AUDIO_INPUT_DEVICE","device_id":"other"})",
        R"({"action":"SET_AUDIO_HOST","host_id":"alsa"})",
        R"({"action":"SET_BPM","bpm":100})",
        R"({"action":"SET_TEMPO_MAP","points":[{"beat":0,"bpm":100}]})",
        R"({"action":"SET_TIME_SIGNATURE","numerator":3,"denominator":4})",
    };
    std::uint32_t request = 40;
    for (const std::string& change : changes) {
        SCOPED_TRACE(change);
        // The change follows at once, without waiting for Play, so it must cancel a render that is
        // still at its fence as well as one that rolls.
        start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0,
                                          .end_beats = 4.0, .request_id = request});
        const std::uint32_t render_id = app().engine_flags->capture_generation.load();
        handle_action_text(change, ClientId{}, app());
        ASSERT_EQ(cancelled_within(std::chrono::seconds(2)), std::optional<bool>(true));
        EXPECT_EQ(status(), "stopped");
        // Reports the cancelled render and empties the slot; otherwise the next start in this loop
        // would be refused because a render is already running.
        deliver_empty_take(request, render_id);
        const auto failed = rig.event("EXPORT_FAILED");
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ((*failed)["request_id"], request);
        EXPECT_EQ((*failed)["message"], "cancelled");
        EXPECT_TRUE(slot_empty());
        ++request;
    }
    // The tempo, the time signature and the sample rate show that the changes were made and not
    // refused for the render's sake.
    std::lock_guard lock(app().engine_state->mutex);
    EXPECT_EQ(app().engine_state->state.transport.bpm, 100.0);
    EXPECT_EQ(app().engine_state->state.transport.time_signature_num, 3U);
    EXPECT_EQ(app().engine_state->state.requested_sample_rate, 44100U);
}

TEST_F(RenderTask, AMixEditDuringARenderLeavesItRunning) {
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 50});
    handle_action_text(R"({"action":"SET_MASTER_FADER","value":0.5})", ClientId{}, app());
    // Here nullopt is the wanted result: 200 ms after the edit the render is still not settled.
    EXPECT_EQ(cancelled_within(std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_EQ(status(), "recording");
    app().engine_flags->gate_open_beats = 0.0;
    set_position(6.0);
    ASSERT_EQ(cancelled_within(std::chrono::seconds(2)), std::optional<bool>(false));
    empty_slot();
}

// RECORD from another client while an export rolls, with no armed track:
// the export's window is disarmed, so the export ends cancelled instead of
// waiting for a window that will never open.
TEST_F(RenderTask, ARecordDuringAnExportCancelsIt) {
    start_render(app(), RenderRequest{.path = (rig.dir / "mix.wav").string(), .start_beats = 0.0, .end_beats = 4.0,
                                      .request_id = 17});
    // No track has been added, so there is none to arm and RECORD brings no window of its own.
    handle_action_text(R"({"action":"RECORD"})", ClientId{}, app());
    ASSERT_EQ(cancelled_when_settled(), std::optional<bool>(true));
    EXPECT_EQ(app().engine_flags->render_armed.load(), 0);
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
    // The test hands over no take, so it empties the slot itself.
    empty_slot();
}

}  // namespace
}  // namespace kv::server
