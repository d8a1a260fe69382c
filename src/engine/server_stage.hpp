// The last step of start-up: running the control server with everything it
// is handed, for the rest of the process's life.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/instruments/midi_out.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/broadcast.hpp"
#include "core/channel/latest.hpp"
#include "core/channel/unbounded.hpp"
#include "core/lifecycle/shutdown_signal.hpp"
#include "core/util/result.hpp"
#include "plugins/plugin_host.hpp"
#include "server/context/event_text.hpp"

namespace boost::asio {
class io_context;
}

namespace kv::core {
struct ObserverState;
struct SessionState;
}  // namespace kv::core

namespace kv::engine {

// One visualisation frame as bytes.
using VizFrameBytes = std::vector<std::uint8_t>;

// What start-up hands to the control server, in the hand-off's order.
struct ServerHandOff {
    kv::core::BoundedSender<kv::plugins::PluginHostCommand> plugin_host_commands;
    kv::core::UnboundedSender<kv::audio::TakeRequest> recorder_commands;
    kv::core::UnboundedSender<kv::audio::MidiOutControl> midi_out_control;
    kv::core::BoundedSender<kv::audio::MidiOutMessage> midi_out;
    kv::core::UnboundedReceiver<kv::audio::RecordedTake> recorder_takes;
    std::string client_token;  // empty: no token required
    std::shared_ptr<kv::core::SessionState> session;
    kv::core::BroadcastSender<kv::server::EventText> events;
    kv::audio::AudioCommandSenders commands;
    kv::core::LatestReceiver<VizFrameBytes> viz_frames;
    std::shared_ptr<kv::core::ObserverState> observer;
    std::shared_ptr<kv::audio::RecorderShared> recorder;
    std::shared_ptr<kv::core::ShutdownSignal> shutdown;
    std::shared_ptr<const kv::audio::InputCapture> input_capture;
    std::shared_ptr<std::atomic<std::uint32_t>> viz_readers;
};

// Runs the control server on `io` and blocks the calling (start-up) thread
// while it serves. Returns only when the server fails (e.g. its port cannot
// be bound); an orderly shutdown ends the process from the exit task.
[[nodiscard]] kv::core::Status run_server_stage(boost::asio::io_context& io, ServerHandOff hand_off);

}  // namespace kv::engine
