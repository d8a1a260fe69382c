#include "audio/plugins/plugin_host.hpp"

#include <chrono>

namespace kv::audio {

void plugin_host_thread(kv::core::UnboundedSender<InsertReply> insert_replies,
                        kv::core::UnboundedSender<InstrumentReply> instrument_replies,
                        kv::core::UnboundedSender<std::string> notifications,
                        kv::core::BoundedReceiver<PluginHostCommand> commands, AudioCommandSenders senders) {
    // Loading and driving plug-ins joins with plug-in hosting; until then the
    // thread keeps its channel ends and waits for commands until the senders go.
    (void)insert_replies;
    (void)instrument_replies;
    (void)notifications;
    (void)senders;
    for (;;) {
        auto cmd = commands.recv_timeout(std::chrono::seconds(1));
        if (!cmd && cmd.error() == kv::core::TryRecvError::Disconnected) return;
    }
}

}  // namespace kv::audio
