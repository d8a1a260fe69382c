// Room measurements on the server side: the claim, the start's checks in
// their order, the abort, the leave of the claim holder, and the run's task
// driven tick by tick on a test clock.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/engine/measurement_capture.hpp"
#include "core/util/engine_clock.hpp"
#include "dispatch_fixture.hpp"
#include "server/jobs/measurement_job.hpp"

namespace kv::server {
namespace measurement_arms_tests {

using test_support::kClientA;
using test_support::kClientB;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The reason key is left out, not set to null, when no reason is given. Tests compare whole events
// for equality, so an event that carried an unexpected reason would not match.
Json measure_state(std::string state, std::optional<std::string> reason = std::nullopt) {
    Json e = {{"event", "MEASURE_STATE"}, {"state", std::move(state)}};
    if (reason) e["reason"] = *reason;
    return e;
}

// Starts from a state in which a claimed window may measure: two capture channels, a 48 kHz
// session and a fresh heartbeat. A test then spoils one condition at a time, so a refusal can be
// traced to that condition.
class MeasurementArms : public test_support::DispatchTest {
protected:
    // The test keeps its own shared pointer to the capture that it puts into the app, so it can
    // change the channel count later and the start's checks see the change.
    MeasurementArms() {
        capture = audio::new_input_capture(nullptr);
        capture->channel_count.store(2);
        app().device_scans->capture = capture;
        state().sample_rate = 48000;
        beat_heart();
    }
    // Id 0 matches whichever run is in the slot, so teardown need not know which request a test
    // started, and it also serves tests that started none.
    ~MeasurementArms() override {
        // A started run's task thread ends at its next tick once aborted.
        abort_measurement(app(), 0);
    }

    // The engine clock starts with the process and may still read close to zero in an early test.
    // The floor of 1.0 keeps the stored stamp from being zero.
    void beat_heart() {
        app().observer->ready.store(1);
        app().observer->heartbeat_ms.store(std::max(core::engine_clock_ms(), 1.0));
    }
    // Takes the claim and drains both queues, so that what a test reads afterwards comes from its
    // own steps. ASSERT_EQ returns only from this helper when it fails; the calling test goes on.
    void claim(const ClientId& who = kClientA) {
        send(R"({"action":"MEASURE_CLAIM","on":true})", who);
        ASSERT_EQ(events(), std::vector<Json>{measure_state("ready")});
        (void)commands();  // the wanted input
    }
    // Copies the pointer under the slot's lock. The copy keeps the run alive, so a test can still
    // read its state after an abort has emptied the slot.
    std::shared_ptr<audio::MeasurementCapture> slot_run() {
        std::lock_guard lock(app().measurement_run->mutex);
        return app().measurement_run->value.run;
    }
    // Both parts count: the claimed flag must be set and the owner must match, read under one lock
    // so that they belong together.
    bool claim_held_by(const ClientId& who) {
        std::lock_guard lock(app().capture_lock->mutex);
        return app().capture_lock->value.claimed && app().capture_lock->value.owner == who;
    }

    std::shared_ptr<audio::InputCapture> capture;
};

// The steps share one app, so each starts from the claim the previous one left. A repeated claim
// by the holder answers ready again, while a release by a window that does not hold the claim, or
// a second release, gets no answer at all. The last step shows that a given-back claim can pass to
// another window.
TEST_F(MeasurementArms, ClaimIsOneWindowsAndOnlyItsHolderGivesItBack) {
    // The answer is the complete list of events for the step, so an empty list demands silence.
    // The client pointer refers to a shared constant that outlives the table.
    struct Step {
        const char* frame;
        const ClientId* who;
        std::vector<Json> answer;
    };
    const std::vector<Step> steps = {
        {R"({"action":"MEASURE_CLAIM","on":true})", &kClientA, {measure_state("ready")}},
        {R"({"action":"MEASURE_CLAIM","on":true})", &kClientA, {measure_state("ready")}},
        {R"({"action":"MEASURE_CLAIM","on":true})", &kClientB,
         {measure_state("denied", "another window is already measuring")}},
        {R"({"action":"MEASURE_CLAIM","on":false})", &kClientB, {}},
        {R"({"action":"MEASURE_CLAIM","on":false})", &kClientA, {measure_state("idle")}},
        {R"({"action":"MEASURE_CLAIM","on":false})", &kClientA, {}},
        {R"({"action":"MEASURE_CLAIM","on":true})", &kClientB, {measure_state("ready")}},
    };
    // events() is read after each send, so a step is compared with its own answer only, and the
    // index in the message names the row that failed.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        send(steps[i].frame, *steps[i].who);
        EXPECT_EQ(events(), steps[i].answer) << "step " << i;
    }
    EXPECT_TRUE(claim_held_by(kClientB));
    EXPECT_EQ(app().engine_flags->capture_wanted.load(), 1) << "a held claim keeps the input wanted";
}

// The transport is checked before ownership. The holder is not answered with ready, and the second
// window hears about playback instead of the other window's claim. A denial leaves the existing
// claim with its owner.
TEST_F(MeasurementArms, ClaimWhileTheTransportMovesIsDeniedEvenToTheHolder) {
    claim();
    for (const char* status : {"playing", "recording"}) {
        state().transport.status = status;
        send(R"({"action":"MEASURE_CLAIM","on":true})", kClientA);
        EXPECT_EQ(events(), std::vector<Json>{measure_state("denied", "stop playback in the DAW to measure")});
        send(R"({"action":"MEASURE_CLAIM","on":true})", kClientB);
        EXPECT_EQ(events(), std::vector<Json>{measure_state("denied", "stop playback in the DAW to measure")});
    }
    EXPECT_TRUE(claim_held_by(kClientA));
}

TEST_F(MeasurementArms, ClaimResumesSuspendedStreams) {
    test::LogCapture logs(core::LogTarget::Server);
    // Both flags are set to the opposite of what is expected afterwards, so the values checked
    // below can only come from the claim.
    app().observer->streams_suspended.store(1);
    app().observer->initializing.store(0);
    claim();
    EXPECT_EQ(app().observer->streams_suspended.load(), 0);
    EXPECT_EQ(app().observer->initializing.load(), 1);
    EXPECT_EQ(logs.count_starting_with("Measurement claimed — resuming audio streams"), 1U);
}

// Each block repairs the condition that the one before it tripped over, so the next check in line
// gives the refusal: claim, running device, length, capture device, and last the queue to the
// audio thread. Moving a check in the start changes which error a window sees and breaks this
// sequence.
TEST_F(MeasurementArms, StartRefusalsComeInOrderAndLeaveEverythingAsItWas) {
    // Builds the one event a refusal must produce. The request id is echoed, so the window can
    // match the failure to its start.
    const auto failed = [](std::uint32_t id, const char* error) {
        return std::vector<Json>{{{"error", error}, {"event", "MEASURE_FAILED"}, {"request_id", id}}};
    };
    const char* start7 = R"({"action":"MEASURE_START","request_id":7})";

    send(start7, kClientA);
    EXPECT_EQ(events(), failed(7, "claim the engine before measuring"));
    claim();
    // With the claim held by the first client, another client gets the same error as when nobody
    // holds it.
    send(start7, kClientB);
    EXPECT_EQ(events(), failed(7, "claim the engine before measuring"));

    // Both flags have to be zero here: an engine that is initializing passes this check, as the
    // later step with request 8 relies on.
    app().observer->ready.store(0);
    app().observer->initializing.store(0);
    send(start7, kClientA);
    EXPECT_EQ(events(), failed(7, "the audio device is not running"));
    app().observer->ready.store(1);
    // The engine clock starts with the process: wait until a heartbeat at
    // 1 ms is over a second old.
    ASSERT_TRUE(test_support::eventually([] { return core::engine_clock_ms() > 1100.0; }, 3000ms));
    // The wait above makes this stamp about 1.1 s old. Without it, a young process could still
    // take 1 ms for a recent heartbeat.
    app().observer->heartbeat_ms.store(1.0);
    send(start7, kClientA);
    EXPECT_EQ(events(), failed(7, "the audio device is not running")) << "a stale heartbeat";
    app().observer->initializing.store(1);  // streams being reopened count as running
    // The tail counts towards the limit: 119 s + 2 s = 121 s, just over 120 s. The heartbeat is
    // still stale here, so getting as far as the length error also proves that initializing stands
    // in for it.
    send(R"({"action":"MEASURE_START","request_id":8,"sweep":{"duration_s":119,"tail_s":2}})", kClientA);
    EXPECT_EQ(events(), failed(8, "a measurement may not exceed 120 s"));
    app().observer->initializing.store(0);
    beat_heart();
    // An overlong sweep is clamped first and measured against the limit afterwards, so it is
    // refused with the length error and not shortened to a run that would fit.
    send(R"({"action":"MEASURE_START","request_id":9,"sweep":{"duration_s":700}})", kClientA);
    EXPECT_EQ(events(), failed(9, "a measurement may not exceed 120 s")) << "700 s clamps to 600 s";

    // The capture object is still in place; zero channels alone makes the start treat the input as
    // not open.
    capture->channel_count.store(0);
    {
        // The log capture lives only in this block, so the count of one covers this refusal and
        // none of the earlier ones.
        test::LogCapture logs(core::LogTarget::Server);
        send(start7, kClientA);
        EXPECT_EQ(events(), failed(7, "no capture device is open — select an input first"));
        EXPECT_EQ(logs.count_starting_with("measurement 7 refused: no capture device is open — select an input first"),
                  1U);
    }
    capture->channel_count.store(2);

    // The general channel full: nothing reaches the audio thread.
    while (audio::try_send_general(*app().commands, audio::AudioCommand::SetLookaheadGuard{true})) {
    }
    // With the queue full the install cannot be sent. The slot must then stay empty, or a run that
    // the audio thread never received would block later starts as already running.
    send(start7, kClientA);
    EXPECT_EQ(events(), failed(7, "the audio thread is not accepting commands"));
    EXPECT_EQ(slot_run(), nullptr);
    // Reading the commands also drains the filler that blocked the queue; no install may be found
    // among it.
    for (const auto& c : commands()) {
        EXPECT_FALSE(std::holds_alternative<audio::AudioCommand::InstallMeasurement>(c.payload));
    }
    EXPECT_TRUE(claim_held_by(kClientA));
}

TEST_F(MeasurementArms, StartInstallsAPlayingRunAndASecondStartIsRefused) {
    test::LogCapture logs(core::LogTarget::Server);
    claim();
    // An f2 of 99999 Hz is above what 48 kHz can carry, so the start lowers it to 23976 Hz, which
    // is 99.9 % of the 24000 Hz Nyquist limit, as the log line below shows.
    send(R"({"action":"MEASURE_START","request_id":3,"sweep":{"duration_s":1,"tail_s":0.5,"f2":99999},)"
         R"("out_ch":1,"mic_ch":0,"ref_ch":1})",
         kClientA);
    auto install = only_command<audio::AudioCommand::InstallMeasurement>();
    ASSERT_NE(install.measurement, nullptr);
    const auto run = install.measurement->run;
    ASSERT_NE(run, nullptr);
    // The audio thread and the slot share one run object. The state set on one side is therefore
    // what the other side reads.
    EXPECT_EQ(run, slot_run());
    // The sweep buffer includes the tail: (1 s + 0.5 s) * 48000 = 72000 samples.
    EXPECT_EQ(run->sweep.size(), 72000U);
    // One channel for the microphone and a second because a reference input was given; without
    // ref_ch the capture has one.
    EXPECT_EQ(run->channels, 2U);
    EXPECT_EQ(run->out_channel, 1U);
    EXPECT_EQ(run->ref_channel, 1);
    EXPECT_EQ(run->sample_rate, 48000U);
    EXPECT_EQ(run->state.load(), audio::MeasurementState::Playing);
    {
        std::lock_guard lock(app().measurement_run->mutex);
        EXPECT_EQ(app().measurement_run->value.request_id, 3U);
    }
    EXPECT_EQ(logs.count_starting_with(
                  "measurement 3: 1.0 s + 0.5 s tail, 20–23976 Hz at 48000 Hz, out 1 / mic 0 / ref 1"),
              1U);
    // Only the first event is compared. The run's task thread is already going and may have added
    // level events behind it.
    std::vector<Json> seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], measure_state("running"));

    send(R"({"action":"MEASURE_START","request_id":4})", kClientA);
    seen = events();
    const Json refused = {{"error", "a measurement is already running"}, {"event", "MEASURE_FAILED"},
                          {"request_id", 4}};
    // Level events of the first run can arrive between the two, so the refusal is searched for
    // instead of being expected at a fixed place.
    EXPECT_NE(std::find(seen.begin(), seen.end(), refused), seen.end());
    EXPECT_EQ(slot_run(), run) << "the first run goes on";
    EXPECT_EQ(run->state.load(), audio::MeasurementState::Playing);
}

TEST_F(MeasurementArms, AbortAppliesToTheRunningIdOrZeroAndKeepsTheClaim) {
    claim();
    send(R"({"action":"MEASURE_ABORT"})", kClientA);
    EXPECT_TRUE(events().empty()) << "nothing runs";
    send(R"({"action":"MEASURE_START","request_id":5,"sweep":{"duration_s":1}})", kClientA);
    const auto run = slot_run();
    ASSERT_NE(run, nullptr);
    (void)commands();
    // The id decides, not the sender: this abort fails because 6 is not the running 5, while the
    // one with id 0 below works although it also comes from a client without the claim.
    send(R"({"action":"MEASURE_ABORT","request_id":6})", kClientB);
    EXPECT_EQ(slot_run(), run) << "another id does nothing";
    (void)events();
    send(R"({"action":"MEASURE_ABORT","request_id":0})", kClientB);
    std::vector<Json> seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), measure_state("idle")), seen.end());
    // The run outlives its slot through the pointer taken above. Aborted is what the task thread
    // looks for at its next tick.
    EXPECT_EQ(run->state.load(), audio::MeasurementState::Aborted);
    EXPECT_EQ(slot_run(), nullptr);
    // An install with a null measurement is how a run is taken off the audio thread. Emptying the
    // slot alone would leave it installed there.
    const auto removal = only_command<audio::AudioCommand::InstallMeasurement>();
    EXPECT_EQ(removal.measurement, nullptr);
    send(R"({"action":"MEASURE_CLAIM","on":true})", kClientA);
    EXPECT_EQ(events(), std::vector<Json>{measure_state("ready")}) << "the claim is kept";
}

// When the holder leaves, its run and its claim both end, unlike an abort, which keeps the claim.
// No state event goes out for it, and another window can claim at once.
TEST_F(MeasurementArms, TheHoldersLeaveEndsItsRunWithoutAnEvent) {
    claim();
    send(R"({"action":"MEASURE_START","request_id":5,"sweep":{"duration_s":1}})", kClientA);
    const auto run = slot_run();
    ASSERT_NE(run, nullptr);
    (void)commands();
    (void)events();
    release_measurement_claim_of(app(), kClientB);  // not the holder: nothing
    EXPECT_EQ(slot_run(), run);
    release_measurement_claim_of(app(), kClientA);
    EXPECT_EQ(run->state.load(), audio::MeasurementState::Aborted);
    EXPECT_EQ(slot_run(), nullptr);
    EXPECT_FALSE(claim_held_by(kClientA));
    bool removed = false;
    // The release may queue other commands as well, so every command is looked at and only the
    // null install counts as the removal.
    for (auto& c : commands()) {
        if (auto* m = std::get_if<audio::AudioCommand::InstallMeasurement>(&c.payload)) removed = m->measurement == nullptr;
    }
    EXPECT_TRUE(removed);
    // Level events from the task thread may still turn up here, so only state events are ruled
    // out.
    for (const Json& e : events()) EXPECT_NE(e.value("event", ""), "MEASURE_STATE") << e.dump();
    send(R"({"action":"MEASURE_CLAIM","on":true})", kClientB);
    EXPECT_EQ(events(), std::vector<Json>{measure_state("ready")});
}

// ---- the task on a test clock ----------------------------------------------

class MeasurementTaskTick : public test_support::DispatchTest {
protected:
    // A run of `length` samples in the slot under `id`, playing.
    MeasurementTask task_for(std::uint32_t id, std::size_t length, std::optional<std::uint32_t> ref) {
        // Builds the run directly, without a start command, so no task thread exists and a test
        // makes every tick itself. The reference input decides between one and two channels.
        auto built = audio::build_measurement_capture(std::vector<float>(length, 0.1F), 48000,
                                                      {.mic = 0, .out = 0, .ref = ref});
        EXPECT_TRUE(built.has_value());
        auto run = *built;
        run->state.store(audio::MeasurementState::Playing);
        {
            std::lock_guard lock(app().measurement_run->mutex);
            // The slot and the task must carry the same id and the same run; a tick ends silently
            // when they do not match.
            app().measurement_run->value = MeasurementSlot{.request_id = id, .run = run};
        }
        // These parameters always describe 1 s plus a 0.5 s tail, whatever length the run has.
        // Progress and deadline follow the run's samples, while the result reports these values.
        sweep = measurement_sweep_params(core::MeasureSweep{.duration_s = 1.0, .tail_s = 0.5}, 48000);
        return new_measurement_task(app(), sweep, id, run, t0);
    }

    // Ticks take the time as an argument, so tests add offsets to this fixed point and need not
    // wait for a real clock.
    const MeasurementClock::time_point t0 = MeasurementClock::now();
    acoustics::SweepParams sweep;
};

TEST_F(MeasurementTaskTick, LevelAtOnceThenPeakSinceTheLastTickAndProgress) {
    MeasurementTask task = task_for(11, 48000, std::nullopt);
    EXPECT_EQ(measurement_tick(task, t0), MeasurementTickOutcome::Continue);
    // A peak of zero has no finite decibel value; the level event reports the floor of -120
    // instead.
    const Json silent = {{"clipped", false}, {"event", "MEASURE_LEVEL"}, {"peak_dbfs", -120.0},
                         {"progress", 0.0}, {"request_id", 11}};
    EXPECT_EQ(events(), std::vector<Json>{silent});

    task.run->input_peak.store(0.5F);
    // 12000 of the run's 48000 samples played gives a progress of 0.25.
    task.run->play_pos.store(12000);
    task.run->clipped.store(true);
    EXPECT_EQ(measurement_tick(task, t0 + 50ms), MeasurementTickOutcome::Continue);
    std::vector<Json> seen = events();
    ASSERT_EQ(seen.size(), 1U);
    // Half of full scale is about -6.02 dBFS. The comparison has a tolerance because the value
    // passes through a logarithm.
    EXPECT_NEAR(seen[0]["peak_dbfs"].get<double>(), 20.0 * std::log10(0.5), 1e-9);
    EXPECT_EQ(seen[0]["progress"], 0.25);
    EXPECT_EQ(seen[0]["clipped"], true);
    EXPECT_EQ(measurement_tick(task, t0 + 100ms), MeasurementTickOutcome::Continue);
    seen = events();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0]["peak_dbfs"], -120.0) << "the peak was taken by the tick before";
    EXPECT_EQ(seen[0]["clipped"], true) << "the flag stays set";
}

TEST_F(MeasurementTaskTick, PastTheDeadlineTheRunFailsAndTheClaimStays) {
    test::LogCapture logs(core::LogTarget::Server);
    {
        std::lock_guard lock(app().capture_lock->mutex);
        // The claim is written straight into the lock, so no claim event or command is queued
        // ahead of those checked below.
        app().capture_lock->value = OwnerClaim{.claimed = true, .owner = kClientA};
    }
    MeasurementTask task = task_for(12, 48000, std::nullopt);  // 1 s of signal: deadline after 11 s
    // The deadline is the signal's length plus 10 s: 48000 samples at 48 kHz make 1 s, hence 11 s.
    // At 10.9 s the task still goes on, at 11.001 s it ends.
    EXPECT_EQ(measurement_tick(task, t0 + 10900ms), MeasurementTickOutcome::Continue);
    (void)events();
    EXPECT_EQ(measurement_tick(task, t0 + 11001ms), MeasurementTickOutcome::Ended);
    const Json failed = {{"error", "the audio device stopped delivering blocks"}, {"event", "MEASURE_FAILED"},
                         {"request_id", 12}};
    EXPECT_EQ(events(), std::vector<Json>{failed});
    EXPECT_EQ(task.run->state.load(), audio::MeasurementState::Aborted);
    {
        std::lock_guard lock(app().measurement_run->mutex);
        EXPECT_EQ(app().measurement_run->value.run, nullptr);
    }
    EXPECT_EQ(only_command<audio::AudioCommand::InstallMeasurement>().measurement, nullptr);
    EXPECT_EQ(logs.count_starting_with("measurement 12 refused: the audio device stopped delivering blocks"), 1U);
    std::lock_guard lock(app().capture_lock->mutex);
    EXPECT_TRUE(app().capture_lock->value.claimed);
}

TEST_F(MeasurementTaskTick, FinishSendsTheCaptureFrameTheResultAndReady) {
    test::LogCapture logs(core::LogTarget::Server);
    // Subscribed ahead of the tick that sends the frame.
    BinaryFrameReceiver frames = app().binary_frame_tx.subscribe();
    app().engine_flags->input_latency_secs.store(0.25F);
    MeasurementTask task = task_for(13, 1000, 1);
    audio::MeasurementCapture& run = *task.run;
    // Three pairs and half a pair, as the audio thread left them.
    const float written[] = {0.5F, -0.5F, 0.25F, -0.25F, 1.0F, -1.0F, 9.0F};
    // capture_write counts single samples, not pairs. Seven samples make three whole pairs, and
    // the lone 9.0 must not reach the frame.
    for (std::size_t i = 0; i < 7; ++i) run.capture[i] = written[i];
    run.capture_write.store(7);
    run.clipped.store(true);
    run.underrun_blocks.store(2);
    run.state.store(audio::MeasurementState::Finished);
    EXPECT_EQ(measurement_tick(task, t0 + 50ms), MeasurementTickOutcome::Ended);

    auto frame = frames.try_recv();
    ASSERT_TRUE(frame.has_value());
    const std::vector<std::uint8_t>& b = **frame;
    // A 20-byte header is followed by six 32-bit floats, 44 bytes in all.
    ASSERT_EQ(b.size(), 20U + 6U * 4U);
    // Copies the bytes out instead of casting the pointer, which would break the alignment and
    // aliasing rules.
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 2);
    EXPECT_EQ(b[3], 3) << "clipped and starved";
    EXPECT_EQ(u32(4), 13U);
    EXPECT_EQ(u32(8), 48000U);
    EXPECT_EQ(u32(12), 3U);
    // Taken from the sweep parameters without the tail, not from the 1000 samples this run was
    // built with.
    EXPECT_EQ(u32(16), 48000U) << "sweep frames: 1 s at 48 kHz";
    for (std::size_t i = 0; i < 6; ++i) {
        float x = 0.0F;
        std::memcpy(&x, b.data() + 20 + 4 * i, 4);
        EXPECT_EQ(x, written[i]);
    }
    // The latency is the engine's input latency; 0.25 is exact as a float, so plain equality
    // holds. Timing is loopback because the run has a reference channel.
    const Json result = {{"channels", 2},
                         {"clipped", true},
                         {"estimated_latency_s", 0.25},
                         {"event", "MEASURE_RESULT"},
                         {"frames", 3},
                         {"request_id", 13},
                         {"sample_rate", 48000},
                         {"sweep",
                          {{"duration_s", 1.0},
                           {"f1", 20.0},
                           {"f2", 20000.0},
                           {"fade_in_s", 0.05},
                           {"fade_out_s", 0.02},
                           {"level_dbfs", -12.0},
                           {"tail_s", 0.5}}},
                         {"timing", "loopback"},
                         {"underruns", 2}};
    // The result has to come before ready, which tells the window that the engine is free for
    // another run.
    EXPECT_EQ(events(), (std::vector<Json>{result, measure_state("ready")}));
    // Only the six samples that were sent count as read; the half pair is left behind.
    EXPECT_EQ(run.capture_read.load(), 6U);
    EXPECT_EQ(only_command<audio::AudioCommand::InstallMeasurement>().measurement, nullptr);
    EXPECT_EQ(logs.count_starting_with("measurement 13: input clipped — the capture is distorted"), 1U);
    EXPECT_EQ(logs.count_starting_with("measurement 13: 2 starved block(s) — the capture has holes"), 1U);
}

TEST_F(MeasurementTaskTick, OneChannelIsEngineTiming) {
    MeasurementTask task = task_for(14, 100, std::nullopt);
    task.run->capture[0] = 0.75F;
    task.run->capture_write.store(1);
    task.run->state.store(audio::MeasurementState::Finished);
    // A finished run is handled even on the very first tick, and no level event precedes its
    // result: exactly two events follow.
    EXPECT_EQ(measurement_tick(task, t0), MeasurementTickOutcome::Ended);
    const std::vector<Json> seen = events();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0]["channels"], 1);
    EXPECT_EQ(seen[0]["frames"], 1);
    EXPECT_EQ(seen[0]["timing"], "engine");
    EXPECT_EQ(seen[0]["clipped"], false);
}

// Three ways to lose a run: the slot carries another request's id, the slot is empty, or the run
// was aborted. Whoever caused that has already answered, so the task must not add a failure or a
// ready of its own; the single check at the end covers all three.
TEST_F(MeasurementTaskTick, ATaskWhoseSlotIsNotItsOwnOrWhoseRunAbortedEndsSilently) {
    MeasurementTask other = task_for(15, 100, std::nullopt);
    {
        std::lock_guard lock(app().measurement_run->mutex);
        app().measurement_run->value.request_id = 16;
    }
    EXPECT_EQ(measurement_tick(other, t0), MeasurementTickOutcome::Ended);
    MeasurementTask emptied = task_for(17, 100, std::nullopt);
    release_measurement(app());
    EXPECT_EQ(measurement_tick(emptied, t0), MeasurementTickOutcome::Ended);
    MeasurementTask aborted = task_for(18, 100, std::nullopt);
    aborted.run->state.store(audio::MeasurementState::Aborted);
    EXPECT_EQ(measurement_tick(aborted, t0), MeasurementTickOutcome::Ended);
    EXPECT_TRUE(events().empty());
}

}  // namespace measurement_arms_tests
}  // namespace kv::server
