/*
 * Builds a server AppState on real command channels and keeps their receiving ends, so a test can
 * read what the server sent in the form the audio thread would apply.
 */
#include "test_app.hpp"

#include "audio/engine/install_mailbox.hpp"

namespace kv::test {

std::optional<audio::AudioCommand> TestApp::next_general() {
    while (auto c = command_rx.general.try_recv()) {
        // Resolving works on the command in place, so it has to come before the move; a ticket
        // that does not resolve is dropped and the loop takes the next command.
        if (audio::resolve_install_ticket_rt(command_rx.installs.get(), *c)) return std::move(*c);
    }
    return std::nullopt;
}

std::unique_ptr<TestApp> make_test_app(std::string token, std::vector<std::string> extra,
                                       std::size_t event_capacity, std::size_t event_bytes) {
    auto [event_tx, event_rx] = core::broadcast_channel<server::EventText>(
        event_capacity, core::BroadcastByteBound<server::EventText>{event_bytes, &server::event_text_bytes});
    // The channels come first because the observer state below takes the senders'
    // refused_commands.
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
