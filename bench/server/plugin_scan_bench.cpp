// Plug-in inspection, scanning and classification, release build.
//
// Inspect: what INSPECT_PLUGIN's job does for the gain test plug-in, timed
// from the probe's start to its answer event: the release engine started as
// the probe child (--scan-plugin), its result line read, the child's group
// ended, the answer recorded in a catalogue file. Reported: p50 and p95 of
// 100 runs (the job's own dispatch hop, tens of microseconds, is not in it).
//
// Scan: SCAN_PLUGINS's work over a tree of 20,000 entries (110 folders, 500
// plug-ins, 19,390 other files) given as an extra folder: both walks, the
// sort, the event and its text. The tree is walked once before timing, so
// the file system's caches are warm.
//
// Classify: CLASSIFY_PLUGINS over 40 copies of the gain test plug-in, forced,
// with one worker and with four; each run against a fresh catalogue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/json_writer.hpp"
#include "plugins/plugin_catalog.hpp"
#include "plugins/plugin_probe.hpp"
#include "plugins/quarantine.hpp"
#include "server/jobs/plugin_scan_jobs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kGain = std::string(KV_BENCH_SCAN_DIR) + "/kv-bench-scan-gain.clap";

fs::path bench_root() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / ("kv-scan-bench-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("kv-scan-bench-" + std::to_string(::getpid()))); });
        return p;
    }();
    return root;
}

kv::plugins::ProbeSettings child_settings() {
    kv::plugins::ProbeSettings settings;
    settings.executable = KV_BENCH_ENGINE;
    settings.timeout_ms = 20000;
    return settings;
}

double percentile_ms(std::vector<double> samples, double q) {
    std::ranges::sort(samples);
    const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[at];
}

void BM_InspectGainPlugin(benchmark::State& state) {
    const fs::path dir = bench_root() / "inspect";
    fs::create_directories(dir);
    kv::plugins::QuarantineList quarantine(dir / "plugin-quarantine.json");
    kv::plugins::PluginCatalog catalog(dir / "plugin-catalog.json");
    const auto settings = child_settings();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto events = kv::plugins::probe_plugin_with(settings, quarantine, kGain, "CLAP");
        kv::server::record_probe_answers(events, kGain, "CLAP", catalog);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (events.size() != 1 || events[0].value("ok", false) != true) {
            state.SkipWithError("the probe did not answer ok");
            return;
        }
    }
    state.counters["p50_ms"] = percentile_ms(ms, 0.50);
    state.counters["p95_ms"] = percentile_ms(ms, 0.95);
}
BENCHMARK(BM_InspectGainPlugin)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 groups of 10 leaf folders; each leaf holds 3 CLAP files, 2 VST3 bundle
// folders and plain files up to 20,000 entries in all.
fs::path scan_tree() {
    static const fs::path root = [] {
        const fs::path r = bench_root() / "tree";
        constexpr int kFolders = 110;
        constexpr int kPlugins = 500;
        int files_left = 20000 - kFolders - kPlugins;
        for (int g = 0; g < 10; ++g) {
            for (int f = 0; f < 10; ++f) {
                const fs::path leaf = r / ("group" + std::to_string(g)) / ("folder" + std::to_string(f));
                fs::create_directories(leaf);
                for (int k = 0; k < 3; ++k) std::ofstream(leaf / ("Plug" + std::to_string(k) + ".clap")) << "x";
                for (int k = 0; k < 2; ++k) fs::create_directory(leaf / ("Bundle" + std::to_string(k) + ".vst3"));
                const int leaves_left = 100 - (g * 10 + f);
                const int files = files_left / leaves_left;
                files_left -= files;
                for (int k = 0; k < files; ++k) std::ofstream(leaf / ("sample" + std::to_string(k) + ".wav"));
            }
        }
        return r;
    }();
    return root;
}

void BM_ScanTwentyThousandEntries(benchmark::State& state) {
    const std::vector<std::string> extra = {scan_tree().string()};
    kv::plugins::PluginCatalog catalog(bench_root() / "scan-catalog.json");
    const std::vector<kv::plugins::PluginFolder> defaults;
    // Warms the caches and checks the count.
    if (kv::server::scan_plugin_folders(defaults, extra, catalog).size() != 500) {
        state.SkipWithError("the tree does not hold 500 plug-ins");
        return;
    }
    for (auto _ : state) {
        const auto found = kv::server::scan_plugin_folders(defaults, extra, catalog);
        const std::string text = kv::core::write_json(kv::server::plugins_scanned_event(found, {}, {}));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ScanTwentyThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClassifyFortyPlugins(benchmark::State& state) {
    const fs::path dir = bench_root() / "classify";
    fs::create_directories(dir);
    kv::server::ClassifyRequest request;
    request.paths.emplace();
    request.force = true;
    for (int i = 0; i < 40; ++i) {
        const fs::path copy = dir / ("gain" + std::to_string(i) + ".clap");
        if (!fs::exists(copy)) fs::copy_file(kGain, copy);
        request.paths->push_back(copy.string());
    }
    kv::plugins::QuarantineList quarantine(dir / "plugin-quarantine.json");
    const auto settings = child_settings();
    std::atomic<int> categorized{0};
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kv::plugins::PluginCatalog catalog(dir / ("plugin-catalog-" + std::to_string(state.range(0)) + "-" +
                                                std::to_string(run++) + ".json"));
        kv::server::ClassifyServices services;
        services.probe = [&](const std::string& path, const std::string& format) {
            return kv::plugins::probe_plugin_with(settings, quarantine, path, format);
        };
        services.send = [&](const nlohmann::json& event) {
            if (event.value("event", "") == "PLUGIN_CATEGORIZED") categorized.fetch_add(1);
        };
        services.quarantine = &quarantine;
        services.catalog = &catalog;
        services.max_workers = static_cast<std::size_t>(state.range(0));
        std::atomic<bool> running{true};
        categorized = 0;
        state.ResumeTiming();
        kv::server::run_plugin_classification(request, services, running);
        if (categorized.load() != 40) {
            state.SkipWithError("not every plug-in was categorized");
            return;
        }
    }
}
BENCHMARK(BM_ClassifyFortyPlugins)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
