/*
 * These tests pin down how the JSON of a MIDI insert list becomes typed inserts, and which of a
 * track's stored lists is used. Single inserts pass through a helper that insists on a list of
 * exactly one, and each test then unpacks the parameter variant for the kind it expects. Rejected
 * input goes straight to the reader, since there the failure is the wanted result. The last test
 * works one level up, from a track's extra fields to the enabled inserts.
 */
#include "server/jobs/midi_insert_reader.hpp"

#include <gtest/gtest.h>

namespace kv::server {
namespace {

using nlohmann::json;

// The one insert of a list that must read.
MidiInsert only(const json& list) {
    // A successful read yields a list of optionals, so there are two layers to check: the whole
    // read, then the single slot. The test of the read itself comes first in the condition because
    // the other two dereference it.
    const auto read = read_midi_inserts(list);
    EXPECT_TRUE(read.has_value()) << list.dump();
    if (!read || read->size() != 1 || !(*read)[0]) {
        ADD_FAILURE() << "not one insert: " << list.dump();
        return {};
    }
    // Returned by value, as the list it points into dies with this function.
    return *(*read)[0];
}

TEST(MidiInsertReader, DefaultsOfEveryKind) {
    const MidiInsert arp = only(json::parse(R"([{"type":"arpeggiator"}])"));
    EXPECT_FALSE(arp.enabled);
    // A reference is fine here because arp is a named object. The later blocks copy the parameters
    // out instead, since their insert is a temporary that ends with the statement. std::get throws
    // if the reader chose another kind, which also fails the test.
    const auto& a = std::get<ArpParams>(arp.params);
    EXPECT_EQ(a.mode, "up");
    EXPECT_EQ(a.division, "1/16");
    EXPECT_EQ(a.octaves, 1);
    EXPECT_EQ(a.gate, 0.5F);

    const auto c = std::get<ChordParams>(only(json::parse(R"([{"type":"chord","params":{}}])")).params);
    EXPECT_EQ(c.quality, "maj");
    EXPECT_FALSE(c.octave_double);

    const auto d = std::get<DelayParams>(only(json::parse(R"([{"type":"delay"}])")).params);
    EXPECT_EQ(d.time_beats, 0.5);
    EXPECT_EQ(d.repeats, 3);
    EXPECT_EQ(d.feedback, 0.6F);
    EXPECT_EQ(d.pitch_step, 0);

    const auto s = std::get<StepParams>(only(json::parse(R"([{"type":"step"}])")).params);
    EXPECT_TRUE(s.steps.empty());
    EXPECT_EQ(s.step_beats, 0.25);
    EXPECT_EQ(s.gate, 0.6F);

    const auto q = std::get<QuantizeParams>(only(json::parse(R"([{"type":"quantize"}])")).params);
    EXPECT_EQ(q.grid_beats, 0.25);
    EXPECT_EQ(q.strength, 1.0);
    EXPECT_EQ(q.swing, 0.0);

    const auto t = std::get<TransformerParams>(
        only(json::parse(R"([{"type":"transformer","params":{"rules":[{}]}}])")).params);
    // An empty rule object still counts as a rule: it is kept, switched off, with the full pitch
    // range and velocities from 1.
    ASSERT_EQ(t.rules.size(), 1U);
    EXPECT_FALSE(t.rules[0].enabled);
    EXPECT_EQ(t.rules[0].pitch_lo, 0);
    EXPECT_EQ(t.rules[0].pitch_hi, 127);
    EXPECT_EQ(t.rules[0].vel_lo, 1);
    EXPECT_EQ(t.rules[0].vel_hi, 127);
    EXPECT_EQ(t.rules[0].action, "transpose");
    EXPECT_EQ(t.rules[0].amount, 0.0);
}

TEST(MidiInsertReader, ValuesObjectsAndArrays) {
    // Keys the reader does not know are ignored at both levels, even with a null or an array as
    // value, and a whole number such as 1 is accepted for the fractional gate.
    const MidiInsert arp = only(json::parse(
        R"([{"type":"arpeggiator","enabled":true,"extra":[1,2],"params":{"mode":"down","division":"1/8T","octaves":3,"gate":1,"unknown":null}}])"));
    EXPECT_TRUE(arp.enabled);
    const auto& a = std::get<ArpParams>(arp.params);
    EXPECT_EQ(a.mode, "down");
    EXPECT_EQ(a.division, "1/8T");
    EXPECT_EQ(a.octaves, 3);
    EXPECT_EQ(a.gate, 1.0F);

    // Positional forms: an insert [type, enabled, params] and params and
    // rules by field order, missing trailing values at their defaults.
    const MidiInsert step = only(json::parse(R"([["step", true, [[1, 0, 0.5], 0.5]]])"));
    EXPECT_TRUE(step.enabled);
    // The inner array fills steps and then step_beats; gate, the third field, is missing and stays
    // at 0.6.
    const auto& s = std::get<StepParams>(step.params);
    EXPECT_EQ(s.steps, (std::vector<float>{1.0F, 0.0F, 0.5F}));
    EXPECT_EQ(s.step_beats, 0.5);
    EXPECT_EQ(s.gate, 0.6F);

    const auto t = std::get<TransformerParams>(
        only(json::parse(R"([{"type":"transformer","params":{"rules":[[true, 60, 72]]}}])")).params);
    ASSERT_EQ(t.rules.size(), 1U);
    EXPECT_TRUE(t.rules[0].enabled);
    EXPECT_EQ(t.rules[0].pitch_lo, 60);
    EXPECT_EQ(t.rules[0].pitch_hi, 72);
    EXPECT_EQ(t.rules[0].vel_lo, 1);
    EXPECT_EQ(t.rules[0].vel_hi, 127);
    EXPECT_EQ(t.rules[0].action, "transpose");

    const auto neg = std::get<TransformerParams>(
        only(json::parse(R"([{"type":"transformer","params":{"rules":[{"pitchLo":-3}]}}])")).params);
    // Rule pitches are not held to the MIDI range on reading: -3 comes through unchanged.
    EXPECT_EQ(neg.rules[0].pitch_lo, -3);
    // octaveDouble is a number in the JSON although it is read into a flag. The enabled field is
    // the reverse: it takes true, and 1 is among the bad values below.
    EXPECT_TRUE(std::get<ChordParams>(only(json::parse(R"([{"type":"chord","params":{"octaveDouble":1}}])")).params)
                    .octave_double);

    const auto list = read_midi_inserts(json::parse(R"([null, {"type":"chord","enabled":true}, null])"));
    ASSERT_TRUE(list.has_value());
    // A null entry is an empty slot, not an error, and keeps its place, so positions in the result
    // match those in the JSON.
    ASSERT_EQ(list->size(), 3U);
    EXPECT_FALSE((*list)[0].has_value());
    EXPECT_TRUE((*list)[1].has_value());
    EXPECT_TRUE(read_midi_inserts(json::array())->empty());
}

TEST(MidiInsertReader, AnyBadValueFailsTheWholeList) {
    // Each text breaks one rule. Type names are case-sensitive and required; integers may not be
    // written as 2.0 and must fit their range (2147483648 is one past the signed 32-bit maximum);
    // params may be absent but not null; and a positional form may be shorter than its field list
    // but not longer, as with four values for quantize's three.
    const char* bad[] = {
        R"({"type":"chord"})",
        R"("chord")",
        R"([{"type":"Chord"}])",
        R"([{"type":"echo"}])",
        R"([{"enabled":true}])",
        R"([{"type":"chord","enabled":1}])",
        R"([{"type":"arpeggiator","params":{"octaves":2.0}}])",
        R"([{"type":"arpeggiator","params":{"octaves":256}}])",
        R"([{"type":"arpeggiator","params":{"octaves":-1}}])",
        R"([{"type":"chord","params":{"octaveDouble":true}}])",
        R"([{"type":"delay","params":{"repeats":2.5}}])",
        R"([{"type":"delay","params":{"repeats":2147483648}}])",
        R"([{"type":"delay","params":{"timeBeats":"1"}}])",
        R"([{"type":"transformer","params":{"rules":[{"pitchLo":-3.7}]}}])",
        R"([{"type":"transformer","params":{"rules":{}}}])",
        R"([{"type":"step","params":{"steps":[1,"x"]}}])",
        R"([{"type":"chord","params":null}])",
        R"([{"type":"quantize","params":[0.5, 1, 0, 9]}])",
        R"([{"type":"chord","enabled":true}, []])",
        R"([["chord", true, {}, 4]])",
        R"([{"type":"chord","enabled":true}, 3])",
    };
    // Two of the texts pair a good chord with a bad neighbour; the good one does not survive, as
    // the reader returns no partial list.
    for (const char* text : bad) EXPECT_FALSE(read_midi_inserts(json::parse(text)).has_value()) << text;
}

TEST(MidiInsertReader, WhereATrackKeepsItsRack) {
    const json chord = json::parse(R"([{"type":"chord","enabled":true}])");
    // The step insert has no enabled field and so reads as off, which is why this two-entry rack
    // counts as one enabled insert below.
    const json delay = json::parse(R"([{"type":"delay","enabled":true}, {"type":"step"}])");
    struct Case {
        const char* name;
        json rig;  // null: none
        json own;  // null: none
        std::size_t enabled;
        bool chord_first;
    };
    // A rig's rack takes precedence as soon as the key is present, even when it cannot be read:
    // that case gives no inserts and does not fall back to the track's good list. The fallback
    // applies when the rig is missing, is not an object or lacks the key.
    const Case cases[] = {
        {"own list", nullptr, chord, 1, true},
        {"rig rack wins", json{{"midiInsertRack", delay}}, chord, 1, false},
        {"rig without a rack uses the own list", json{{"other", 1}}, chord, 1, true},
        {"rig not an object", json::array({1}), chord, 1, true},
        {"unreadable rig rack gives none", json{{"midiInsertRack", json::object()}}, chord, 0, false},
        {"own list an object", nullptr, json::object(), 0, false},
        {"own list a string", nullptr, "chord", 0, false},
        {"nothing", nullptr, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        core::Track t;
        // A null in the table leaves the key out of the track altogether, so these cases cover an
        // absent field, not a stored JSON null.
        if (!c.rig.is_null()) t.extra["instrument_rig"] = c.rig;
        if (!c.own.is_null()) t.extra["midi_inserts"] = c.own;
        const std::vector<MidiInsert> rack = enabled_midi_inserts(t);
        ASSERT_EQ(rack.size(), c.enabled) << c.name;
        if (!rack.empty()) {
            EXPECT_EQ(std::holds_alternative<ChordParams>(rack[0].params), c.chord_first) << c.name;
        }
    }
}

}  // namespace
}  // namespace kv::server
