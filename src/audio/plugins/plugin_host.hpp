// The plug-in host thread "kv-plugin-host" and the records of its channels:
// commands in (bounded, from the server and the audio thread), replies to
// the audio thread (two unbounded hand-over channels) and notification texts
// to the event pump (unbounded JSON event texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"

namespace kv::audio {

inline constexpr std::size_t kPluginHostCommandCapacity = 512;

// The kinds of request to the host thread. The numbers are the contract with
// the thread, which dispatches on them: insert loads come before instrument
// loads.
enum class PluginHostKind : std::uint8_t {
    LoadClapInsert = 0,      // sample_rate, track, instance_id, path, plugin_id
    LoadVst3Insert = 1,      // as LoadClapInsert
    UnloadInsert = 2,        // track, instance_id
    LoadClapInstrument = 3,  // sample_rate, track, path, plugin_id
    LoadVst3Instrument = 4,  // as LoadClapInstrument
    UnloadInstrument = 5,    // track
    GetParams = 6,           // track, instance_id
    SetParam = 7,            // param_id, value, track, instance_id
    SaveState = 8,           // track, instance_id
    LoadState = 9,           // track, instance_id, state
    OpenEditor = 10,         // track, instance_id, owner_window
    CloseEditor = 11,        // track, instance_id
    PinEditor = 12,          // pinned, track, instance_id
    CaptureEditor = 13,      // track, instance_id
    CheckSampleRate = 14,    // sample_rate
};

// One request to the host thread: its kind and the fields that kind uses
// (the others keep their defaults). Owns its texts and bytes; moved by value
// through the channel.
struct PluginHostCommand {
    PluginHostKind kind = PluginHostKind::CheckSampleRate;
    double sample_rate = 0.0;
    std::string track{};
    std::string instance_id{};
    std::string path{};
    std::string plugin_id{};
    std::uint32_t param_id = 0;
    double value = 0.0;
    std::vector<std::uint8_t> state{};
    std::optional<std::uint64_t> owner_window{};
    bool pinned = false;
};

// Reply after an insert load or unload; the plug-in instance joins with the
// plug-in interfaces.
struct InsertReply {
    std::string track_id;
    std::string plugin_id;
};

// Reply after an instrument load or clear; the instance joins likewise.
struct InstrumentReply {
    std::string track_id;
};

// Body of "kv-plugin-host": serves commands until the command channel
// disconnects (in the engine: for the rest of the process's life). Own
// thread only; blocks.
void plugin_host_thread(kv::core::UnboundedSender<InsertReply> insert_replies,
                        kv::core::UnboundedSender<InstrumentReply> instrument_replies,
                        kv::core::UnboundedSender<std::string> notifications,
                        kv::core::BoundedReceiver<PluginHostCommand> commands, AudioCommandSenders senders);

}  // namespace kv::audio
