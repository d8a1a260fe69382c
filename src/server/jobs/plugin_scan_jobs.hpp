// The plug-in scan jobs: SCAN_PLUGINS (the folder walk, sorted and without
// repeated paths), INSPECT_PLUGIN (one probe under a heavy-job slot) and
// CLASSIFY_PLUGINS (probes of many plug-ins on up to four workers, recorded
// in the catalogue). Every answer goes to all clients.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/session_json.hpp"
#include "plugins/plugin_catalog.hpp"
#include "plugins/quarantine.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

inline constexpr const char* kTooManyInspections =
    "too many analysis/bake/separation/inspection jobs already running";
inline constexpr std::size_t kMaxClassifyWorkers = 4;

// The folders to walk: `defaults`, then each extra folder once as VST3 and
// once as CLAP; each existing folder walked, the hits sorted (stably) by
// their Unicode lower-case name, and a hit whose path (byte for byte) was
// already kept dropped.
[[nodiscard]] std::vector<plugins::PluginScanEntry> scan_plugin_folders(std::span<const plugins::PluginFolder> defaults,
                                                                      std::span<const std::string> extra_dirs,
                                                                      plugins::PluginCatalog& catalog);
// The same over this process's default folders and catalogue.
[[nodiscard]] std::vector<plugins::PluginScanEntry> scan_plugin_folders(std::span<const std::string> extra_dirs);

// "PLUGINS_SCANNED": "plugins" (path, name, format, and is_instrument when
// known), "capabilities" and "quarantined".
[[nodiscard]] nlohmann::json plugins_scanned_event(const std::vector<plugins::PluginScanEntry>& plugins,
                                                   const core::PluginHostingFeatures& hosting,
                                                   const std::vector<plugins::QuarantineEntry>& quarantined);

// INSPECT_PLUGIN: takes a heavy-job slot and starts the inspection on a
// thread of its own, or answers the refusal "PLUGIN_INSPECTED".
void start_plugin_inspection(const AppState& app, const std::string& path, const std::string& format);

// Records every answer event that yields a summary in `catalog` under the
// job's path and format. The events themselves are passed through.
void record_probe_answers(const std::vector<nlohmann::json>& events, const std::string& path,
                          const std::string& format, plugins::PluginCatalog& catalog);

// Before a plug-in file is loaded into the engine: its quarantine entry, if
// it has one or gets one now. A file without a current catalogue entry is
// first probed in a child (blocking, up to the probe's time-out), so a
// module that crashes while it is opened is quarantined instead of ending
// the engine; a report from the child goes into the catalogue. No probe
// with KV_PLUGIN_PROBE=inproc or when no child can be started.
[[nodiscard]] std::optional<plugins::QuarantineEntry> quarantined_before_load(const std::string& path,
                                                                            const std::string& format);

// One plug-in to classify.
struct ClassifyItem {
    std::string path;
    std::string format;  // "CLAP" or "VST3"

    bool operator==(const ClassifyItem&) const = default;
};

// The format of an explicit path: "CLAP" for a name ending in ".clap"
// (ASCII case ignored) longer than four bytes, else "VST3".
[[nodiscard]] std::string classify_format_of(std::string_view path);

// What a classification run uses; the process's own in the job, others in
// tests.
struct ClassifyServices {
    std::function<std::vector<nlohmann::json>(const std::string& path, const std::string& format)> probe;
    std::function<void(const nlohmann::json& event)> send;
    plugins::QuarantineList* quarantine = nullptr;
    plugins::PluginCatalog* catalog = nullptr;
    std::vector<plugins::PluginFolder> default_folders;
    // The most workers probing at once (at least one); the job uses four.
    std::size_t max_workers = kMaxClassifyWorkers;
};

struct ClassifyRequest {
    std::optional<std::vector<std::string>> paths;
    std::optional<std::vector<std::string>> extra_dirs;
    bool force = false;
};

// The work list: candidates (the explicit paths, or the scan), without the
// quarantined ones and, unless `force`, without those the catalogue holds
// as current.
[[nodiscard]] std::vector<ClassifyItem> classification_work_list(const ClassifyRequest& request,
                                                                 const ClassifyServices& services);

// The whole run: first progress ("done" 0), up to `max_workers` workers probing the
// work list (each result with a summary upserted and sent as
// "PLUGIN_CATEGORIZED", quarantine answers forwarded, progress after each
// item), `running` cleared, then "PLUGIN_CATEGORIZE_DONE" with the whole
// catalogue. Blocks until done.
void run_plugin_classification(const ClassifyRequest& request, const ClassifyServices& services,
                               std::atomic<bool>& running);

// True while a classification runs: one run at a time per engine process.
[[nodiscard]] std::atomic<bool>& classification_running() noexcept;

// CLASSIFY_PLUGINS: starts the run on a thread of its own unless one is
// running (then only a DEBUG line).
void start_plugin_classification(const AppState& app, ClassifyRequest request);

}  // namespace kv::server
