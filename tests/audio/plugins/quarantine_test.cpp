/*
 * Checks the quarantine list of plugins and the JSON texts around it: the saved file, the event
 * built from the list and the load marker. The fixture gives each test its own directory, and a
 * test either writes a file by hand before constructing a QuarantineList or lets the list create
 * it. Loading happens in the constructor, so what was saved is checked by constructing a second
 * list on the same path. The remaining tests call the text and path functions directly and need no
 * files.
 */
#include "core/util/json_writer.hpp"
#include "plugins/quarantine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using kv::plugins::QuarantineEntry;
using kv::plugins::QuarantineList;

// Binary mode keeps the bytes as stored, so that two reads can be compared exactly. A file that
// can't be opened yields an empty string, which differs from the "[]" of a saved empty list.
std::string read_quarantine_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Quarantine : public ::testing::Test {
 protected:
    // The process id and the test name keep tests that run in parallel processes apart. Removing
    // the directory first clears what an aborted run with the same id may have left. The file
    // itself is not created, so a test starts without one until it writes or saves.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("kv_quarantine_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / "plugin-quarantine.json";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Replaces the whole content. The temporary stream is closed at the end of the statement, so
    // the text is on disk before a list is constructed from it.
    void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

    fs::path dir_;
    fs::path file_;
};

TEST(QuarantineFileText, IndentedFormInFieldOrder) {
    EXPECT_EQ(kv::plugins::quarantine_file_text({}), "[]");
    const std::vector<QuarantineEntry> one = {
        {R"(C:\p\"q".clap)", "CLAP", "crash", "exit code 3", "0.5.1", 1700000000123ULL}};
    // The path holds a backslash followed by a quote. Each is escaped by itself, so \" becomes
    // \\\" in the file, and the expected literal below doubles that once more for C++.
    const std::string text = kv::plugins::quarantine_file_text(one);
    EXPECT_EQ(text,
              "[\n"
              "  {\n"
              "    \"path\": \"C:\\\\p\\\\\\\"q\\\".clap\",\n"
              "    \"format\": \"CLAP\",\n"
              "    \"reason\": \"crash\",\n"
              "    \"detail\": \"exit code 3\",\n"
              "    \"engine_version\": \"0.5.1\",\n"
              "    \"at_ms\": 1700000000123\n"
              "  }\n"
              "]");
    // Parsing the text back must give an equal entry, which shows that the escaping is undone and
    // the 13-digit time survives.
    auto back = kv::plugins::parse_quarantine_file(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->entries, one);
    EXPECT_TRUE(back->rejected.empty());
}

TEST(QuarantinePaths, MatchFoldsAsciiCaseOnly) {
    EXPECT_TRUE(kv::plugins::quarantine_paths_match("/P/Synth.CLAP", "/p/synth.clap"));
    // The two letters differ only in their second UTF-8 byte, 0x89 against 0xA9. That is the same
    // 0x20 step as between ASCII cases, so folding that bit in every byte would wrongly match
    // them.
    EXPECT_FALSE(kv::plugins::quarantine_paths_match("/p/\xC3\x89.clap", "/p/\xC3\xA9.clap"));  // É vs é
    // Separators and trailing spaces count as part of the path; nothing is normalized except ASCII
    // case.
    EXPECT_FALSE(kv::plugins::quarantine_paths_match("C:/p/a.clap", "C:\\p\\a.clap"));
    EXPECT_FALSE(kv::plugins::quarantine_paths_match("/p/a.clap", "/p/a.clap "));
}

TEST_F(Quarantine, QuarantiningSavesAndReplacesAMatchingEntryAtTheEnd) {
    QuarantineList list(file_);
    // Taken before the first call and in the same unit as at_ms, so it is a lower bound for the
    // stored times as long as the system clock isn't set back.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    list.quarantine_plugin("/p/a.clap", "CLAP", "crash", "d1");
    list.quarantine_plugin("/p/b.vst3", "vst3", "timeout", "no reply within 5000 ms");
    // Differs from the first path only in case, so it replaces that entry instead of adding a
    // third. The replacement moves behind b.vst3 and keeps the new spelling and detail.
    list.quarantine_plugin("/P/A.CLAP", "CLAP", "crash", "d2");
    const auto entries = list.list();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].path, "/p/b.vst3");
    EXPECT_EQ(entries[0].format, "VST3") << "stored upper-cased";
    EXPECT_EQ(entries[1].path, "/P/A.CLAP");
    EXPECT_EQ(entries[1].detail, "d2");
    EXPECT_EQ(entries[1].engine_version, "0.5.1");
    EXPECT_GE(entries[1].at_ms, static_cast<std::uint64_t>(before));
    EXPECT_EQ(list.find("/p/a.clap")->detail, "d2");
    EXPECT_FALSE(list.find("/p/c.clap").has_value());

    // No temporary file may remain beside the list once a save is done.
    EXPECT_FALSE(fs::exists(dir_ / "plugin-quarantine.json.tmp"));
    QuarantineList reloaded(file_);
    EXPECT_EQ(reloaded.list(), entries);
}

// Entries are numbered from 0. Number 1 lacks at_ms, 2 repeats the path key, 3 has a negative time
// and 5 is a string. Numbers 0 and 4 are kept, the latter being the positional form with its
// values in field order.
TEST_F(Quarantine, OneBadEntryDoesNotEmptyTheListOnTheNextSave) {
    write(R"([
  {"path": "/p/good1.clap", "format": "clap", "reason": "crash", "detail": "x", "engine_version": "0.5.1", "at_ms": 1},
  {"path": "/p/no_at.clap", "format": "clap", "reason": "crash", "detail": "x", "engine_version": "0.5.1"},
  {"path": "/p/dup.clap", "path": "/p/other", "format": "clap", "reason": "crash", "detail": "x", "engine_version": "0.5.1", "at_ms": 2},
  {"path": "/p/neg.clap", "format": "clap", "reason": "crash", "detail": "x", "engine_version": "0.5.1", "at_ms": -4},
  ["/p/good2.vst3", "vst3", "timeout", "y", "0.5.1", 3],
  "not an entry"
])");
    ::testing::internal::CaptureStdout();
    // Must be constructed while standard output is captured, since the rejections are logged
    // during loading.
    QuarantineList list(file_);
    const std::string log = ::testing::internal::GetCapturedStdout();
    auto entries = list.list();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].path, "/p/good1.clap");
    EXPECT_EQ(entries[1].path, "/p/good2.vst3");
    for (const char* why : {"entry 1", "entry 2", "entry 3", "entry 5"}) {
        EXPECT_NE(log.find(why), std::string::npos) << why << " not logged:\n" << log;
    }

    // This save rewrites the file from memory, so the reload must find the two good entries as
    // well as the new one, three in total.
    list.quarantine_plugin("/p/new.clap", "CLAP", "crash", "z");
    QuarantineList reloaded(file_);
    entries = reloaded.list();
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].path, "/p/good1.clap");
    EXPECT_EQ(entries[1].path, "/p/good2.vst3");
    EXPECT_EQ(entries[2].path, "/p/new.clap");
}

TEST_F(Quarantine, AListInLowerCaseIsReportedUpperCasedInTheEvent) {
    write(R"([{"path": "/p/a.clap", "format": "clap", "reason": "crash", "detail": "inside \"x\"", )"
          R"("engine_version": "0.5.1", "at_ms": 12}])");
    QuarantineList list(file_);
    EXPECT_EQ(list.list().at(0).format, "CLAP");
    // The event orders its keys alphabetically, at_ms first, unlike the saved file, which begins
    // with path.
    EXPECT_EQ(kv::core::write_json(kv::plugins::plugin_quarantine_event(list.list())),
              R"({"entries":[{"at_ms":12,"detail":"inside \"x\"","engine_version":"0.5.1","format":"CLAP",)"
              R"("path":"/p/a.clap","reason":"crash"}],"event":"PLUGIN_QUARANTINE"})");
    EXPECT_EQ(kv::core::write_json(kv::plugins::plugin_quarantine_event({})),
              R"({"entries":[],"event":"PLUGIN_QUARANTINE"})");
}

TEST_F(Quarantine, UnreadableOrMalformedFilesStartEmpty) {
    struct Case {
        const char* text;
        // Whether the log must contain "is unreadable". The list has to be empty in either case.
        bool warns;
    };
    const Case cases[] = {
        {"{\"path\": \"/p/a.clap\"}", true},  // not an array
        {"[", true},
        {"[] trailing", true},
        {"[\"\xff\"]", false},  // not UTF-8: unreadable, silently empty
    };
    for (const Case& c : cases) {
        write(c.text);
        ::testing::internal::CaptureStdout();
        QuarantineList list(file_);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(list.list().empty()) << c.text;
        EXPECT_EQ(log.find("is unreadable") != std::string::npos, c.warns) << c.text << "\n" << log;
    }
    // An absent file is the normal first start and also gives an empty list.
    fs::remove(file_);
    QuarantineList absent(file_);
    EXPECT_TRUE(absent.list().empty());
}

TEST_F(Quarantine, ClearRemovesMatchesAndSavesOnlyWhenSomethingWentAway) {
    QuarantineList list(file_);
    // std::nullopt means every entry, while a path removes only its matches. The result is the
    // number removed.
    EXPECT_EQ(list.clear(std::nullopt), 0U);
    // The fixture creates no file, so its absence here proves that nothing was saved.
    EXPECT_FALSE(fs::exists(file_)) << "clearing an empty list must not touch the file";

    list.quarantine_plugin("/p/a.clap", "CLAP", "crash", "d");
    list.quarantine_plugin("/p/b.clap", "CLAP", "crash", "d");
    const std::string saved = read_quarantine_file(file_);
    EXPECT_EQ(list.clear(std::string_view("/p/zzz.clap")), 0U);
    EXPECT_EQ(read_quarantine_file(file_), saved);

    // Matching ignores ASCII case here too, so /P/A.clap removes /p/a.clap and leaves b.clap.
    EXPECT_EQ(list.clear(std::string_view("/P/A.clap")), 1U);
    ASSERT_EQ(list.list().size(), 1U);
    EXPECT_EQ(list.list()[0].path, "/p/b.clap");
    EXPECT_EQ(list.clear(std::nullopt), 1U);
    // Clearing the last entry does save, and leaves an empty array rather than deleting the file.
    EXPECT_EQ(read_quarantine_file(file_), "[]");
}

// A marker is either an object, whose unknown keys are ignored and whose order is free, or an
// array of exactly two strings, path then format. Surrounding spaces are accepted.
TEST(LoadMarker, ReadsObjectOrPairAndRejectsTheRest) {
    auto ok = kv::plugins::read_load_marker(R"({"format":"CLAP","extra":1,"path":"C:\\p\\\"x\".clap"})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->path, R"(C:\p\"x".clap)");
    EXPECT_EQ(ok->format, "CLAP");
    auto pair = kv::plugins::read_load_marker(R"( ["/p/a.vst3", "VST3"] )");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(*pair, (kv::plugins::LoadMarkerFile{"/p/a.vst3", "VST3"}));
    // In turn: missing keys, empty text, too few and too many elements, a format that isn't a
    // string, a repeated key, text after the object, and a value that is neither object nor array.
    for (const char* bad : {"{}", "", "[\"/p\"]", "[\"/p\",\"CLAP\",\"x\"]", R"({"path":"/p","format":2})",
                            R"({"path":"/p","format":"CLAP","format":"VST3"})", R"({"path":"/p","format":"CLAP"}{})",
                            "null"}) {
        EXPECT_FALSE(kv::plugins::read_load_marker(bad).has_value()) << bad;
    }
}

}  // namespace
