// A server context built the way start-up builds it, for tests that need an
// AppState without the rest of the engine.
#pragma once

#include <memory>

#include "audio/engine/audio_command.hpp"
#include "server/context/app_state.hpp"

namespace kv::test {

struct TestApp {
    server::AssembledState assembled;
    audio::AudioCommandReceivers command_rx;
    server::AppState& app() { return assembled.app; }
};

inline std::unique_ptr<TestApp> make_test_app(std::string token = {}, std::vector<std::string> extra = {},
                                             std::size_t event_capacity = 512) {
    auto [event_tx, event_rx] = core::broadcast_channel<server::EventText>(event_capacity);
    auto channels = audio::new_audio_command_channels();
    auto observer = core::new_observer_state({}, channels.senders.refused_commands);
    server::ServerInputs inputs{
        .engine_state = core::new_session_state(),
        .event_tx = std::move(event_tx),
        .commands = std::make_shared<audio::AudioCommandSenders>(channels.senders),
        .observer = std::move(observer),
        .token = std::move(token),
        .shutdown_notifier = std::make_shared<core::ShutdownSignal>(),
    };
    auto t = std::make_unique<TestApp>(TestApp{
        .assembled = server::assemble_app_state(std::move(inputs), std::move(extra)),
        .command_rx = std::move(channels.receivers),
    });
    return t;
}

}  // namespace kv::test
