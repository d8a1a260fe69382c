/*
 * Runs atomic_temp_path and write_file_atomic against a real folder and checks both the returned
 * result and what is left on disk. Each fixture test works in a folder of its own that is emptied
 * before the test and removed after it. Counting the folder's entries therefore shows a stray
 * temporary file under whatever name it has.
 */
#include "core/util/atomic_file.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

namespace fs = std::filesystem;

// Reads in binary so bytes compare exactly. A file that cannot be opened also yields an empty
// string, so an empty result does not prove that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AtomicFile : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps the tests of one run
        // apart.
        dir_ = fs::path(testing::TempDir()) / ("kv-atomic-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(AtomicTempPath, ReplacesTheExtensionWithJsonTmp) {
    EXPECT_EQ(atomic_temp_path("d/quarantine.json"), fs::path("d/quarantine.json.tmp"));
    EXPECT_EQ(atomic_temp_path("d/markers"), fs::path("d/markers.json.tmp"));
    // The old extension is dropped, so notes.txt and notes.json map to the same temporary path.
    EXPECT_EQ(atomic_temp_path("d/notes.txt"), fs::path("d/notes.json.tmp"));
}

TEST_F(AtomicFile, CreatesThenReplacesAndLeavesNoTemporaryFile) {
    const fs::path target = dir_ / "catalog.json";
    ASSERT_TRUE(write_file_atomic(target, R"({"a":1,"long":"0123456789"})"));
    EXPECT_EQ(slurp(target), R"({"a":1,"long":"0123456789"})");
    // The second text is shorter on purpose: bytes left over from the first would show up after
    // "{}".
    ASSERT_TRUE(write_file_atomic(target, "{}"));
    EXPECT_EQ(slurp(target), "{}");
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_EQ(slurp(target), "");
    EXPECT_FALSE(fs::exists(dir_ / "catalog.json.tmp"));
    // The single entry is the target, which also proves that the empty write left a file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The literal is given the length 6, the NUL plus ".json", because a string built from the bare
// literal would end at the NUL.
TEST_F(AtomicFile, PathWithNulIsRefusedBeforeAnythingIsWritten) {
    // The system would read the path up to the NUL and write "cut" instead.
    const fs::path target(std::string((dir_ / "cut").string() + std::string("\0.json", 6)));
    auto written = write_file_atomic(target, "{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "path contains a NUL character");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

TEST_F(AtomicFile, FailureLeavesTargetAndNoTemporaryFile) {
    // Missing folder: the temporary file cannot even be created.
    auto missing = write_file_atomic(dir_ / "no-such-dir" / "x.json", "{}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("x.json.tmp"), std::string::npos) << missing.error().message;

    // Target is a directory: the rename fails after the write.
    const fs::path blocked = dir_ / "blocked.json";
    // The inner folder lets the test see that the directory's contents survive the refused rename.
    fs::create_directories(blocked / "inner");
    auto refused = write_file_atomic(blocked, "{}");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("blocked.json"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(fs::is_directory(blocked / "inner"));
    EXPECT_FALSE(fs::exists(dir_ / "blocked.json.tmp"));
}

}  // namespace
}  // namespace kv::core
