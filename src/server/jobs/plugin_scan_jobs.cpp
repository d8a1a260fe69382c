/*
 * Finds plug-ins on disk, probes them for name, vendor and instrument flag, and tells clients the
 * outcome as JSON events. A scan walks folders and returns a sorted list; classification can start
 * from that list, drop what is quarantined or already catalogued, and let several workers probe
 * the rest. Probe answers pass through one summary parser, and those that yield a summary go into
 * the plug-in catalogue before clients are told. The jobs run on detached threads, so they own
 * copies of their inputs; a heavy-job slot limits inspections, while one process-wide flag admits
 * a single classification at a time.
 */
#include "server/jobs/plugin_scan_jobs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/log/log.hpp"
#include "plugins/plugin_probe.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/dir_listing.hpp"

namespace kv::server {
namespace {

// Follows symbolic links, as stat does. A path that is missing or can't be read counts as no
// directory, so the scan passes over it without an error.
bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

nlohmann::json categorized_event(const ClassifyItem& item, const plugins::ProbeSummary& summary) {
    nlohmann::json ev = nlohmann::json::object();
    ev["event"] = "PLUGIN_CATEGORIZED";
    ev["path"] = item.path;
    ev["format"] = item.format;
    ev["name"] = summary.name;
    ev["vendor"] = summary.vendor;
    ev["plugin_id"] = summary.plugin_id;
    // The key is left out when the probe could not tell, so a client can keep "unknown" apart from
    // false.
    if (summary.is_instrument) ev["is_instrument"] = *summary.is_instrument;
    return ev;
}

nlohmann::json progress_event(std::size_t done, std::size_t total) {
    return nlohmann::json{{"event", "PLUGIN_CATEGORIZE_PROGRESS"}, {"done", done}, {"total", total}};
}

// Tests the type at each step because get<bool>() throws on a value that is not a boolean; a
// missing or odd field simply reads as false.
bool quarantined_flag(const nlohmann::json& event) {
    if (!event.is_object()) return false;
    const auto it = event.find("quarantined");
    return it != event.end() && it->is_boolean() && it->get<bool>();
}

// State shared by the workers of one run. The items are filled in before the first worker starts
// and only read afterwards, so they need no lock; the two counters are atomic. They differ while
// probes are under way: with three items taken and one finished, next is 3 and done is 1.
struct ClassifyShared {
    std::vector<ClassifyItem> items;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
};

void classification_worker(ClassifyShared& run, const ClassifyServices& services) {
    const std::size_t total = run.items.size();
    for (;;) {
        // Taking the index and advancing the counter is one atomic step, so no two workers probe
        // the same item. At the end each worker draws one index past the list and leaves, so next
        // may finish above total.
        const std::size_t i = run.next.fetch_add(1);
        if (i >= total) return;
        const ClassifyItem& item = run.items[i];
        for (const nlohmann::json& event : services.probe(item.path, item.format)) {
            if (auto summary = plugins::probe_report_summary(event)) {
                // Recorded before it is sent, so a client reacting to the event finds the plug-in
                // in the catalogue.
                services.catalog->upsert(item.path, item.format, summary->is_instrument, summary->name,
                                         summary->vendor, summary->plugin_id);
                services.send(categorized_event(item, *summary));
            } else if (quarantined_flag(event)) {
                // A quarantine answer carries no summary, so it is forwarded as it came. Answers
                // that are neither are dropped here.
                services.send(event);
            }
        }
        // fetch_add returns the old value, hence the + 1: the first item finished reports 1, and
        // the last reports total. Workers send independently, so these events may go out slightly
        // out of order.
        services.send(progress_event(run.done.fetch_add(1) + 1, total));
    }
}

// Gives the slot back however the job ends.
struct PluginScanJobsHeavySlot {
    PluginScanJobsHeavySlot() = default;
    // Moving takes the duty to release along and leaves the source with held false. The guard
    // passes through several moves on its way into the thread, yet the slot is given back exactly
    // once.
    PluginScanJobsHeavySlot(PluginScanJobsHeavySlot&& other) noexcept : held(std::exchange(other.held, false)) {}
    PluginScanJobsHeavySlot(const PluginScanJobsHeavySlot&) = delete;
    PluginScanJobsHeavySlot& operator=(const PluginScanJobsHeavySlot&) = delete;
    PluginScanJobsHeavySlot& operator=(PluginScanJobsHeavySlot&&) = delete;
    ~PluginScanJobsHeavySlot() {
        if (held) release_heavy_job_slot();
    }
    // True from construction, so a guard may only be created after try_take_heavy_job_slot() has
    // succeeded.
    bool held = true;
};

}  // namespace

std::vector<plugins::PluginScanEntry> scan_plugin_folders(std::span<const plugins::PluginFolder> defaults,
                                                        std::span<const std::string> extra_dirs,
                                                        plugins::PluginCatalog& catalog) {
    std::vector<plugins::PluginFolder> folders(defaults.begin(), defaults.end());
    // An extra folder does not say which format it holds, so it is queued for both.
    for (const std::string& dir : extra_dirs) {
        folders.push_back({dir, plugins::PluginFormat::Vst3});
        folders.push_back({dir, plugins::PluginFormat::Clap});
    }
    std::vector<plugins::PluginScanEntry> found;
    for (const plugins::PluginFolder& folder : folders) {
        if (is_directory(folder.path)) plugins::scan_plugin_dir(folder.path, folder.format, catalog, found);
    }
    std::vector<std::string> keys;
    keys.reserve(found.size());
    for (const auto& e : found) keys.push_back(unicode_lower_key(e.name));
    std::vector<std::size_t> order(found.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices rather than entries, so keys[i] still belongs to found[i]. For names "Zed",
    // "alpha", "Beta" the order becomes 1, 2, 0. Equal keys keep the order of the walk, defaults
    // before extras.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    // A path found twice (a folder walked as a default and as an extra one)
    // is reported once, even when a plug-in of the same lower-case name
    // sorts between the two copies.
    std::vector<plugins::PluginScanEntry> out;
    out.reserve(found.size());
    std::unordered_set<std::string> kept;
    for (const std::size_t i : order) {
        // The set copies the path before the entry is moved out below. Of several hits with one
        // path, the first in sorted order stays.
        if (!kept.insert(found[i].path).second) continue;
        out.push_back(std::move(found[i]));
    }
    return out;
}

std::vector<plugins::PluginScanEntry> scan_plugin_folders(std::span<const std::string> extra_dirs) {
    const auto defaults = plugins::default_plugin_folders();
    return scan_plugin_folders(defaults, extra_dirs, plugins::process_catalog());
}

nlohmann::json plugins_scanned_event(const std::vector<plugins::PluginScanEntry>& plugins,
                                     const core::PluginHostingFeatures& hosting,
                                     const std::vector<plugins::QuarantineEntry>& quarantined) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : plugins) {
        nlohmann::json item = {{"path", p.path}, {"name", p.name}, {"format", plugins::plugin_format_text(p.format)}};
        if (p.is_instrument) item["is_instrument"] = *p.is_instrument;
        list.push_back(std::move(item));
    }
    nlohmann::json ev = nlohmann::json::object();
    ev["event"] = "PLUGINS_SCANNED";
    ev["plugins"] = std::move(list);
    ev["capabilities"] = core::plugin_hosting_features_json(hosting);
    // Takes just the array out of the full quarantine event, so both events describe entries in
    // the same form.
    ev["quarantined"] = plugins::plugin_quarantine_event(quarantined)["entries"];
    return ev;
}

void record_probe_answers(const std::vector<nlohmann::json>& events, const std::string& path,
                          const std::string& format, plugins::PluginCatalog& catalog) {
    for (const nlohmann::json& event : events) {
        if (auto summary = plugins::probe_report_summary(event)) {
            catalog.upsert(path, format, summary->is_instrument, summary->name, summary->vendor, summary->plugin_id);
        }
    }
}

void start_plugin_inspection(const AppState& app, const std::string& path, const std::string& format) {
    if (!try_take_heavy_job_slot()) {
        broadcast_event(app, nlohmann::json{{"event", "PLUGIN_INSPECTED"},
                                            {"path", path},
                                            {"format", format},
                                            {"ok", false},
                                            {"error", kTooManyInspections}});
        return;
    }
    // From here the guard owns the slot. If the thread can't be started, the closure holding it is
    // destroyed during unwinding, so the slot is free again before the failure is broadcast.
    PluginScanJobsHeavySlot slot;
    try {
        // A thread of its own, not a pool thread: the probe child is set to
        // die with the thread that started it, which must outlive it.
        std::thread([app, path, format, slot = std::move(slot)] {
            const std::vector<nlohmann::json> events = plugins::probe_plugin(path, format);
            // The catalogue holds a plug-in before any client hears of it.
            record_probe_answers(events, path, format, plugins::process_catalog());
            for (const nlohmann::json& event : events) broadcast_event(app, event);
        }).detach();
    } catch (const std::system_error&) {
        broadcast_event(app, nlohmann::json{{"event", "PLUGIN_INSPECTED"},
                                            {"path", path},
                                            {"format", format},
                                            {"ok", false},
                                            {"error", "failed to spawn the inspection thread"}});
    }
}

std::optional<plugins::QuarantineEntry> quarantined_before_load(const std::string& path, const std::string& format) {
    if (auto entry = plugins::find_quarantine_entry(path)) return entry;
    plugins::ProbeSettings settings = plugins::process_probe_settings();
    // With in-process probing there is no child to take the crash, so a trial probe would protect
    // nothing.
    if (settings.in_process || plugins::process_catalog().lookup(path)) return std::nullopt;
    // Changes this local copy only. With the fallback on, a child that could not start would lead
    // to the file being opened in this very process, which the trial is meant to avoid.
    settings.fallback_in_process = false;
    const auto events = plugins::probe_plugin_with(settings, plugins::process_quarantine(), path, format);
    record_probe_answers(events, path, format, plugins::process_catalog());
    // Asks again because the probe itself may just have added the entry.
    return plugins::find_quarantine_entry(path);
}

std::string classify_format_of(std::string_view path) {
    // Keeps size() - 5 from wrapping below zero, which would make substr throw. A path of exactly
    // ".clap" passes and gives "CLAP"; "Synth.CLAP" does too once its tail is lowered.
    if (path.size() < 5) return "VST3";
    std::string tail(path.substr(path.size() - 5));
    for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return tail == ".clap" ? "CLAP" : "VST3";
}

std::vector<ClassifyItem> classification_work_list(const ClassifyRequest& request, const ClassifyServices& services) {
    std::vector<ClassifyItem> candidates;
    // An empty list of paths counts as none given and leads to a full scan.
    if (request.paths && !request.paths->empty()) {
        for (const std::string& p : *request.paths) candidates.push_back({p, classify_format_of(p)});
    } else {
        const std::vector<std::string> extra = request.extra_dirs.value_or(std::vector<std::string>{});
        for (auto& e : scan_plugin_folders(services.default_folders, extra, *services.catalog)) {
            candidates.push_back({std::move(e.path), std::string(plugins::plugin_format_text(e.format))});
        }
    }
    std::vector<ClassifyItem> work;
    for (auto& c : candidates) {
        if (services.quarantine->find(c.path)) continue;
        // force skips only the catalogue check; the quarantine check above holds either way.
        if (!request.force && services.catalog->lookup(c.path)) continue;
        work.push_back(std::move(c));
    }
    return work;
}

void run_plugin_classification(const ClassifyRequest& request, const ClassifyServices& services,
                               std::atomic<bool>& running) {
    ClassifyShared run;
    run.items = classification_work_list(request, services);
    const std::size_t total = run.items.size();
    services.send(progress_event(0, total));
    // No more workers than items, but at least one: 2 items with a limit of 4 give 2, 10 items
    // give 4, and 0 items give one that leaves at once.
    const std::size_t workers = std::max<std::size_t>(1, std::min(total, services.max_workers));
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads.emplace_back([&] { classification_worker(run, services); });
        } catch (const std::system_error&) {
            break;  // the workers already running take the rest
        }
    }
    // If not even one thread could be started, the calling thread does all the work itself.
    if (threads.empty()) classification_worker(run, services);
    // The workers hold references to run and services, so they must end before this function
    // returns.
    for (auto& t : threads) t.join();
    // Cleared before the final event, so a client that asks for a new run on hearing it is not
    // turned away by this one.
    running.store(false);
    nlohmann::json catalog = nlohmann::json::array();
    for (const auto& e : services.catalog->snapshot()) catalog.push_back(plugins::catalog_entry_json(e));
    services.send(nlohmann::json{{"event", "PLUGIN_CATEGORIZE_DONE"}, {"total", total}, {"catalog", catalog}});
}

std::atomic<bool>& classification_running() noexcept {
    static std::atomic<bool> running{false};
    return running;
}

void start_plugin_classification(const AppState& app, ClassifyRequest request) {
    // Test and set in one step: of two requests arriving together, only one sees false and goes
    // on.
    if (classification_running().exchange(true)) {
        core::logger(core::LogTarget::ServerRoutes).debug("plugin classification already running — ignoring");
        return;
    }
    try {
        std::thread([app, request = std::move(request)] {
            ClassifyServices services;
            services.probe = [](const std::string& path, const std::string& format) {
                return plugins::probe_plugin(path, format);
            };
            // The reference is to the closure's own copy of app, which lives until the blocking
            // run below returns.
            services.send = [&app](const nlohmann::json& event) { broadcast_event(app, event); };
            services.quarantine = &plugins::process_quarantine();
            services.catalog = &plugins::process_catalog();
            services.default_folders = plugins::default_plugin_folders();
            run_plugin_classification(request, services, classification_running());
        }).detach();
    } catch (const std::system_error&) {
        // The run that would have cleared the flag never began; left set, it would block every
        // later classification.
        classification_running().store(false);
        core::logger(core::LogTarget::ServerRoutes).warn("plugin classification: failed to spawn its thread");
    }
}

}  // namespace kv::server
