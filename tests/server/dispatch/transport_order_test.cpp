// A late start or stop of a transport task against a newer transport
// command: the task's command either reaches the audio thread first or is
// not sent at all.
#include <latch>
#include <random>
#include <thread>
#include <variant>

#include "../support/log_capture.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/transport_tasks.hpp"
#include "server/jobs/recording_start.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using test_support::DispatchTest;

using TransportOrder = DispatchTest;

TEST_F(TransportOrder, ARaisedGenerationRefusesTheOldOnes) {
    const std::uint32_t play = raise_transport_generation(app(), false);
    EXPECT_EQ(app().engine_flags->capture_generation.load(), 0u);
    const std::uint32_t render = app().engine_flags->capture_generation.load();
    app().engine_flags->capture_running.store(1);
    (void)raise_transport_generation(app(), true);
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0u);
    EXPECT_FALSE(send_if_transport_current(app(), play, AudioCommand::Play{}));
    EXPECT_FALSE(send_if_render_current(app(), render, AudioCommand::Stop{}));
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(send_if_transport_current(app(), play + 1, AudioCommand::Play{}));
    EXPECT_TRUE(send_if_render_current(app(), render + 1, AudioCommand::Stop{}));
    EXPECT_EQ(commands().size(), 2u);
}

// A deferred start racing a STOP, many times over: whenever the start is
// sent at all it precedes the Stop, so the transport never plays on.
TEST_F(TransportOrder, ALateStartNeverFollowsAStop) {
    for (int round = 0; round < 300; ++round) {
        send(R"({"action":"PLAY"})");
        (void)commands();
        const std::uint32_t generation = app().transport_generation->load();
        std::latch both(2);
        std::thread task([&] {
            both.arrive_and_wait();
            (void)send_if_transport_current(app(), generation, AudioCommand::Play{});
        });
        both.arrive_and_wait();
        send(R"({"action":"STOP"})");
        task.join();
        const auto sent = commands();
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(std::holds_alternative<AudioCommand::Stop>(sent.back().payload)) << "round " << round;
        (void)texts();
    }
}

// An export's capture window left armed holds every later take to a range
// that has passed: every stop and every RECORD disarms it.
TEST_F(TransportOrder, StopsAndRecordDisarmTheRenderWindow) {
    for (const char* frame : {R"({"action":"STOP"})", R"({"action":"PAUSE"})", R"({"action":"PLAY"})",
                              R"({"action":"RECORD"})"}) {
        app().engine_flags->render_armed.store(1);
        send(frame);
        EXPECT_EQ(app().engine_flags->render_armed.load(), 0u) << frame;
        (void)commands();
        (void)texts();
    }
}

// An export draws its render id, then asks for its take, then arms its
// capture. A transport command handled in between cleared the capture flags
// already: the render must not arm after it, or its capture runs on with
// nothing to end it and the export waits for a take that never comes.
TEST_F(TransportOrder, ARenderOvertakenBeforeItArmsIsNeverArmed) {
    auto& flags = *app().engine_flags;
    const auto status = [&] {
        std::lock_guard lock(app().engine_state->mutex);
        return state().transport.status;
    };
    for (const char* frame : {R"({"action":"STOP"})", R"({"action":"PAUSE"})", R"({"action":"PLAY"})",
                              R"({"action":"RECORD"})"}) {
        flags.render_armed.store(1);
        const std::uint32_t render = flags.capture_generation.fetch_add(1) + 1;
        send(frame);
        EXPECT_FALSE(arm_render_if_current(app(), render)) << frame;
        EXPECT_EQ(flags.capture_running.load(), 0u) << frame;
        EXPECT_NE(flags.capture_generation.load(), render) << frame;
        (void)commands();
        (void)texts();
        send(R"({"action":"STOP"})");
        (void)commands();
        (void)texts();
    }
    // A RECORD between the window's arming and the id's drawing disarmed the
    // window and left the id the render then draws current: the render is
    // given up, so its task cannot play a window nothing captures.
    flags.render_armed.store(1);
    send(R"({"action":"RECORD"})");
    const std::uint32_t late = flags.capture_generation.fetch_add(1) + 1;
    EXPECT_FALSE(arm_render_if_current(app(), late));
    EXPECT_NE(flags.capture_generation.load(), late);
    EXPECT_EQ(flags.capture_running.load(), 0u);
    send(R"({"action":"STOP"})");
    (void)commands();
    (void)texts();

    // Nothing in between: armed, recording.
    flags.render_armed.store(1);
    const std::uint32_t render = flags.capture_generation.fetch_add(1) + 1;
    EXPECT_TRUE(arm_render_if_current(app(), render));
    EXPECT_EQ(flags.capture_running.load(), 1u);
    EXPECT_EQ(status(), "recording");
}

// RECORD, then STOP a moment later, many times over: the recording start
// either plays before the Stop or not at all, so the transport never plays
// on after a STOP and no capture is left running. The STOP goes out once
// the start has told the recorder about its take (its last steps follow),
// up to 2 ms later from round to round; the start's log line is made slow,
// so a start that checks, then logs, then plays is caught in the act.
TEST_F(TransportOrder, AStopRightAfterRecordNeverLeavesTheTransportPlaying) {
    test::LogCapture log(core::LogTarget::ServerRoutes);
    log.on_message([](std::string_view text) {
        if (text.starts_with("RECORD: ")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    {
        std::lock_guard lock(app().engine_state->mutex);
        add_track("a", "Vox", "audio").armed = true;
    }
    app().engine_flags->input_open.store(1);
    auto [requests_tx, requests] = core::unbounded_channel<audio::TakeRequest>();
    app().recorder_tx = requests_tx;
    std::mt19937 rng(27001);
    std::uniform_int_distribution<int> spin(0, 2000);
    for (int round = 0; round < 500; ++round) {
        // The dispatcher's RECORD, with its start task joinable here.
        const std::uint32_t generation = raise_transport_generation(app(), false);
        {
            std::lock_guard lock(app().engine_state->mutex);
            state().transport.status = "recording";
        }
        const std::uint32_t take = app().engine_flags->capture_generation.fetch_add(1) + 1;
        std::thread start([&] {
            start_recording_capture(app(),
                                    RecordingStartArgs{.track_ids = {"a"}, .take_no = take,
                                                       .transport_generation = generation},
                                    RecordingWait{1, std::chrono::milliseconds(1)});
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!requests.try_recv() && std::chrono::steady_clock::now() < give_up) {
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin(rng));
        while (std::chrono::steady_clock::now() < until) {
        }
        send(R"({"action":"STOP"})");
        start.join();
        int last = 0;  // 1 Play, 2 Stop
        for (const auto& c : commands()) {
            if (std::holds_alternative<AudioCommand::Play>(c.payload)) last = 1;
            if (std::holds_alternative<AudioCommand::Stop>(c.payload)) last = 2;
        }
        ASSERT_EQ(last, 2) << "round " << round << ": the transport plays on after STOP";
        ASSERT_EQ(app().engine_flags->capture_running.load(), 0u) << "round " << round;
        (void)texts();
    }
}

}  // namespace
}  // namespace kv::server
