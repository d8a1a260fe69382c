#include "audio/engine/audio_thread.hpp"

#include <gtest/gtest.h>

#include "device_harness.hpp"

namespace kv::audio {
namespace {

using namespace std::chrono_literals;
using testing::HostsOverride;
using testing::LogCapture;
using testing::system_host_with;

struct ThreadRig {
    ThreadRig() : session(core::new_session_state()), observer(core::new_observer_state()) {}
    void start() {
        auto [host_tx, host_rx] = core::bounded_channel<plugins::PluginHostCommand>(8);
        auto [midi_tx, midi_rx] = core::bounded_channel<MidiOutMessage>(8);
        auto [ins_tx, ins_rx] = core::bounded_channel<plugins::InsertInstall>(plugins::kPluginInstallCapacity);
        auto [inst_tx, inst_rx] = core::bounded_channel<plugins::InstrumentInstall>(plugins::kPluginInstallCapacity);
        auto channels = new_audio_command_channels(observer->refused_commands);
        senders = channels.senders;
        AudioThreadInputs in{host_tx,           midi_tx,  std::move(channels.receivers), std::move(ins_rx),
                             std::move(inst_rx), session,  nullptr,                       observer,
                             new_recorder_shared(), nullptr};
        worker = std::thread([in = std::move(in)]() mutable { run_audio_thread(std::move(in)); });
    }
    void stop() {
        observer->stop_requested.store(1);
        if (worker.joinable()) worker.join();
    }
    ~ThreadRig() { stop(); }

    std::shared_ptr<core::SessionState> session;
    std::shared_ptr<core::ObserverState> observer;
    AudioCommandSenders senders;
    std::thread worker;
};

TEST(AudioThread, RunsTheVirtualDeviceAndStopsCleanly) {
    LogCapture logs;
    HostsOverride hosts({system_host_with({std::make_shared<platform::VirtualDevice>()})});
    ThreadRig rig;
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    EXPECT_EQ(rig.observer->initializing.load(), 0);
    EXPECT_EQ(rig.observer->ready.load(), 1);
    // A rebuild request ends the stream and builds the next one at once.
    rig.observer->rebuild_requested.store(1);
    ASSERT_TRUE(logs.wait_for("Audio stream started", 2));
    EXPECT_EQ(logs.count("Rebuilding audio stream (host/device changed)…"), 1U);
    rig.stop();
    EXPECT_EQ(rig.observer->audio_stopped.load(), 1);
    EXPECT_EQ(logs.count("Audio thread exited — output/input devices released"), 1U);
}

// A device change that arrives while a stream is being started was made
// after the build read what to build: the stream it asks for must follow,
// not be swallowed by the start in progress.
TEST(AudioThread, ARebuildRequestedWhileTheStreamStartsBuildsTheNextStream) {
    LogCapture logs;
    auto dev = std::make_shared<platform::VirtualDevice>();
    HostsOverride hosts({system_host_with({dev})});
    ThreadRig rig;
    auto plays = std::make_shared<std::atomic<int>>(0);
    platform::VirtualDeviceFaults faults;
    faults.on_output_play = [observer = rig.observer, plays] {
        if (plays->fetch_add(1) == 0) observer->rebuild_requested.store(1);
    };
    dev->set_faults(std::move(faults));
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started", 2));
    EXPECT_EQ(logs.count("Rebuilding audio stream (host/device changed)…"), 1U);
    EXPECT_GE(plays->load(), 2);
    rig.stop();
    EXPECT_EQ(rig.observer->audio_stopped.load(), 1);
}

TEST(AudioThread, NoDeviceRetriesEvery500MsAndPublishesTheFailure) {
    LogCapture logs;
    HostsOverride hosts({system_host_with({})});
    ThreadRig rig;
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->state.audio_host_id = "ALSA";
    }
    const auto t0 = std::chrono::steady_clock::now();
    rig.start();
    const char* line = "Audio stream build/run failed: No usable audio output device — retrying in 500 ms";
    ASSERT_TRUE(logs.wait_for(line, 3));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(rig.observer->initializing.load(), 0);
    auto status = core::take_device_status(*rig.observer);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->host_id, "");
    EXPECT_EQ(status->device, "");
    EXPECT_EQ(status->requested_host_id, std::optional<std::string>("ALSA"));
    EXPECT_EQ(status->error, std::optional<std::string>("No usable audio output device"));
    rig.stop();
    EXPECT_EQ(rig.observer->audio_stopped.load(), 1);
}

TEST(AudioThread, StopBeforeStartBuildsNothing) {
    LogCapture logs;
    auto dev = std::make_shared<platform::VirtualDevice>();
    HostsOverride hosts({system_host_with({dev})});
    ThreadRig rig;
    rig.observer->stop_requested.store(1);
    rig.start();
    rig.stop();
    EXPECT_EQ(dev->output_builds(), 0U);
    EXPECT_EQ(rig.observer->audio_stopped.load(), 1);
    EXPECT_EQ(logs.count("Audio thread exited — output/input devices released"), 1U);
}

TEST(AudioThread, SuspendedStreamsOpenNoDevice) {
    auto dev = std::make_shared<platform::VirtualDevice>();
    HostsOverride hosts({system_host_with({dev})});
    ThreadRig rig;
    rig.observer->streams_suspended.store(1);
    rig.start();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(dev->output_builds(), 0U);
    EXPECT_EQ(rig.observer->initializing.load(), 0);
    // A suspended thread notices the stop at its next idle poll (150 ms); it
    // never waits for a device build or a retry. The bound leaves room for a
    // loaded machine's scheduling and the pools' teardown, and still fails a
    // thread that would wait for a stream that is not coming.
    const auto t0 = std::chrono::steady_clock::now();
    rig.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace kv::audio
