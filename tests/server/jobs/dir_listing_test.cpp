// Folder listings: which entries qualify, their order, the roots list, the
// error form and the cap on very large folders.
#include "server/jobs/dir_listing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kv::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Gives a test its own folder, named after the process and the test, so parallel runs do not
// collide. The constructor clears leftovers of an earlier run that had the same process number.
class DirListing : public ::testing::Test {
protected:
    DirListing() {
        root_ = fs::temp_directory_path() /
                ("kv-dir-listing-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~DirListing() override {
        std::error_code ec;
        // The folder "locked" may have lost its permissions, and without them its contents could
        // not be removed. The error codes keep a missing folder from throwing out of the
        // destructor.
        fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

std::vector<std::string> names(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply["entries"]) out.push_back(e["name"]);
    return out;
}

// Five of the names qualify. ".git" and "$Trash" are left out for their first character,
// "file.txt" for being a file, and "link" for being a symlink, even though it leads to a folder.
TEST_F(DirListing, ListsRealVisibleFoldersIgnoringCase) {
    for (const char* d : {"b", "A", "a", ".git", "$Trash", "target"}) fs::create_directory(root_ / d);
    std::ofstream(root_ / "file.txt") << "x";
    fs::create_directory_symlink(root_ / "target", root_ / "link");
    fs::create_directory(root_ / "Zeta");
    const Json reply = build_dir_list(root_.string(), "42");
    EXPECT_EQ(reply["event"], "DIR_LIST");
    EXPECT_EQ(reply["request_id"], "42");
    EXPECT_EQ(reply["path"], root_.string());
    EXPECT_EQ(reply["parent"], root_.parent_path().string());
    EXPECT_FALSE(reply.contains("error"));
    const auto n = names(reply);
    // A and a keep the order the system listed them in.
    ASSERT_EQ(n.size(), 5u) << reply.dump();
    EXPECT_TRUE((n[0] == "A" && n[1] == "a") || (n[0] == "a" && n[1] == "A")) << reply.dump();
    EXPECT_EQ((std::vector<std::string>(n.begin() + 2, n.end())), (std::vector<std::string>{"b", "target", "Zeta"}));
    for (const auto& e : reply["entries"]) {
        EXPECT_EQ(e["path"], (root_ / e["name"].get<std::string>()).string());
        EXPECT_EQ(e["is_dir"], true);
    }
}

// Names that are equal in lower case keep their input order, so "A" stays before "a" and "É"
// before "é". Accented letters are not filed with their base letters: "Ä" comes after "e".
TEST_F(DirListing, SortIsStableAndUsesFullLowerCase) {
    std::vector<Json> entries;
    for (const char* n : {"b", "Ä", "A", "a", "ab", "É", "e", "Σ", "σ", "é"}) entries.push_back(dir_entry_json(n, n));
    entries.push_back(Json(5));  // no name: the empty key, first
    sort_dir_entries_by_name(entries);
    std::vector<std::string> got;
    for (const auto& e : entries) got.push_back(e.is_object() ? e["name"].get<std::string>() : "-");
    EXPECT_EQ(got, (std::vector<std::string>{"-", "A", "a", "ab", "b", "e", "Ä", "É", "é", "Σ", "σ"}));
}

// A folder without subfolders is a normal reply with an empty list, not an error. A missing
// request id is sent as null.
TEST_F(DirListing, FilesOnlyGiveAnEmptyList) {
    std::ofstream(root_ / "only.wav") << "x";
    const Json reply = build_dir_list(root_.string(), std::nullopt);
    EXPECT_TRUE(reply["request_id"].is_null());
    EXPECT_TRUE(reply["entries"].empty());
    EXPECT_FALSE(reply.contains("error"));
}

// The reply keeps the requested path and its parent even on failure, so the caller can still tell
// what was asked and go up a level.
TEST_F(DirListing, UnreadableOrMissingFolderGivesTheErrorForm) {
    fs::create_directory(root_ / "locked");
    fs::create_directory(root_ / "locked" / "inner");
    fs::permissions(root_ / "locked", fs::perms::none);
    // A trailing blank is part of the name: that folder does not exist.
    std::vector<fs::path> paths = {root_ / "missing", root_ / "locked "};
    // Root reads every folder whatever its permissions.
    if (::geteuid() != 0) paths.push_back(root_ / "locked");
    for (const fs::path& p : paths) {
        const Json reply = build_dir_list(p.string(), "r");
        EXPECT_EQ(reply["path"], p.string());
        EXPECT_EQ(reply["parent"], root_.string());
        EXPECT_TRUE(reply["entries"].empty());
        // Has to stop the test when it fails: reading a missing key from a const JSON object is
        // undefined.
        ASSERT_TRUE(reply.contains("error")) << p;
        EXPECT_NE(reply["error"].get<std::string>().find("os error"), std::string::npos);
    }
}

// A missing path, an empty one and one made of whitespace are treated alike. U+3000, the
// ideographic space, counts as blank too, so testing for ASCII spaces would not be enough.
TEST_F(DirListing, BlankPathsGiveTheRoots) {
    for (const std::optional<std::string>& p :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t\u3000"}}) {
        const Json reply = build_dir_list(p, std::nullopt);
        EXPECT_TRUE(reply["path"].is_null());
        EXPECT_TRUE(reply["parent"].is_null());
        ASSERT_FALSE(reply["entries"].empty());
        EXPECT_EQ(reply["entries"][0], dir_entry_json("/", "/"));
    }
    EXPECT_FALSE(is_blank_path(std::string(" x ")));
}

// The home folders .vst3 and .clap exist but are not expected, since hidden names are left out of
// the roots as well. The order is "/", the system folders, the folders from the CLAP path and then
// the data folder.
TEST_F(DirListing, RootsAreTheDefaultPluginFoldersThatExistNamedByTheirPath) {
    const fs::path home = root_ / "home";
    fs::create_directories(home / ".vst3");
    fs::create_directories(home / ".clap");
    fs::create_directories(root_ / "extra" / "clap-a");
    fs::create_directories(root_ / "extra" / "target");
    fs::create_directory_symlink(root_ / "extra" / "target", root_ / "extra" / "linked");
    std::ofstream(root_ / "extra" / "file") << "x";
    fs::create_directories(root_ / "data" / "plugins");
    const std::string a = (root_ / "extra" / "clap-a").string();
    const std::string linked = (root_ / "extra" / "linked").string();
    const std::string file = (root_ / "extra" / "file").string();
    const std::string missing = (root_ / "extra" / "missing").string();
    const std::string data = (root_ / "data" / "plugins").string();
    // Missing, file and link pieces are left out; a piece repeated and the
    // data folder (VST3 and CLAP) are listed once.
    const std::string clap_path = missing + "::" + a + ":" + file + ":" + linked + ":" + a;
    const auto folders = plugins::default_plugin_folders(home.string(), clap_path.c_str(), data);
    std::vector<Json> expected = {dir_entry_json("/", "/")};
    // The system folders are whatever this machine has.
    for (const char* system : {"/usr/lib/vst3", "/usr/local/lib/vst3", "/usr/lib/clap"}) {
        struct stat st{};
        // lstat does not follow links, so a system folder that is a symlink is not expected, in
        // line with the rule for listed folders.
        if (::lstat(system, &st) == 0 && S_ISDIR(st.st_mode)) expected.push_back(dir_entry_json(system, system));
    }
    expected.push_back(dir_entry_json(a, a));
    expected.push_back(dir_entry_json(data, data));
    EXPECT_EQ(dir_list_roots(folders), expected);
}

// What counts is the last part of the path: "shown" is listed although its parent is hidden, and
// "seen/.clap" is left out. The variant with a trailing slash must be recognised too, though its
// last path component is empty when read naively.
TEST_F(DirListing, HiddenRootsAreLeftOutByTheirOwnName) {
    fs::create_directories(root_ / ".hidden" / "shown");
    fs::create_directories(root_ / "seen" / ".clap");
    const std::string shown = (root_ / ".hidden" / "shown").string();
    const std::string hidden = (root_ / "seen" / ".clap").string();
    const std::vector<plugins::PluginFolder> folders = {{hidden, plugins::PluginFormat::Clap},
                                                      {hidden + "/", plugins::PluginFormat::Clap},
                                                      {shown, plugins::PluginFormat::Vst3}};
    EXPECT_EQ(dir_list_roots(folders), (std::vector<Json>{dir_entry_json("/", "/"), dir_entry_json(shown, shown)}));
}

TEST_F(DirListing, RootFolderHasNoParent) {
    const Json reply = build_dir_list(std::string("/"), std::nullopt);
    EXPECT_TRUE(reply["parent"].is_null());
    EXPECT_EQ(reply["path"], "/");
    // The child of "/" must be "/name", not "//name", which joining with a separator would give.
    for (const auto& e : reply["entries"]) EXPECT_EQ(e["path"], "/" + e["name"].get<std::string>());
}

// JSON text has to be valid UTF-8, and the library throws by default when it serialises other
// bytes. The stray byte 0xFF therefore becomes U+FFFD, the three bytes EF BF BD, and the folder is
// still listed.
TEST_F(DirListing, InvalidUtf8NamesAreReplaced) {
    const std::string bad = std::string("x\xff") + "y";
    fs::create_directory(root_ / bad);
    const Json reply = build_dir_list(root_.string(), std::nullopt);
    ASSERT_EQ(reply["entries"].size(), 1u);
    EXPECT_EQ(reply["entries"][0]["name"], "x\xEF\xBF\xBDy");
}

TEST_F(DirListing, AFolderOfMoreThan65536SubfoldersIsCut) {
    // On a memory file system where there is one: on a loaded disk the
    // removal of 65,537 folders alone took minutes.
    if (std::error_code ec; fs::is_directory("/dev/shm", ec)) {
        // The first folder is removed before root_ changes, because the destructor cleans up only
        // the path that root_ holds at the end.
        fs::remove_all(root_, ec);
        root_ = fs::path("/dev/shm") / root_.filename();
        fs::remove_all(root_, ec);
        fs::create_directories(root_);
    }
    // The bound is inclusive, which makes one folder more than the cap: 65,537.
    for (std::size_t i = 0; i <= kMaxDirEntries; ++i) {
        ASSERT_EQ(::mkdir((root_ / std::to_string(i)).c_str(), 0755), 0);
    }
    const Json reply = build_dir_list(root_.string(), std::nullopt);
    ASSERT_EQ(reply["entries"].size(), kMaxDirEntries);
    // Unlike the form for an unreadable folder, this error comes together with entries.
    EXPECT_EQ(reply["error"], "too many folders: only the first 65536 are listed");
    // Sorted as any listing.
    const auto n = names(reply);
    // The names consist of digits, so lower-casing changes nothing and a plain comparison checks
    // the order.
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
    // One folder fewer: complete, no error.
    fs::remove(root_ / "0");
    const Json full = build_dir_list(root_.string(), std::nullopt);
    EXPECT_EQ(full["entries"].size(), kMaxDirEntries);
    EXPECT_FALSE(full.contains("error"));
}

}  // namespace
}  // namespace kv::server
