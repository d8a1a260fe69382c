#include "audio/engine/stream_builder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/engine/audio_hosts.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/recorder/recorder.hpp"
#include "audio/engine/output_probe.hpp"
#include "device_harness.hpp"

namespace kv::audio {
namespace {

using namespace std::chrono_literals;
using platform::StreamConfig;
using platform::VirtualDevice;
using platform::VirtualDeviceOptions;
using testing::HostsOverride;
using testing::LogCapture;
using testing::StreamRig;
using testing::system_host_with;

TEST(StreamBuilder, VirtualDeviceStreamStartsRendersAndStops) {
    LogCapture logs;
    auto dev = std::make_shared<VirtualDevice>();
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    rig.observer->playing_flag.store(1);  // the context resumes a playing transport
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    EXPECT_EQ(logs.count("Audio host: ALSA | device: Virtual Output | 48000 Hz | 2 ch | buffer: driver default"), 1U);
    // Frames and position are read off one published block: the frame
    // counter alone runs ahead of the block's transport while the callback
    // is between the two.
    const core::TransportBlock start = core::read_transport(*rig.observer);
    EXPECT_EQ(rig.observer->ready.load(), 1);
    EXPECT_EQ(rig.observer->stream_changed.load(), 1);
    // The callback renders on its own: 0.1 s of frames arrive, however
    // slowly a loaded machine lets it run.
    const auto rendered_until = std::chrono::steady_clock::now() + 30s;
    core::TransportBlock transport = core::read_transport(*rig.observer);
    while (transport.engine_samples <= start.engine_samples + 4800 && std::chrono::steady_clock::now() < rendered_until) {
        std::this_thread::sleep_for(5ms);
        transport = core::read_transport(*rig.observer);
    }
    EXPECT_GT(transport.engine_samples, start.engine_samples + 4800);
    EXPECT_EQ(transport.playing, 1U);
    EXPECT_GT(transport.position_secs, start.position_secs + 0.1);
    {
        std::lock_guard lock(rig.session->mutex);
        EXPECT_EQ(rig.session->state.sample_rate, 48000U);
        EXPECT_EQ(rig.session->state.audio_device_id, std::optional<std::string>("Virtual Output"));
        EXPECT_EQ(rig.session->state.transport.bpm, 120.0);
        EXPECT_EQ(rig.session->state.transport.status, "stopped");
    }
    auto status = core::take_device_status(*rig.observer);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->host_id, "ALSA");
    EXPECT_EQ(status->device, "Virtual Output");
    EXPECT_FALSE(status->error);

    // The driver chooses the block: the supervision publishes it once.
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    const auto published_until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard lock(rig.session->mutex);
            if (rig.session->state.buffer_size == 256U || std::chrono::steady_clock::now() >= published_until) {
                EXPECT_EQ(rig.session->state.buffer_size, 256U);
                break;
            }
        }
        std::this_thread::sleep_for(5ms);
    }

    // Arm, disarm: the capture opens and is released again.
    rig.capture->capture_wanted.store(1);
    ASSERT_TRUE(logs.wait_for("Audio input stream started (track armed)"));
    EXPECT_EQ(rig.capture->capture_open.load(), 1);
    EXPECT_EQ(logs.count("Audio input: Virtual Output | 48000 Hz | 2 ch → resampled to 48000 Hz"), 1U);
    rig.capture->capture_wanted.store(0);
    ASSERT_TRUE(logs.wait_for("Audio input stream released (no armed tracks)"));

    rig.stop();
    EXPECT_TRUE(rig.result);
    EXPECT_EQ(rig.observer->ready.load(), 0);
    // The context's borrowed ends came back for the next build.
    EXPECT_NE(rig.handles.observer, nullptr);
    EXPECT_TRUE(rig.handles.collector.has_value());
}

double stalled_ms(const std::string& line) {
    const std::string prefix = "Audio callback stalled for ";
    double v = -1;
    std::from_chars(line.data() + prefix.size(), line.data() + line.size(), v);
    return v;
}

TEST(StreamBuilder, StallIsReportedAndEndsTheCallForARebuild) {
    LogCapture logs;
    auto dev = std::make_shared<VirtualDevice>();
    platform::VirtualDeviceFaults f;
    f.stall_after_blocks = 10;
    dev->set_faults(f);
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    const auto started = std::chrono::steady_clock::now();
    rig.start();
    ASSERT_TRUE(rig.wait_done());
    const double waited_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(rig.result);
    const auto lines = logs.lines_starting("Audio callback stalled for ");
    ASSERT_EQ(lines.size(), 1U);
    const double n = stalled_ms(lines[0]);
    // Not before the limit; and the silence reported is one this test saw
    // pass (how long after the limit the supervision turn comes round is the
    // scheduler's business on a loaded machine).
    EXPECT_GE(n, 1000.0);
    EXPECT_LE(n, waited_ms);
    EXPECT_TRUE(lines[0].ends_with(" ms — rebuilding the stream")) << lines[0];
    EXPECT_EQ(rig.observer->ready.load(), 0);
    EXPECT_EQ(rig.observer->rebuild_requested.load(), 0);  // consumed by the loop
    auto status = core::take_device_status(*rig.observer);
    ASSERT_TRUE(status && status->error);
    EXPECT_TRUE(status->error->starts_with("The audio driver stopped delivering buffers (")) << *status->error;
}

// A suspension that a claim lifted before the supervision looked at the
// flag still ends the streams: the audio thread then builds new ones, whose
// start reports the resume.
TEST(StreamBuilder, ASuspensionLiftedBeforeItWasSeenStillEndsTheCall) {
    LogCapture logs;
    auto dev = std::make_shared<VirtualDevice>();
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    // The watchdog's count, with the flag already back at 0.
    rig.observer->suspensions.fetch_add(1);
    ASSERT_TRUE(rig.wait_done());
    EXPECT_TRUE(rig.result);
    EXPECT_EQ(rig.observer->ready.load(), 0);
    EXPECT_EQ(rig.observer->streams_suspended.load(), 0);
}

// A render may run slower than real time: a block that waits for a late
// plug-in call or a heavy block on a loaded machine is not a stalled driver,
// and rebuilding the stream for it would cancel the render. Once the render
// ends, the same silence counts as a stall again.
TEST(StreamBuilder, SilenceDuringARenderIsNotAStallUntilTheRenderLimit) {
    LogCapture logs;
    auto dev = std::make_shared<VirtualDevice>();
    platform::VirtualDeviceFaults f;
    f.stall_after_blocks = 0;  // no block runs: the flag below stays as the render left it
    dev->set_faults(f);
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    rig.observer->render_armed.store(1);
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started", 1, 30000ms));
    // Well past the live limit, well short of the render limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kStallLimitMs) * 3));
    EXPECT_EQ(logs.count("Audio callback stalled"), 0U);
    EXPECT_EQ(rig.observer->ready.load(), 1);
    rig.observer->render_armed.store(0);
    ASSERT_TRUE(rig.wait_done());
    EXPECT_EQ(logs.lines_starting("Audio callback stalled for ").size(), 1U);
}

// Whether no thread of this process is named `name` any more, waiting up to
// `limit`.
bool wait_until_no_thread_named(const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string line;
            std::getline(comm, line);
            if (line == name) found = true;
        }
        if (!found) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A callback that never returns (a wedged driver or block): the rebuild
// that follows the stall reports the engine broken after its limit instead
// of hanging on the stream, and goes on once the callback returns.
TEST(StreamBuilder, AWedgedCallbackIsReportedAndTheRebuildGoesOnOnceItReturns) {
    LogCapture logs;
    auto dev = std::make_shared<VirtualDevice>();
    platform::VirtualDeviceFaults f;
    f.wedge_after_blocks = 10;
    f.wedge_release = std::make_shared<std::atomic<bool>>(false);
    dev->set_faults(f);
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    rig.stop_limit = 300ms;
    rig.start();
    const std::string reported =
        "The audio callback did not return within 300 ms after its stream was stopped; audio stays off until it does";
    ASSERT_TRUE(logs.wait_for(reported, 1, 30000ms));
    EXPECT_EQ(logs.count("Audio callback stalled for "), 1U);
    auto status = core::take_device_status(*rig.observer);
    ASSERT_TRUE(status && status->error);
    EXPECT_EQ(*status->error, reported);
    EXPECT_FALSE(rig.done);  // waiting for the stream, not returned without it
    f.wedge_release->store(true);
    ASSERT_TRUE(rig.wait_done());
    EXPECT_TRUE(rig.result);
    EXPECT_EQ(logs.count("The stopped audio callback returned — rebuilding the stream"), 1U);
    EXPECT_TRUE(rig.handles.observer);  // the context's ends came back
}

TEST(StreamBuilder, AWedgedCallbackDoesNotHoldUpTheStop) {
    LogCapture logs;
    auto dev = std::make_shared<VirtualDevice>();
    platform::VirtualDeviceFaults f;
    f.wedge_after_blocks = 10;
    f.wedge_release = std::make_shared<std::atomic<bool>>(false);
    dev->set_faults(f);
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    rig.stop_limit = 300ms;
    rig.start();
    ASSERT_TRUE(logs.wait_for("The audio callback did not return within 300 ms", 1, 30000ms));
    rig.observer->stop_requested.store(1);
    rig.parker->unpark();
    EXPECT_TRUE(rig.wait_done());
    EXPECT_TRUE(rig.result);
    // The stream left behind finishes on its own thread once it can.
    f.wedge_release->store(true);
    EXPECT_TRUE(wait_until_no_thread_named("kv-stream-drop", 10000ms));
}

TEST(StreamBuilder, DeviceLossRequestsARebuild) {
    LogCapture logs;
    auto dev = std::make_shared<VirtualDevice>();
    platform::VirtualDeviceFaults f;
    f.lose_after_blocks = 5;
    dev->set_faults(f);
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    rig.start();
    // Woken by the error callback, not by the stall watchdog (which would
    // have logged the stall).
    ASSERT_TRUE(rig.wait_done());
    EXPECT_TRUE(rig.result);
    EXPECT_EQ(logs.count("Audio output stream error: the virtual audio device was removed"), 1U);
    EXPECT_EQ(logs.count("Audio callback stalled"), 0U);
}

TEST(StreamBuilder, ProbeOrderUnderADeviceThatAcceptsOneConfiguration) {
    LogCapture logs;
    VirtualDeviceOptions o;
    o.default_output = platform::DeviceConfig{2, 96000, platform::BufferSizeRange{64, 2048}, platform::SampleFormat::F32};
    o.output_ranges = {platform::ConfigRange{2, 44100, 48000, platform::BufferSizeRange{64, 2048},
                                             platform::SampleFormat::F32}};
    auto dev = std::make_shared<VirtualDevice>(o);
    platform::VirtualDeviceFaults f;
    f.refuse_output = [](const StreamConfig& c, platform::StreamSampleType) -> std::optional<std::string> {
        if (c.fixed_buffer_frames == std::optional<std::uint32_t>(1024) && c.sample_rate == 44100) return std::nullopt;
        return std::string("configuration refused");
    };
    dev->set_faults(f);
    HostsOverride hosts({system_host_with({dev})});
    StreamRig rig;
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    rig.stop();

    using B = std::optional<std::uint32_t>;
    std::vector<StreamConfig> expected{{2, 96000, B{}}};  // the first probe of the default configuration
    for (B b : {B{}, B{64}, B{256}, B{512}, B{128}, B{1024}}) {
        for (std::uint32_t r : {96000U, 48000U, 44100U}) {
            expected.push_back({2, r, b});
            if (b == B{1024} && r == 44100) break;
        }
    }
    expected.push_back({2, 44100, B{1024}});  // the stream itself
    EXPECT_EQ(dev->requested_output_configs(), expected);
    EXPECT_EQ(logs.count("output probe 96000 Hz buf=Default fmt=F32 rejected: configuration refused"), 2U);
    EXPECT_EQ(logs.count("output probe 48000 Hz buf=Fixed(64) fmt=F32 rejected: configuration refused"), 1U);
    EXPECT_EQ(logs.count("output probe "), expected.size() - 2);
    EXPECT_EQ(logs.count("Audio host: ALSA | device: Virtual Output | 44100 Hz | 2 ch | buffer: 1024"), 1U);
}

// The requested rate is opened when a range at the default channel count
// encloses it; otherwise (too low to count, outside every range, or only in
// a range of another channel count) the default rate stays.
TEST(StreamBuilder, RequestedSampleRateIsOpenedWhenTheDeviceSupportsIt) {
    struct Case {
        std::uint32_t requested;
        std::uint32_t opened;
    };
    for (const Case c : {Case{96000, 96000}, Case{44100, 44100}, Case{0, 48000}, Case{7999, 48000},
                         Case{192000, 48000}, Case{22050, 48000}}) {
        SCOPED_TRACE(c.requested);
        LogCapture logs;
        VirtualDeviceOptions o;
        o.output_ranges = {platform::ConfigRange{2, 44100, 96000, platform::BufferSizeRange{16, 4096},
                                                 platform::SampleFormat::F32},
                           platform::ConfigRange{1, 8000, 192000, platform::BufferSizeRange{16, 4096},
                                                 platform::SampleFormat::F32}};
        auto dev = std::make_shared<VirtualDevice>(o);
        HostsOverride hosts({system_host_with({dev})});
        StreamRig rig;
        {
            std::lock_guard lock(rig.session->mutex);
            rig.session->state.requested_sample_rate = c.requested;
        }
        rig.start();
        ASSERT_TRUE(logs.wait_for("Audio stream started"));
        rig.stop();
        std::lock_guard lock(rig.session->mutex);
        EXPECT_EQ(rig.session->state.sample_rate, c.opened);
        ASSERT_FALSE(dev->requested_output_configs().empty());
        EXPECT_EQ(dev->requested_output_configs().front().sample_rate, c.opened);
    }
}

TEST(StreamBuilder, BufferCandidatesFollowTheRangeLimits) {
    VirtualDeviceOptions o;
    o.output_ranges = {platform::ConfigRange{2, 22050, 22050, platform::BufferSizeRange{512, 512},
                                             platform::SampleFormat::F32},
                       platform::ConfigRange{1, 8000, 8000, platform::BufferSizeRange{32, 32},
                                             platform::SampleFormat::F32}};
    VirtualDevice dev(o);
    platform::VirtualDeviceFaults f;
    f.refuse_output = [](const StreamConfig&, platform::StreamSampleType) { return std::optional<std::string>("no"); };
    dev.set_faults(f);
    StreamConfig cfg{2, 48000, std::nullopt};
    EXPECT_FALSE(search_output_configs(dev, 2, platform::SampleFormat::U16, cfg));
    using B = std::optional<std::uint32_t>;
    // The range of another channel count adds neither rates nor limits.
    EXPECT_EQ(dev.requested_output_configs(),
              (std::vector<StreamConfig>{{2, 48000, B{}}, {2, 22050, B{}}, {2, 48000, B{512}}, {2, 22050, B{512}}}));
}

// A host asked for by name that is not there: the stream opens on the
// system host, the session names the host it plays on, and the report says
// why the one asked for was not taken, answering the switch.
TEST(StreamBuilder, AHostAskedForThatIsNotThereIsNotNamedAsTaken) {
    LogCapture logs;
    HostsOverride hosts({system_host_with({std::make_shared<VirtualDevice>()})});
    StreamRig rig;
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->state.audio_host_id = "JACK";
    }
    rig.observer->host_switch_requested.store(1);
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    EXPECT_EQ(logs.count("Requested audio host 'JACK' not available — using default"), 1U);
    {
        std::lock_guard lock(rig.session->mutex);
        EXPECT_EQ(rig.session->state.audio_host_id, std::optional<std::string>("ALSA"));
        EXPECT_EQ(rig.session->state.stream_host_id, std::optional<std::string>("ALSA"));
    }
    EXPECT_EQ(rig.observer->host_switch_requested.load(), 0);
    const auto status = core::take_device_status(*rig.observer);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->host_id, "ALSA");
    EXPECT_EQ(status->requested_host_id, std::optional<std::string>("JACK"));
    EXPECT_EQ(status->error, std::optional<std::string>("Requested audio host 'JACK' not available — playing on 'ALSA'"));
    EXPECT_TRUE(status->answers_host_request);
    rig.stop();
}

TEST(StreamBuilder, NoDeviceFailsWithTheSystemHostMessage) {
    HostsOverride hosts({system_host_with({})});
    StreamRig rig;
    rig.start();
    ASSERT_TRUE(rig.wait_done());
    ASSERT_FALSE(rig.result);
    EXPECT_EQ(rig.result.error().message, "No usable audio output device");
}

std::shared_ptr<platform::VirtualHost> low_latency_host(std::shared_ptr<VirtualDevice> dev,
                                                        platform::VirtualHostOptions o = {}) {
    o.id = "JACK";
    o.low_latency = true;
    return std::make_shared<platform::VirtualHost>(o, std::vector<std::shared_ptr<VirtualDevice>>{std::move(dev)});
}

TEST(StreamBuilder, DuplexCaptureRetriesUntilTheDriverAccepts) {
    LogCapture logs;
    VirtualDeviceOptions o;
    o.name = "Fake Interface";
    auto driver = std::make_shared<VirtualDevice>(o);
    platform::VirtualDeviceFaults f;
    f.failing_input_builds = 2;
    driver->set_faults(f);
    platform::VirtualHostOptions ho;
    ho.latencies = platform::DriverLatencies{70000, 64};
    HostsOverride hosts({low_latency_host(driver, ho), system_host_with({std::make_shared<VirtualDevice>()})});
    StreamRig rig;
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->state.requested_buffer_size = 256;
    }
    const auto t0 = std::chrono::steady_clock::now();
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 300ms + 2 * 120ms);
    rig.stop();

    const auto all = logs.lines();
    auto index_of = [&](std::string_view text) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].starts_with(text)) return static_cast<long>(i);
        }
        return -1L;
    };
    EXPECT_GE(index_of("Auto-selected ASIO driver 'Fake Interface'"), 0);
    EXPECT_GE(index_of("ASIO: ignoring requested buffer size 256 — block size is owned by the driver's control panel (using its preferred size)"), 0);
    const long r1 = index_of("ASIO capture not ready — retry 1");
    const long r2 = index_of("ASIO capture not ready — retry 2");
    const long ok = index_of("ASIO duplex capture opened (persistent, before output start)");
    const long started = index_of("Audio stream started");
    ASSERT_GE(r1, 0);
    EXPECT_LT(r1, r2);
    EXPECT_LT(r2, ok);
    EXPECT_LT(ok, started);
    EXPECT_EQ(logs.count("ASIO capture not ready — retry 3"), 0U);
    EXPECT_EQ(driver->input_build_attempts(), 3U);
    EXPECT_GE(index_of("ASIO duplex capture width: 2 ch (driver channel list)"), 0);
    EXPECT_EQ(rig.observer->asio_latency.load(), (65535U << 16) | 64U);
    EXPECT_EQ(output_channel_names(), (std::vector<std::string>{"out 1", "out 2"}));
}

// The duplex capture opens before the output starts; what it takes in
// meanwhile is dropped once the output runs, or every input would reach
// the engine, and every take, that much later for the stream's life.
TEST(StreamBuilder, WhatTheDuplexCaptureTookBeforeTheOutputRanIsDropped) {
    LogCapture logs;
    VirtualDeviceOptions o;
    o.name = "Fake Interface";
    auto driver = std::make_shared<VirtualDevice>(o);
    StreamRig rig;
    rig.capture = new_input_capture(new_recorder_shared());
    rig.handles.capture = rig.capture;  // the render context reads it, as the engine's does
    std::atomic<std::uint64_t> taken_before_output{0};
    platform::VirtualDeviceFaults f;
    f.on_output_play = [&] {
        const std::vector<float> block(2 * 256, 0.25F);
        ASSERT_TRUE(push_input_samples_rt(*rig.capture, block.data(), block.size()));
        taken_before_output = rig.capture->rings->input_ring.write_pos.load();
    };
    driver->set_faults(f);
    HostsOverride hosts({low_latency_host(driver, {}), system_host_with({std::make_shared<VirtualDevice>()})});
    rig.start();
    ASSERT_TRUE(logs.wait_for("Audio stream started"));
    const std::uint64_t first = rig.observer->engine_samples.load();
    for (int i = 0; i < 3000 && rig.observer->engine_samples.load() == first; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(rig.observer->engine_samples.load(), first) << "the output rendered no block";
    ASSERT_GT(taken_before_output.load(), 0U);
    EXPECT_GE(rig.capture->rings->input_ring.read_pos.load(), taken_before_output.load())
        << "the output's first blocks left what was captured before them waiting";
    rig.stop();
}

// A low-latency server that runs but keeps refusing the engine's client (a
// loaded machine starts the client's threads late) is asked again by the
// next build: the engine neither settles on the system host nor forgets
// the host it was asked for, and it joins the server once let in. Any
// other failure of the server still gives the host up.
TEST(StreamBuilder, AServerSlowToLetTheEngineInIsAskedAgainUntilItJoins) {
    struct Case {
        std::optional<std::string> requested;
        const char* refusal;
        bool joins;
    };
    const Case cases[] = {{std::nullopt, platform::kServerNotLetInYet.data(), true},
                          {std::string("JACK"), platform::kServerNotLetInYet.data(), true},
                          {std::nullopt, "the JACK server is not running", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refusal) + " / " + c.requested.value_or("auto"));
        LogCapture logs;
        VirtualDeviceOptions o;
        o.name = "Slow Server";
        auto driver = std::make_shared<VirtualDevice>(o);
        auto refusals = std::make_shared<std::atomic<int>>(2);
        platform::VirtualDeviceFaults f;
        f.refuse_output = [refusals, refusal = std::string(c.refusal)](const StreamConfig&, platform::StreamSampleType)
            -> std::optional<std::string> {
            if (refusals->fetch_sub(1) > 0) return refusal;
            return std::nullopt;
        };
        driver->set_faults(f);
        HostsOverride hosts({low_latency_host(driver), system_host_with({std::make_shared<VirtualDevice>()})});
        StreamRig rig;
        {
            std::lock_guard lock(rig.session->mutex);
            rig.session->state.audio_host_id = c.requested;
        }
        rig.start();
        ASSERT_TRUE(rig.wait_done());
        ASSERT_FALSE(rig.result);
        EXPECT_EQ(rig.result.error().message, c.refusal);
        rig.worker.join();
        EXPECT_EQ(low_latency_failed(), !c.joins);
        {
            std::lock_guard lock(rig.session->mutex);
            EXPECT_EQ(rig.session->state.audio_host_id, c.joins ? c.requested : std::nullopt);
        }
        if (c.joins) {
            rig.start();
            ASSERT_TRUE(rig.wait_done());
            EXPECT_EQ(rig.result.error().message, c.refusal);
            rig.worker.join();
        }
        rig.start();
        ASSERT_TRUE(logs.wait_for("Audio stream started"));
        // Each build names the host it tries; the system host only once
        // the server's failure gave it up.
        EXPECT_EQ(logs.count("Audio host: JACK | device: Slow Server"), c.joins ? 3U : 1U);
        EXPECT_EQ(logs.count("Audio host: ALSA | device: "), c.joins ? 0U : 1U);
        rig.stop();
    }
}

TEST(StreamBuilder, DuplexCaptureGivesUpAfterTenFailures) {
    LogCapture logs;
    auto driver = std::make_shared<VirtualDevice>();
    platform::VirtualDeviceFaults f;
    f.failing_input_builds = 100;
    driver->set_faults(f);
    HostsOverride hosts({low_latency_host(driver), system_host_with({std::make_shared<VirtualDevice>()})});
    StreamRig rig;
    rig.start();
    ASSERT_TRUE(rig.wait_done());
    ASSERT_FALSE(rig.result);
    EXPECT_EQ(rig.result.error().message,
              "ASIO duplex capture failed to open after retries — the failed attempt(s) already invalidated the "
              "output stream's buffers; rebuilding");
    EXPECT_EQ(logs.count("ASIO capture not ready — retry "), 10U);
    EXPECT_EQ(logs.count("Audio stream started"), 0U);
}

TEST(StreamBuilder, ControlPanelRequests) {
    struct Case {
        bool low_latency;
        int panel_result;
        const char* warn;  // nullptr: INFO and a rebuild
    };
    const Case cases[] = {
        {false, 0, "ASIO control panel: a driver control panel exists only on ASIO devices"},
        {true, platform::kNoDriverLoaded, "ASIO control panel: no ASIO driver is currently loaded"},
        {true, -5, "ASIO control panel: the driver declined to open its control panel (ASIO error -5)"},
        {true, 0, nullptr},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        auto dev = std::make_shared<VirtualDevice>();
        platform::VirtualHostOptions ho;
        ho.control_panel_result = c.panel_result;
        auto sys = system_host_with({std::make_shared<VirtualDevice>()});
        HostsOverride hosts(c.low_latency ? std::vector<std::shared_ptr<platform::AudioHostApi>>{low_latency_host(dev, ho), sys}
                                          : std::vector<std::shared_ptr<platform::AudioHostApi>>{sys});
        StreamRig rig;
        rig.start();
        ASSERT_TRUE(logs.wait_for("Audio stream started"));
        (void)core::take_device_status(*rig.observer);
        rig.observer->control_panel_requested.store(1);
        rig.parker->unpark();
        if (c.warn == nullptr) {
            ASSERT_TRUE(rig.wait_done());
            EXPECT_EQ(logs.count("ASIO control panel closed — rebuilding to pick up any change"), 1U);
        } else {
            ASSERT_TRUE(logs.wait_for(c.warn));
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(rig.done.load()) << c.warn;  // no rebuild
            auto status = core::take_device_status(*rig.observer);
            ASSERT_TRUE(status && status->error);
            EXPECT_EQ(*status->error, c.warn);
        }
        rig.stop();
    }
}

TEST(AudioHosts, ResolutionAndGenericDrivers) {
    LogCapture logs;
    VirtualDeviceOptions generic;
    generic.name = "FlexASIO";
    auto sys = system_host_with({std::make_shared<VirtualDevice>()});
    {
        HostsOverride hosts({low_latency_host(std::make_shared<VirtualDevice>(generic)), sys});
        // Only a generic driver: the system host is the default.
        EXPECT_TRUE(no_usable_asio_driver());
        EXPECT_EQ(resolve_audio_host(std::nullopt).id(), "ALSA");
        EXPECT_EQ(resolve_audio_host(std::string("jack")).id(), "JACK");
        EXPECT_FALSE(find_output_device(resolve_audio_host(std::string("JACK")), std::nullopt));
        EXPECT_EQ(logs.count("Requested audio host"), 0U);
        EXPECT_EQ(resolve_audio_host(std::string("ALSA ")).id(), "ALSA");
        EXPECT_EQ(logs.count("Requested audio host 'ALSA ' not available — using default"), 1U);
    }
    {
        HostsOverride hosts({low_latency_host(std::make_shared<VirtualDevice>()), sys});
        EXPECT_EQ(resolve_audio_host(std::string()).id(), "JACK");
        set_low_latency_failed();
        EXPECT_EQ(resolve_audio_host(std::nullopt).id(), "ALSA");
    }
    for (const char* name : {"ASIO4ALL v2", "FlexASIO", "Generic Low Latency ASIO Driver"}) {
        EXPECT_TRUE(is_generic_asio_driver(name)) << name;
    }
    for (const char* name : {"", "Focusrite USB", "generic  low latency"}) {
        EXPECT_FALSE(is_generic_asio_driver(name)) << name;
    }
}

TEST(AudioHosts, OutputListsAndCaseSensitiveIds) {
    LogCapture logs;
    VirtualDeviceOptions a;
    a.name = "Card A";
    a.output_ranges = {platform::ConfigRange{2, 44100, 48000, std::nullopt, platform::SampleFormat::F32},
                       platform::ConfigRange{8, 22050, 22050, std::nullopt, platform::SampleFormat::F32}};
    auto sys = system_host_with({std::make_shared<VirtualDevice>(a), std::make_shared<VirtualDevice>()});
    HostsOverride hosts({sys});
    auto list = list_output_devices(system_audio_host(), std::nullopt);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0].id, "Card A");
    EXPECT_EQ(list[0].sample_rates, (std::vector<std::uint32_t>{44100, 48000}));
    EXPECT_EQ(list[0].channels, 8);
    EXPECT_TRUE(list[0].is_default);
    EXPECT_EQ(list[1].id, "Virtual Output");
    EXPECT_EQ(list[1].sample_rates.size(), 6U);
    // Ids round-trip exactly; another letter case is not the same device.
    auto found = find_output_device(system_audio_host(), std::string("Virtual Output"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->device->name().value(), "Virtual Output");
    auto other = find_output_device(system_audio_host(), std::string("virtual output"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->device->name().value(), "Card A");
    EXPECT_EQ(logs.count("Requested output device 'virtual output' not found — using default"), 1U);
}

}  // namespace
}  // namespace kv::audio
