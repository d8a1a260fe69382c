/*
 * Exercises the folder scan, the scan event, the choice of format from a path, and the
 * classification run with a fake probe in place of real plugins. The fixture gives a test its own
 * folder, catalogue and quarantine list, and its services record what is probed and what is sent.
 * A test first puts files, catalogue entries and quarantine entries in place, then calls the run,
 * which works on several threads, and reads the records only once the call has returned. The
 * events show what clients hear, and the catalogue snapshot what was kept.
 */
#include "server/jobs/plugin_scan_jobs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kv::server {
namespace {

namespace fs = std::filesystem;

class ScanJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side out of each
        // other's folders.
        root_ = fs::path(::testing::TempDir()) /
                ("kv_scanjobs_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left a folder of this name, and its files would
        // be found by the scan.
        fs::remove_all(root_);
        fs::create_directories(root_ / "plugins");
        catalog_ = std::make_unique<plugins::PluginCatalog>(root_ / "plugin-catalog.json");
        quarantine_ = std::make_unique<plugins::QuarantineList>(root_ / "plugin-quarantine.json");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The temporary stream is closed at the end of its statement, so the file is on disk before
    // its path is returned. The path is built from the same root as folder(), which lets tests
    // compare it directly with the paths a scan probes.
    std::string plugin(const std::string& name) {
        const fs::path p = root_ / "plugins" / name;
        std::ofstream(p) << "x";
        return p.string();
    }
    [[nodiscard]] std::string folder() const { return (root_ / "plugins").string(); }

    // Services whose probe answers every path with `answer(path)`.
    ClassifyServices services(std::function<std::vector<nlohmann::json>(const std::string&)> answer) {
        ClassifyServices s;
        // The lambda holds its own copy of answer but points back to the fixture, so the services
        // must not outlive the test. The answer runs with mutex_ held: probes take turns, and an
        // answer that sent an event or locked mutex_ itself would deadlock.
        s.probe = [this, answer](const std::string& path, const std::string&) {
            std::lock_guard lock(mutex_);
            probed_.push_back(path);
            return answer(path);
        };
        s.send = [this](const nlohmann::json& ev) {
            std::lock_guard lock(mutex_);
            events_.push_back(ev);
        };
        // Plain pointers: the fixture keeps ownership, and tests look at the same two objects
        // after the run.
        s.quarantine = quarantine_.get();
        s.catalog = catalog_.get();
        s.default_folders = {{folder(), plugins::PluginFormat::Clap}};
        return s;
    }

    // Keeps the order of arrival. It reads events_ without the lock, so call it only after the run
    // has returned; each event must have an "event" key, since looking up a missing key in a const
    // json object is undefined.
    std::vector<nlohmann::json> named(const std::string& name) {
        std::vector<nlohmann::json> out;
        for (const auto& e : events_) {
            if (e["event"] == name) out.push_back(e);
        }
        return out;
    }

    static std::vector<nlohmann::json> clap_report(const std::string& name, bool instrument) {
        return {nlohmann::json{{"event", "PLUGIN_INSPECTED"},
                               {"ok", true},
                               {"plugins", {{{"id", "kv." + name}, {"name", name}, {"vendor", "V"},
                                             {"is_instrument", instrument}}}}}};
    }

    fs::path root_;
    std::unique_ptr<plugins::PluginCatalog> catalog_;
    std::unique_ptr<plugins::QuarantineList> quarantine_;
    // Guards probed_ and events_ while workers are running.
    std::mutex mutex_;
    std::vector<std::string> probed_;
    std::vector<nlohmann::json> events_;
};

TEST_F(ScanJobs, SortedByLowerCaseNameAndAnExtraFolderEqualToADefaultGivesEachPluginOnce) {
    plugin("b.clap");
    plugin("A.clap");
    plugin("a.clap");
    // The hex escape ends at "r" because that is no hex digit; a following letter from a to f
    // would be read as part of it.
    plugin("\xc3\x84rger.clap");  // "Ärger": sorts after the ASCII names by its lower-case bytes
    const std::vector<plugins::PluginFolder> defaults = {{folder(), plugins::PluginFormat::Clap}};
    // The same folder given twice: taking both walks as they come would list eight entries, not
    // four.
    const std::vector<std::string> extra = {folder()};
    const auto found = scan_plugin_folders(defaults, extra, *catalog_);
    std::vector<std::string> names;
    for (const auto& e : found) names.push_back(e.name);
    // "A" and "a" keep the walk's order between them; listing order is the
    // system's, so only the set of the two is fixed.
    ASSERT_EQ(names.size(), 4U);
    EXPECT_EQ((std::set<std::string>{names[0], names[1]}), (std::set<std::string>{"A", "a"}));
    EXPECT_EQ(names[2], "b");
    EXPECT_EQ(names[3], "\xc3\x84rger");
}

TEST_F(ScanJobs, ScannedEventCarriesCapabilitiesAndTheQuarantine) {
    // The first entry has no known category, so its JSON leaves is_instrument out. The second is
    // named "Synth" although its file is S.vst3, which shows that the name comes from the entry
    // and not from the path.
    const std::vector<plugins::PluginScanEntry> found = {
        {"/p/a.clap", "a", plugins::PluginFormat::Clap, std::nullopt},
        {"/p/S.vst3", "Synth", plugins::PluginFormat::Vst3, true}};
    const std::vector<plugins::QuarantineEntry> q = {{"/p/x.clap", "CLAP", "crash", "d", "0.5.1", 5}};
    const nlohmann::json ev = plugins_scanned_event(found, core::PluginHostingFeatures{}, q);
    EXPECT_EQ(ev["event"], "PLUGINS_SCANNED");
    EXPECT_EQ(ev["plugins"], nlohmann::json::parse(R"([{"path":"/p/a.clap","name":"a","format":"CLAP"},
        {"path":"/p/S.vst3","name":"Synth","format":"VST3","is_instrument":true}])"));
    EXPECT_EQ(ev["capabilities"], core::plugin_hosting_features_json({}));
    EXPECT_EQ(ev["quarantined"], nlohmann::json::parse(R"([{"path":"/p/x.clap","format":"CLAP","reason":"crash",
        "detail":"d","engine_version":"0.5.1","at_ms":5}])"));
}

TEST(ClassifyFormat, ExplicitPaths) {
    EXPECT_EQ(classify_format_of("/x/Synth.CLAP"), "CLAP");
    // A file name that is only ".clap" has no extension for std::filesystem, so this case holds
    // only if the end of the text is compared. Without the dot, as in the next case, the answer
    // falls back to VST3.
    EXPECT_EQ(classify_format_of(".clap"), "CLAP");
    EXPECT_EQ(classify_format_of("clap"), "VST3");
    EXPECT_EQ(classify_format_of("/x/Synth.dll"), "VST3");
    EXPECT_EQ(classify_format_of("/x/Synth.vst3"), "VST3");
}

TEST_F(ScanJobs, TenItemsOnFourWorkersReportEachDoneValueOnce) {
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) paths.push_back(plugin("p" + std::to_string(i) + ".clap"));
    std::atomic<bool> running{true};
    run_plugin_classification(ClassifyRequest{paths, std::nullopt, false},
                              services([](const std::string& p) { return clap_report(fs::path(p).stem(), false); }),
                              running);
    EXPECT_FALSE(running.load());
    const auto progress = named("PLUGIN_CATEGORIZE_PROGRESS");
    // One report of 0 before the work, then one for each of the ten items.
    ASSERT_EQ(progress.size(), 11U);
    EXPECT_EQ(progress[0], (nlohmann::json{{"event", "PLUGIN_CATEGORIZE_PROGRESS"}, {"done", 0}, {"total", 10}}));
    // Workers may send their reports out of order, so only the values are compared; a multiset
    // still catches one that is repeated or missing.
    std::multiset<int> done;
    for (std::size_t i = 1; i < progress.size(); ++i) done.insert(progress[i]["done"].get<int>());
    EXPECT_EQ(done, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(named("PLUGIN_CATEGORIZED").size(), 10U);
    ASSERT_EQ(events_.back()["event"], "PLUGIN_CATEGORIZE_DONE");
    EXPECT_EQ(events_.back()["total"], 10);
    EXPECT_EQ(events_.back()["catalog"].size(), 10U);
    EXPECT_EQ(catalog_->snapshot().size(), 10U);
}

TEST_F(ScanJobs, CurrentCatalogueEntriesAndQuarantinedPluginsAreSkipped) {
    const std::string known = plugin("known.clap");
    const std::string bad = plugin("bad.clap");
    const std::string fresh = plugin("fresh.clap");
    // Of the three files, this one is in the catalogue, the next is quarantined, and only
    // fresh.clap is left to probe.
    catalog_->upsert(known, "CLAP", false, "Known", "V", "kv.known");
    quarantine_->quarantine_plugin(bad, "CLAP", "crash", "terminated by signal");
    std::atomic<bool> running{true};
    // "paths" empty behaves as absent: the folders are scanned.
    run_plugin_classification(ClassifyRequest{std::vector<std::string>{}, std::nullopt, false},
                              services([](const std::string&) { return clap_report("x", true); }), running);
    EXPECT_EQ(probed_, (std::vector<std::string>{fresh}));

    // Force probes the known one again, never the quarantined one, which no
    // event mentions.
    events_.clear();
    probed_.clear();
    // The flag is still false from the first run, and this run does its work all the same.
    run_plugin_classification(ClassifyRequest{std::nullopt, std::nullopt, true},
                              services([](const std::string&) { return clap_report("x", true); }), running);
    // The order of probing depends on the workers; once sorted, fresh.clap comes before
    // known.clap.
    std::ranges::sort(probed_);
    EXPECT_EQ(probed_, (std::vector<std::string>{fresh, known}));
    // The quarantined plugin is not counted in the total either.
    EXPECT_EQ(named("PLUGIN_CATEGORIZE_PROGRESS")[0]["total"], 2);
    for (const auto& e : events_) {
        if (e["event"] != "PLUGIN_CATEGORIZE_DONE") {
            EXPECT_EQ(e.dump().find("bad.clap"), std::string::npos) << e;
        }
    }
}

TEST_F(ScanJobs, EmptyWorkListStillReportsProgressAndTheWholeCatalogue) {
    const std::string known = plugin("known.clap");
    // The category is unknown here, yet being in the catalogue is enough for the plugin to be
    // skipped.
    catalog_->upsert(known, "CLAP", std::nullopt, "Known", "", "");
    std::atomic<bool> running{true};
    run_plugin_classification(ClassifyRequest{}, services([](const std::string&) {
                                  // An ASSERT macro returns without a value, which this lambda
                                  // cannot do, so the failure is recorded and an empty answer
                                  // follows.
                                  ADD_FAILURE() << "nothing is probed";
                                  return std::vector<nlohmann::json>{};
                              }),
                              running);
    ASSERT_EQ(events_.size(), 2U);
    EXPECT_EQ(events_[0], (nlohmann::json{{"event", "PLUGIN_CATEGORIZE_PROGRESS"}, {"done", 0}, {"total", 0}}));
    EXPECT_EQ(events_[1]["event"], "PLUGIN_CATEGORIZE_DONE");
    EXPECT_EQ(events_[1]["total"], 0);
    ASSERT_EQ(events_[1]["catalog"].size(), 1U);
    // The catalogue listing writes an unknown category as null, whereas PLUGIN_CATEGORIZED leaves
    // the key out.
    EXPECT_EQ(events_[1]["catalog"][0]["is_instrument"], nullptr);
    EXPECT_EQ(events_[1]["catalog"][0]["name"], "Known");
}

TEST_F(ScanJobs, ProbeResultsBecomeCatalogueEntriesAndQuarantineAnswersPassThrough) {
    const std::string vst = plugin("Unknown.vst3");
    const std::string crashing = plugin("boom.clap");
    std::atomic<bool> running{true};
    const nlohmann::json quarantined = {{"event", "PLUGIN_INSPECTED"}, {"ok", false}, {"quarantined", true},
                                        {"path", crashing}};
    const nlohmann::json listing = {{"event", "PLUGIN_QUARANTINE"}, {"entries", nlohmann::json::array()}};
    run_plugin_classification(
        ClassifyRequest{std::vector<std::string>{vst, crashing}, std::nullopt, false},
        services([&](const std::string& p) -> std::vector<nlohmann::json> {
            // The return type is spelled out above because it cannot be deduced from a braced
            // list. Of these two answers the first reaches the clients and the second is dropped.
            if (p == crashing) return {quarantined, listing};
            // Two summary-capable reports: two upserts, the second kept.
            return {nlohmann::json{{"ok", true}, {"module", {{"loaded", true}, {"is_instrument", nullptr}}}},
                    nlohmann::json{{"ok", true}, {"module", {{"loaded", true}, {"is_instrument", true}}}}};
        }),
        running);
    const auto categorized = named("PLUGIN_CATEGORIZED");
    // Both come from the one probe of the VST3 file, so their order is fixed: the null report
    // first, then the true one.
    ASSERT_EQ(categorized.size(), 2U);
    EXPECT_FALSE(categorized[0].contains("is_instrument"));
    // Neither report names a format, so it has to come from the path.
    EXPECT_EQ(categorized[0]["format"], "VST3");
    EXPECT_EQ(categorized[1]["is_instrument"], true);
    EXPECT_EQ(named("PLUGIN_INSPECTED"), (std::vector<nlohmann::json>{quarantined}));
    EXPECT_TRUE(named("PLUGIN_QUARANTINE").empty());
    // The crashing plugin leaves no entry.
    ASSERT_EQ(catalog_->snapshot().size(), 1U);
    EXPECT_EQ(catalog_->snapshot()[0].is_instrument, true);
}

}  // namespace
}  // namespace kv::server
