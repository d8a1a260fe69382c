// A pump wired to fresh channels with one subscriber collecting event texts,
// and a sink collecting the "kv_engine" log lines, for the step tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "engine/event_pump.hpp"

namespace kv::engine::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Locks the mutex that base_sink holds while it calls sink_it_, so lines can be taken while
    // another thread logs. Taking them empties the store.
    std::vector<LogLine> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view that is valid only during this call, so it is copied. It is the
        // bare message, without the time or level a pattern would add.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

class PumpFixture : public ::testing::Test {
protected:
    PumpFixture() {
        auto [tx, rx] = kv::core::broadcast_channel<kv::server::EventText>(512);
        // host_tx stays local and is gone when the constructor ends, so no plug-in host report can
        // reach this pump.
        auto [host_tx, host_rx] = kv::core::unbounded_channel<std::string>();
        auto [peaks_tx, peaks_rx] = kv::core::unbounded_channel<kv::audio::RecPeaks>();
        rx_ = std::move(rx);
        // Kept as a member so that the peaks channel has a live sender for the whole test.
        peaks_tx_ = std::move(peaks_tx);
        // Only the senders of the command channels are kept, so commands the pump sends cannot be
        // read back here.
        pump_ = std::make_unique<EventPump>(EventPumpInputs{std::move(host_rx), std::move(peaks_rx), observer_, tx,
                                                            session_, kv::audio::new_audio_command_channels().senders,
                                                            plugin_host_});
        // The logger outlives the fixture, so the destructor has to take this sink out again;
        // otherwise sinks would pile up from test to test.
        kv::core::logger(kv::core::LogTarget::Engine).sinks().push_back(sink_);
    }
    ~PumpFixture() override {
        auto& sinks = kv::core::logger(kv::core::LogTarget::Engine).sinks();
        std::erase(sinks, sink_);
    }

    // Text that is not valid JSON makes the parse throw, which fails the test.
    std::vector<nlohmann::json> drain() {
        std::vector<nlohmann::json> out;
        while (auto t = rx_.try_recv()) out.push_back(nlohmann::json::parse(**t));
        return out;
    }
    // The events other than "ENGINE_LOAD", which goes out on every tick.
    std::vector<nlohmann::json> drain_diagnostics() {
        std::vector<nlohmann::json> out;
        for (auto& ev : drain()) {
            if (ev["event"] != "ENGINE_LOAD") out.push_back(std::move(ev));
        }
        return out;
    }
    std::vector<LogLine> lines() { return sink_->take(); }

    std::shared_ptr<kv::core::ObserverState> observer_ = kv::core::new_observer_state();
    std::shared_ptr<kv::core::SessionState> session_ = kv::core::new_session_state();
    std::shared_ptr<kv::plugins::PluginHostStatus> plugin_host_ = std::make_shared<kv::plugins::PluginHostStatus>();
    kv::core::BroadcastReceiver<kv::server::EventText> rx_;
    kv::core::UnboundedSender<kv::audio::RecPeaks> peaks_tx_;
    // Declared after the state it shares, so it is destroyed before the fixture lets go of that
    // state.
    std::unique_ptr<EventPump> pump_;
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace kv::engine::test
