#include "engine/server_stage.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "platform/audio/audio_device.hpp"
#include "server/http/server.hpp"

namespace kv::engine {
namespace {

// Whether the low-latency host exists, asked on a thread of its own: the
// JACK client library can wait for ever on a lock a killed process left in
// its shared state, and the control server must come up regardless. An
// answer that takes longer than two seconds counts as "not present".
bool low_latency_host_present() {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answer->get_future();
    std::thread([answer] { answer->set_value(kv::platform::low_latency_host_available()); }).detach();
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    return result.get();
}

}  // namespace

kv::core::Status run_server_stage(boost::asio::io_context& io, ServerHandOff hand_off) {
    kv::server::ServerInputs inputs{
        .engine_state = hand_off.session,
        .event_tx = hand_off.events,
        .commands = std::make_shared<kv::audio::AudioCommandSenders>(hand_off.commands),
        .observer = hand_off.observer,
        .viz_rx = std::move(hand_off.viz_frames),
        .token = hand_off.client_token,
        .shutdown_notifier = hand_off.shutdown,
        .low_latency_host = low_latency_host_present(),
        .plugin_host_commands = hand_off.plugin_host_commands,
        .recorder = hand_off.recorder,
        .recorder_commands = hand_off.recorder_commands,
        .recorder_takes = std::move(hand_off.recorder_takes),
        .input_capture = hand_off.input_capture,
        .midi_out_control = hand_off.midi_out_control,
        .midi_out = hand_off.midi_out,
    };
    // The rest of the hand-off stays alive on this frame while the server
    // runs, so no channel towards the engine's threads closes under them.
    return kv::server::run_server(io, std::move(inputs), hand_off.viz_readers);
}

}  // namespace kv::engine
