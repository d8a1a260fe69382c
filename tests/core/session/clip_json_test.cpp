/*
 * Pins down the JSON text of clips and of the notes, controller points and warp data inside them.
 * Most tests start from one small audio clip, change a few members, turn it into a JSON value tree
 * and write that tree as text. The last two tests take the other path, where clip_event_text
 * writes an event straight to text, and hold it to the same bytes as the tree. The value tree is
 * therefore the reference: a key added to one path has to be added to the other, or these
 * comparisons fail.
 */
#include "core/session/clip_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "../channel/alloc_probe.hpp"
#include "core/util/json_writer.hpp"

namespace kv::core {
namespace {

using Json = nlohmann::json;

// Each call returns a new clip, so a test can change its copy freely. Members not named here keep
// their defaults, which is what the exact text in the first test relies on.
Clip audio_clip() {
    return Clip{.id = "c1",
                .track_id = "t1",
                .start_beats = 4.0,
                .length_beats = 8.0,
                .name = "Take",
                .kind = "audio",
                .gain = 1.0,
                .source = "upload"};
}

// Keys come out in alphabetical order because the default nlohmann object is a sorted map. An
// unset color, asset_hash or warp is written as null, while the other optionals leave no key at
// all. Whole doubles keep their decimal part, as in 8.0.
TEST(ClipJson, BareAudioClipTextIsExact) {
    EXPECT_EQ(write_json(clip_to_json_value(audio_clip())),
              R"({"asset_hash":null,"color":null,"gain":1.0,"id":"c1","kind":"audio",)"
              R"("length_beats":8.0,"midi_notes":[],"muted":false,"name":"Take","source":"upload",)"
              R"("start_beats":4.0,"track_id":"t1","warp":null})");
}

TEST(ClipJson, OptionalFieldsWrittenWhenSetIncludingZeroAndFalse) {
    Clip c = audio_clip();
    c.fade_in = 0.0;
    c.take_active = false;
    c.orch_section = 3;
    c.take_id = "take-1";
    // A braced list of string-first pairs becomes an object, so the explicit Json::array call is
    // what makes this a one-element array holding an object.
    c.gain_envelope = Json::array({Json{{"beat", 0}, {"gain", 1}}});
    c.crossfade_bend = -0.5;
    const std::string text = write_json(clip_to_json_value(c));
    EXPECT_NE(text.find(R"("fade_in":0.0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("take_active":false)"), std::string::npos) << text;
    // The comma in the pattern ends the number, so neither 3.0 nor 30 would match.
    EXPECT_NE(text.find(R"("orch_section":3,)"), std::string::npos) << text;
    const Json j = Json::parse(text);
    EXPECT_EQ(j["take_id"], "take-1");
    EXPECT_EQ(j["gain_envelope"], *c.gain_envelope);
    EXPECT_EQ(j["crossfade_bend"], -0.5);
    // These optionals are unset, and a reader must find the key missing, not present with null.
    for (const char* key : {"fade_out", "fade_in_bend", "fade_out_bend", "clip_fx", "notation",
                            "pitch_edits", "sequencer_config", "source_offset", "source_offset_sec",
                            "clip_duration_sec", "crossfade_beats", "comp_of", "midi_cc"}) {
        EXPECT_FALSE(j.contains(key)) << key;
    }
}

TEST(ClipJson, NotesKeepTheirExtraKeys) {
    MidiNote n{.id = "n1",
               .start_beats = 0.0,
               .length_beats = 1.0,
               .note = 60,
               .velocity = 100,
               .channel = 0};
    // Extra keys land in the note's own object, sorted in among the declared ones: articulation
    // comes before channel, and selected falls between pitch_offset and start_beats.
    n.extra["selected"] = true;
    n.extra["articulation"] = Json{{"name", "staccato"}, {"level", 2}};
    EXPECT_EQ(write_json(midi_note_to_json_value(n)),
              R"({"articulation":{"level":2,"name":"staccato"},"channel":0,"id":"n1",)"
              R"("length_beats":1.0,"muted":false,"note":60,"pitch_offset":0.0,"selected":true,)"
              R"("start_beats":0.0,"velocity":100})");
    Clip c = audio_clip();
    // The same note twice, with the same id, must give two entries, since the list is not
    // deduplicated.
    c.midi_notes = {n, n};
    EXPECT_EQ(clip_to_json_value(c)["midi_notes"], midi_notes_to_json_value(c.midi_notes));
    EXPECT_EQ(clip_to_json_value(c)["midi_notes"].size(), 2u);
}

TEST(ClipJson, ControllerPointsWithAndWithoutCurve) {
    Clip c = audio_clip();
    // 300 does not fit in a byte, so the expected text also shows that the controller number is
    // not cut down to 44. The second point has no curve and still gets the key, with null.
    c.midi_cc = {MidiCcEvent{.id = "a", .cc = 300, .beat = 1.0, .value = 64.0, .curve = 0.5},
                 MidiCcEvent{.id = "b", .cc = 7, .beat = 2.0, .value = 0.0}};
    EXPECT_EQ(write_json(clip_to_json_value(c)["midi_cc"]),
              R"([{"beat":1.0,"cc":300,"curve":0.5,"id":"a","value":64.0},)"
              R"({"beat":2.0,"cc":7,"curve":null,"id":"b","value":0.0}])");
}

TEST(ClipJson, WarpObject) {
    WarpInfo w{.original_bpm = 120.0, .original_length_secs = 4.0, .algorithm = "elastique"};
    EXPECT_EQ(
        write_json(warp_info_to_json_value(w)),
        R"({"algorithm":"elastique","formant_shift":null,"original_bpm":120.0,)"
        R"("original_length_secs":4.0,"preserve_formants":null,"semitones":null,"target_bpm":null})");
    // A list that is set but empty is written as [], which differs from an unset one: the exact
    // text above has no warp_markers key.
    w.warp_markers = std::vector<WarpMarker>{};
    EXPECT_EQ(warp_info_to_json_value(w)["warp_markers"], Json::array());
    w.warp_markers->push_back(WarpMarker{0.5, 1.0});
    // The infinite entry becomes null in its own place, so the list keeps its length and later
    // entries would keep their index.
    w.hitpoint_beats = std::vector<double>{1.0, std::numeric_limits<double>::infinity()};
    w.warp_realtime = false;
    w.target_bpm = 100.0;
    w.source_asset_hash = "abc";
    const std::string text = write_json(warp_info_to_json_value(w));
    EXPECT_NE(text.find(R"("warp_markers":[{"source_sec":0.5,"target_beat":1.0}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("hitpoint_beats":[1.0,null])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("warp_realtime":false)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("target_bpm":100.0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("source_asset_hash":"abc")"), std::string::npos) << text;
    EXPECT_EQ(text.find("warp_mode"), std::string::npos);

    Clip c = audio_clip();
    c.warp = w;
    EXPECT_EQ(clip_to_json_value(c)["warp"], warp_info_to_json_value(w));
}

TEST(ClipJson, NonFiniteNumbersBecomeNull) {
    Clip c = audio_clip();
    c.gain = std::numeric_limits<double>::quiet_NaN();
    // A set optional with a non-finite value keeps its key and reads as null, so a client can
    // still tell it from an unset one, whose key is missing.
    c.fade_out = -std::numeric_limits<double>::infinity();
    const Json j = Json::parse(write_json(clip_to_json_value(c)));
    EXPECT_TRUE(j["gain"].is_null());
    EXPECT_TRUE(j.contains("fade_out"));
    EXPECT_TRUE(j["fade_out"].is_null());
}

// What a client receives for a clip event: the text written directly must be
// the bytes of the event object written through the value tree, for every
// optional member, odd texts and numbers included.
TEST(ClipJson, EventTextIsTheValueTreesText) {
    Clip bare = audio_clip();
    Clip rich = audio_clip();
    // The name holds a quote, a newline and a byte that is not valid UTF-8. Both writers must
    // escape or replace them in the same way.
    rich.name = "Riff \"A\"\n\xff";
    rich.kind = "midi";
    rich.color = "#fff";
    rich.asset_hash = "h";
    rich.gain = std::numeric_limits<double>::quiet_NaN();
    rich.fade_in = 0.0;
    rich.fade_out_bend = 1.0;
    rich.crossfade_beats = 0.25;
    rich.clip_fx = Json{{"reverb", 0.2}};
    rich.notation = Json::array();
    rich.take_active = true;
    rich.take_id = "k";
    rich.comp_of = "c0";
    rich.orch_section = 2;
    rich.source_offset = 1.5;
    rich.clip_duration_sec = 3.0;
    MidiNote n{.id = "n1", .start_beats = 0.5, .length_beats = 0.25, .note = 64, .velocity = 90, .channel = 1};
    // The three names sort before, between and after the declared note keys, so the direct writer
    // has to merge the two sets in order and cannot just append the extras.
    n.extra = {{"a", 1}, {"probability", 0.5}, {"zz", nullptr}};
    rich.midi_notes = {n, MidiNote{.id = "n2"}};
    rich.midi_cc = {MidiCcEvent{.id = "cc", .cc = 1, .beat = 1.0, .value = 2.0, .curve = 0.5}};
    rich.warp = WarpInfo{.original_bpm = 100.0,
                         .algorithm = "x",
                         .warp_markers = std::vector<WarpMarker>{{1.0, 2.0}},
                         .hitpoint_beats = std::vector<double>{0.5}};
    for (const Clip& c : {bare, rich}) {
        for (const char* event : {"CLIP_CHANGED", "CLIP_ADDED"}) {
            // Json sorts its keys, so the reference text has "clip" ahead of "event" whatever the
            // order in the braces. The direct writer has to follow that order.
            EXPECT_EQ(clip_event_text(event, c), write_json(Json{{"event", event}, {"clip", clip_to_json_value(c)}}))
                << event << " " << c.name;
        }
    }
}

// Clip events are written while the session lock is held, and a clip may
// hold tens of thousands of notes. Built as a value tree, each note cost a
// map of its own: a clip edit then held the lock long enough that every
// other command, and the snapshot of every client connecting, waited behind
// it. The text goes into one buffer, whatever the number of notes.
TEST(ClipJson, EventTextOfAHugeClipAllocatesNothingPerNote) {
    Clip c = audio_clip();
    c.kind = "midi";
    c.midi_notes.reserve(20000);
    for (int i = 0; i < 20000; ++i) {
        c.midi_notes.push_back(MidiNote{.id = "n" + std::to_string(i),
                                        .start_beats = i * 0.01,
                                        .length_beats = 0.5,
                                        .note = static_cast<std::uint8_t>(36 + i % 60),
                                        .velocity = 90,
                                        .channel = 0});
    }
    std::string text;
    std::size_t allocations = 0;
    {
        // The probe lives only in this block, after the clip and its note ids are built, so the
        // count covers just the making of the text. The count is read out before the probe ends,
        // and the text is declared outside so it can be compared below.
        const kv::test::AllocProbe probe;
        text = clip_event_text("CLIP_CHANGED", c);
        allocations = probe.allocations();
    }
    // The bound is a constant that leaves room for a few buffer allocations. Even one allocation
    // per note would give at least 20000.
    EXPECT_LE(allocations, 8u);
    // The tree is built only after the count is taken, since it allocates for every note.
    EXPECT_EQ(text, write_json(Json{{"event", "CLIP_CHANGED"}, {"clip", clip_to_json_value(c)}}));
}

}  // namespace
}  // namespace kv::core
