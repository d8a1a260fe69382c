// Inspection run in this process on the well-behaved test plug-ins (the ones
// that crash or hang while opened are only ever probed in a child).
#include "test_plugin_dirs.hpp"
#include "plugins/plugin_inspect.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace kv::plugins {
namespace {

namespace fs = std::filesystem;

// Held as std::string so the tests can append file names with +, which two string literals don't
// allow.
const std::string kProbeDir = KV_TEST_PROBE_DIR;
const std::string kClapDir = KV_TEST_CLAP_DIR;
const std::string kVst3Dir = KV_TEST_VST3_DIR;

TEST(InspectClap, GainFileListsItsDescriptor) {
    const std::string path = kClapDir + "/kv-test-gain.clap";
    // The format goes in as "clap" and comes back as "CLAP" in the report, so callers may write it
    // in either case.
    const nlohmann::json report = inspect_plugin_module(path, "clap");
    const nlohmann::json want = {
        {"event", "PLUGIN_INSPECTED"},
        {"path", path},
        {"format", "CLAP"},
        {"ok", true},
        {"plugins",
         {{{"id", "kv.test.gain"},
           {"name", "Test Gain"},
           {"vendor", "Korvel tests"},
           {"version", "1.0"},
           {"features", {"audio-effect"}},
           {"is_instrument", false}}}}};
    EXPECT_EQ(report, want);
    // JSON objects keep their keys sorted, so the text runs event, format, ok, path, plugins.
    // Character 66 is the p that opens "path": 10 for the prefix, 28 for event, 16 for format, 10
    // for ok and 2 more. The cut stops there because the path differs between build directories.
    EXPECT_EQ(write_probe_result(report).substr(0, 66),
              "KV-PROBE1 {\"event\":\"PLUGIN_INSPECTED\",\"format\":\"CLAP\",\"ok\":true,\"p");
}

TEST(InspectClap, EmptyIdLeftOutNonAsciiNameIntactMissingNameIsTheId) {
    const std::string path = kProbeDir + "/kv-probe-odd.clap";
    const nlohmann::json report = inspect_plugin_module(path, "CLAP");
    ASSERT_EQ(report["ok"], true) << report.dump();
    // An entry without an id could not be addressed later, so none is listed. A missing name falls
    // back to the id, while a missing vendor or version becomes an empty string and missing
    // features an empty array; the keys are present in both entries.
    const nlohmann::json want = nlohmann::json::parse(R"([
        {"id":"kv.probe.odd","name":"Grüße Synth ✓","vendor":"Korvel tests","version":"2.1",
         "features":["instrument","synthesizer"],"is_instrument":true},
        {"id":"kv.probe.noname","name":"kv.probe.noname","vendor":"","version":"","features":[],
         "is_instrument":false}])");
    EXPECT_EQ(report["plugins"], want);
}

TEST(InspectClap, MixedFileMarksOnlyItsInstrument) {
    const nlohmann::json report = inspect_plugin_module(kClapDir + "/kv-test-mixed.clap", "CLAP");
    ASSERT_EQ(report["ok"], true);
    // ASSERT rather than EXPECT, as the next lines index the first two entries of a const array,
    // which must exist.
    ASSERT_GE(report["plugins"].size(), 2U);
    EXPECT_EQ(report["plugins"][0]["is_instrument"], true);  // "  Instrument " with spaces
    EXPECT_EQ(report["plugins"][1]["is_instrument"], false);
}

TEST(InspectFailures, ErrorTexts) {
    const std::string missing = kProbeDir + "/absent.clap";
    const nlohmann::json no_file = inspect_plugin_module(missing, "CLAP");
    EXPECT_EQ(no_file["ok"], false);
    // Only the start of the text is compared; what follows the colon is the loader's own message
    // and varies with the system.
    EXPECT_TRUE(no_file["error"].get<std::string>().starts_with("load '" + missing + "': ")) << no_file.dump();

    // The file is absent here too, yet the error names the format: an unknown format is refused
    // before the path is opened. Comparing the whole object also shows that a failure carries
    // neither "plugins" nor "module".
    const nlohmann::json unknown = inspect_plugin_module(missing, "AU");
    EXPECT_EQ(unknown, (nlohmann::json{{"event", "PLUGIN_INSPECTED"},
                                       {"path", missing},
                                       {"format", "AU"},
                                       {"ok", false},
                                       {"error", "unknown plugin format 'AU'"}}));

    // The process id in the name keeps test processes that run side by side from sharing, or
    // deleting, each other's bundle.
    const fs::path empty_bundle = fs::path(::testing::TempDir()) / ("kv_empty_" + std::to_string(::getpid()) + ".vst3");
    fs::create_directories(empty_bundle);
    const nlohmann::json no_binary = inspect_plugin_module(empty_bundle.string(), "vst3");
    EXPECT_EQ(no_binary["format"], "VST3");
    EXPECT_EQ(no_binary["error"], "no VST3 binary found inside '" + empty_bundle.string() + "'");
    fs::remove_all(empty_bundle);

    const nlohmann::json bad_entry = inspect_plugin_module(kVst3Dir + "/KvBadEntry.vst3", "VST3");
    EXPECT_EQ(bad_entry["ok"], false);
    EXPECT_NE(bad_entry["error"].get<std::string>().find("ModuleEntry failed"), std::string::npos);
}

TEST(InspectVst3, FactoryAndInstrumentFlag) {
    // The instrument flag has three states: true, false, or JSON null (from nullptr) when the
    // module loads but can't tell. Having a factory is not enough to know, as the second row
    // shows.
    const struct {
        const char* bundle;
        bool has_factory;
        nlohmann::json is_instrument;
    } cases[] = {
        {"ProbeNoFactory", false, nullptr},
        {"ProbePlainFactory", true, nullptr},
        {"ProbeInstrument", true, true},
        {"ProbeEffects", true, false},
    };
    for (const auto& c : cases) {
        const std::string path = kProbeDir + "/" + c.bundle + ".vst3";
        const nlohmann::json report = inspect_plugin_module(path, "VST3");
        ASSERT_EQ(report["ok"], true) << report.dump();
        // The binary is named after the bundle, so ProbeInstrument.vst3 must resolve to
        // Contents/x86_64-linux/ProbeInstrument.so. The fixed architecture directory ties this
        // expectation to 64-bit x86 Linux.
        const nlohmann::json want = {{"path", path},
                                     {"binary_path", path + "/Contents/x86_64-linux/" + c.bundle + ".so"},
                                     {"loaded", true},
                                     {"has_factory", c.has_factory},
                                     {"is_instrument", c.is_instrument}};
        EXPECT_EQ(report["module"], want) << c.bundle;
    }
}

TEST(InspectVst3, SubcategoryPieces) {
    // The text is cut at each '|', and a piece counts when, trimmed and in any case, it is the
    // whole word: "Synth| instrument " matches by its second piece. "Instruments" and "Fx
    // Instrument" only contain the word, so they don't.
    EXPECT_TRUE(subcategories_name_instrument("Instrument|Synth"));
    EXPECT_TRUE(subcategories_name_instrument("Synth| instrument "));
    EXPECT_TRUE(subcategories_name_instrument("INSTRUMENT"));
    EXPECT_FALSE(subcategories_name_instrument("Fx|Delay"));
    EXPECT_FALSE(subcategories_name_instrument("Instruments"));
    EXPECT_FALSE(subcategories_name_instrument("Fx Instrument"));
    EXPECT_FALSE(subcategories_name_instrument(""));
}

}  // namespace
}  // namespace kv::plugins
