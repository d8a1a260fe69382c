// A render starts its hosted plug-ins from rest, as the built-in instruments
// and effects do: before its first frame the render asks the plug-in host
// thread to reset every CLAP and VST3 instance (plugins/plugin_reset.hpp)
// and waits for the answer.
//
// Threads: the render task (any non-real-time thread); polls in 1 ms steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/context/app_state.hpp"

namespace kv::server {

// How long a render waits for the plug-in host's answer: the host thread
// may first finish a command sent before the render (a load, say), and its
// own reset may take seconds on a loaded machine.
inline constexpr std::chrono::milliseconds kRenderPluginResetLimit{30000};

// Resets the hosted plug-ins for render `render_id`. Nothing to wait for
// when no plug-in has an audio side, when the engine has no host thread, or
// once another render or transport command took over. Returns the render's
// failure when the host did not answer within `limit`. Blocks.
[[nodiscard]] std::optional<std::string> reset_plugins_for_render(
    const AppState& app, std::uint32_t render_id, std::chrono::milliseconds limit = kRenderPluginResetLimit);

}  // namespace kv::server
