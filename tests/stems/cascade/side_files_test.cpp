/*
 * Checks the two side file parsers on text held in memory, then the readers that load the same
 * formats from a models folder. The parsers signal refusal by returning no entries, so the rule
 * tables need only compare counts, and one bad entry voids its whole file. Values are passed on as
 * written, including zeros and an infinite float; the defaults and minimums are left to the member
 * loaders.
 */
#include "stems/cascade/side_files.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "../fake_runtime.hpp"

namespace kv::stems {
namespace {

// A bare object, so it also shows that a single entry needs no array around it. It leaves out
// "invert" and "contributes" to reach their defaults, and 1.5 is exact in a float, so it can be
// compared with equality.
constexpr const char* kMdxEntry =
    R"({"file":"a.onnx","stems":["vocals"],"mdx":{"n_fft":6144,"hop":1024,"dim_f":2048,"dim_t":256,"compensate":1.5}})";

// Takes the extremes the parser must let through: n_fft is 2^64 − 1, the largest 64-bit value, and
// hop is 0. The unknown keys "name" and "extra" are ignored, as are the spaces around the array.
TEST(SideFiles, MdxEntryFields) {
    const auto e = parse_mdx_side_file(
        R"( [{"file":"/abs/m.onnx","stems":["vocals","instrumental"],"invert":true,"name":"x",)"
        R"("contributes":{"vocals":1,"other":0.5},"mdx":{"n_fft":18446744073709551615,"hop":0,"dim_f":3,)"
        R"("dim_t":4,"compensate":1e39,"extra":[1]}}] )");
    ASSERT_EQ(e.size(), 1U);
    EXPECT_EQ(e[0].file, "/abs/m.onnx");
    EXPECT_EQ(e[0].stems, (std::vector<std::string>{"vocals", "instrumental"}));
    EXPECT_TRUE(e[0].invert);
    EXPECT_EQ(e[0].contributes, (std::map<std::string, float>{{"vocals", 1.0F}, {"other", 0.5F}}));
    EXPECT_EQ(e[0].mdx.n_fft, 18446744073709551615ULL);
    EXPECT_EQ(e[0].mdx.hop, 0U);
    EXPECT_EQ(e[0].mdx.dim_f, 3U);
    EXPECT_EQ(e[0].mdx.dim_t, 4U);
    // 1e39 is above the largest 32-bit float, about 3.4e38, so it turns into infinity instead of
    // voiding the entry.
    EXPECT_TRUE(std::isinf(e[0].mdx.compensate));  // kept as the reader found it; the run judges it
    const auto plain = parse_mdx_side_file(kMdxEntry);
    ASSERT_EQ(plain.size(), 1U);
    EXPECT_FALSE(plain[0].invert);
    EXPECT_TRUE(plain[0].contributes.empty());
    EXPECT_EQ(plain[0].mdx.compensate, 1.5F);
}

// One row per rule: how many entries each text yields.
TEST(SideFiles, RoformerRules) {
    struct Case {
        const char* text;
        std::size_t entries;
    };
    // "segment" must be written as plain digits: 8.0, 1e3 and -0 are refused even though their
    // values are whole. In the second row the entries "a" and "c" are valid, yet the count is 0
    // and not 2, because "b" spoils the file. An empty array gives 0 as well, so a caller can't
    // tell it from a refused file.
    const Case cases[] = {
        {R"({"file":"r.onnx","segment":8})", 1},  // one object instead of an array
        {R"([{"file":"a","segment":8},{"file":"b"},{"file":"c","segment":8}])", 0},  // second lacks "segment"
        {R"([{"file":"a","segment":8},{"file":"c","segment":9}])", 2},
        {R"([{"file":"a","segment":8.0}])", 0},
        {R"([{"file":"a","segment":1e3}])", 0},
        {R"([{"file":"a","segment":-1}])", 0},
        {R"([{"file":"a","segment":-0}])", 0},
        {R"([{"file":"a","segment":18446744073709551616}])", 0},  // beyond 2^64 − 1
        {R"([{"file":"a","segment":8,"segment":8}])", 0},           // a known key twice
        {R"([{"file":"a","file":"a","segment":8}])", 0},
        {R"([{"file":"a","segment":8,"name":1,"name":2}])", 1},  // unknown keys, even repeated
        {R"([{"File":"a","segment":8}])", 0},                     // keys match exactly
        {R"([{"file":"a","segment":8,"stems":null}])", 0},
        {R"([{"file":"a","segment":8,"stems":["v",1]}])", 0},
        {R"([{"file":"a","segment":8,"contributes":{"v":"1"}}])", 0},
        {R"([{"file":1,"segment":8}])", 0},
        {"[]", 0},
        {" [ ] \n", 0},
        {R"([{"file":"a","segment":8}] x)", 0},  // trailing text
        {R"([{"file":"a","segment":8}][])", 0},
        {R"({"file":"a","segment":8} {})", 0},
        {"42", 0},  // a bare number
        {"", 0},
        {"   ", 0},
        {R"("text")", 0},
        {R"([{"file":"a","segment":8},])", 0},  // malformed
        {R"([["a", 8]])", 0},                   // an entry is an object
        {"[{\"file\":\"\xff\",\"segment\":8}]", 0},  // not UTF-8
    };
    // The text is printed on a mismatch, since the rows have no names of their own.
    for (const Case& c : cases) EXPECT_EQ(parse_roformer_side_file(c.text).size(), c.entries) << c.text;
}

TEST(SideFiles, MdxRules) {
    struct Case {
        // Held as std::string, unlike the table above, because some rows are joined from the
        // shared entry at run time.
        std::string text;
        std::size_t entries;
    };
    const std::string ok = kMdxEntry;
    // "stems" may be empty here but not absent, whereas the other format lets it be left out. The
    // integer fields refuse 4.0, while "compensate" takes 1 as well as 1.5. A key repeated inside
    // the nested "mdx" object, or repeated with the same value, still voids the file.
    const Case cases[] = {
        {ok, 1},
        {"[" + ok + "," + ok + "]", 2},
        {R"([{"file":"a","mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])", 0},  // no "stems"
        {R"([{"file":"a","stems":[],"mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])", 1},
        {R"([{"file":"a","stems":[]}])", 0},  // no "mdx"
        {R"([{"stems":[],"mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])", 0},  // no "file"
        {R"([{"file":"a","stems":[],"mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9}}])", 0},  // no compensate
        {R"([{"file":"a","stems":[],"mdx":{"n_fft":4.0,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])", 0},
        {R"([{"file":"a","stems":[],"mdx":{"n_fft":4,"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])", 0},
        {R"([{"file":"a","stems":[],"mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":"1"}}])", 0},
        {R"([{"file":"a","stems":[],"invert":1,"mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])", 0},
        {R"([{"file":"a","stems":[],"invert":"true","mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])",
         0},
        {R"([{"file":"a","stems":[],"invert":false,"invert":false,"mdx":{"n_fft":4,"hop":1,"dim_f":1,"dim_t":9,"compensate":1}}])",
         0},
        {"[" + ok + ",{}]", 0},
        {"[" + ok + "] trailing", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_mdx_side_file(c.text).size(), c.entries) << c.text;
}

// The parser leaves absent stems empty and a segment of 0 at 0; load_roformer_members later turns
// these into "vocals" and 2.
TEST(SideFiles, RoformerDefaultsAndWeights) {
    const auto e = parse_roformer_side_file(R"([{"file":"a","segment":8,"contributes":{"vocals":1}}])");
    ASSERT_EQ(e.size(), 1U);
    EXPECT_TRUE(e[0].stems.empty());
    EXPECT_EQ(e[0].segment, 8U);
    ASSERT_EQ(e[0].contributes.size(), 1U);
    EXPECT_EQ(e[0].contributes.at("vocals"), 1.0F);
    const auto near = parse_roformer_side_file(R"({"file":"a","segment":0,"contributes":{"v":0.1,"w":-3}})");
    ASSERT_EQ(near.size(), 1U);
    // 0.1 has no exact binary form, so the parsed value must round to the same float as the
    // literal 0.1F. Negative weights such as -3 are kept.
    EXPECT_EQ(near[0].contributes.at("v"), 0.1F);  // the nearest 32-bit float
    EXPECT_EQ(near[0].contributes.at("w"), -3.0F);
    EXPECT_EQ(near[0].segment, 0U);
}

// The readers take only the folder and find the side file under a fixed name. A missing file gives
// the same empty result as a refused one.
TEST(SideFiles, FilesInTheModelsFolder) {
    const auto store = test::temp_verdict_store("side-files");
    const auto dir = store->file_path().parent_path();
    EXPECT_TRUE(read_mdx_side_file(dir).empty());  // missing
    EXPECT_TRUE(read_roformer_side_file(dir).empty());
    // The stream is a temporary, so it is flushed and closed before the readers open the file. The
    // newline after the array is not trailing text.
    std::ofstream(dir / "mdx_vocals.json") << "[" << kMdxEntry << "]\n";
    std::ofstream(dir / "roformer_vocals_native.json") << R"({"file":"r.onnx","segment":44100})";
    EXPECT_EQ(read_mdx_side_file(dir).size(), 1U);
    // Must hold before the next line, which reads the file again and takes element 0.
    ASSERT_EQ(read_roformer_side_file(dir).size(), 1U);
    EXPECT_EQ(read_roformer_side_file(dir)[0].segment, 44100U);
    // A folder where the file should be cannot be read: no entries.
    std::filesystem::remove(dir / "mdx_vocals.json");
    // The regular file has to be removed first, since a directory can't be created while a file
    // holds that name.
    std::filesystem::create_directory(dir / "mdx_vocals.json");
    EXPECT_TRUE(read_mdx_side_file(dir).empty());
}

}  // namespace
}  // namespace kv::stems
