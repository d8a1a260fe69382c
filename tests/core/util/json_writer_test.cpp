/*
 * Compares the exact text produced for numbers, keys and strings. write_json turns a whole value
 * into text, while append_json_string adds one quoted string to a buffer the caller already holds.
 */
#include "core/util/json_writer.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(JsonWriter, SortedCompactWithEngineNumbers) {
    nlohmann::json v = {
        {"zeta", 1},
        {"alpha", 48000.0},
        {"Beta", nlohmann::json::array({-2, 1e16, 0.5})},
        {"nested", {{"b", nullptr}, {"a", true}}},
        {"big", std::uint64_t{18446744073709551615ull}},
    };
    // Uppercase sorts before lowercase by byte value. The double 48000.0 keeps its fraction while
    // the integer 1 has none, and the largest unsigned 64-bit value must keep every digit, which a
    // detour through double would lose.
    EXPECT_EQ(write_json(v),
              R"({"Beta":[-2,1e16,0.5],"alpha":48000.0,"big":18446744073709551615,)"
              R"("nested":{"a":true,"b":null},"zeta":1})");
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
    nlohmann::json v = nlohmann::json::array({std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(write_json(v), "[null,null,null]");
}

TEST(JsonWriter, EscapesControlCharactersOnly) {
    nlohmann::json v = std::string("a\"b\\c\n\t\x01/é→");
    // The slash and the non-ASCII characters pass through unescaped.
    EXPECT_EQ(write_json(v), "\"a\\\"b\\\\c\\n\\t\\u0001/é→\"");
}

// Plain text is copied in runs: escapes, multi-byte characters and bad
// bytes at the start, the end and between runs come out as they do alone,
// and text already in the buffer is kept.
TEST(JsonWriter, PlainRunsAndEscapesMixAnywhereInAString) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string run(1000, 'x');
    // The bytes FF and a lone C3 each become EF BF BD, the encoding of U+FFFD, while 7F is copied
    // as it is.
    for (const Case& c : {Case{"", R"("")"}, Case{run, '"' + run + '"'},
                          Case{"\"" + run, R"("\")" + run + '"'}, Case{run + "\n", '"' + run + R"(\n")"},
                          Case{run + "\x1f" + run, '"' + run + R"(\u001f)" + run + '"'},
                          Case{"a\xFF" + run + "\xC3", "\"a\xEF\xBF\xBD" + run + "\xEF\xBF\xBD\""},
                          Case{run + "\xC3\xA9\x7F~ " + run, '"' + run + "\xC3\xA9\x7F~ " + run + '"'},
                          Case{"\\\\\t\"\"", R"("\\\\\t\"\"")"}}) {
        std::string out = "[";
        append_json_string(out, c.in);
        EXPECT_EQ(out, "[" + c.out) << c.in.size();
    }
}

TEST(JsonWriter, KeysSortByByteValue) {
    nlohmann::json v = {{"é", 1}, {"z", 2}, {"A", 3}};
    // The first byte of é is C3, above the 7A of z, so it sorts last.
    EXPECT_EQ(write_json(v), "{\"A\":3,\"z\":2,\"é\":1}");
}

}  // namespace
}  // namespace kv::core
