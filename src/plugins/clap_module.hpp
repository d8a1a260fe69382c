// The CLAP module cache that instance loading uses, opened on its own for
// inspection: no plug-in instance is created.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "plugins/clap_abi.hpp"

namespace kv::plugins {

struct ClapModule;  // one loaded .clap file, initialised once

// A module through the process-wide cache (the entry's init runs once per
// module; the last reference runs its deinit). The error reads
// "load '<path>': <why>". Any non-real-time thread.
[[nodiscard]] std::expected<std::shared_ptr<ClapModule>, std::string> open_clap_module(const std::string& path);

// The module's "clap.plugin-factory", or null.
[[nodiscard]] const clapabi::clap_plugin_factory* clap_module_factory(const ClapModule& module);

}  // namespace kv::plugins
