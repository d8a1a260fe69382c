#include "engine/server_stage.hpp"

#include <memory>
#include <utility>

#include "server/http/server.hpp"

namespace kv::engine {

kv::core::Status run_server_stage(boost::asio::io_context& io, ServerHandOff hand_off) {
    kv::server::ServerInputs inputs{
        .engine_state = hand_off.session,
        .event_tx = hand_off.events,
        .commands = std::make_shared<kv::audio::AudioCommandSenders>(hand_off.commands),
        .observer = hand_off.observer,
        .token = hand_off.client_token,
        .shutdown_notifier = hand_off.shutdown,
    };
    // The rest of the hand-off stays alive on this frame while the server
    // runs, so no channel towards the engine's threads closes under them.
    return kv::server::run_server(io, std::move(inputs));
}

}  // namespace kv::engine
