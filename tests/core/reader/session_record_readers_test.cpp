/*
 * Tests the readers for session records: notes, controller events, warp data and tempo points.
 * Each text is scanned into a tree, the tree is given to one reader, and either the records or the
 * error text are compared. The warp info reader takes a single record, while the others take a
 * list of them. The rules for defaults, extra keys and array forms differ between the records, and
 * that is what the cases bring out.
 */
#include "core/session/record_readers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/reader/json_scanner.hpp"

namespace kv::core {
namespace {

// The value may point into the text, so a temporary string may be passed just when the reader runs
// in the same statement.
BufferedValue session_record_readers_scan(std::string_view text) {
    auto v = scan_json(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : BufferedValue{};
}

// Works for readers of different record types, because it looks at success or the error and never
// at the record itself.
template <class F>
std::string error_of(F reader, std::string_view text) {
    auto r = reader(session_record_readers_scan(text));
    return r ? std::string("<ok>") : r.error().text();
}

// The closing brace is left out on purpose: callers add either "}" or further members and then the
// brace.
constexpr const char* note_json =
    R"({"id":"n1","start_beats":0,"length_beats":1,"note":60,"velocity":100,"channel":0)";

TEST(SessionRecordReaders, MidiNoteDefaultsAndExtraKeys) {
    // The joined text is a temporary that is gone after this statement, while the notes are
    // checked below. The records must therefore own their strings.
    auto notes = read_midi_note(session_record_readers_scan(std::string("[") + note_json + "}," + note_json +
                                     R"(,"muted":true,"pitch_offset":-0.5,"ui":{"z":1,"a":[true]},"ui":7,"tag":"x"}])"));
    ASSERT_TRUE(notes) << notes.error().text();
    ASSERT_EQ(notes->size(), 2u);
    const MidiNote& plain = (*notes)[0];
    EXPECT_EQ(plain.id, "n1");
    EXPECT_EQ(plain.note, 60);
    EXPECT_EQ(plain.pitch_offset, 0.0);
    EXPECT_FALSE(plain.muted);
    // The first note has no keys beyond its fields, so nothing may land in extra, not even the
    // fields left at their defaults.
    EXPECT_TRUE(plain.extra.empty());
    const MidiNote& rich = (*notes)[1];
    EXPECT_TRUE(rich.muted);
    EXPECT_EQ(rich.pitch_offset, -0.5);
    ASSERT_EQ(rich.extra.size(), 2u);
    EXPECT_EQ(rich.extra.at("ui"), 7);  // a repeated extra key keeps its later value
    EXPECT_EQ(rich.extra.at("tag"), "x");
}

TEST(SessionRecordReaders, MidiNoteErrors) {
    const std::string base = note_json;
    struct Case {
        std::string text;
        const char* error;
    };
    // The shared base already holds a note, so adding "note":60.0 fails as a duplicate before its
    // type matters; the rows for bad note values spell out a shorter object instead. Those rows
    // also lack velocity and channel, but the bad value is met first. A default covers an absent
    // key, not null, so muted and pitch_offset refuse null. A note given as an array is refused,
    // as its extra keys would have no names.
    const Case cases[] = {
        {"[" + base + R"(,"note":60.0}])", "duplicate field `note`"},
        {R"([{"id":"n","start_beats":0,"length_beats":1,"note":60.0}])", "invalid type: floating point `60.0`, expected u8"},
        {R"([{"id":"n","start_beats":0,"length_beats":1,"note":300}])", "invalid value: integer `300`, expected u8"},
        {R"([{"id":"n","start_beats":0,"length_beats":1,"note":-1}])", "invalid value: integer `-1`, expected u8"},
        {R"([{"id":"n","start_beats":"0"}])", "invalid type: string \"0\", expected f64"},
        {"[" + base + R"(,"muted":null}])", "invalid type: null, expected a boolean"},
        {"[" + base + R"(,"pitch_offset":null}])", "invalid type: null, expected f64"},
        {R"([{"id":"n","start_beats":0,"length_beats":1,"note":60}])", "missing field `velocity`"},
        {R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
        {R"([["n",0,1,60,100,0]])", "invalid type: sequence, expected struct MidiNote"},
        {R"({"id":"n"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_midi_note, c.text), c.error) << c.text;
}

TEST(SessionRecordReaders, ControllerEvents) {
    // The four events cover curve absent, null, given, and left off at the end of an array. The
    // array's elements are id, cc, beat and value in that order.
    auto events = read_midi_cc_event(session_record_readers_scan(R"([{"id":"a","cc":1,"beat":0,"value":64},
        {"id":"b","cc":1,"beat":0,"value":64,"curve":null},{"id":"c","cc":1,"beat":0,"value":64,"curve":0.5},
        ["d",74,2,1]])"));
    ASSERT_TRUE(events) << events.error().text();
    ASSERT_EQ(events->size(), 4u);
    EXPECT_FALSE((*events)[0].curve.has_value());
    EXPECT_FALSE((*events)[1].curve.has_value());
    EXPECT_EQ((*events)[2].curve, 0.5);
    EXPECT_EQ((*events)[3].cc, 74);
    EXPECT_EQ((*events)[3].beat, 2.0);

    EXPECT_EQ(error_of(read_midi_cc_event, R"([{"id":"a","cc":70000,"beat":0,"value":1}])"),
              "invalid value: integer `70000`, expected u16");
    // Length 3 is the index of value, the first field missing that may not be left off.
    EXPECT_EQ(error_of(read_midi_cc_event, R"([["a",1,2]])"),
              "invalid length 3, expected struct MidiCcEvent with 5 elements");
    EXPECT_EQ(error_of(read_midi_cc_event, R"([["a",1,2,3,null,6]])"),
              "invalid length 6, expected 5 elements in sequence");
    EXPECT_EQ(error_of(read_midi_cc_event, R"([true])"), "invalid type: boolean `true`, expected struct MidiCcEvent");
}

TEST(SessionRecordReaders, WarpInfo) {
    // An empty list, a null and an absent key have to stay distinct from a fault: warp_markers is
    // present but empty, while target_bpm and hitpoint_beats both end without a value. The junk
    // member is skipped with its contents.
    auto info = read_warp_info(session_record_readers_scan(R"({"original_bpm":120,"original_length_secs":2.5,"algorithm":"x","junk":{"a":[1]},
        "warp_markers":[],"target_bpm":null})"));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->original_bpm, 120.0);
    EXPECT_EQ(info->algorithm, "x");
    ASSERT_TRUE(info->warp_markers.has_value());
    EXPECT_TRUE(info->warp_markers->empty());
    EXPECT_FALSE(info->target_bpm.has_value());
    EXPECT_FALSE(info->hitpoint_beats.has_value());

    // Six of the thirteen elements are given, and the rest may be left off. The last one lands in
    // preserve_formants, the sixth field.
    auto positional = read_warp_info(session_record_readers_scan(R"([120,2,null,"algo",null,true])"));
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(positional->preserve_formants, true);

    EXPECT_EQ(error_of(read_warp_info, R"({"original_bpm":120,"original_length_secs":2})"),
              "missing field `algorithm`");
    // Two elements are given, yet the message says 3: the field at index 2 may be left off, but
    // algorithm at index 3 may not.
    EXPECT_EQ(error_of(read_warp_info, R"([120,2])"), "invalid length 3, expected struct WarpInfo with 13 elements");
    // The repeated key is reported ahead of the missing required fields, and a null is enough to
    // mark the key as seen.
    EXPECT_EQ(error_of(read_warp_info, R"({"target_bpm":null,"target_bpm":null})"), "duplicate field `target_bpm`");
    EXPECT_EQ(error_of(read_warp_info, R"("x")"), "invalid type: string \"x\", expected struct WarpInfo");
}

TEST(SessionRecordReaders, WarpMarkersAndTempoPoints) {
    // One list may mix both forms, since each element is judged separately. The object's unknown
    // key is skipped.
    auto markers = read_warp_marker(session_record_readers_scan(R"([{"source_sec":0,"target_beat":0,"other":1},[1.5,4]])"));
    ASSERT_TRUE(markers);
    ASSERT_EQ(markers->size(), 2u);
    EXPECT_EQ((*markers)[1].target_beat, 4.0);
    EXPECT_EQ(error_of(read_warp_marker, R"([[1]])"), "invalid length 1, expected struct WarpMarker with 2 elements");
    EXPECT_EQ(error_of(read_warp_marker, R"([{"source_sec":1,"source_sec":2}])"), "duplicate field `source_sec`");

    // The second point leaves off curve, its last field, which gives an empty optional and no
    // error.
    auto points = read_tempo_point_wire(session_record_readers_scan(R"([{"beat":0,"bpm":120,"curve":"Linear"},[4,90]])"));
    ASSERT_TRUE(points) << points.error().text();
    ASSERT_EQ(points->size(), 2u);
    EXPECT_EQ((*points)[0].curve, "Linear");
    EXPECT_FALSE((*points)[1].curve.has_value());
    // The message names index 1, that of bpm, which is required although curve after it is not.
    EXPECT_EQ(error_of(read_tempo_point_wire, R"([[4]])"),
              "invalid length 1, expected struct TempoPointWire with 3 elements");
    EXPECT_EQ(error_of(read_tempo_point_wire, R"([{"bpm":1}])"), "missing field `beat`");
}

}  // namespace
}  // namespace kv::core
