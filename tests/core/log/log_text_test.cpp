#include "core/log/log_text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(LogText, EscapesWhatCouldBreakALineAndKeepsTheRest) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"Asset h1 stored: 2ch 48000Hz", "Asset h1 stored: 2ch 48000Hz"},
        // The ASCII controls.
        {"ab\nFORGED ERR\tx", "ab\\nFORGED ERR\\tx"},
        {"a\r\nb", "a\\r\\nb"},
        {"\x01\x1B[2K\x1F\x7F", "\\x01\\x1B[2K\\x1F\\x7F"},
        {"nul\0in"s, "nul\\x00in"},
        {"\n", "\\n"},
        // A backslash stays: "\u0000" and "a\"b" read as written.
        {R"(control character (\u0000-\u001F) and "a\"b")", R"(control character (\u0000-\u001F) and "a\"b")"},
        // Multi-byte characters stay, the dash of many lines among them.
        {"tempo — 120 → 90 bpm, caf\xC3\xA9, \xE6\x97\xA5, \xF0\x9F\x8E\xB5",
         "tempo — 120 → 90 bpm, caf\xC3\xA9, \xE6\x97\xA5, \xF0\x9F\x8E\xB5"},
        {"\xC2\xA0\xC2\xBF\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         "\xC2\xA0\xC2\xBF\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        // C1 controls (NEL among them) and the line and paragraph separators.
        {"a\xC2\x85" "b\xC2\x80\xC2\x9F", "a\\xC2\\x85b\\xC2\\x80\\xC2\\x9F"},
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c"},
        // Bytes outside well-formed UTF-8: stray continuations, a cut
        // character, overlong forms, surrogates, beyond U+10FFFF, 0xFF.
        {"a\x85" "b\x9B" "c", "a\\x85b\\x9Bc"},
        {"caf\xC3", "caf\\xC3"},
        {"\xE2\x80\n", "\\xE2\\x80\\n"},
        {"\xC0\x8A\xE0\x80\x8A", "\\xC0\\x8A\\xE0\\x80\\x8A"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xF4\x90\x80\x80\xF5", "\\xF4\\x90\\x80\\x80\\xF5"},
        {"\xFF" "ok", "\\xFFok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(log_text(c.text), c.shown);
        EXPECT_EQ(is_plain_log_text(c.text), c.text == c.shown);
        std::string appended = "> ";
        append_log_text(appended, c.text);
        EXPECT_EQ(appended, "> " + c.shown);
    }
}

}  // namespace
}  // namespace kv::core
