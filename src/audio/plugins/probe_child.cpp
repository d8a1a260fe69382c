/*
 * Prints one inspection report for a plug-in path and then ends the process. The entry point
 * installs logging, logs and flushes what it was asked to inspect, and writes a prefixed JSON line
 * to stdout. It does not open the plug-in: the report carries ok as false whatever the path.
 */
#include "audio/plugins/probe_child.hpp"

#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"
#include "platform/process_exit.hpp"

namespace kv::audio {
namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The report for a build whose plug-in loaders are not part of it yet: the
// inspection is reported as failed, in the report's own shape.
nlohmann::json inspection_unavailable_report(const std::string& path, const std::string& format) {
    // The two known formats are reported in capitals whatever case came in, so "Vst3" becomes
    // "VST3"; another text is passed on as given.
    std::string shown = format;
    if (equals_ascii_ci(format, "clap")) shown = "CLAP";
    if (equals_ascii_ci(format, "vst3")) shown = "VST3";
    nlohmann::json report = nlohmann::json::object();
    report["event"] = "PLUGIN_INSPECTED";
    report["path"] = path;
    report["format"] = shown;
    report["ok"] = false;
    report["error"] = "plug-in inspection is not available in this build";
    return report;
}

}  // namespace

void run_plugin_scan(const std::string& path, const std::string& format) {
    if (auto installed = kv::core::install_logging(kv::core::LogProfile::ProbeChild); !installed) {
        // With no logger to write to, the reason goes to stderr, and exit code 1 with no report
        // line marks this case.
        std::fprintf(stderr, "%s\n", installed.error().message.c_str());
        kv::platform::exit_process_now(1);
    }
    auto& log = kv::core::logger(kv::core::LogTarget::Engine);
    log.info("probe: inspecting {} '{}'", format, path);
    kv::core::flush_logs();
    const std::string line = "KV-PROBE1 " + kv::core::write_json(inspection_unavailable_report(path, format)) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    // Exit code 0 means the report was produced, not that the inspection succeeded; that is in its
    // ok field.
    kv::platform::exit_process_now(0);
}

}  // namespace kv::audio
