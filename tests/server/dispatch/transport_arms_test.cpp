/*
 * Sends transport, tempo, metronome, render and record commands and checks the session state, the
 * announcements and the commands for the audio thread. Much of the work finishes after the frame
 * has been handled: a start can wait for the schedule builder, a stop reports its final position
 * once the audio thread acknowledges it, and recording starts on its own thread. Tests therefore
 * poll with eventually and gather what each poll returns, or sleep before claiming that nothing
 * more came. Generation counters and observer flags are the state shared with those waiting tasks,
 * and some tests set them by hand to play the audio thread or the builder.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include "../support/log_capture.hpp"
#include "core/observer/observer_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/transport_tasks.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using test_support::DispatchTest;
using test_support::eventually;

using TransportArms = DispatchTest;

TEST_F(TransportArms, SeekToANegativePositionKeepsItAndGivesZeroSeconds) {
    // At 120 bpm, -2 beats would be -1 second. The beat position is kept as sent, while the
    // seconds stop at 0.
    state().transport.bpm = 120.0;
    send(R"({"action":"SEEK","position_beats":-2})");
    EXPECT_EQ(only_command<AudioCommand::Seek>().beats, -2.0);
    EXPECT_EQ(state().transport.position_beats, -2.0);
    const auto ev = texts();
    ASSERT_EQ(ev.size(), 1u);
    // The raw text is searched instead of parsed JSON, so that the written form counts too: -2.0
    // and 0.0 with their decimals.
    EXPECT_NE(ev[0].find(R"("position_beats":-2.0)"), std::string::npos) << ev[0];
    EXPECT_NE(ev[0].find(R"("position_secs":0.0)"), std::string::npos) << ev[0];
    EXPECT_NE(ev[0].find(R"("position_changed":true)"), std::string::npos) << ev[0];
    EXPECT_NE(ev[0].find(R"("event":"TRANSPORT_CHANGED")"), std::string::npos) << ev[0];
}

// A stored tempo is kept and echoed as sent, while the tempo and map the
// audio thread is given and SEEK's seconds all follow the tempo that plays:
// 120 bpm for no tempo at all (0 from an emptied tempo field, a negative
// one), 1 bpm for a positive tempo below it, where clients convert time to
// beats with that floor.
TEST_F(TransportArms, StoredTempoIsKeptWhileConversionsFollowTheTempoThatPlays) {
    struct Case {
        const char* bpm;
        double stored;
        double played;
    };
    // "played" is the tempo the conversions must use. 0 and -120 both play at 120, 1e-9 and 0.5
    // are raised to 1, and from 1 upwards the stored tempo is the one that plays.
    const Case cases[] = {{"0", 0.0, 120.0},  {"-120", -120.0, 120.0}, {"1e-9", 1e-9, 1.0},
                          {"0.5", 0.5, 1.0},  {"1", 1.0, 1.0},         {"60", 60.0, 60.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpm);
        send(std::string(R"({"action":"SET_BPM","bpm":)") + c.bpm + "}");
        const auto set = only_command<AudioCommand::SetBpm>();
        EXPECT_EQ(set.bpm, c.played);
        ASSERT_NE(set.map, nullptr);
        // Eight beats last 8 * 60 / played seconds: 4 at 120 bpm, 8 at 60 and 480 at the floor of
        // 1 bpm.
        EXPECT_DOUBLE_EQ(core::beats_to_seconds(*set.map, 8.0), 8.0 * 60.0 / c.played);
        EXPECT_EQ(state().transport.bpm, c.stored);
        const auto changed = events();
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0]["state"]["bpm"].get<double>(), c.stored);

        send(R"({"action":"SEEK","position_beats":3})");
        (void)only_command<AudioCommand::Seek>();
        const auto sought = events();
        ASSERT_EQ(sought.size(), 1u);
        EXPECT_EQ(sought[0]["state"]["position_beats"].get<double>(), 3.0);
        // The seek has to use the same tempo as the map. After a stored 0, beat 3 lies at 3 * 60 /
        // 120 = 1.5 seconds, where dividing by the stored value would give no finite time.
        EXPECT_DOUBLE_EQ(sought[0]["state"]["position_secs"].get<double>(), 3.0 * 60.0 / c.played);
        EXPECT_DOUBLE_EQ(state().transport.position_secs, 3.0 * 60.0 / c.played);
    }

    // Under tempo points the base is the tempo that plays as well.
    send(R"({"action":"SET_BPM","bpm":0})");
    (void)commands();
    send(R"({"action":"SET_TEMPO_MAP","points":[{"beat":4,"bpm":60}]})");
    const auto map = only_command<AudioCommand::SetTempoMap>();
    // The command carries the playing tempo as its base, although the session still holds 0 as the
    // last check shows.
    EXPECT_EQ(map.bpm, 120.0);
    ASSERT_NE(map.map, nullptr);
    EXPECT_DOUBLE_EQ(core::beats_to_seconds(*map.map, 6.0), 4.0);  // 4 beats at 120, 2 at 60
    EXPECT_EQ(state().transport.bpm, 0.0);
}

TEST_F(TransportArms, PlayWithAnIdleBuilderSendsPlayAtOnce) {
    send(R"({"action":"PLAY"})");
    (void)only_command<AudioCommand::Play>();
    EXPECT_EQ(state().transport.status, "playing");
    EXPECT_GT(state().transport.host_time_ms, 0u);
    // The counter starts at 0 and PLAY moves it on by one.
    EXPECT_EQ(app().transport_generation->load(), 1u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "TRANSPORT_CHANGED");
    EXPECT_EQ(ev[0]["state"]["status"], "playing");
}

TEST_F(TransportArms, PlayWaitsForThePendingScheduleThenPlays) {
    // A set dirty flag stands for a schedule still to be built. PLAY must hold back its command
    // until the flag clears, so that playback does not start on the old schedule.
    app().schedule_dirty->store(1);
    send(R"({"action":"PLAY"})");
    EXPECT_TRUE(commands().empty());
    app().schedule_dirty->store(0);  // the builder took its work
    std::vector<AudioCommand> got;
    ASSERT_TRUE(eventually([&] {
        // Each call to commands empties the queue, so the results of all polls are kept in one
        // list.
        for (auto& c : commands()) got.push_back(std::move(c));
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AudioCommand::Play>(got[0].payload));
}

TEST_F(TransportArms, StopRightAfterPlayCancelsTheDeferredStart) {
    // The busy flag holds the start back just as the dirty flag does, so PLAY is still waiting
    // when STOP arrives.
    app().schedule_busy->store(1);
    send(R"({"action":"PLAY"})");
    send(R"({"action":"STOP"})");
    app().schedule_busy->store(0);
    // The builder is idle again by now. The pause gives a start that had not been cancelled time
    // to send its Play, so that finding only Stop means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AudioCommand::Stop>(sent[0].payload));
}

TEST_F(TransportArms, PlayPauseAndStopMoveTheCaptureGeneration) {
    // Both flags are raised as if a capture were running with punch on; PLAY has to clear them.
    app().engine_flags->capture_running.store(1);
    app().engine_flags->punch_enabled.store(1);
    send(R"({"action":"PLAY"})");
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0);
    EXPECT_EQ(app().engine_flags->punch_enabled.load(), 0);
    send(R"({"action":"PAUSE"})");
    send(R"({"action":"STOP"})");
    // PLAY, PAUSE and STOP each move both counters by one, so three commands bring them from 0 to
    // 3.
    EXPECT_EQ(app().engine_flags->capture_generation.load(), 3u);
    EXPECT_EQ(app().transport_generation->load(), 3u);
}

TEST_F(TransportArms, StopWhileStoppedStillStopsAndAnnouncesOnce) {
    state().transport.status = "stopped";
    state().transport.position_beats = 5.0;
    send(R"({"action":"STOP"})");
    (void)only_command<AudioCommand::Stop>();
    // A second report would come from a waiting task, not from the handler, so the test allows it
    // some time before counting one event.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["state"]["status"], "stopped");
    EXPECT_EQ(ev[0]["state"]["position_beats"], 5.0);  // a stop does not return to zero
}

TEST_F(TransportArms, PauseOfAMovingTransportReportsTheFinalPositionAgain) {
    // The status has to be a moving one: the final position is reported again only then, whereas a
    // STOP while stopped announces once.
    state().transport.status = "playing";
    send(R"({"action":"PAUSE"})");
    (void)only_command<AudioCommand::Pause>();
    std::vector<nlohmann::json> ev;
    ASSERT_TRUE(eventually([&] {
        // Reading the events also removes them, so the immediate announcement and the later one
        // may turn up in different polls and are collected together.
        for (auto& e : events()) ev.push_back(std::move(e));
        return ev.size() >= 2;
    }));
    ASSERT_EQ(ev.size(), 2u);
    for (const auto& e : ev) EXPECT_EQ(e["state"]["status"], "paused");
}

// A stop's final report waits for the audio thread to acknowledge it, then
// takes the audio position. A SEEK handled in between is newer than that
// report (the audio thread has not taken the seek when it acknowledges):
// the seek's position stays in the session and is the last one announced.
// Without a seek the report still brings the audio thread's resting place.
TEST_F(TransportArms, AStopsFinalReportNeverUndoesASeekSentRightAfterIt) {
    struct Case {
        const char* stop;
        bool seek;
        const char* status;
        double want;
    };
    // With a SEEK the last word is its 12 beats. Without one it is the audio thread's 2.5, and not
    // the 2.0 the session held when the stop was sent.
    const Case cases[] = {{R"({"action":"STOP"})", true, "stopped", 12.0},
                          {R"({"action":"PAUSE"})", true, "paused", 12.0},
                          {R"({"action":"STOP"})", false, "stopped", 2.5},
                          {R"({"action":"PAUSE"})", false, "paused", 2.5}};
    core::ObserverState& observer = *app().observer;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stop) + (c.seek ? " then SEEK" : " alone"));
        {
            // Waiting tasks work on the session from other threads, so it is set up under the
            // engine mutex. The inner block releases the lock before any command is sent.
            std::lock_guard lock(app().engine_state->mutex);
            state().transport.status = "playing";
            state().transport.bpm = 120.0;
            state().transport.position_beats = 2.0;
            state().sample_rate = 48000;
        }
        // The audio thread plays at 2.5 beats; the acknowledgement is held
        // back until the SEEK has been handled.
        core::TransportBlock block{};
        // The block agrees with itself: 2.5 beats at 120 bpm are 1.25 seconds.
        block.position_beats = 2.5;
        block.position_secs = 1.25;
        block.playing = 1;
        observer.transport.write(block);
        // A large block makes the time allowed for an acknowledgement long; the timeout test at
        // the end gives 100 ms for 4096 frames at 44100. That leaves room for the SEEK to be
        // handled while the stop is still waiting.
        observer.block_frames.store(4096);
        observer.ready.store(1);
        // The raised flag says the audio thread is still playing. Clearing it after the commands
        // is the acknowledgement the final report waits for, which fixes the order the test is
        // about.
        observer.playing_flag.store(1);
        send(c.stop);
        if (c.seek) send(R"({"action":"SEEK","position_beats":12})");
        observer.playing_flag.store(0);
        std::vector<nlohmann::json> ev;
        // The stop's announcement, then the seek's or the final report.
        ASSERT_TRUE(eventually([&] {
            for (auto& e : events()) ev.push_back(std::move(e));
            return ev.size() >= 2;
        }));
        // A late final report would come within a few ms of the
        // acknowledgement; give it far longer before judging.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (auto& e : events()) ev.push_back(std::move(e));
        ASSERT_FALSE(ev.empty());
        // Only the last event is judged, since the number of announcements may differ between the
        // cases; what clients hear last has to match the session.
        EXPECT_EQ(ev.back()["state"]["status"], c.status);
        EXPECT_EQ(ev.back()["state"]["position_beats"], c.want);
        std::lock_guard lock(app().engine_state->mutex);
        EXPECT_EQ(state().transport.position_beats, c.want);
        EXPECT_EQ(state().transport.status, c.status);
        (void)commands();
    }
}

TEST_F(TransportArms, SetBpmSendsTheTempoOrTheTempoMap) {
    send(R"({"action":"SET_BPM","bpm":90})");
    EXPECT_EQ(only_command<AudioCommand::SetBpm>().bpm, 90.0);
    EXPECT_EQ(state().transport.bpm, 90.0);
    EXPECT_EQ(events().at(0)["position_changed"], false);

    // With a tempo point in the session the same SET_BPM command sends a whole tempo map, with the
    // new tempo as its base. At least two segments are expected, one at 100 bpm before beat 8 and
    // one at 140 from there.
    state().tempo_points.push_back({8.0, 140.0, core::TempoCurve::Step});
    send(R"({"action":"SET_BPM","bpm":100})");
    const auto cmd = only_command<AudioCommand::SetTempoMap>();
    EXPECT_EQ(cmd.bpm, 100.0);
    ASSERT_NE(cmd.map, nullptr);
    EXPECT_GE(cmd.map->segments.size(), 2u);
}

TEST_F(TransportArms, SetTempoMapStoresPointsAndReportsTheirCurves) {
    state().transport.bpm = 120.0;
    // Curve names are matched by exact case: "Linear" becomes a step, and so does a point without
    // a curve. Only "linear" gives the linear curve.
    send(R"({"action":"SET_TEMPO_MAP","points":[{"beat":4,"bpm":100,"curve":"Linear"},)"
         R"({"beat":0,"bpm":80,"curve":"linear"},{"beat":2,"bpm":90}]})");
    ASSERT_EQ(state().tempo_points.size(), 3u);  // kept in the given order
    EXPECT_EQ(state().tempo_points[0].curve, core::TempoCurve::Step);
    EXPECT_EQ(state().tempo_points[1].curve, core::TempoCurve::Linear);
    // The base stays the transport's 120 bpm, even though a point at beat 0 sets 80.
    EXPECT_EQ(only_command<AudioCommand::SetTempoMap>().bpm, 120.0);
    const auto ev = texts();
    // The points are announced first and the transport after them, each in an event of its own.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], R"({"event":"TEMPO_MAP_CHANGED","points":[{"beat":4.0,"bpm":100.0,"curve":"step"},)"
                     R"({"beat":0.0,"bpm":80.0,"curve":"linear"},{"beat":2.0,"bpm":90.0,"curve":"step"}]})");
    EXPECT_NE(ev[1].find("TRANSPORT_CHANGED"), std::string::npos);
}

TEST_F(TransportArms, TimeSignatureStoresZeroButSendsOne) {
    send(R"({"action":"SET_TIME_SIGNATURE","numerator":0,"denominator":0})");
    EXPECT_EQ(state().transport.time_signature_num, 0u);
    EXPECT_EQ(state().transport.time_signature_den, 0u);
    // A zero is kept in the session as sent, but the audio thread gets at least 1 for both
    // numbers. Nothing is announced.
    const auto cmd = only_command<AudioCommand::SetTimeSignature>();
    EXPECT_EQ(cmd.numerator, 1);
    EXPECT_EQ(cmd.denominator, 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(TransportArms, MetronomeBarsAndClicks) {
    struct Case {
        std::uint32_t num, den;
        const char* frame;
        double beats_per_bar;
        std::uint32_t clicks;
    };
    // A bar lasts numerator * 4 / denominator beats, so 6/8 gives 3 and 3/4 gives 3. For 0/0 the
    // result is 4, the same as for 1/1. A missing "subdiv" and a 0 both mean one click per beat,
    // and a disabled metronome still gets its numbers.
    const Case cases[] = {
        {6, 8, R"({"action":"SET_METRONOME","enabled":true,"volume":0.5})", 3.0, 1},
        {4, 4, R"({"action":"SET_METRONOME","enabled":true,"volume":0.5,"subdiv":0})", 4.0, 1},
        {3, 4, R"({"action":"SET_METRONOME","enabled":false,"volume":0.5,"subdiv":2})", 3.0, 2},
        {0, 0, R"({"action":"SET_METRONOME","enabled":true,"volume":1})", 4.0, 1},
    };
    for (const auto& c : cases) {
        state().transport.time_signature_num = c.num;
        state().transport.time_signature_den = c.den;
        send(c.frame);
        const auto cmd = only_command<AudioCommand::SetMetronome>();
        EXPECT_EQ(cmd.beats_per_bar, c.beats_per_bar) << c.frame;
        EXPECT_EQ(cmd.clicks_per_beat, c.clicks) << c.frame;
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(TransportArms, LoopingIsStoredUncheckedAndAnnounced) {
    // The loop ends before it starts, and both the session and the audio thread get it in that
    // order without a swap or a refusal.
    send(R"({"action":"SET_LOOPING","loop_start_beats":8,"loop_end_beats":4,"enabled":true})");
    const auto cmd = only_command<AudioCommand::SetLooping>();
    EXPECT_EQ(cmd.start_beats, 8.0);
    EXPECT_EQ(cmd.end_beats, 4.0);
    EXPECT_TRUE(cmd.enabled);
    EXPECT_TRUE(state().transport.loop_enabled);
    EXPECT_EQ(state().transport.loop_end_beats, 4.0);
    // Setting a loop does not move the playhead, so clients are told that the position is
    // unchanged.
    EXPECT_EQ(events().at(0)["position_changed"], false);
}

TEST_F(TransportArms, ExportWithABlankPathIsRefused) {
    // The capture has to exist before the command runs, or the log line counted below would be
    // missed.
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    send(R"({"action":"EXPORT_MIX","request_id":7,"start_beats":0,"end_beats":4,"path":"   "})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"EXPORT_FAILED","message":"no destination path","request_id":7})"});
    EXPECT_EQ(logs.count_starting_with("EXPORT_MIX #7 failed: no destination path"), 1u);
    EXPECT_TRUE(commands().empty());
    // Unicode white space counts as blank too.
    send(R"({"action":"EXPORT_MIX","request_id":8,"start_beats":0,"end_beats":4,"path":"\u00a0\t\u3000"})");
    EXPECT_EQ(events().at(0)["message"], "no destination path");
}

TEST_F(TransportArms, RefusedRendersLeaveTheTransportAlone) {
    // Each render is refused for a different reason: the export's folder does not exist, and the
    // bounce names an unknown track. Both answer with the request id they were sent, so a client
    // can match the failure to its request.
    send(R"({"action":"EXPORT_MIX","request_id":3,"start_beats":0,"end_beats":4,"path":"/kv-no-such-folder/mix.wav"})");
    send(R"({"action":"BOUNCE_TRACK","request_id":4,"track_id":"nope","start_beats":0,"end_beats":4})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"], "EXPORT_FAILED");
    EXPECT_EQ(ev[0]["request_id"], 3);
    EXPECT_EQ(ev[1]["event"], "BOUNCE_FAILED");
    EXPECT_EQ(ev[1]["request_id"], 4);
    EXPECT_EQ(ev[1]["track_id"], "nope");
    EXPECT_TRUE(commands().empty());  // the transport is left alone
}

TEST_F(TransportArms, ShutdownAnnouncesPausesAndRaisesTheSignal) {
    // Starting from "stopped" makes the later "paused" a visible change. That change gets no
    // TRANSPORT_CHANGED of its own; the shutdown event is the only one.
    state().transport.status = "stopped";
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    send(R"({"action":"SHUTDOWN"})");
    const auto ev = texts();
    ASSERT_EQ(ev.size(), 1u);  // no closing announcement
    EXPECT_EQ(ev[0], R"({"event":"ENGINE_SHUTTING_DOWN"})");
    (void)only_command<AudioCommand::Pause>();
    EXPECT_EQ(state().transport.status, "paused");
    EXPECT_EQ(app().observer->stop_requested.load(), 1);
    EXPECT_TRUE(app().shutdown_notifier->is_raised());
    // An ordinary PAUSE moves this counter, as the capture generation test shows; the pause made
    // by a shutdown leaves it at 0.
    EXPECT_EQ(app().transport_generation->load(), 0u);
    EXPECT_EQ(logs.count_starting_with("Shutdown requested over WS"), 1u);
}

TEST_F(TransportArms, RecordRollsFromThePreRollAndCapturesArmedAudioTracks) {
    state().transport.bpm = 120.0;
    state().transport.position_beats = 8.0;
    // Recording at beat 8 with 2 beats of pre-roll has to roll from 8 - 2 = 6, which the seek
    // below shows.
    state().settings["pre_roll_beats"] = 2.0;
    add_track("a", "Vox", "audio").armed = true;
    add_track("m", "Keys", "midi").armed = true;
    send(R"({"action":"RECORD"})");
    EXPECT_EQ(state().transport.status, "recording");
    // The seek to the pre-roll goes out at once; the recording start, on a
    // thread of its own, waits for the input stream before it plays.
    auto sent = commands();
    // At least one command, not exactly one: the recording thread runs at the same time and may
    // add its own. The seek has to be the first.
    ASSERT_GE(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<AudioCommand::Seek>(sent[0].payload));
    EXPECT_EQ(std::get<AudioCommand::Seek>(sent[0].payload).beats, 6.0);
    // The armed audio track starts a capture and moves the generation. With only a MIDI track
    // armed it stays at 0, as a later test shows.
    EXPECT_EQ(app().engine_flags->capture_generation.load(), 1u);
    const auto ev = events();
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "TRANSPORT_CHANGED");
    EXPECT_EQ(ev[0]["state"]["status"], "recording");
    // The announcement carries what the audio thread last published.
    EXPECT_EQ(ev[0]["state"]["position_beats"], 0.0);
    // Stopping ends the capture generation the recording start waits under.
    send(R"({"action":"STOP"})");
}

TEST_F(TransportArms, RecordResumesStreamsTheWatchdogSuspended) {
    // One round arms an audio track and the next adds an armed MIDI track. The audio track is
    // still in the session and armed during the second round.
    for (const char* kind : {"audio", "midi"}) {
        SCOPED_TRACE(kind);
        app().observer->streams_suspended.store(1);
        {
            // The first round's recording start may still be copying the tracks.
            std::lock_guard lock(app().engine_state->mutex);
            add_track(std::string("t-") + kind, "Take", kind).armed = true;
        }
        send(R"({"action":"RECORD"})");
        // The suspension must be lifted by the time the command returns, without waiting for the
        // recording thread.
        EXPECT_EQ(app().observer->streams_suspended.load(), 0);
        EXPECT_EQ(app().observer->initializing.load(), 1) << "the audio thread is asked to open them";
        send(R"({"action":"STOP"})");
        (void)commands();
        (void)events();
    }
}

TEST_F(TransportArms, RecordWithoutArmedAudioRollsThroughTheDeferredStart) {
    state().transport.position_beats = 1.0;
    // Only a MIDI track is armed, so there is no audio to capture and the roll goes through the
    // same deferred start as PLAY. That is why the test polls for the command.
    add_track("m", "Keys", "midi").armed = true;
    send(R"({"action":"RECORD","latency_offset_ms":3})");
    std::vector<AudioCommand> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& c : commands()) got.push_back(std::move(c));
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);  // no seek: the roll start is the position
    EXPECT_TRUE(std::holds_alternative<AudioCommand::Play>(got[0].payload));
    // Nothing is captured, so the capture generation does not move.
    EXPECT_EQ(app().engine_flags->capture_generation.load(), 0u);
}

TEST(TransportTasks, StopAcknowledgementTimeOut) {
    struct Case {
        std::uint32_t frames, rate, ms;
    };
    // The expected times fit three block lengths, rounded up: 256 frames at 48000 are 5.33 ms,
    // giving 16, and 128 at 44100 are 2.9 ms, giving 9. 32 frames would give 2 ms but 4 is
    // expected, and 4096 would give 279 but 100 is expected. A block size of 0 and a rate of 7999
    // also give 100.
    const Case cases[] = {{256, 48000, 16}, {128, 44100, 9}, {32, 48000, 4}, {4096, 44100, 100},
                          {0, 48000, 100},  {256, 7999, 100}};
    for (const auto& c : cases) EXPECT_EQ(stop_ack_timeout_ms(c.frames, c.rate), c.ms) << c.frames << "@" << c.rate;
}

TEST(TransportTasks, ArmedCaptureTracksAreAudioAndVoiceOnly) {
    std::vector<core::Track> tracks(4);
    const char* kinds[] = {"audio", "voice", "midi", "audio"};
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].id = std::to_string(i);
        tracks[i].kind = kinds[i];
        // Track 3 is an audio track left unarmed and track 2 is armed but MIDI, so each is left
        // out for one reason alone. The ids equal the indexes, and the result keeps the order of
        // the tracks: "0", then "1".
        tracks[i].armed = i != 3;
    }
    EXPECT_EQ(collect_armed_capture_tracks(tracks), (std::vector<std::string>{"0", "1"}));
}

}  // namespace
}  // namespace kv::server
