// Records of the commands that address one hosted plug-in instance: a
// parameter value and its editor window. `track_id` names the track that
// holds the instance when the front end knows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv::server::action {

struct SetPluginParam {
    std::optional<std::string> track_id;
    std::string instance_id;
    std::uint32_t param_id = 0;  // the plug-in's own parameter id
    double value = 0.0;
};
struct OpenPluginEditor {
    std::optional<std::string> track_id;
    std::string instance_id;
    std::optional<std::uint64_t> host_window;  // native handle of the owning window
};
struct ClosePluginEditor {
    std::optional<std::string> track_id;
    std::string instance_id;
};
struct SetPluginEditorPinned {
    std::optional<std::string> track_id;
    std::string instance_id;
    bool pinned = false;
};
struct CapturePluginEditor {
    std::optional<std::string> track_id;
    std::string instance_id;
};

}  // namespace kv::server::action
