// The one path from the dispatcher to the plug-in host thread: a request is
// put on the plug-in host command channel straight from the dispatcher's
// task (never through the audio thread), and the host thread reports every
// outcome itself. A request the channel refuses is reported to every client.
#pragma once

#include "plugins/plugin_host.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// Queues `command`; true when queued. Kinds that need running streams (the
// loads and unloads, SetParam, SaveState) first lift a stream suspension
// (INFO "Plugin command needs an active stream — resuming audio streams").
// A refusal drops the command, logs the reason at ERROR and broadcasts
// {"event":"ERROR","message":reason}. Any non-real-time thread; never blocks.
bool send_plugin_host_command(const AppState& app, plugins::PluginHostCommand command);

// The rate a plug-in is activated at: the running stream's, else the
// requested one, else 48 kHz. Takes the session lock.
[[nodiscard]] double current_sample_rate(const AppState& app);

}  // namespace kv::server
