/*
 * Checks which folders the path functions choose from environment variables, and that the
 * executable path names an existing file. The data folder tests create a fresh base, point the
 * variables below it through EnvGuard, call data_dir and compare the result with the expected
 * subfolder. The environment belongs to the whole process, so the guard's restoring is what keeps
 * one test's variables from reaching the next.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

#include "env_guard.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& name) {
    // The process id keeps test processes that run at the same time out of each other's folders.
    fs::path dir = fs::path(::testing::TempDir()) / ("kv_paths_" + name + "_" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

struct DataDirCase {
    const char* name;
    bool local;  // LOCALAPPDATA set to <base>/local
    bool xdg;    // XDG_DATA_HOME set to <base>/xdg
    bool home;   // HOME set to <base>/home
    const char* expected_under;  // relative to base
    // Without this, gtest would print a failing parameter as raw bytes.
    friend void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }
};

class DataDirTest : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTest, PicksTheFirstConfiguredBaseAndCreatesKorvel) {
    const DataDirCase& c = GetParam();
    const fs::path base = fresh_dir(c.name);
    kv::test::EnvGuard env;
    // nullopt removes the variable, so a value from the developer's own session cannot decide the
    // case.
    env.set("LOCALAPPDATA", c.local ? std::optional<std::string>((base / "local").string()) : std::nullopt);
    env.set("XDG_DATA_HOME", c.xdg ? std::optional<std::string>((base / "xdg").string()) : std::nullopt);
    env.set("HOME", c.home ? std::optional<std::string>((base / "home").string()) : std::nullopt);

    const fs::path dir = kv::platform::data_dir();
    EXPECT_EQ(dir, base / c.expected_under / "Korvel");
    EXPECT_TRUE(fs::is_directory(dir));
    fs::remove_all(base);
}

// Each row drops the variable that won the row before, which pins the order LOCALAPPDATA,
// XDG_DATA_HOME, HOME. Only HOME needs the extra .local/share.
INSTANTIATE_TEST_SUITE_P(Env, DataDirTest,
                         ::testing::Values(DataDirCase{"all", true, true, true, "local"},
                                           DataDirCase{"xdg_home", false, true, true, "xdg"},
                                           DataDirCase{"home_only", false, false, true, "home/.local/share"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataDir, EmptyVariablesCountAsUnsetAndTheTempFolderIsNeverUsed) {
    const fs::path base = fresh_dir("empty");
    kv::test::EnvGuard env;
    env.set("LOCALAPPDATA", "");
    env.set("XDG_DATA_HOME", "");
    env.set("HOME", (base / "home").string());
    env.set("TMPDIR", (base / "tmp").string());
    const fs::path dir = kv::platform::data_dir();
    EXPECT_EQ(dir, base / "home" / ".local" / "share" / "Korvel");
    EXPECT_NE(dir.parent_path(), kv::platform::temp_dir());
    fs::remove_all(base);
}

TEST(TempDir, UsesTmpdirElseSlashTmp) {
    kv::test::EnvGuard env;
    env.set("TMPDIR", "/some/where");
    EXPECT_EQ(kv::platform::temp_dir(), fs::path("/some/where"));
    // This saves a second entry for TMPDIR, "/some/where"; the guard restores it first and the
    // value from before the test last.
    env.set("TMPDIR", std::nullopt);
    EXPECT_EQ(kv::platform::temp_dir(), fs::path("/tmp"));
    env.set("TMPDIR", "");
    EXPECT_EQ(kv::platform::temp_dir(), fs::path("/tmp"));
}

TEST(ExecutablePath, NamesThisTestBinary) {
    const fs::path exe = kv::platform::executable_path();
    // Stops here on an empty path, for which the checks below would say nothing useful.
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
