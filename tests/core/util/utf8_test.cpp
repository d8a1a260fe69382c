/*
 * Runs one table of well-formed and broken byte strings through the UTF-8 functions, the JSON
 * writer and the session text sink, expecting the same replacement text from each. A change to the
 * decoding rules therefore has to hold for all three. The last tests cover control characters next
 * to replacements and the refusal of NUL in paths.
 */
#include "core/util/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/session/json_sink.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/path_text.hpp"

namespace kv::core {
namespace {

constexpr std::string_view R = kUtf8Replacement;

// A row whose out equals its in stands for well-formed input; the validity check relies on this
// instead of a separate flag.
struct Utf8Case {
    const char* what;
    std::string in;
    std::string out;  // after replacement
};

// One replacement per maximal ill-formed subpart, as browsers decode.
const Utf8Case kCases[] = {
    {"ascii", "plain", "plain"},
    {"two, three and four bytes", "é → 日本 𝄞", "é → 日本 𝄞"},
    {"largest scalar values", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
     "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
    {"overlong two bytes", "a\xC0\xAF" "b", "a" + std::string(R) + std::string(R) + "b"},
    {"overlong C1 lead", "\xC1\xBF", std::string(R) + std::string(R)},
    {"overlong three bytes", "\xE0\x80\xAF", std::string(R) + std::string(R) + std::string(R)},
    {"overlong four bytes", "\xF0\x80\x80\xAF", std::string(R) + std::string(R) + std::string(R) + std::string(R)},
    {"high surrogate", "\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},
    {"low surrogate", "x\xED\xBF\xBFy", "x" + std::string(R) + std::string(R) + std::string(R) + "y"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},
    {"F5 lead", "\xF5\x80", std::string(R) + std::string(R)},
    {"FF byte", "a\xFF", "a" + std::string(R)},
    {"lone continuation", "a\x80" "b", "a" + std::string(R) + "b"},
    {"continuations in a row", "\x80\xBF", std::string(R) + std::string(R)},
    {"truncated three bytes at end", "abc\xE2\x82", "abc" + std::string(R)},
    {"truncated four bytes before ascii", "\xF0\x9F\x98" "z", std::string(R) + "z"},
    {"truncated then valid", "\xE2\x82\xE2\x82\xAC", std::string(R) + "€"},
    {"lead without continuation", "\xC3" "A", std::string(R) + "A"},
};

// A subpart is the longest prefix that could still start a valid character. E2 82 before another
// E2 is one such prefix and gives one replacement, but in E0 80 AF the 80 may not follow E0, so
// each of the three bytes gets its own.
TEST(Utf8, ReplacesEachIllFormedSubpartWithOneReplacementCharacter) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_valid_utf8(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
    }
}

// Names from the system reach events and files through the one writer: the
// text that leaves is valid UTF-8 with U+FFFD where the name was broken.
TEST(Utf8, JsonWriterWritesEveryStringAndKeyAsValidUtf8) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The broken text is used both as a value and as a key, because both must come out clean.
        // No row may use "event" or "name" as its input, or the keys would collide.
        const nlohmann::json event = {{"event", "AUDIO_DEVICES"}, {"name", c.in}, {c.in, 1}};
        const std::string text = write_json(event);
        EXPECT_TRUE(is_valid_utf8(text)) << text;
        EXPECT_NE(text.find("\"name\":\"" + c.out + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"" + c.out + "\":1"), std::string::npos) << text;
        // The parser rejects invalid UTF-8 itself, so this is a second check that does not depend
        // on is_valid_utf8.
        EXPECT_EQ(nlohmann::json::parse(text)["name"].get<std::string>(), c.out);
    }
}

// The snapshot and session writers copy plain strings whole: a name with
// high bytes is copied only when it is valid UTF-8.
TEST(Utf8, SessionTextSinkWritesValidUtf8) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string text;
        {
            // The sink lives in an inner block, so the text is compared only after its destructor
            // has run.
            detail::TextSink sink(text);
            sink.begin_object();
            sink.key(c.in);
            sink.string(c.in);
            sink.end_object();
        }
        EXPECT_EQ(text, "{\"" + c.out + "\":\"" + c.out + "\"}");
    }
}

TEST(Utf8, ControlCharactersStayEscapedNextToReplacements) {
    std::string out;
    append_json_string(out, std::string("\x01\xFF\n\"", 4));
    EXPECT_EQ(out, "\"\\u0001" + std::string(R) + "\\n\\\"\"");
}

TEST(PathText, RefusesNulAnywhere) {
    EXPECT_TRUE(check_path_text("/tmp/mix.wav"));
    // An empty path passes, so a caller that needs a name has to check for that separately.
    EXPECT_TRUE(check_path_text(""));
    // The explicit lengths keep the NUL inside each view, placing it first, in the middle and
    // last; without them the view would stop before it.
    for (std::string_view bad : {std::string_view("\0", 1), std::string_view("/tmp/a\0b", 8),
                                 std::string_view("mix.wav\0", 8)}) {
        const auto checked = check_path_text(bad);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, "path contains a NUL character");
    }
}

}  // namespace
}  // namespace kv::core
