// The plug-in host arms of the dispatcher.
#pragma once

#include <optional>
#include <string>

#include "server/dispatch/dispatcher.hpp"

namespace kv::audio {
struct PluginHostStatus;
}

namespace kv::server {

bool run_plugin_arm(EngineAction& action, const ArmContext& ctx);  // hosted plug-in loads, parameters, state

// The "host_busy" error text when another plug-in has been loading for more
// than the 45 s grace; none otherwise (also for the same path, or without a
// host).
[[nodiscard]] std::optional<std::string> load_refusal_for_busy_host(audio::PluginHostStatus* status,
                                                                    const std::string& path, double now_ms);

}  // namespace kv::server
