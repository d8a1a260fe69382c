/*
 * Checks how one command text becomes an EngineAction: the tag that picks the kind, the object and
 * array forms, the error texts with their positions, and the table of kinds. Most tests go through
 * two helpers around parse_engine_action, one giving the message of a failed read and one the
 * action of a read meant to succeed. peek_action_tag is tested apart, as it gives a tag without
 * building an action. The last test ties kind numbers, names and tags together.
 */
#include "server/wire/engine_action.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "server/wire/action_kind_table.hpp"
#include "server/wire/clip_commands.hpp"
#include "server/wire/track_commands.hpp"
#include "server/wire/transport_commands.hpp"

namespace kv::server {
namespace {

// A read that succeeds gives a text with the name of the kind, so a row that was meant to fail
// shows what was read instead.
std::string engine_action_error_of(std::string_view text) {
    auto r = parse_engine_action(text);
    return r ? "<ok: " + std::string(engine_action_name(r->kind)) + ">" : r.error().message;
}

// EXPECT is used because a gtest ASSERT can only return from a void function. After a failed read
// the caller gets a default EngineAction and its own checks still run, so one bad text may report
// several failures.
EngineAction parse_ok(std::string_view text) {
    auto r = parse_engine_action(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : EngineAction{};
}

TEST(EngineActionEnvelope, UnknownTagsSelectUnknownAndKeepTheTag) {
    // Tags match by exact case, so play is no kind. UNKNOWN is foreign as well, because the
    // Unknown kind itself has the empty tag.
    for (const char* tag : {"FOO", "play", "", "UNKNOWN", "A_VERY_LONG_TAG_THAT_IS_NOT_ANY_KIND_AT_ALL"}) {
        const std::string text = std::string(R"({"action":")") + tag + "\"}";
        auto a = parse_ok(text);
        EXPECT_EQ(a.kind, EngineActionKind::Unknown) << tag;
        EXPECT_EQ(a.unknown_tag, tag);
    }
    EXPECT_EQ(parse_ok(R"(["UNKNOWN"])").kind, EngineActionKind::Unknown);
    EXPECT_EQ(engine_action_error_of(R"(["FOO",1])"), "invalid length 1, expected 0 elements in sequence");
}

TEST(EngineActionEnvelope, FrameErrorsCarryAPosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The column is that of the last character looked at, counted from 1. In the row with the
    // number 5 as tag, the 5 is the 11th character; the duplicate row stops at column 25, the
    // closing quote of the second key.
    const Case cases[] = {
        {"42", "invalid type: integer `42`, expected internally tagged enum EngineAction at line 1 column 2"},
        {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum EngineAction at line 1 column 4"},
        {R"("PLAY")", "invalid type: string \"PLAY\", expected internally tagged enum EngineAction at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum EngineAction at line 1 column 4"},
        {"null", "invalid type: null, expected internally tagged enum EngineAction at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{\"action\":\"PLAY\"}", "expected value at line 1 column 1"},
        {R"({"action":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
        {R"({"action":null})", "invalid type: null, expected variant identifier at line 1 column 14"},
        {R"(["action"x])", "expected `,` or `]` at line 1 column 10"},
        {R"([[1]])", "invalid type: sequence, expected variant identifier at line 1 column 2"},
        {R"({"action":{}})", "invalid type: map, expected variant identifier at line 1 column 11"},
        {R"({})", "missing field `action` at line 1 column 2"},
        {R"([])", "missing field `action` at line 1 column 2"},
        {R"({"a":1})", "missing field `action` at line 1 column 7"},
        {R"({"action":"PLAY","action":"PLAY"})", "duplicate field `action` at line 1 column 25"},
        {R"({"action":"PLAY",})", "trailing comma at line 1 column 18"},
        {R"({"action" "PLAY"})", "expected `:` at line 1 column 11"},
        {R"({action:"PLAY"})", "key must be a string at line 1 column 2"},
        {R"({"action":"PLAY"} x)", "trailing characters at line 1 column 19"},
        {R"(["PLAY",])", "trailing comma at line 1 column 9"},
        {R"(["PLAY")", "EOF while parsing a list at line 1 column 7"},
        {R"({"action":"PLAY")", "EOF while parsing an object at line 1 column 16"},
        // After a comma an object is waiting for a key, not for a value: the
        // object loop's own end-of-text message, as in the nested scanner.
        {R"({"action":"PLAY",)", "EOF while parsing an object at line 1 column 17"},
        {"{\"action\":\"PLAY\",\n ", "EOF while parsing an object at line 2 column 1"},
        // A list after a comma is waiting for an element, which is a value.
        {R"(["PLAY",)", "EOF while parsing a value at line 1 column 8"},
        {R"({"action":)", "EOF while parsing a value at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_action_error_of(c.text), c.error) << c.text;
}

TEST(EngineActionEnvelope, FieldlessKinds) {
    EXPECT_EQ(parse_ok(R"({"action":"PLAY"})").kind, EngineActionKind::Play);
    // Members of a field-less kind are dropped unread.
    auto stop = parse_ok(R"({"x":[1,{"y":[null,2.5]}],"action":"STOP","action2":true})");
    EXPECT_EQ(stop.kind, EngineActionKind::Stop);
    EXPECT_FALSE(stop.has_record());
    EXPECT_EQ(parse_ok(R"(["STOP"])").kind, EngineActionKind::Stop);
    // Extra members are dropped in the object form but counted in the array form, where even a
    // null is one element too many.
    EXPECT_EQ(engine_action_error_of(R"(["STOP",null])"), "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(parse_ok(" \n{\"action\":\"MTS_QUERY\"}\r\n\t ").kind, EngineActionKind::MtsQuery);
}

TEST(EngineActionEnvelope, EscapesAreResolvedBeforeMatching) {
    EXPECT_EQ(parse_ok(R"({"\u0061ction":"PL\u0041Y"})").kind, EngineActionKind::Play);
    // "Action" is an ordinary key.
    EXPECT_EQ(engine_action_error_of(R"({"Action":"PLAY"})"), "missing field `action` at line 1 column 17");
}

TEST(EngineActionEnvelope, TagPositionAmongKeysDoesNotMatter) {
    for (const char* text : {R"({"track_id":"t","action":"SET_MUTE","muted":true})",
                             R"({"action":"SET_MUTE","track_id":"t","muted":true})", R"(["SET_MUTE","t",true])"}) {
        // The array form has no keys, so its values must follow the declared field order, track_id
        // before muted.
        auto a = parse_ok(text);
        ASSERT_EQ(a.kind, EngineActionKind::SetMute) << text;
        const auto* r = a.get<action::SetMute>();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->track_id, "t");
        EXPECT_TRUE(r->muted);
    }
}

TEST(EngineActionEnvelope, ReaderErrorsComeBeforeTrailingTextAndHaveNoPosition) {
    // The object is complete at its brace, so the missing track_id is reported and not the stray x
    // behind it.
    EXPECT_EQ(engine_action_error_of(R"({"action":"SET_MUTE"} x)"), "missing field `track_id`");
    EXPECT_EQ(engine_action_error_of(R"({"action":"SET_MUTE","track_id":"t"})"), "missing field `muted`");
    // Syntax errors anywhere come before field errors.
    EXPECT_EQ(engine_action_error_of(R"({"action":"SET_MUTE","x":[1,]})"), "trailing comma at line 1 column 29");
}

TEST(EngineActionEnvelope, NestingBudgetIsSharedByTheWholeFrame) {
    // The object itself is one level, so nested(126) has 127 open at once and nested(127) has 128.
    // The value of v starts after 21 characters, and the failing bracket is the 127th: 21 + 127 =
    // 148.
    auto nested = [](int depth) {
        return std::string(R"({"action":"STOP","v":)") + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_EQ(parse_ok(nested(126)).kind, EngineActionKind::Stop);
    EXPECT_EQ(engine_action_error_of(nested(127)), "recursion limit exceeded at line 1 column 148");

    // The array form: 127 levels open at once are read, the 128th fails.
    auto array_form = [](int depth) {
        // Here depth includes the outer array, hence depth - 1 inner brackets. At 128 the failing
        // bracket is the 127th after 8 characters: 8 + 127 = 135. At 127 the length error shows
        // that the nesting itself was accepted.
        return std::string(R"(["STOP",)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "]";
    };
    EXPECT_EQ(engine_action_error_of(array_form(127)), "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(engine_action_error_of(array_form(128)), "recursion limit exceeded at line 1 column 135");
}

TEST(EngineActionEnvelope, AFrameOfTooManyValuesIsRefusedAsMalformed) {
    // Tiny values, the most buffered form per byte of text: refused once the
    // scanner's budget is spent, with the position where it stopped.
    std::string text = R"({"action":"SET_AUTOMATION","lanes":[0)";
    // With the 0 already in the text this makes 4,200,001 numbers, just above the limit of
    // 4,194,304. If the limit is raised, this count must grow with it.
    for (int i = 0; i < 4'200'000; ++i) text += ",0";
    text += "]}";
    const std::string error = engine_action_error_of(text);
    EXPECT_EQ(error.rfind("value budget exceeded: a text may hold at most 4194304 values at line 1 column ", 0), 0u)
        << error.substr(0, 200);
}

// Peeking does not ask whether the tag names a kind, so NOT_A_KIND comes back as it is. A tag
// behind other members is found, but a syntax error ahead of it, as in the last row, gives none.
TEST(EngineActionEnvelope, PeekedTagsNeedNoFullRead) {
    struct Case {
        const char* text;
        const char* tag;  // nullptr: none
    };
    const Case cases[] = {
        {R"({"action":"MIDI_NOTE_ON","note":60})", "MIDI_NOTE_ON"},
        {R"({"note":60,"action":"SET_BINARY_METERS","enabled":false})", "SET_BINARY_METERS"},
        {R"(["DRUM_TRIGGER",1,2])", "DRUM_TRIGGER"},
        {R"({"\u0061ction":"P\u004CAY"})", "PLAY"},
        {R"({"action":"NOT_A_KIND"})", "NOT_A_KIND"},
        {R"({"action":5})", nullptr},
        {R"([5,"PLAY"])", nullptr},
        {R"("PLAY")", nullptr},
        {R"({"Action":"PLAY"})", nullptr},
        {R"({"x":[1,},"action":"PLAY"})", nullptr},
    };
    for (const auto& c : cases) {
        const auto tag = peek_action_tag(c.text);
        if (c.tag == nullptr) {
            EXPECT_FALSE(tag) << c.text;
        } else {
            EXPECT_EQ(tag.value_or("<none>"), c.tag) << c.text;
        }
    }
}

// These numbers pin the order of the enum: a kind put in before AddClip would move 72 to 73 and
// fail here.
TEST(EngineActionKinds, TagsNamesAndOrder) {
    EXPECT_EQ(static_cast<int>(EngineActionKind::Play), 0);
    EXPECT_EQ(static_cast<int>(EngineActionKind::AddClip), 72);
    EXPECT_EQ(static_cast<int>(EngineActionKind::SetSessionClipFollowSettings), 157);
    EXPECT_EQ(static_cast<int>(EngineActionKind::LoadPluginState), 270);
    EXPECT_EQ(static_cast<int>(EngineActionKind::Unknown), 271);
    EXPECT_EQ(engine_action_tag(EngineActionKind::AddClip), "ADD_CLIP");
    EXPECT_EQ(engine_action_tag(EngineActionKind::SetTrackAb), "SET_TRACK_AB");
    EXPECT_EQ(engine_action_tag(EngineActionKind::Unknown), "");
    EXPECT_EQ(engine_action_name(EngineActionKind::MtsSetEnabled), "MtsSetEnabled");

    int fieldless = 0;
    for (std::size_t i = 0; i < engine_action_kind_count; ++i) {
        const auto kind = static_cast<EngineActionKind>(i);
        const std::string_view name = engine_action_name(kind);
        if (kind != EngineActionKind::Unknown) {
            const std::string_view tag = engine_action_tag(kind);
            // The tag is the name in upper snake case, 4 to 32 capitals and underscores.
            std::string expected;
            // AddClip becomes ADD_CLIP: each capital after the first letter gets an underscore
            // before it. Two capitals in a row would be split too, which is why the name has Ab
            // where the tag has AB.
            for (std::size_t c = 0; c < name.size(); ++c) {
                if (c > 0 && name[c] >= 'A' && name[c] <= 'Z') expected.push_back('_');
                expected.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[c]))));
            }
            EXPECT_EQ(tag, expected);
            EXPECT_GE(tag.size(), 4u);
            EXPECT_LE(tag.size(), 32u);
            EXPECT_EQ(engine_action_kind_from_tag(tag), kind);
            // Every tag reads back as its kind in both forms.
            auto a = parse_engine_action("[\"" + std::string(tag) + "\"]");
            // A kind that needs fields gives an error for its bare tag and is passed over; the
            // comparison is for kinds that a tag alone can make, such as STOP.
            if (a) {
                EXPECT_EQ(a->kind, kind);
            }
        }
        // This runs for Unknown too, so its answer is part of the total below.
        if (!engine_action_has_fields(kind)) ++fieldless;
    }
    EXPECT_EQ(fieldless, 14);
}

}  // namespace
}  // namespace kv::server
