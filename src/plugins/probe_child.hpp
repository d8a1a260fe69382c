// The probe child: the engine executable started with "--scan-plugin" to
// inspect one plug-in file in a process of its own.
#pragma once

#include <string>

namespace kv::plugins {

// Installs the probe child's logging, inspects `path` as `format`, writes
// the one "KV-PROBE1 " result line to standard output and ends the process
// with code 0. Never returns.
[[noreturn]] void run_plugin_scan(const std::string& path, const std::string& format);

}  // namespace kv::plugins
