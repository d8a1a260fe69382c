// Records of the plug-in scan, inspection and classification commands. The
// reader compares no paths or format words with what exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv::server::action {

// none and an empty list differ in the record; the array form must give the
// element (null for none).
struct ScanPlugins {
    std::optional<std::vector<std::string>> extra_dirs;
};
struct InspectPlugin {
    std::string path;
    std::string format;  // "CLAP" or "VST3"; other words are the probe's to judge
};
struct ClassifyPlugins {
    std::optional<std::vector<std::string>> paths;  // none or empty: the plug-in folders
    std::optional<std::vector<std::string>> extra_dirs;
    bool force = false;  // probe again what the catalogue holds
};

}  // namespace kv::server::action
