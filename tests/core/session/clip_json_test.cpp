#include "core/session/clip_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/util/json_writer.hpp"

namespace kv::core {
namespace {

using Json = nlohmann::json;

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
    c.gain_envelope = Json::array({Json{{"beat", 0}, {"gain", 1}}});
    c.crossfade_bend = -0.5;
    const std::string text = write_json(clip_to_json_value(c));
    EXPECT_NE(text.find(R"("fade_in":0.0)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("take_active":false)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("orch_section":3,)"), std::string::npos) << text;
    const Json j = Json::parse(text);
    EXPECT_EQ(j["take_id"], "take-1");
    EXPECT_EQ(j["gain_envelope"], *c.gain_envelope);
    EXPECT_EQ(j["crossfade_bend"], -0.5);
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
    n.extra["selected"] = true;
    n.extra["articulation"] = Json{{"name", "staccato"}, {"level", 2}};
    EXPECT_EQ(write_json(midi_note_to_json_value(n)),
              R"({"articulation":{"level":2,"name":"staccato"},"channel":0,"id":"n1",)"
              R"("length_beats":1.0,"muted":false,"note":60,"pitch_offset":0.0,"selected":true,)"
              R"("start_beats":0.0,"velocity":100})");
    Clip c = audio_clip();
    c.midi_notes = {n, n};
    EXPECT_EQ(clip_to_json_value(c)["midi_notes"], midi_notes_to_json_value(c.midi_notes));
    EXPECT_EQ(clip_to_json_value(c)["midi_notes"].size(), 2u);
}

TEST(ClipJson, ControllerPointsWithAndWithoutCurve) {
    Clip c = audio_clip();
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
    w.warp_markers = std::vector<WarpMarker>{};
    EXPECT_EQ(warp_info_to_json_value(w)["warp_markers"], Json::array());
    w.warp_markers->push_back(WarpMarker{0.5, 1.0});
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
    c.fade_out = -std::numeric_limits<double>::infinity();
    const Json j = Json::parse(write_json(clip_to_json_value(c)));
    EXPECT_TRUE(j["gain"].is_null());
    EXPECT_TRUE(j.contains("fade_out"));
    EXPECT_TRUE(j["fade_out"].is_null());
}

}  // namespace
}  // namespace kv::core
