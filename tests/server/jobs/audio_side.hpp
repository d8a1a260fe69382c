// A stand-in for the engine's side of a render, for the render tests: a
// thread that takes every command from both channels as the audio thread
// would (kept for the test to read), counts rendered blocks, and lets the
// schedule builder's recorded progress keep up with what was requested.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../support/test_app.hpp"
#include "audio/engine/audio_command.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::test {

class AudioSide {
public:
    explicit AudioSide(TestApp& test) : test_(test) {
        thread_ = std::thread([this] { run(); });
    }
    ~AudioSide() {
        stop_.store(true);
        thread_.join();
    }
    AudioSide(const AudioSide&) = delete;
    AudioSide& operator=(const AudioSide&) = delete;

    // Every command sent up to this call and not handed out yet, in the
    // order taken: waits (up to 10 s) until both channels are drained up to
    // where their senders stood.
    std::vector<audio::AudioCommand> take_commands() {
        const audio::AudioCommandSenders& senders = *test_.app().commands;
        const std::uint64_t priority = senders.priority.sent_position();
        const std::uint64_t general = senders.general.sent_position();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((senders.priority.taken_position() < priority || senders.general.taken_position() < general) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The last ones taken may still be on their way into the list.
        std::lock_guard pass(pass_);
        std::lock_guard lock(mutex_);
        return std::exchange(taken_, {});
    }

    // While false, the stand-in builder records no progress.
    std::atomic<bool> builder_keeps_up{true};
    // While false, no command is taken and no block rendered.
    std::atomic<bool> renders{true};

private:
    void run() {
        server::AppState& app = test_.app();
        while (!stop_.load()) {
            if (renders.load()) {
                std::lock_guard pass(pass_);
                std::vector<audio::AudioCommand> block;
                while (auto c = test_.command_rx.priority.try_recv()) block.push_back(std::move(*c));
                for (std::size_t i = 0; i < audio::kGeneralDrainPerBlock; ++i) {
                    auto c = test_.next_general();
                    if (!c) break;
                    block.push_back(std::move(*c));
                }
                if (!block.empty()) {
                    std::lock_guard lock(mutex_);
                    for (auto& c : block) taken_.push_back(std::move(c));
                }
                app.observer->engine_samples.fetch_add(128);
            }
            if (builder_keeps_up.load()) {
                app.schedule_progress->built.store(app.schedule_progress->requested.load());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    TestApp& test_;
    std::atomic<bool> stop_{false};
    std::mutex pass_;  // held for one pass: taking and listing
    std::mutex mutex_;
    std::vector<audio::AudioCommand> taken_;
    std::thread thread_;
};

}  // namespace kv::test
