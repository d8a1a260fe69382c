/*
 * Checks how a GPU verdict becomes JSON, is read back under strict rules, and is kept both in a
 * store's memory and in its file. The mark functions pass through the remembered status first: a
 * repeated status changes nothing, and each real change raises the generation by one. Reading
 * ignores a verdict that belongs to another engine version or provider. The last test calls
 * write_gpu_verdict from several threads to check that memory and file stay in step.
 */
#include "stems/verdict/gpu_verdict.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../fake_runtime.hpp"

namespace kv::stems {
namespace {

// Binary mode keeps line endings as they are on disk, so the comparisons are of bytes. A file that
// cannot be opened gives an empty string, which parse_gpu_verdict rejects.
std::string verdict_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GpuVerdict, FileBytesAndRoundTrip) {
    const GpuVerdict v{"refused", "directml", "session build: \"x\"\n", "0.5.1", 1700000000123};
    const std::string text = serialise_gpu_verdict(v);
    // The exact layout is pinned: key order, two-space indent, escaped quotes and newline, and no
    // newline after the closing brace.
    EXPECT_EQ(text,
              "{\n  \"status\": \"refused\",\n  \"ep\": \"directml\",\n  \"detail\": \"session build: \\\"x\\\"\\n\",\n"
              "  \"engine_version\": \"0.5.1\",\n  \"at_ms\": 1700000000123\n}");
    EXPECT_EQ(parse_gpu_verdict(text), v);
}

TEST(GpuVerdict, ReadingRules) {
    // Key order is free, an unknown key is skipped even when it holds an array, and both an empty
    // detail and an unfamiliar status are accepted.
    const std::string good =
        R"({"at_ms": 5, "engine_version": "0.5.1", "extra": [1], "detail": "", "ep": "directml", "status": "x"})";
    ASSERT_TRUE(parse_gpu_verdict(" \n" + good + "\n ").has_value());
    EXPECT_EQ(parse_gpu_verdict(good)->status, "x");
    // In order: at_ms missing, status given twice, a fractional time, a negative time, a status
    // that is not a string, text after the object, no text at all, and an object cut short.
    const char* bad[] = {
        R"({"status":"refused","ep":"directml","detail":"","engine_version":"0.5.1"})",
        R"({"status":"refused","status":"working","ep":"directml","detail":"","engine_version":"0.5.1","at_ms":1})",
        R"({"status":"refused","ep":"directml","detail":"","engine_version":"0.5.1","at_ms":1.5})",
        R"({"status":"refused","ep":"directml","detail":"","engine_version":"0.5.1","at_ms":-1})",
        R"({"status":1,"ep":"directml","detail":"","engine_version":"0.5.1","at_ms":1})",
        R"({"status":"refused","ep":"directml","detail":"","engine_version":"0.5.1","at_ms":1} x)",
        "",
        "{",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_gpu_verdict(text).has_value()) << text;
}

TEST(GpuVerdict, AnotherVersionOrProviderOrAnInvalidFileIsIgnored) {
    // The first differs from the store in version, the second in provider, and the third is cut
    // off in the middle.
    const char* texts[] = {
        R"({"status":"refused","ep":"directml","detail":"","engine_version":"0.5.0","at_ms":1})",
        R"({"status":"refused","ep":"cuda","detail":"","engine_version":"0.5.1","at_ms":1})",
        R"({"status":"refused",)",
    };
    int i = 0;
    for (const char* text : texts) {
        auto store = test::temp_verdict_store("ignored-" + std::to_string(i++));
        // The file is written after the store is made, so the store has to read it on the first
        // query and not at construction.
        std::ofstream(store->file_path()) << text;
        EXPECT_EQ(remembered_verdict_status(*store), std::nullopt) << text;
    }
    // The matching version and provider show that the cases above were ignored for their
    // differences and not because files are never read.
    auto kept = test::temp_verdict_store("kept");
    std::ofstream(kept->file_path()) << R"({"status":"refused","ep":"directml","detail":"d","engine_version":"0.5.1","at_ms":1})";
    EXPECT_EQ(remembered_verdict_status(*kept), "refused");
}

TEST(GpuVerdict, ALongMultibyteDetailKeepsItsFirst300Characters) {
    auto store = test::temp_verdict_store("long-detail");
    std::string detail;
    // In UTF-8 this letter takes two bytes, so the 500 characters are 1000 bytes and the first 300
    // are 600 bytes. Counting bytes instead would keep only 150 letters.
    for (int i = 0; i < 500; ++i) detail += "é";
    mark_gpu_refused(*store, detail);
    const auto read = parse_gpu_verdict(verdict_file_text(store->file_path()));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->detail, detail.substr(0, 600));
    EXPECT_EQ(read->status, "refused");
    EXPECT_EQ(read->engine_version, "0.5.1");
    // The bound is a time in 2020 in milliseconds; a value in seconds would be about a thousand
    // times too small to pass.
    EXPECT_GT(read->at_ms, 1'600'000'000'000U);
    // A byte that cannot start a UTF-8 sequence counts as one character, so three characters end
    // just after it. The literal is split because "cd" would otherwise be read as part of the hex
    // escape.
    EXPECT_EQ(first_chars("ab\xFF" "cd", 3), "ab\xFF");
}

TEST(GpuVerdict, TheSameStatusWritesNothingAndRefusedStays) {
    auto store = test::temp_verdict_store("same-status");
    mark_gpu_refused(*store, "first");
    EXPECT_EQ(gpu_verdict_generation(*store), 1U);
    const std::string written = verdict_file_text(store->file_path());
    mark_gpu_refused(*store, "second");
    EXPECT_EQ(gpu_verdict_generation(*store), 1U);
    // The first detail and time stay in the file, because a new detail alone does not count as a
    // change.
    EXPECT_EQ(verdict_file_text(store->file_path()), written);
    // A success cannot lift a refusal, whereas the second half shows that a refusal does replace
    // "working".
    mark_gpu_working(*store);
    EXPECT_EQ(remembered_verdict_status(*store), "refused");
    EXPECT_EQ(gpu_verdict_generation(*store), 1U);

    // Working is recorded once per process; a later refusal replaces it.
    auto fresh = test::temp_verdict_store("working");
    mark_gpu_working(*fresh);
    mark_gpu_working(*fresh);
    EXPECT_EQ(gpu_verdict_generation(*fresh), 1U);
    EXPECT_EQ(parse_gpu_verdict(verdict_file_text(fresh->file_path()))->status, "working");
    mark_gpu_refused(*fresh, "inference: x");
    EXPECT_EQ(gpu_verdict_generation(*fresh), 2U);
    EXPECT_EQ(parse_gpu_verdict(verdict_file_text(fresh->file_path()))->detail, "inference: x");
}

TEST(GpuVerdict, ConcurrentWritersLeaveAWholeFileWithTheNewestVerdict) {
    auto store = test::temp_verdict_store("concurrent");
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 12; ++i) {
                // Threads of even and odd t ask for opposite statuses at the same i, so the
                // verdict keeps flipping. The detail is one letter repeated, a different one for
                // each thread, which ties a verdict to its writer.
                write_gpu_verdict(*store, (i + t) % 2 == 0 ? "working" : "refused",
                                  std::string(200, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& w : writers) w.join();
    const auto read = parse_gpu_verdict(verdict_file_text(store->file_path()));
    ASSERT_TRUE(read.has_value());
    // Equality holds only if memory and file are updated in the same order; otherwise the last
    // write on disk could belong to an earlier verdict than the one remembered.
    EXPECT_EQ(read, store->remembered);
    EXPECT_FALSE(std::filesystem::exists(store->file_path().string() + ".tmp"));
}

}  // namespace
}  // namespace kv::stems
