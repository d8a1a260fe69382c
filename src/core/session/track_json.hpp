// JSON forms of a track and of what it contains: plug-in instances with their
// parameters, and the send list. The same track object goes into the
// snapshot's "tracks" and into the "track" of every single-track event.
// Callers build these while holding the session lock; they never fail.
#pragma once

#include <nlohmann/json.hpp>
#include <span>

#include "core/session/records.hpp"

namespace kv::core {

[[nodiscard]] nlohmann::json track_to_json_value(const Track& track);
[[nodiscard]] nlohmann::json plugin_instance_to_json_value(const PluginInstance& plugin);
[[nodiscard]] nlohmann::json plugin_param_to_json_value(const PluginParam& param);
[[nodiscard]] nlohmann::json native_sends_to_json_value(std::span<const NativeSend> sends);

}  // namespace kv::core
