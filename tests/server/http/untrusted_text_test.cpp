// The small rules applied to text a client controls: the top-level peek that
// sorts frames, the log excerpt and the Host header check.
#include <gtest/gtest.h>

#include "server/context/log_excerpt.hpp"
#include "server/http/host_check.hpp"
#include "server/http/top_level_peek.hpp"

namespace kv::server {
namespace {

TEST(TopLevelPeek, FindsTopLevelMembersOfWellFormedObjectsOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> action;
    };
    // The whole text must parse before an action is reported, so an error after a good action
    // still gives nothing. With a duplicate key the last value wins, and a bracket inside a string
    // does not end the array. The final row is balanced JSON with a valid action, yet its 200
    // nested arrays are refused: nesting depth is limited.
    const Case cases[] = {
        {R"({"action":"PLAY"})", "PLAY"},
        {R"( { "x" : [1, {"action":"NO"}, "]"], "action" : "PLAY" } )",
         "PLAY"},                                 // nested keys never match
        {R"({"action":"A\nB\u0041"})", "A\nBA"},  // escapes resolved
        {R"({"action":"FIRST","action":"LAST"})", "LAST"},
        {R"({"nested":{"action":"PLAY"}})", std::nullopt},
        {R"({"action":7})", std::nullopt},
        {R"({"action":"PLAY"} x)", std::nullopt},  // trailing text
        {R"({"action":"PLAY",})", std::nullopt},   // trailing comma
        {R"({"action":"PLAY","x":[1,]})", std::nullopt},
        {R"({"action":"PLAY","x":01})", std::nullopt},  // the reader's number rules
        {R"({"action":"PLAY","x":tru})", std::nullopt},
        {R"({"action":"PLAY","x":"\q"})", std::nullopt},
        {R"(["action","PLAY"])", std::nullopt},
        {R"({"action":"PLAY")", std::nullopt},
        {"", std::nullopt},
        {std::string(200, '[') + std::string(200, ']'), std::nullopt},
        {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"action":"PLAY"})",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(peek_checked_action(c.text), c.action) << c.text;
}

TEST(TopLevelPeek, KeepsStringsAndBooleansAndMarksOtherKinds) {
    static constexpr std::string_view kKeys[] = {"a", "b", "c", "d"};
    // Results line up with kKeys by index, so both arrays need the same length and order.
    std::optional<PeekedValue> found[4];
    // The return value speaks for the text, not for the keys: it is true although "d" is absent.
    // The unrequested "e" is skipped.
    ASSERT_TRUE(peek_top_level(R"({"a":true,"b":"x","c":{"a":false},"e":1})", kKeys, found));
    EXPECT_EQ(found[0], PeekedValue(true));
    EXPECT_EQ(found[1], PeekedValue(std::string("x")));
    // A monostate means the key is present with a value that is neither string nor boolean; an
    // absent key leaves its slot empty.
    EXPECT_EQ(found[2], PeekedValue(std::monostate{}));
    EXPECT_FALSE(found[3].has_value());
}

TEST(TopLevelPeek, LongStringsAreNotCopiedWhenTheCallerSaysSo) {
    static constexpr std::string_view kKeys[] = {"action"};
    std::optional<PeekedValue> found[1];
    const std::string text = R"({"action":")" + std::string(1000, 'A') + R"("})";
    // The 1000-character string exceeds the limit of 64 and gets the same mark as other kinds,
    // while the peek still succeeds. The second call, without a limit, overwrites the slot with
    // the full string.
    ASSERT_TRUE(peek_top_level(text, kKeys, found, 64));
    EXPECT_EQ(found[0], PeekedValue(std::monostate{}));
    ASSERT_TRUE(peek_top_level(text, kKeys, found));
    EXPECT_EQ(std::get<std::string>(*found[0]).size(), 1000u);
}

// The escaping is the loggers' (core log_text tests); the excerpt only cuts.
TEST(LogExcerpt, Cuts) {
    EXPECT_EQ(log_excerpt("plain"), "plain");
    EXPECT_EQ(log_excerpt(std::string(10, 'x'), 10), std::string(10, 'x'));
    // The count in parentheses is the length of the whole input, not of the part cut off.
    EXPECT_EQ(log_excerpt(std::string(1000, 'x'), 10), "xxxxxxxxxx… (1000 bytes)");
    // The last character takes two bytes, so a cut at 3 would fall inside it and moves back to 2.
    EXPECT_EQ(log_excerpt("ab\xC3\xA9", 3), "ab… (4 bytes)");  // never splits a character
    const std::string huge(64U << 20, 'N');
    // The suffix needs 20 bytes here: 3 for the ellipsis and 17 for the space and "(67108864
    // bytes)", which fits the allowance of 32.
    EXPECT_LT(log_excerpt(huge).size(), kLogExcerptBytes + 32);
}

TEST(HostCheck, LoopbackNamesWithThisPortOnly) {
    struct Case {
        std::optional<std::string_view> host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:44322", true},
        {"localhost:44322", true},
        {"LocalHost:44322", true},
        {"[::1]:44322", true},
        {"127.0.0.1", true},
        {"localhost", true},
        {"[::1]", true},
        {"127.0.0.1:44323", false},
        {"localhost:80", false},
        {"evil.example:44322", false},
        {"evil.example", false},
        {"localhost.:44322", false},
        {"127.0.0.2:44322", false},
        {"localhost:", false},
        {"localhost:44322x", false},
        {"::1", false},
        {"", false},
        {std::nullopt, false},
        {"localhost.evil.example:44322", false},
    };
    for (const auto& c : cases) {
        // An absent header has no text to print, so the message substitutes a placeholder instead
        // of dereferencing an empty optional.
        EXPECT_EQ(host_allowed(c.host, 44322), c.allowed) << (c.host ? *c.host : "(absent)");
    }
}

}  // namespace
}  // namespace kv::server
