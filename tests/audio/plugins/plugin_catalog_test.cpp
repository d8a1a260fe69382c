/*
 * Covers the plug-in folder scan, the catalogue that remembers scanned plug-ins, its JSON file
 * form, the file stamps and the default search folders. The fixture gives a test its own temporary
 * root, with plug-in files under "tree" and the catalogue beside it. Tests usually create files,
 * upsert entries, then check a scan, a snapshot, a lookup or the file read back from disk. A
 * lookup compares the stored stamp with the file as it is now, so changing a file on disk can turn
 * a hit into a miss.
 */
#include "plugins/plugin_catalog.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kv::plugins {
namespace {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CatalogTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep runs that go side by side out of each other's folders;
        // anything left from an earlier run under the same name is removed first.
        root_ = fs::path(::testing::TempDir()) /
                ("kv_catalog_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "tree");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A file of `bytes` bytes, its folders made.
    fs::path file(const std::string& rel, std::size_t bytes = 1) {
        const fs::path p = root_ / "tree" / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
        return p;
    }
    [[nodiscard]] std::string tree() const { return (root_ / "tree").string(); }
    // Kept outside "tree", so a scan does not walk over the catalogue itself.
    [[nodiscard]] fs::path catalog_file() const { return root_ / "plugin-catalog.json"; }

    // Scans into a fresh list and returns sorted paths relative to the tree, so expectations
    // depend neither on directory order nor on the temporary root.
    std::vector<std::string> names(PluginFormat format, PluginCatalog& catalog) {
        std::vector<PluginScanEntry> out;
        scan_plugin_dir(tree(), format, catalog, out);
        std::vector<std::string> found;
        for (const auto& e : out) found.push_back(fs::path(e.path).lexically_relative(root_ / "tree").string());
        std::ranges::sort(found);
        return found;
    }

    fs::path root_;
};

TEST_F(CatalogTree, WalkFindsPluginsDownToDepthSix) {
    // Six folders lie above this file and it is still found; the one below has seven above it and
    // is not.
    file("1/2/3/4/5/6/Deep.vst3");
    file("1/2/3/4/5/6/7/TooDeep.vst3");
    file("Presets.vst3/Inner.vst3");  // a folder with the extension is a plug-in: not entered
    // The extension matches in any case, but it must match whole: "a.vst3x" is left out.
    file("Synth.VST3");
    file(".vst3");                     // no extension: its only "." comes first
    file("a.vst3x");
    file("Tool.clap");
    PluginCatalog catalog(catalog_file());
    EXPECT_EQ(names(PluginFormat::Vst3, catalog),
              (std::vector<std::string>{"1/2/3/4/5/6/Deep.vst3", "Presets.vst3", "Synth.VST3"}));
    // A CLAP walk goes into a folder named like a VST3 bundle and ignores
    // VST3 files.
    file("Bundle.vst3/Hidden.clap");
    EXPECT_EQ(names(PluginFormat::Clap, catalog), (std::vector<std::string>{"Bundle.vst3/Hidden.clap", "Tool.clap"}));
}

TEST_F(CatalogTree, LinksAreFollowedButNeverBackIntoAFolderOnThePath) {
    file("real/Linked.clap");
    fs::create_directory_symlink(root_ / "tree" / "real", root_ / "tree" / "alias");
    // Following this link would re-enter the tree, which is already on the path being walked, so
    // it is skipped. The guard looks at the current path and not at every folder seen so far,
    // which is why the same file is still listed under both "alias" and "real".
    fs::create_directory_symlink(root_ / "tree", root_ / "tree" / "real" / "loop");
    PluginCatalog catalog(catalog_file());
    EXPECT_EQ(names(PluginFormat::Clap, catalog),
              (std::vector<std::string>{"alias/Linked.clap", "real/Linked.clap"}));
}

TEST_F(CatalogTree, HitIsNamedByTheCatalogueWhenItKnowsThePath) {
    const fs::path known = file("Known.clap", 10);
    file("Plain.clap");
    PluginCatalog catalog(catalog_file());
    catalog.upsert(known.string(), "clap", true, "Known Synth", "V", "kv.known");
    std::vector<PluginScanEntry> out;
    scan_plugin_dir(tree(), PluginFormat::Clap, catalog, out);
    std::ranges::sort(out, {}, &PluginScanEntry::name);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0], (PluginScanEntry{known.string(), "Known Synth", PluginFormat::Clap, true}));
    // Without a catalogue entry the name comes from the file name less its extension, and whether
    // it is an instrument stays unknown.
    EXPECT_EQ(out[1].name, "Plain");
    EXPECT_EQ(out[1].is_instrument, std::nullopt);
}

TEST(CatalogFile, IndentedFormInFieldOrderAndBack) {
    EXPECT_EQ(catalog_file_text({}), "[]");
    const std::vector<CatalogEntry> one = {
        {"/p/A.clap", "CLAP", std::nullopt, "A", "V", "kv.a", 12, 1700000000123ULL, "0.5.1"}};
    const std::string text = catalog_file_text(one);
    EXPECT_EQ(text,
              "[\n"
              "  {\n"
              "    \"path\": \"/p/A.clap\",\n"
              "    \"format\": \"CLAP\",\n"
              "    \"is_instrument\": null,\n"
              "    \"name\": \"A\",\n"
              "    \"vendor\": \"V\",\n"
              "    \"plugin_id\": \"kv.a\",\n"
              "    \"size\": 12,\n"
              "    \"mtime_ms\": 1700000000123,\n"
              "    \"engine_version\": \"0.5.1\"\n"
              "  }\n"
              "]");
    // Parsing the text gives back an equal entry, with null read as an unset instrument flag.
    EXPECT_EQ(parse_catalog_file(text), one);
}

TEST(CatalogFile, Reading) {
    // An unknown key is skipped, and absent fields other than path and format take empty or zero
    // values.
    const auto sparse = parse_catalog_file(R"([{"path":"/p/x.vst3","format":"VST3","extra":1}])");
    ASSERT_TRUE(sparse);
    ASSERT_EQ(sparse->size(), 1U);
    EXPECT_EQ((*sparse)[0], (CatalogEntry{"/p/x.vst3", "VST3", std::nullopt, "", "", "", 0, 0, ""}));
    // One fault rejects the whole text: a top level that is no array, a missing path or format, a
    // negative size, a flag that is no boolean, a repeated key, text after the array, or an
    // element that is no object.
    const char* rejected[] = {
        R"({"path":"/p/x.vst3","format":"VST3"})",
        R"([{"format":"VST3"}])",
        R"([{"path":"/p/x.vst3"}])",
        R"([{"path":"/p/x.vst3","format":"VST3","size":-1}])",
        R"([{"path":"/p/x.vst3","format":"VST3","is_instrument":"yes"}])",
        R"([{"path":"/p/x.vst3","format":"VST3","path":"/p/y.vst3"}])",
        R"([] x)",
        R"([7])",
    };
    for (const char* text : rejected) EXPECT_FALSE(parse_catalog_file(text)) << text;
}

TEST_F(CatalogTree, UnreadableFileStartsEmptyAndIsReplacedByTheNextUpsert) {
    // Valid JSON, but an object where an array is expected, so the catalogue starts with no
    // entries.
    std::ofstream(catalog_file()) << R"({"path":"/p/x.vst3"})";
    const fs::path plugin = file("A.clap", 3);
    PluginCatalog catalog(catalog_file());
    EXPECT_TRUE(catalog.snapshot().empty());
    catalog.upsert(plugin.string(), "clap", std::nullopt, "A", "", "kv.a");
    const auto back = parse_catalog_file(read_whole_file(catalog_file()));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1U);
    // The caller passed "clap"; the format is stored in upper case. The size and engine version
    // were not passed at all: upsert fills them in, the size from the 3-byte file.
    EXPECT_EQ((*back)[0].format, "CLAP");
    EXPECT_EQ((*back)[0].size, 3U);
    EXPECT_EQ((*back)[0].engine_version, "0.5.1");
    EXPECT_FALSE(fs::exists(root_ / "plugin-catalog.json.tmp"));
}

// Classification workers upsert side by side; whichever thread is writing
// the file takes the others' changes along, so once every upsert has
// returned the file holds them all.
TEST_F(CatalogTree, UpsertsFromSeveralThreadsAllReachTheFile) {
    PluginCatalog catalog(catalog_file());
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&catalog, w] {
            for (int i = 0; i < 25; ++i) {
                // Each path is distinct, so 4 workers with 25 upserts each must leave 100 entries;
                // a lost write would show as a lower count.
                const std::string path = "/p/w" + std::to_string(w) + "-" + std::to_string(i) + ".clap";
                catalog.upsert(path, "CLAP", false, "P", "", "kv.p");
            }
        });
    }
    for (auto& t : workers) t.join();
    const auto back = parse_catalog_file(read_whole_file(catalog_file()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 100U);
    EXPECT_EQ(catalog.snapshot().size(), 100U);
    // A later single upsert still writes at once.
    catalog.upsert("/p/last.clap", "CLAP", false, "L", "", "");
    const auto again = parse_catalog_file(read_whole_file(catalog_file()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 101U);
}

TEST_F(CatalogTree, LookupHoldsWhileTheStampDoes) {
    const fs::path plugin = file("A.clap", 3);
    PluginCatalog catalog(catalog_file());
    catalog.upsert(plugin.string(), "CLAP", false, "A", "", "kv.a");
    EXPECT_TRUE(catalog.lookup(plugin.string()));
    // The size goes from 3 to 5 because both writes may fall within one millisecond, where the
    // modification time alone might not differ.
    std::ofstream(plugin, std::ios::binary) << std::string(5, 'y');  // rebuilt: another size
    EXPECT_FALSE(catalog.lookup(plugin.string()));
    fs::remove(plugin);  // vanished: size 0 matches any entry
    EXPECT_TRUE(catalog.lookup(plugin.string()));
}

TEST_F(CatalogTree, UpsertReplacesEveryCaseOfThePathAndMovesItLast) {
    PluginCatalog catalog(catalog_file());
    catalog.upsert("/P/A.VST3", "vst3", true, "A", "", "");
    catalog.upsert("/p/b.vst3", "VST3", false, "B", "", "");
    // Differs from the first path in case alone, so it replaces that entry and goes behind
    // "/p/b.vst3".
    catalog.upsert("/p/a.vst3", "VST3", false, "A2", "", "");
    const auto all = catalog.snapshot();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].path, "/p/b.vst3");
    EXPECT_EQ(all[1].path, "/p/a.vst3");
    EXPECT_EQ(all[1].name, "A2");
    EXPECT_TRUE(catalog.lookup("/P/A.vst3")) << "a vanished file matches whatever its stamp";
    PluginCatalog reloaded(catalog_file());
    // The file keeps the order of the entries as well as their contents.
    EXPECT_EQ(reloaded.snapshot(), all);
}

TEST_F(CatalogTree, BundleIsStampedByTheFileInsideIt) {
    // The bundle itself is a folder; its stamp must show the 77 bytes of the binary within.
    const fs::path binary = file("S.vst3/Contents/x86_64-linux/S.so", 77);
    const PluginStamp stamp = plugin_file_stamp((root_ / "tree" / "S.vst3").string());
    EXPECT_EQ(stamp.size, 77U);
    struct stat st{};
    ASSERT_EQ(::stat(binary.c_str(), &st), 0);
    // Whole milliseconds, with the rest cut off: 5 s and 1999999 ns give 5001.
    EXPECT_EQ(stamp.mtime_ms, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000U);
    EXPECT_EQ(plugin_file_stamp((root_ / "absent").string()), PluginStamp{});
}

TEST(DefaultFolders, OrderWithHomeClapPathAndDataFolder) {
    // The empty part between the two colons is dropped. The data folder comes last and is listed
    // once for each format.
    const auto folders = default_plugin_folders("/home/u", "/opt/a::/opt/b", "/data/Korvel/plugins");
    const std::vector<PluginFolder> want = {
        {"/home/u/.vst3", PluginFormat::Vst3},      {"/usr/lib/vst3", PluginFormat::Vst3},
        {"/usr/local/lib/vst3", PluginFormat::Vst3}, {"/home/u/.clap", PluginFormat::Clap},
        {"/usr/lib/clap", PluginFormat::Clap},       {"/opt/a", PluginFormat::Clap},
        {"/opt/b", PluginFormat::Clap},              {"/data/Korvel/plugins", PluginFormat::Vst3},
        {"/data/Korvel/plugins", PluginFormat::Clap},
    };
    EXPECT_EQ(folders, want);
    // With no home and no CLAP path, the two home folders and the two from the path drop out of
    // the nine above, leaving 5.
    EXPECT_EQ(default_plugin_folders("", nullptr, "/d").size(), 5U);
}

}  // namespace
}  // namespace kv::plugins
