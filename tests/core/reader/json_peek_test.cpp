#include "core/reader/json_peek.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

// The peeked member as a short text: "none", or its description.
std::string peeked(std::string_view text, std::string_view key) {
    auto v = peek_member(text, key);
    return v ? describe_value(*v) : std::string("none");
}

TEST(JsonPeek, MemberOfATopLevelObject) {
    struct Case {
        const char* text;
        const char* key;
        const char* seen;
    };
    const Case cases[] = {
        {R"({"action":"PLAY"})", "action", "string \"PLAY\""},
        {R"( {"x":[1,{"action":2}],"action":"STOP","action":"PLAY"} )", "action", "string \"STOP\""},
        {R"({"\u0061ction":"P\u004cAY"})", "action", "string \"PLAY\""},
        {R"({"client_id":7})", "client_id", "integer `7`"},
        {R"({"enabled":false,"action":"X"})", "enabled", "boolean `false`"},
        {R"({"a":{"b":[1,2]}})", "a", "map"},
        {R"({"a":[1,2]})", "a", "sequence"},
        // The text after the member is not looked at.
        {R"({"action":"PLAY",!!)", "action", "string \"PLAY\""},
        // Absent, not an object, or malformed before the member.
        {R"({"Action":"PLAY"})", "action", "none"},
        {R"(["PLAY"])", "action", "none"},
        {R"({"x":[1,},"action":"PLAY"})", "action", "none"},
        {R"({"action":[1,})", "action", "none"},
        {R"({"action":tru)", "action", "none"},
        {"", "action", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(peeked(c.text, c.key), c.seen) << c.text;
}

TEST(JsonPeek, FirstElementOfATopLevelArray) {
    auto first = peek_first_element(R"(["MIDI_NOTE_ON", 1, [2]])");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->as_string(), "MIDI_NOTE_ON");
    EXPECT_FALSE(peek_first_element("[]"));
    EXPECT_FALSE(peek_first_element(R"({"a":1})"));
    EXPECT_FALSE(peek_first_element("[\"abc"));
}

TEST(JsonPeek, BuildsNothingOfAHugeText) {
    // Far past the scanner's value budget before the member: skipped values
    // are not counted, because nothing is kept of them.
    std::string text = R"({"notes":[)";
    for (int i = 0; i < 5'000'000; ++i) text += i == 0 ? "0" : ",0";
    text += R"(],"action":"SET_CLIP_MIDI_NOTES"})";
    EXPECT_EQ(peeked(text, "action"), "string \"SET_CLIP_MIDI_NOTES\"");
}

}  // namespace
}  // namespace kv::core
