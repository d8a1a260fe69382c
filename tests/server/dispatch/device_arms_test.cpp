#include "../support/log_capture.hpp"
#include "core/util/engine_clock.hpp"
#include "dispatch_fixture.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using test_support::DispatchTest;
using test_support::kClientA;
using test_support::kClientB;
using DeviceArms = DispatchTest;

void mark_callback_alive(core::ObserverState& obs) {
    obs.ready.store(1);
    obs.heartbeat_ms.store(std::max(core::engine_clock_ms(), 1.0));
}

TEST_F(DeviceArms, HostSwitchReplacesTheDeviceChoice) {
    state().audio_device_id = "card";
    send(R"({"action":"SET_AUDIO_HOST","host_id":"ALSA"})");
    EXPECT_EQ(state().audio_host_id, "ALSA");
    EXPECT_FALSE(state().audio_device_id.has_value());
    EXPECT_EQ(app().observer->rebuild_requested.exchange(0), 1);
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"AUDIO_HOST_CHANGED","host_id":"ALSA"})"});
}

TEST_F(DeviceArms, DeviceChoicesAreRecordedAndRebuildTheStreams) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    send(R"({"action":"SET_AUDIO_DEVICE","device_id":""})");
    EXPECT_FALSE(state().audio_device_id.has_value());
    EXPECT_EQ(logs.count_starting_with("Audio output device switch requested → ''"), 1u);
    send(R"({"action":"SET_AUDIO_INPUT_DEVICE","device_id":"mic"})");
    EXPECT_EQ(state().input_device_id, "mic");
    EXPECT_EQ(app().observer->rebuild_requested.load(), 1);
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"device_id":"mic","event":"AUDIO_INPUT_CHANGED"})"});
}

TEST_F(DeviceArms, BufferSizeUnderTheLowLatencyHostIsRefused) {
    state().stream_host_id = "JACK";
    send(R"({"action":"SET_BUFFER_SIZE","buffer_size":256})");
    EXPECT_EQ(state().requested_buffer_size, 256u);
    EXPECT_EQ(app().observer->rebuild_requested.load(), 0);
    EXPECT_EQ(events().at(0)["event"], "ERROR");
    state().stream_host_id.reset();
    send(R"({"action":"SET_BUFFER_SIZE","buffer_size":128})");
    EXPECT_EQ(app().observer->rebuild_requested.load(), 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(DeviceArms, LookaheadGuardAndControlPanel) {
    send(R"({"action":"SET_LOOKAHEAD_GUARD","enabled":true})");
    EXPECT_TRUE(only_command<AudioCommand::SetLookaheadGuard>().on);
    send(R"({"action":"OPEN_ASIO_CONTROL_PANEL"})");
    EXPECT_EQ(app().observer->control_panel_requested.load(), 1);
    send(R"({"action":"SET_MIDI_OUTPUT","device_id":"x","enabled":true})");
    EXPECT_TRUE(events().empty());
}

TEST_F(DeviceArms, RequestSnapshotSendsTheWholeState) {
    add_track("t1");
    send(R"({"action":"REQUEST_SNAPSHOT"})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "SNAPSHOT");
}

TEST_F(DeviceArms, ClaimWithADeadCallbackIsRefused) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":false})"});
    EXPECT_FALSE(app().output_owner->value.claimed);
    EXPECT_EQ(app().clients->output_claimed.load(), 0);
    EXPECT_EQ(app().observer->rebuild_requested.load(), 1);
    EXPECT_EQ(logs.count_starting_with("Refusing native-output claim: audio callback is not running (ready=false"), 1u);
}

TEST_F(DeviceArms, ClaimTakeoverAndRelease) {
    mark_callback_alive(*app().observer);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})", kClientA);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})", kClientB);
    EXPECT_EQ(app().output_owner->value.owner, kClientB);
    // The audio thread's output stage plays only while the output is owned.
    EXPECT_EQ(app().observer->native_output_owned.load(), 1);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":false})", kClientA);  // not the owner: nothing
    EXPECT_TRUE(app().output_owner->value.claimed);
    EXPECT_EQ(app().observer->native_output_owned.load(), 1);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":false})", kClientB);
    EXPECT_FALSE(app().output_owner->value.claimed);
    EXPECT_EQ(app().clients->output_claimed.load(), 0);
    EXPECT_EQ(app().observer->native_output_owned.load(), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":true})",
                                                  R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":true})",
                                                  R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":false})"}));
}

TEST_F(DeviceArms, ClaimResumesSuspendedStreams) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    app().observer->streams_suspended.store(1);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})");
    EXPECT_EQ(app().observer->streams_suspended.load(), 0);
    EXPECT_EQ(app().observer->initializing.load(), 1);
    EXPECT_EQ(app().clients->output_claimed.load(), 1);
    EXPECT_EQ(events().at(0)["owned"], true);
    EXPECT_EQ(logs.count_starting_with("Output claimed — resuming audio streams"), 1u);
}

}  // namespace
}  // namespace kv::server
