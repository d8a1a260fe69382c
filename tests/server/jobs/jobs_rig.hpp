// A server context with the recorder's request channel and the event
// stream held by the test, for the render, recording and take jobs.
#pragma once

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../support/test_app.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/session/session_state.hpp"

namespace kv::test {

struct JobsRig {
    std::unique_ptr<TestApp> test = make_test_app();
    server::EventReceiver events = test->app().event_tx.subscribe();
    core::UnboundedReceiver<audio::TakeRequest> requests;
    std::filesystem::path dir;

    explicit JobsRig(const std::string& name) {
        auto [tx, rx] = core::unbounded_channel<audio::TakeRequest>();
        app().recorder_tx = tx;
        requests = std::move(rx);
        dir = std::filesystem::temp_directory_path() / ("kv-jobs-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.transport.bpm = 120.0;
    }
    ~JobsRig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    JobsRig(const JobsRig&) = delete;
    JobsRig& operator=(const JobsRig&) = delete;

    server::AppState& app() { return test->app(); }

    // The next event named `name`, letting others pass; none after `wait`.
    // An awaited event returns as soon as it comes, so the default bound is
    // generous (a loaded machine may not run the job's thread for seconds);
    // a check that an event does not come passes its own short wait.
    std::optional<nlohmann::json> event(const std::string& name,
                                        std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = events.recv_timeout(std::chrono::milliseconds(20));
            if (!text) continue;
            auto j = nlohmann::json::parse(**text);
            if (j.value("event", "") == name) return j;
        }
        return std::nullopt;
    }

    void add_track(const std::string& id) {
        core::Track t;
        t.id = id;
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.tracks.push_back(t);
    }

    // Every engine command waiting on either channel, by variant index.
    std::vector<std::size_t> commands() {
        std::vector<std::size_t> out;
        while (auto c = test->command_rx.priority.try_recv()) out.push_back(c->payload.index());
        while (auto c = test->next_general()) out.push_back(c->payload.index());
        return out;
    }
};

inline std::vector<float> read_f32_data(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> out((b.size() - 56) / 4);
    std::memcpy(out.data(), b.data() + 56, out.size() * 4);
    return out;
}

}  // namespace kv::test
