/*
 * Carries out one plug-in inspection as the whole life of a process: it ties itself to its parent,
 * sets up logging, inspects, prints one result line and exits.
 */
#include "plugins/probe_child.hpp"

#include <cstdio>

#include "core/log/log.hpp"
#include "platform/child_process.hpp"
#include "platform/process_exit.hpp"
#include "plugins/plugin_inspect.hpp"

namespace kv::plugins {

void run_plugin_scan(const std::string& path, const std::string& format) {
    // A child whose engine is gone has no one to answer: it goes with it.
    kv::platform::die_with_parent();
    if (auto installed = kv::core::install_logging(kv::core::LogProfile::ProbeChild); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().message.c_str());
        kv::platform::exit_process_now(1);
    }
    kv::core::logger(kv::core::LogTarget::Engine).info("probe: inspecting {} '{}'", format, path);
    // The inspection finishes before this function writes to standard output, so a plug-in that
    // brings the process down leaves no result line.
    const std::string line = write_probe_result(inspect_plugin_module(path, format)) + "\n";
    kv::core::flush_logs();
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    kv::platform::exit_process_now(0);
}

}  // namespace kv::plugins
