// The plug-in host thread "kv-plugin-host" and the records of its channels:
// commands in (bounded, from the server and the audio thread), replies to
// the audio thread (two unbounded hand-over channels) and notification texts
// to the event pump (unbounded JSON event texts).
#pragma once

#include <cstddef>
#include <string>

#include "audio/engine/audio_command.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"

namespace kv::audio {

inline constexpr std::size_t kPluginHostCommandCapacity = 512;

// One request to the host thread; its kinds come with plug-in hosting.
struct PluginHostCommand {};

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
