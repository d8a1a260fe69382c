// Collects the lines one logger writes while a test runs.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "core/log/log.hpp"

namespace kv::test {

class LogCapture {
public:
    explicit LogCapture(core::LogTarget target) : hub_(hub_for(target)) {
        sink_ = std::make_shared<Sink>();
        hub_->add_sink(sink_);
    }
    ~LogCapture() { hub_->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message so far, as "<LEVEL> <text>" (LEVEL as spdlog names it).
    [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

    // Called with each message's text as it is logged, on the logging
    // thread (a test may slow a step down with it). Set before the threads
    // that log start.
    void on_message(std::function<void(std::string_view)> hook) { sink_->hook = std::move(hook); }

    [[nodiscard]] std::size_t count_starting_with(std::string_view prefix) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::ranges::count_if(
            all, [&](const std::string& l) { return std::string_view(l).find(prefix) != std::string_view::npos; }));
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::function<void(std::string_view)> hook;

        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line(spdlog::level::to_string_view(msg.level).data(),
                             spdlog::level::to_string_view(msg.level).size());
            line.push_back(' ');
            line.append(msg.payload.data(), msg.payload.size());
            lines_.push_back(std::move(line));
            if (hook) hook(std::string_view(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    // A logger's sink list is not safe against threads that log meanwhile,
    // and server threads log while tests start and end their captures. So
    // each logger gets one distributing sink, added the first time any
    // capture is made (before a test starts its server threads) and never
    // removed; captures come and go on it under its own lock.
    static std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_for(core::LogTarget target) {
        static std::mutex mutex;
        static std::map<core::LogTarget, std::shared_ptr<spdlog::sinks::dist_sink_mt>> hubs;
        std::lock_guard lock(mutex);
        auto& hub = hubs[target];
        if (!hub) {
            hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
            core::logger(target).sinks().push_back(hub);
        }
        return hub;
    }

    std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kv::test
