// End to end against a real JACK server on the dummy backend: the engine
// lists the host and its ports, opens its stream there, renders on JACK's
// thread, and falls back to the system host when the server dies.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/processors.hpp"
#include "../../platform/audio/jack_server.hpp"
#include "audio/engine/audio_hosts.hpp"
#include "device_harness.hpp"

namespace kv::audio {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::StreamRig;

// Waits for `condition` with a generous limit.
template <class Condition>
bool jack_settles(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(JackStream, OpensOnJackAndFallsBackWhenTheServerDies) {
    kv::testing::JackServer server("kv-test-engine");
    if (!server.running()) GTEST_SKIP() << "jackd could not start a dummy-backend server on this machine";
    platform::set_audio_hosts_for_testing(std::nullopt);
    reset_low_latency_failed_for_testing();
    LogCapture logs;

    // Listed first, with the server as its driver and its ports as names.
    auto hosts = platform::audio_hosts();
    ASSERT_EQ(hosts.front()->id(), "JACK");
    const AudioHost jack = resolve_audio_host(std::string("JACK"));
    ASSERT_TRUE(jack.is_low_latency());
    const auto outputs = list_output_devices(jack, std::nullopt);
    ASSERT_EQ(outputs.size(), 1U);
    EXPECT_EQ(asio_input_channel_names(jack), (std::vector<std::string>{"system:capture_1", "system:capture_2"}));

    StreamRig rig;
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->state.audio_host_id = "JACK";
    }
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    ASSERT_TRUE(logs.wait_for("ASIO driver latency: in "));  // after the channel names
    EXPECT_EQ(logs.count("Audio host: JACK | device: " + outputs[0].name + " | 48000 Hz | 2 ch | buffer: driver default"),
              1U);
    EXPECT_EQ(logs.count("ASIO duplex capture opened (persistent, before output start)"), 1U);
    EXPECT_EQ(output_channel_names(), (std::vector<std::string>{"system:playback_1", "system:playback_2"}));
    // The server's clock drives the callback: 0.2 s of frames arrive,
    // however slowly a loaded machine lets it run.
    const auto samples = rig.observer->engine_samples.load();
    EXPECT_TRUE(jack_settles([&] { return rig.observer->engine_samples.load() > samples + 9600; }));
    // The server's block size is published as the driver's choice.
    EXPECT_TRUE(jack_settles([&] {
        std::lock_guard lock(rig.session->mutex);
        return rig.session->state.buffer_size == 128U;
    }));
    {
        std::lock_guard lock(rig.session->mutex);
        EXPECT_EQ(rig.session->state.buffer_size, 128U);
        EXPECT_EQ(rig.session->state.stream_host_id, std::optional<std::string>("JACK"));
    }

    server.kill();
    ASSERT_TRUE(rig.wait_done());  // the lost device ends the call
    EXPECT_TRUE(rig.result);
    EXPECT_GE(logs.count("Audio output stream error: the JACK server shut down"), 1U);
    EXPECT_EQ(logs.count("Audio callback stalled"), 0U);

    const auto lost = core::take_device_status(*rig.observer);
    ASSERT_TRUE(lost && lost->error);
    EXPECT_TRUE(lost->error->starts_with("Audio output stream error: the JACK server ")) << *lost->error;

    // The next build finds the server gone: the host failed while running,
    // so the request for it is forgotten and the system host becomes the
    // automatic choice; the stream runs there without asking for JACK.
    rig.worker.join();
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started", 2));
    EXPECT_EQ(logs.count("Requested audio host 'JACK' not available — using default"), 0U);
    EXPECT_EQ(logs.count("Audio host: ALSA | device: "), 1U);
    EXPECT_TRUE(low_latency_failed());
    {
        std::lock_guard lock(rig.session->mutex);
        EXPECT_FALSE(rig.session->state.audio_host_id.has_value());
    }
    rig.stop();
    reset_low_latency_failed_for_testing();
}

// Under `jackd -P70 -p 256`: "output_latency_ms" and the measured input
// latency carry at least one period, and no thread of the engine runs
// real-time below the level JACK gives its clients.
TEST(JackStream, ReportsTheDeviceLatencyAndKeepsTheServersPriority) {
    kv::testing::JackServer server("kv-test-engine-latency", 256, 70);
    if (!server.running()) GTEST_SKIP() << "jackd could not start a dummy-backend server on this machine";
    platform::set_audio_hosts_for_testing(std::nullopt);
    reset_low_latency_failed_for_testing();
    LogCapture logs;
    StreamRig rig;
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->state.audio_host_id = "JACK";
    }
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    // Both figures need a few blocks (the capture's measurement and the
    // published transport): waited for, however loaded the machine.
    EXPECT_TRUE(jack_settles([&] {
        return core::read_transport(*rig.observer).output_latency_ms >= 256.0 / 48.0 &&
               rig.capture->measured_input_latency.load() >= 0.0053F;
    }));

    const core::TransportBlock t = core::read_transport(*rig.observer);
    EXPECT_GE(t.output_latency_ms, 256.0 / 48.0);
    EXPECT_LT(t.output_latency_ms, 1000.0);
    EXPECT_GE(rig.capture->measured_input_latency.load(), 0.0053F);
    EXPECT_LT(rig.capture->measured_input_latency.load(), 1.0F);

    if (!platform::realtime_scheduling_permitted()) {
        rig.stop();
        reset_low_latency_failed_for_testing();
        GTEST_SKIP() << "real-time scheduling is not permitted here (RLIMIT_RTPRIO 0, no CAP_SYS_NICE): JACK's "
                        "threads run time-shared, so there is no server priority to keep";
    }
    int realtime_threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        const int policy = sched_getscheduler(tid);
        if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
        sched_param p{};
        if (sched_getparam(tid, &p) != 0) continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_GE(p.sched_priority, 60) << name;
        ++realtime_threads;
    }
    EXPECT_GE(realtime_threads, 1);  // JACK's client thread
    rig.stop();
    reset_low_latency_failed_for_testing();
}

}  // namespace
}  // namespace kv::audio
