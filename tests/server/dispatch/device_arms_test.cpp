/*
 * Sends device, stream and output-ownership commands through the dispatcher and checks the stored
 * choices, the observer's flags, the plugin host's messages and the events clients receive. Device
 * and host lists are answered later by a scan, so those tests use DeviceQueries, which installs a
 * virtual host and polls for the answer. The other tests use the plain fixture and read the
 * outcome right after send. A command that affects the stream does not rebuild it on the spot: it
 * records the choice and raises a flag in the observer, and the tests check that flag.
 */
#include "../support/log_capture.hpp"
#include "audio/engine/audio_hosts.hpp"
#include "audio/engine/input_capture.hpp"
#include "core/util/engine_clock.hpp"
#include "dispatch_fixture.hpp"
#include "platform/audio/virtual_device.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using test_support::DispatchTest;
using test_support::kClientA;
using test_support::kClientB;
using DeviceArms = DispatchTest;

// Makes the audio callback look as if it were running, which a claim on the native output needs
// unless the streams are suspended. The heartbeat is held at 1 or more, so it is not zero even
// when the clock has only just started.
void mark_callback_alive(core::ObserverState& obs) {
    obs.ready.store(1);
    obs.heartbeat_ms.store(std::max(core::engine_clock_ms(), 1.0));
}

// The machine's hosts replaced by one system host holding the virtual
// output device, for as long as the fixture lives.
class DeviceQueries : public DispatchTest {
protected:
    DeviceQueries() {
        // The replacement applies to the whole process, not to this fixture's app, so the
        // destructor has to undo it or later tests would see the virtual host.
        platform::set_audio_hosts_for_testing(std::vector<std::shared_ptr<platform::AudioHostApi>>{
            std::make_shared<platform::VirtualHost>(
                platform::VirtualHostOptions{},
                std::vector<std::shared_ptr<platform::VirtualDevice>>{std::make_shared<platform::VirtualDevice>()})});
        // This mark outlives a single test as well. It is cleared on both sides, so a failure
        // noted in one test does not change the host list of another.
        audio::reset_low_latency_failed_for_testing();
    }
    ~DeviceQueries() override {
        platform::set_audio_hosts_for_testing(std::nullopt);
        audio::reset_low_latency_failed_for_testing();
    }

    // Waits for the first event named `name` among all seen so far.
    nlohmann::json wait_event(const std::string& name) {
        // Stays null if the wait times out, so callers check for null before reading the result.
        nlohmann::json found;
        test_support::eventually([&] {
            // Events of other kinds are kept in the list, not dropped. One that arrives during
            // this wait can still be found by a later call, whatever order the scans finish in.
            for (auto& e : events()) seen.push_back(e);
            const auto it = std::ranges::find_if(seen, [&](const auto& e) { return e["event"] == name; });
            if (it != seen.end()) found = *it;
            return !found.is_null();
        });
        return found;
    }
    // Counts everything gathered since the list was last cleared, not just what is new, so after a
    // second scan the expected count is 2.
    std::size_t count_seen(const std::string& name) {
        for (auto& e : events()) seen.push_back(e);
        return static_cast<std::size_t>(std::ranges::count_if(seen, [&](const auto& e) { return e["event"] == name; }));
    }

    // Shared by both helpers. Clear it before waiting for the same kind of event again, or the old
    // one is returned.
    std::vector<nlohmann::json> seen;
};

const nlohmann::json kVirtualRates = {44100, 48000, 88200, 96000, 176400, 192000};

TEST_F(DeviceQueries, AudioDevicesListTheVirtualOutputWithTheStreamFigures) {
    auto capture = audio::new_input_capture(app().engine_flags);
    capture->channel_count.store(2);
    capture->output_channels.store(2);
    app().device_scans->capture = capture;
    // The two positions differ by 60 samples, which at two channels makes the 30 frames of backlog
    // expected below.
    app().engine_flags->input_ring.write_pos.store(100);
    app().engine_flags->input_ring.read_pos.store(40);
    // Shows up in the answer as driver_output_frames. No input block size is set, so that figure
    // stays 0.
    app().observer->block_frames.store(256);
    state().audio_device_id = "virtual OUTPUT";  // another letter case still marks it current
    state().sample_rate = 48000;
    state().buffer_size = 256;
    send(R"({"action":"GET_AUDIO_DEVICES"})");
    const nlohmann::json ev = wait_event("AUDIO_DEVICES");
    ASSERT_FALSE(ev.is_null());
    const nlohmann::json expected_device = {{"id", "Virtual Output"}, {"name", "Virtual Output"},
                                            {"default", true},        {"is_default", true},
                                            {"kind", "output"},       {"channels_in", 2},
                                            {"channels_out", 2},      {"sample_rates", kVirtualRates}};
    EXPECT_EQ(ev["devices"], nlohmann::json::array({expected_device}));
    // The stored spelling is sent back unchanged, not replaced by the device's own.
    EXPECT_EQ(ev["current_id"], "virtual OUTPUT");
    EXPECT_EQ(ev["sample_rate"], 48000);
    EXPECT_EQ(ev["buffer_size"], 256);
    EXPECT_EQ(ev["driver_output_frames"], 256);
    EXPECT_EQ(ev["driver_input_frames"], 0);
    EXPECT_EQ(ev["monitor_backlog_frames"], 30);  // 60 samples of two channels
    EXPECT_EQ(ev["input_trimmed_frames"], 0);
    // The event name and the eight fields checked above. A field added to the answer has to be
    // added here too.
    EXPECT_EQ(ev.size(), 9u);
}

// Holding the scan lock keeps the first scan from starting, so what happens to a second request
// does not depend on timing.
TEST_F(DeviceQueries, RequestsWhileAScanIsQueuedAddNoScan) {
    {
        // The scan lock held: the first request's scan waits queued.
        std::lock_guard busy(app().device_scans->scan_lock);
        send(R"({"action":"GET_AUDIO_DEVICES"})");
        send(R"({"action":"GET_AUDIO_DEVICES"})");
        send(R"({"action":"LIST_AUDIO_HOSTS"})");  // another kind queues on its own
        // Two requests were sent but one scan is queued: the second is served by the answer to the
        // first. Each kind has a counter of its own, so the host list is not held back by it.
        EXPECT_EQ(app().device_scans->audio_devices_queued.load(), 1);
        EXPECT_EQ(app().device_scans->audio_hosts_queued.load(), 1);
    }
    ASSERT_FALSE(wait_event("AUDIO_DEVICES").is_null());
    ASSERT_FALSE(wait_event("AUDIO_HOSTS").is_null());
    // That something does not happen cannot be polled for. The pause gives an unwanted second scan
    // time to show up before the counts are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(count_seen("AUDIO_DEVICES"), 1u);
    EXPECT_EQ(count_seen("AUDIO_HOSTS"), 1u);
    // The counter has to return to zero, or later requests would be taken as already queued and
    // get no answer.
    EXPECT_EQ(app().device_scans->audio_devices_queued.load(), 0);

    // Once a scan has run, the next request scans again.
    send(R"({"action":"GET_AUDIO_DEVICES"})");
    // Two in total, as the answer to the earlier scan is still in the list.
    EXPECT_TRUE(test_support::eventually([&] { return count_seen("AUDIO_DEVICES") == 2u; }));
}

TEST_F(DeviceQueries, HostListHasBothRolesWithTheSystemHostAsDefault) {
    // Stored in lower case, while the list says "ALSA". The answer must return the stored form.
    state().audio_host_id = "alsa";
    send(R"({"action":"LIST_AUDIO_HOSTS"})");
    const nlohmann::json ev = wait_event("AUDIO_HOSTS");
    ASSERT_FALSE(ev.is_null());
    const nlohmann::json virtual_output = {{"id", "Virtual Output"}, {"name", "Virtual Output"}, {"default", true},
                                           {"channels", 2},          {"sample_rates", kVirtualRates}};
    // JACK is listed although only the virtual system host is installed; it simply has no devices.
    // The order of the hosts is part of the comparison.
    const nlohmann::json hosts = nlohmann::json::array(
        {{{"id", "JACK"}, {"name", "JACK"}, {"is_default", false}, {"low_latency", true}, {"devices", nlohmann::json::array()}},
         {{"id", "ALSA"},
          {"name", "ALSA (Linux)"},
          {"is_default", true},
          {"low_latency", false},
          {"devices", nlohmann::json::array({virtual_output})}}});
    EXPECT_EQ(ev["hosts"], hosts);
    EXPECT_EQ(ev["current_host_id"], "alsa");
    // No output device has been chosen, which is reported as null.
    EXPECT_TRUE(ev["current_device_id"].is_null());
    EXPECT_EQ(ev["capabilities"], core::plugin_hosting_features_json(app().hosting));
}

// A selected input device is reported even if it is no longer in the list. With none selected, an
// open input reports the output device in use, and a closed one reports null.
TEST_F(DeviceQueries, InputDevicesReportTheSelectedOrTheActiveDevice) {
    struct Case {
        std::optional<std::string> selected;
        bool input_active;
        nlohmann::json current;
    };
    for (const Case& c : {Case{"gone mic", false, "gone mic"}, Case{std::nullopt, true, "Virtual Output"},
                          Case{std::nullopt, false, nullptr}}) {
        state().input_device_id = c.selected;
        state().audio_device_id = "Virtual Output";
        app().engine_flags->input_open.store(c.input_active ? 1 : 0);
        // The list still holds the previous round's INPUT_DEVICES event, and wait_event returns
        // the first match, so without this the second round would check the first answer.
        seen.clear();
        send(R"({"action":"GET_INPUT_DEVICES"})");
        const nlohmann::json ev = wait_event("INPUT_DEVICES");
        ASSERT_FALSE(ev.is_null());
        EXPECT_EQ(ev["current_id"], c.current);
        EXPECT_EQ(ev["input_active"], c.input_active);
        ASSERT_EQ(ev["devices"].size(), 1u);
        EXPECT_EQ(ev["devices"][0]["id"], "Virtual Output");
        EXPECT_FALSE(ev["devices"][0].contains("channel_names"));
    }
}

TEST_F(DeviceArms, SampleRateIsRecordedRebuildsTheStreamsAndReachesThePluginHost) {
    // The test keeps the receiving end, so it can read what the server sends to the plugin host.
    auto [tx, host_rx] = core::bounded_channel<plugins::PluginHostCommand>(8);
    app().plugin_host_tx = std::move(tx);
    send(R"({"action":"SET_SAMPLE_RATE","sample_rate":96000})");
    EXPECT_EQ(state().requested_sample_rate, 96000u);
    // Only the request is recorded here; no stream is built within the command.
    EXPECT_EQ(app().observer->rebuild_requested.load(), 1);
    // Does not wait: the message must already be queued when send returns.
    auto cmd = host_rx.try_recv();
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->kind, plugins::PluginHostKind::CheckSampleRate);
    EXPECT_EQ(cmd->sample_rate, 96000.0);
    // A change of rate that is accepted is not announced to clients at this point.
    EXPECT_TRUE(texts().empty());
    // No range check: a value the stream builder ignores is still stored.
    send(R"({"action":"SET_SAMPLE_RATE","sample_rate":0})");
    EXPECT_EQ(state().requested_sample_rate, 0u);
}

TEST_F(DeviceArms, HostSwitchReplacesTheDeviceChoice) {
    state().audio_device_id = "card";
    send(R"({"action":"SET_AUDIO_HOST","host_id":"ALSA"})");
    EXPECT_EQ(state().audio_host_id, "ALSA");
    // The device was chosen under the old host, so it is dropped with it.
    EXPECT_FALSE(state().audio_device_id.has_value());
    // Reads the flag and clears it in one step.
    EXPECT_EQ(app().observer->rebuild_requested.exchange(0), 1);
    // The build that takes the switch answers it with the host it could
    // have; nothing is announced before that.
    EXPECT_EQ(app().observer->host_switch_requested.load(), 1);
    EXPECT_TRUE(texts().empty());
}

TEST_F(DeviceArms, DeviceChoicesAreRecordedAndRebuildTheStreams) {
    // Has to exist before the command is sent, as it collects only what is logged during its
    // lifetime.
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    send(R"({"action":"SET_AUDIO_DEVICE","device_id":""})");
    EXPECT_FALSE(state().audio_device_id.has_value());
    EXPECT_EQ(logs.count_starting_with("Audio output device switch requested → ''"), 1u);
    send(R"({"action":"SET_AUDIO_INPUT_DEVICE","device_id":"mic"})");
    EXPECT_EQ(state().input_device_id, "mic");
    // Read once after both commands, so it does not tell which of them raised the flag.
    EXPECT_EQ(app().observer->rebuild_requested.load(), 1);
    // Also the only text from both commands: the change of output device is logged but not
    // announced, the change of input device is.
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"device_id":"mic","event":"AUDIO_INPUT_CHANGED"})"});
}

// What decides is the host the stream runs on, not the host chosen in the settings: only
// stream_host_id is set here.
TEST_F(DeviceArms, BufferSizeUnderTheLowLatencyHostIsRefused) {
    state().stream_host_id = "JACK";
    state().requested_buffer_size = 512;  // asked for earlier, on another host
    send(R"({"action":"SET_BUFFER_SIZE","buffer_size":256})");
    // Refused is not recorded: a later stream on the system host must not
    // take it up unasked.
    EXPECT_EQ(state().requested_buffer_size, 512u);
    EXPECT_EQ(app().observer->rebuild_requested.load(), 0);
    EXPECT_EQ(events().at(0)["event"], "ERROR");
    // With no low latency host running the stream, the same command is accepted, recorded and
    // turned into a rebuild request.
    state().stream_host_id.reset();
    send(R"({"action":"SET_BUFFER_SIZE","buffer_size":128})");
    EXPECT_EQ(state().requested_buffer_size, 128u);
    EXPECT_EQ(app().observer->rebuild_requested.load(), 1);
    EXPECT_TRUE(events().empty());
}

// A refusal must leave no trace: the rate is not stored, no rebuild is requested and the plugin
// host hears nothing. The client gets an error naming both rates.
TEST_F(DeviceArms, SampleRateTheLowLatencyServerDoesNotRunIsRefused) {
    auto [tx, host_rx] = core::bounded_channel<plugins::PluginHostCommand>(8);
    app().plugin_host_tx = std::move(tx);
    state().stream_host_id = "JACK";
    state().sample_rate = 48000;
    send(R"({"action":"SET_SAMPLE_RATE","sample_rate":96000})");
    EXPECT_EQ(state().requested_sample_rate, 0u);
    EXPECT_EQ(app().observer->rebuild_requested.load(), 0);
    EXPECT_FALSE(host_rx.try_recv().has_value());
    EXPECT_EQ(texts(), std::vector<std::string>{
                           R"({"event":"ERROR","message":"JACK owns the sample rate — it runs at 48000 Hz; 96000 Hz is )"
                           R"(not used. Change the rate on the audio server."})"});
    // The rate the server runs at is no change to refuse.
    send(R"({"action":"SET_SAMPLE_RATE","sample_rate":48000})");
    EXPECT_EQ(state().requested_sample_rate, 48000u);
    // Even a rate equal to the running one is stored and asks for a rebuild.
    EXPECT_EQ(app().observer->rebuild_requested.load(), 1);
    EXPECT_TRUE(texts().empty());
}

TEST_F(DeviceArms, LookaheadGuardAndControlPanel) {
    send(R"({"action":"SET_LOOKAHEAD_GUARD","enabled":true})");
    // This goes to the audio thread as a command, whereas the control panel request below is a
    // flag in the observer.
    EXPECT_TRUE(only_command<AudioCommand::SetLookaheadGuard>().on);
    send(R"({"action":"OPEN_ASIO_CONTROL_PANEL"})");
    EXPECT_EQ(app().observer->control_panel_requested.load(), 1);
    send(R"({"action":"SET_MIDI_OUTPUT","device_id":"x","enabled":true})");
    // First read of the events in this test, so it covers all three commands: none of them answers
    // the client.
    EXPECT_TRUE(events().empty());
}

TEST_F(DeviceArms, RequestSnapshotSendsTheWholeState) {
    add_track("t1");
    send(R"({"action":"REQUEST_SNAPSHOT"})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "SNAPSHOT");
}

// The callback is not marked alive, so the claim fails. The client is told through the usual
// ownership event with owned false, not through an ERROR, and the server asks for a rebuild of the
// streams.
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
    // The second client takes the output over without the first one releasing it.
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})", kClientB);
    EXPECT_EQ(app().output_owner->value.owner, kClientB);
    // The audio thread's output stage plays only while the output is owned.
    EXPECT_EQ(app().observer->native_output_owned.load(), 1);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":false})", kClientA);  // not the owner: nothing
    // The late release by the former owner must not silence the client that now holds the output.
    EXPECT_TRUE(app().output_owner->value.claimed);
    EXPECT_EQ(app().observer->native_output_owned.load(), 1);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":false})", kClientB);
    EXPECT_FALSE(app().output_owner->value.claimed);
    EXPECT_EQ(app().clients->output_claimed.load(), 0);
    EXPECT_EQ(app().observer->native_output_owned.load(), 0);
    // Four commands, three events: the takeover is announced although the output was already
    // owned, and the release by the wrong client is not.
    EXPECT_EQ(texts(), (std::vector<std::string>{R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":true})",
                                                  R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":true})",
                                                  R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":false})"}));
}

// The callback is not marked alive here either, yet the claim succeeds: suspended streams are
// expected to have no running callback, so the claim wakes them instead of being refused.
TEST_F(DeviceArms, ClaimResumesSuspendedStreams) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    app().observer->streams_suspended.store(1);
    send(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})");
    EXPECT_EQ(app().observer->streams_suspended.load(), 0);
    // Marks the streams as starting up, while ownership is already granted and announced without
    // waiting for the first callback.
    EXPECT_EQ(app().observer->initializing.load(), 1);
    EXPECT_EQ(app().clients->output_claimed.load(), 1);
    EXPECT_EQ(events().at(0)["owned"], true);
    EXPECT_EQ(logs.count_starting_with("Output claimed — resuming audio streams"), 1u);
}

}  // namespace
}  // namespace kv::server
