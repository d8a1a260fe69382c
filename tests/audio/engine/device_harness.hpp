// Shared pieces of the device tests: a log sink that keeps the audio
// logger's lines, and the records one stream build needs.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/stream_builder.hpp"
#include "audio/engine/viz_frame.hpp"
#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "platform/audio/virtual_device.hpp"

namespace kv::audio::testing {

class LogCapture {
 public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%v");
        auto& l = core::logger(core::LogTarget::Audio);
        old_level_ = l.level();
        l.set_level(spdlog::level::debug);
        l.sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& l = core::logger(core::LogTarget::Audio);
        auto& sinks = l.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        l.set_level(old_level_);
    }
    [[nodiscard]] std::vector<std::string> lines() const { return sink_->last_formatted(); }
    [[nodiscard]] std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l.starts_with(prefix)) out.push_back(l);
        }
        return out;
    }
    [[nodiscard]] std::size_t count(std::string_view prefix) const { return lines_starting(prefix).size(); }
    // Waits until at least `n` lines start with `prefix`.
    bool wait_for(std::string_view prefix, std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(prefix) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return count(prefix) >= n;
    }

 private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

// Installs a host list for one test and restores the machine's afterwards.
struct HostsOverride {
    explicit HostsOverride(std::vector<std::shared_ptr<platform::AudioHostApi>> hosts) {
        platform::set_audio_hosts_for_testing(std::move(hosts));
        reset_low_latency_failed_for_testing();
    }
    ~HostsOverride() {
        platform::set_audio_hosts_for_testing(std::nullopt);
        reset_low_latency_failed_for_testing();
    }
};

inline std::shared_ptr<platform::VirtualHost> system_host_with(
    std::vector<std::shared_ptr<platform::VirtualDevice>> devices) {
    platform::VirtualHostOptions o;
    o.id = "ALSA";
    if (devices.empty()) {
        o.default_output.reset();
        o.default_input.reset();
    }
    return std::make_shared<platform::VirtualHost>(o, std::move(devices));
}

// The records of one stream build, wired like the audio thread wires them.
struct StreamRig {
    StreamRig()
        : session(core::new_session_state()),
          observer(core::new_observer_state()),
          capture(new_input_capture(nullptr)),
          parker(std::make_shared<ThreadParker>()) {
        channels = new_audio_command_channels(observer->refused_commands);
        collector = new_collector_channel();
        auto viz = new_viz_channels();
        handles.commands = std::move(channels.receivers);
        handles.observer = observer;
        handles.collector = collector.link;
        handles.viz = std::move(viz.link);
        viz_pump.emplace(std::move(viz.pump));
    }
    ~StreamRig() { stop(); }

    // Runs build_and_run_streams once on its own thread.
    void start() {
        done = false;
        worker = std::thread([this] {
            result = build_and_run_streams(StreamBuildInputs{session, observer, capture, parker, stop_limit}, handles);
            done = true;
        });
    }
    // The limit only bounds a run that is going to fail: a stream build with
    // a sanitizer on a loaded machine can take seconds, so callers give the
    // time the step may take at worst, never what it takes idle.
    bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done;
    }
    void stop() {
        if (!worker.joinable()) return;
        observer->stop_requested.store(1);
        parker->unpark();
        worker.join();
    }

    std::shared_ptr<core::SessionState> session;
    std::shared_ptr<core::ObserverState> observer;
    std::shared_ptr<InputCapture> capture;
    std::shared_ptr<ThreadParker> parker;
    std::chrono::milliseconds stop_limit = kStreamStopLimit;
    AudioCommandChannels channels;
    CollectorChannel collector;
    std::optional<VizPumpEnds> viz_pump;
    RenderHandles handles;
    std::thread worker;
    std::atomic<bool> done{false};
    core::Status result;
};

}  // namespace kv::audio::testing
