/*
 * Checks how JSON transformers compile into MIDI rules and act on one event, and how expression
 * maps are parsed, searched and turned into output messages. The rule cases form a table: each
 * text goes through compile_rules, the result through apply_midi_rules, and the outcome is
 * compared with an expected event or with none. The expression map tests parse through map_of,
 * then look up an articulation by trigger event or by note; some hand the pointer found to
 * encode_articulation_output.
 */
#include "core/instruments/midi_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::core {
namespace {

using Json = nlohmann::json;

// The channel comes last here and defaults to 0, but LiveMidiEvent takes it second: note(60, 100,
// 15) is {Note, 15, 60, 100}.
LiveMidiEvent note(std::uint8_t n, std::uint8_t v, std::uint8_t ch = 0) { return {MidiEventKind::Note, ch, n, v}; }

// One transformer applied to one event: the event it gives, or none (dropped).
struct RuleCase {
    const char* name;
    // Must be valid JSON even where the rule in it is malformed, since Json::parse runs before
    // compile_rules sees it.
    const char* transformer;
    LiveMidiEvent in;
    // An event equal to `in` means that nothing took effect, which is not the same as
    // std::nullopt.
    std::optional<LiveMidiEvent> out;
};

TEST(MidiRules, ApplyTable) {
    // The numeric rows pin two conversions: 60.9 is cut to 60 when compared or added (1 + 60 =
    // 61), but rounded to 61 when set. Scaling rounds too, 101 * 0.5 = 50.5 giving 51. A later
    // rule sees the event as the earlier one left it: in "rules chain" data1 goes from 60 to 36,
    // so the second rule's condition holds and data2 becomes 1.
    const std::vector<RuleCase> cases = {
        {"no enabled key never runs", R"([{"actions":[{"op":"drop"}]}])", note(60, 100), note(60, 100)},
        {"enabled without conditions runs on every event", R"([{"enabled":true,"actions":[{"op":"setData1","value":10}]}])",
         note(60, 100), note(10, 100)},
        {"type neq still tests equality", R"([{"enabled":true,"conditions":[{"field":"type","op":"neq","value":"note"}],"actions":[{"op":"drop"}]}])",
         note(60, 100), std::nullopt},
        {"type isNot negates", R"([{"enabled":true,"conditions":[{"field":"type","op":"isNot","value":"note"}],"actions":[{"op":"drop"}]}])",
         note(60, 100), note(60, 100)},
        {"inside without value2 holds only at value", R"([{"enabled":true,"conditions":[{"field":"data1","op":"inside","value":60}],"actions":[{"op":"drop"}]}])",
         note(61, 100), note(61, 100)},
        {"inside without value2 at value", R"([{"enabled":true,"conditions":[{"field":"data1","op":"inside","value":60}],"actions":[{"op":"drop"}]}])",
         note(60, 100), std::nullopt},
        {"a condition on an unknown field is left out", R"([{"enabled":true,"conditions":[{"field":"velocity","op":"eq","value":1}],"actions":[{"op":"drop"}]}])",
         note(60, 100), std::nullopt},
        {"60.9 compares as 60", R"([{"enabled":true,"conditions":[{"field":"data1","op":"eq","value":60.9}],"actions":[{"op":"drop"}]}])",
         note(60, 100), std::nullopt},
        {"addData1 60.9 adds 60", R"([{"enabled":true,"actions":[{"op":"addData1","value":60.9}]}])", note(1, 100), note(61, 100)},
        {"setData1 60.9 sets 61", R"([{"enabled":true,"actions":[{"op":"setData1","value":60.9}]}])", note(1, 100), note(61, 100)},
        {"setChannel 20 sets 15", R"([{"enabled":true,"actions":[{"op":"setChannel","value":20}]}])", note(60, 100), note(60, 100, 15)},
        {"addData2 clamps at 127", R"([{"enabled":true,"actions":[{"op":"addData2","value":100}]}])", note(60, 100), note(60, 127)},
        {"scaleData2 0.5 on 101 gives 51", R"([{"enabled":true,"actions":[{"op":"scaleData2","value":0.5}]}])", note(60, 101), note(60, 51)},
        {"rules chain", R"([{"enabled":true,"actions":[{"op":"setData1","value":36}]},{"enabled":true,"conditions":[{"field":"data1","op":"eq","value":36}],"actions":[{"op":"setData2","value":1}]}])",
         note(60, 100), note(36, 1)},
        {"drop stops later rules", R"([{"enabled":true,"actions":[{"op":"drop"},{"op":"setData1","value":1}]},{"enabled":true,"actions":[{"op":"setData1","value":2}]}])",
         note(60, 100), std::nullopt},
        {"match any: one condition is enough", R"([{"enabled":true,"match":"any","conditions":[{"field":"data1","op":"eq","value":1},{"field":"data2","op":"gt","value":50}],"actions":[{"op":"setType","value":"cc"}]}])",
         note(60, 100), LiveMidiEvent{MidiEventKind::Cc, 0, 60, 100}},
        {"match all: one failing condition stops it", R"([{"enabled":true,"conditions":[{"field":"data1","op":"eq","value":1},{"field":"data2","op":"gt","value":50}],"actions":[{"op":"drop"}]}])",
         note(60, 100), note(60, 100)},
        {"outside", R"([{"enabled":true,"conditions":[{"field":"data2","op":"outside","value":10,"value2":20}],"actions":[{"op":"drop"}]}])",
         note(60, 21), std::nullopt},
        {"array form of a rule", R"([[true,null,[["data1","lt",61]],[["addData1",12]]]])", note(57, 100), note(69, 100)},
        {"a transformer that is an object gives no rules", R"({"enabled":true,"actions":[{"op":"drop"}]})", note(60, 100), note(60, 100)},
        {"a malformed rule discards every rule", R"([{"enabled":true,"actions":[{"op":"drop"}]},{"enabled":"yes"}])", note(60, 100), note(60, 100)},
        {"a rule array with surplus values is malformed", R"([[true,null,[],[{"op":"drop"}],1]])", note(60, 100), note(60, 100)},
    };
    for (const RuleCase& c : cases) {
        // Bad input does not make compiling fail: an object, or an array with one malformed rule,
        // leaves the event as it was, just as having no rules does.
        const auto rules = compile_rules(Json::parse(c.transformer));
        EXPECT_EQ(apply_midi_rules(rules, c.in), c.out) << c.name;
    }
}

TEST(MidiRules, AbsentOrNullTransformerGivesNoRules) {
    EXPECT_TRUE(compile_rules(std::nullopt).empty());
    EXPECT_TRUE(compile_rules(Json(nullptr)).empty());
}

// For maps the caller expects to be valid. EXPECT_TRUE records a failure without returning, as
// ASSERT_TRUE cannot be used in a function that returns a value; value_or then avoids reading an
// empty optional.
ExpressionMap map_of(const char* text) {
    auto m = parse_expression_map(Json::parse(text));
    EXPECT_TRUE(m.has_value()) << text;
    return m.value_or(ExpressionMap{});
}

// One bad part rejects the whole map, not just its articulation. 4294967296 is 2^32, one more than
// 32 unsigned bits can hold.
TEST(ExpressionMaps, MalformedMapsAreDiscarded) {
    for (const char* text : {
             R"({"articulations":[{"id":"a","trigger":{"kind":"keyswitch","note":60.0}}]})",  // integer fields take integers only
             R"({"articulations":{}})", R"("map")", R"(5)", R"(null)",
             R"({"articulations":[{"id":"a","trigger":{"kind":"keyswitch","note":4294967296}}]})",
             R"({"articulations":[["a",null,null,0,1.0,"surplus"]]})",
         }) {
        EXPECT_FALSE(parse_expression_map(Json::parse(text)).has_value()) << text;
    }
    EXPECT_FALSE(parse_expression_map(std::nullopt).has_value());
}

TEST(ExpressionMaps, TriggersAndSelection) {
    const ExpressionMap m = map_of(R"({
        "defaultArticulationId": "notrigger",
        "articulations": [
            {"id": "notrigger", "output": {"kind": "cc", "cc": 1, "value": 2}},
            {"id": "ks", "trigger": {"kind": "keyswitch", "note": 24}, "output": {"kind": "keyswitch", "note": 5}, "transpose": 12},
            {"id": "cc", "trigger": {"kind": "cc", "cc": 32, "value": 64, "tolerance": 10}, "output": {"kind": "channel", "channel": 20}},
            {"id": "none", "trigger": {"kind": "velocityRange", "min": 100, "max": 20}},
            {"id": "pg", "trigger": {"kind": "program", "program": 7}, "output": {"kind": "program", "program": 200}},
            {"id": "odd", "trigger": {"kind": "sideways"}}
        ]})");
    // The map lists six; ks, cc, none and pg stay. "none" is kept because its trigger kind is
    // known, even though its range is empty.
    ASSERT_EQ(m.articulations.size(), 4U);  // no trigger, unknown trigger kind: left out
    // The lookups return nullptr for no match; "-" stands for that, so the pointer is not
    // dereferenced.
    const auto id_of = [](const Articulation* a) { return a == nullptr ? std::string("-") : a->id; };
    struct Case {
        LiveMidiEvent event;
        const char* hit;
    };
    // Value 64 with tolerance 10 accepts 54 to 74, both ends included, so 53 and 75 miss by one.
    // The pitch bend row carries 24, the number of the ks trigger, to show that the event kind
    // must match as well.
    const Case triggers[] = {
        {note(24, 1), "ks"},
        {note(25, 1), "-"},
        {{MidiEventKind::Cc, 0, 32, 53}, "-"},
        {{MidiEventKind::Cc, 0, 32, 54}, "cc"},
        {{MidiEventKind::Cc, 0, 32, 74}, "cc"},
        {{MidiEventKind::Cc, 0, 32, 75}, "-"},
        {{MidiEventKind::Program, 0, 7, 0}, "pg"},
        {{MidiEventKind::Pitchbend, 0, 24, 0}, "-"},
    };
    for (const Case& c : triggers) EXPECT_EQ(id_of(find_trigger_articulation(m, c.event)), c.hit);
    // "min": 100, "max": 20 covers no velocity; the default names a dropped
    // articulation, so the first remaining one is used.
    EXPECT_EQ(id_of(select_note_articulation(m, note(60, 110), std::nullopt)), "ks");
    // An articulation can be chosen by id whatever its trigger kind; an id that none has falls
    // back just as no id does, here to ks.
    EXPECT_EQ(id_of(select_note_articulation(m, note(60, 110), std::string("pg"))), "pg");
    EXPECT_EQ(id_of(select_note_articulation(m, note(60, 110), std::string("gone"))), "ks");

    // The first number of a message differs with the output kind: 0 for keyswitch, 3 for channel,
    // 2 for program. The transpose of 12 on ks does not move the output note, which stays 5.
    EXPECT_EQ(encode_articulation_output(find_trigger_articulation(m, note(24, 1))),
              (std::vector<ArticulationMessage>{{0, 5, 100}}));  // keyswitch velocity defaults to 100
    EXPECT_EQ(encode_articulation_output(find_trigger_articulation(m, {MidiEventKind::Cc, 0, 32, 64})),
              (std::vector<ArticulationMessage>{{3, 15, 0}}));  // channel 20 gives 15
    // Program 200 is held to 127, the top of the 7-bit range.
    EXPECT_EQ(encode_articulation_output(find_trigger_articulation(m, {MidiEventKind::Program, 0, 7, 0})),
              (std::vector<ArticulationMessage>{{2, 127, 0}}));
    // A lookup that found nothing can thus be passed straight on.
    EXPECT_TRUE(encode_articulation_output(nullptr).empty());
}

TEST(ExpressionMaps, VelocityRangesAndEmptyMaps) {
    const ExpressionMap m = map_of(R"({"articulations":[
        {"id":"soft","trigger":{"kind":"velocityRange","max":63},"velocityScale":0.5},
        {"id":"all","trigger":{"kind":"velocityRange"}}]})");
    // Velocity 10 lies in both ranges, as a missing min or max leaves that side open; the first in
    // the list wins.
    EXPECT_EQ(select_note_articulation(m, note(60, 10), std::nullopt)->id, "soft");
    // A matching velocity range goes before the id: 64 is just past the limit of 63, so "all" is
    // chosen although "soft" was named.
    EXPECT_EQ(select_note_articulation(m, note(60, 64), std::string("soft"))->id, "all");
    // An empty list is a valid map, but it has no first articulation to fall back on.
    const ExpressionMap empty = map_of(R"({"articulations":[]})");
    EXPECT_EQ(select_note_articulation(empty, note(60, 64), std::nullopt), nullptr);
    EXPECT_EQ(find_trigger_articulation(empty, note(60, 64)), nullptr);
    // The array form of the map and of an articulation.
    const ExpressionMap arr = map_of(R"([[["x",["keyswitch",30]]],"x"])");
    // ASSERT, because element 0 is read next.
    ASSERT_EQ(arr.articulations.size(), 1U);
    // Position replaces the keys: the inner "x" is the id, 30 the keyswitch note, and the outer
    // "x" the default articulation id.
    EXPECT_EQ(arr.articulations[0].trigger.number, 30);
    EXPECT_EQ(arr.default_articulation_id, "x");
}

}  // namespace
}  // namespace kv::core
