/*
 * Checks what start-up does with the marker files a crashed run left behind. Each test writes
 * markers into its own folder, binds a quarantine list to a JSON file there, runs recovery, and
 * looks at the list and the files that remain, in some cases also at the log. A readable marker
 * becomes a quarantine entry, broken JSON is deleted without one, and a file that is not UTF-8
 * stays on disk. The loading marker is handled before the rendering marker, which decides the
 * entry when both name the same plugin.
 */
#include "engine/crash_markers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/quarantine.hpp"

namespace {

namespace fs = std::filesystem;

class CrashMarkers : public ::testing::Test {
 protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel from deleting each
        // other's folder.
        dir_ = fs::path(::testing::TempDir()) /
               ("kv_markers_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An aborted run with the same process id may have left files here, and an old marker or
        // list would change the result.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const char* name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the marker is complete on
        // disk before recovery reads it. Binary mode keeps the bytes unchanged.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // Runs recovery against a list bound to this folder; returns the log.
    std::string recover(kv::plugins::QuarantineList& list) {
        ::testing::internal::CaptureStdout();
        kv::engine::recover_crash_markers(dir_, list);
        return ::testing::internal::GetCapturedStdout();
    }

    fs::path dir_;
};

TEST_F(CrashMarkers, LoadingMarkerQuarantinesItsPluginAndIsDeleted) {
    write(kv::engine::kLoadingMarkerName, R"({"path":"/p/a.clap","format":"CLAP"})");
    kv::plugins::QuarantineList list(dir_ / "plugin-quarantine.json");
    const std::string log = recover(list);

    EXPECT_FALSE(fs::exists(dir_ / kv::engine::kLoadingMarkerName));
    const auto entries = list.list();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].path, "/p/a.clap");
    EXPECT_EQ(entries[0].format, "CLAP");
    EXPECT_EQ(entries[0].reason, "crash");
    EXPECT_EQ(entries[0].detail, "the previous session never came back out of this plugin's load");
    EXPECT_NE(log.find("previous run died loading '/p/a.clap' — quarantined; clear it in Settings → Plugins to try "
                       "again"),
              std::string::npos)
        << log;
    // The list reached its file.
    kv::plugins::QuarantineList reloaded(dir_ / "plugin-quarantine.json");
    EXPECT_EQ(reloaded.list(), entries);
}

TEST_F(CrashMarkers, BothMarkersLoadingFirstAndTheSamePluginKeepsTheRenderingDetail) {
    write(kv::engine::kLoadingMarkerName, R"({"path":"/p/A.clap","format":"CLAP"})");
    write(kv::engine::kRenderingMarkerName, R"({"path":"/p/b.vst3","format":"VST3"})");
    kv::plugins::QuarantineList list(dir_ / "plugin-quarantine.json");
    const std::string log = recover(list);
    auto entries = list.list();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].path, "/p/A.clap");
    EXPECT_EQ(entries[1].path, "/p/b.vst3");
    EXPECT_EQ(entries[1].detail, "the previous session did not return from processing this plugin");
    const auto died = log.find("previous run died loading '/p/A.clap'");
    const auto processing = log.find("previous run did not return from processing '/p/b.vst3' — quarantined; "
                                     "clear it in Settings → Plugins to try again");
    ASSERT_NE(died, std::string::npos) << log;
    ASSERT_NE(processing, std::string::npos) << log;
    // The positions in the log show that the loading marker was handled first.
    EXPECT_LT(died, processing);

    // Both markers now name one plugin, differing only in letter case. The list already holds two
    // entries and must grow to three, not four: the rendering entry replaces the loading one and
    // brings its own spelling of the path.
    write(kv::engine::kLoadingMarkerName, R"({"path":"/p/c.clap","format":"CLAP"})");
    write(kv::engine::kRenderingMarkerName, R"({"path":"/P/C.CLAP","format":"CLAP"})");
    (void)recover(list);
    entries = list.list();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[2].path, "/P/C.CLAP");
    EXPECT_EQ(entries[2].detail, "the previous session did not return from processing this plugin");
}

TEST_F(CrashMarkers, UnparsableMarkersAreDeletedAndQuarantineNothing) {
    // In order: no fields, no JSON, a missing format, a path that is not a string, a repeated key,
    // and text after the object.
    const char* texts[] = {"{}", "not json", R"({"path":"/p/a.clap"})", R"({"path":1,"format":"CLAP"})",
                           R"({"path":"/a","format":"CLAP","path":"/b"})", R"({"path":"/p/a.clap","format":"CLAP"} x)"};
    for (const char* text : texts) {
        write(kv::engine::kLoadingMarkerName, text);
        // A new list for each text keeps the rounds independent.
        kv::plugins::QuarantineList list(dir_ / "plugin-quarantine.json");
        const std::string log = recover(list);
        EXPECT_FALSE(fs::exists(dir_ / kv::engine::kLoadingMarkerName)) << text;
        EXPECT_TRUE(list.list().empty()) << text;
        // With nothing to quarantine the list must not be saved at all, not even as an empty file.
        EXPECT_FALSE(fs::exists(dir_ / "plugin-quarantine.json")) << text;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << text;
    }
}

TEST_F(CrashMarkers, MarkerThatIsNotUtf8TextIsLeftAlone) {
    // An ordinary literal is needed, since a raw string would keep \xff as four characters. The
    // escape ends at the dot, which is no hex digit.
    write(kv::engine::kRenderingMarkerName, "{\"path\":\"/p/\xff.clap\",\"format\":\"CLAP\"}");
    kv::plugins::QuarantineList list(dir_ / "plugin-quarantine.json");
    (void)recover(list);
    EXPECT_TRUE(fs::exists(dir_ / kv::engine::kRenderingMarkerName));
    EXPECT_TRUE(list.list().empty());
}

TEST_F(CrashMarkers, TwoStringArrayFormIsAccepted) {
    // Without keys the position decides: path first, then format.
    write(kv::engine::kLoadingMarkerName, R"(["/p/x.vst3","VST3"])");
    kv::plugins::QuarantineList list(dir_ / "plugin-quarantine.json");
    (void)recover(list);
    ASSERT_EQ(list.list().size(), 1U);
    EXPECT_EQ(list.list()[0].path, "/p/x.vst3");
}

}  // namespace
