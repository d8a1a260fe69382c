// Records of the commands on hosted plug-in instances: load one onto a
// track, unload it, bypass it, reorder a track's instances, ask for its
// parameters, save its state and restore a saved state. An instance is named
// by the `instance_id` given when it was loaded; `track_id` names the track
// that holds it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv::server::action {

struct LoadPlugin {
    std::string path;
    std::string plugin_id;
    std::string format;  // as text; checked when the instance is made
    std::string instance_id;
    std::optional<std::string> track_id;
};
struct UnloadPlugin {
    std::string instance_id;
    std::optional<std::string> track_id;
};
struct SetPluginBypass {
    std::string instance_id;
    bool bypassed = false;
    std::optional<std::string> track_id;
};
// One entry per instance of the track, in the new order.
struct ReorderPlugins {
    std::vector<std::string> order;
    std::optional<std::string> track_id;
};
struct GetPluginParams {
    std::string instance_id;
    std::optional<std::string> track_id;
};
struct SavePluginState {
    std::string instance_id;
    std::optional<std::string> track_id;
};
// `state` is base64 text, decoded when the state is restored.
struct LoadPluginState {
    std::string instance_id;
    std::string state;
    std::optional<std::string> track_id;
};

}  // namespace kv::server::action
