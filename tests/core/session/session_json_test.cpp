/*
 * Checks the snapshot and transport messages that describe a whole session to a client.
 * build_snapshot_json makes a value tree, while write_snapshot_text and append_snapshot_text
 * produce the text directly from the state. The early tests pin the tree's keys, types and null
 * rules; the later ones require the direct text to equal the written tree byte for byte, over a
 * session with many members set, difficult numbers, escaped texts and colliding keys. A change to
 * the snapshot therefore has to be made on both paths, and often in the fresh text below as well.
 */
#include "core/session/session_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "core/session/clip_json.hpp"
#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "core/util/json_writer.hpp"

namespace kv::core {
namespace {

using Json = nlohmann::json;

// Both the tree and the direct writer are compared with this text. Keys are sorted at each level,
// and tempo, time signature and loop values appear twice, at the top of the state and inside
// transport. Doubles are written as 0.0 and integers as 0, so the text fixes the number types too.
constexpr const char* kFreshSnapshot =
    R"({"event":"SNAPSHOT","state":{"audio_device_id":null,"audio_host_id":null,"bpm":0.0,)"
    R"("buffer_size":0,"chord_events":[],"clips":[],"engine_version":"0.5.0",)"
    R"("loop_enabled":false,"loop_end_beats":0.0,"loop_start_beats":0.0,"markers":[],)"
    R"("plugin_hosting":{"asio":true,"clap":true,"vst3":true},"sample_rate":0,"scenes":[],)"
    R"("session_clips":[],"time_signature_den":0,"time_signature_num":0,"tracks":[],)"
    R"("transport":{"bpm":0.0,"engine_samples":0,"host_time_ms":0,"loop_enabled":false,)"
    R"("loop_end_beats":0.0,"loop_start_beats":0.0,"position_beats":0.0,"position_secs":0.0,)"
    R"("status":"","time_signature_den":0,"time_signature_num":0}}})";

// Indexing gives a reference into a temporary, so returning by value matters here: the state is
// copied before the temporary is destroyed.
Json state_of(const EngineState& s) { return build_snapshot_json(s)["state"]; }

// Parses the written text, so the checks see what a client receives.
Json round_trip(const Json& v) { return Json::parse(write_json(v)); }

TEST(Snapshot, FreshSessionTextIsExact) {
    const EngineState s = initial_engine_state();
    EXPECT_EQ(write_json(build_snapshot_json(s)), kFreshSnapshot);
}

TEST(Snapshot, FreshSessionHasExactlyTheNineteenKeys) {
    const Json state = round_trip(state_of(initial_engine_state()));
    std::vector<std::string> keys;
    // Iteration follows sorted key order, so the expected list has to be alphabetical. Comparing
    // whole lists catches an extra key as well as a missing one.
    for (const auto& [k, v] : state.items()) keys.push_back(k);
    const std::vector<std::string> expected{"audio_device_id",
                                            "audio_host_id",
                                            "bpm",
                                            "buffer_size",
                                            "chord_events",
                                            "clips",
                                            "engine_version",
                                            "loop_enabled",
                                            "loop_end_beats",
                                            "loop_start_beats",
                                            "markers",
                                            "plugin_hosting",
                                            "sample_rate",
                                            "scenes",
                                            "session_clips",
                                            "time_signature_den",
                                            "time_signature_num",
                                            "tracks",
                                            "transport"};
    EXPECT_EQ(keys, expected);
    // The parser picks the type from the text: 0.0 reads as a float and 0 as an integer, which
    // proves the writer kept the difference.
    EXPECT_TRUE(state["bpm"].is_number_float());
    EXPECT_TRUE(state["sample_rate"].is_number_integer());
}

TEST(Snapshot, AsioFlagComesFromTheCaller) {
    const Json snap =
        build_snapshot_json(initial_engine_state(), PluginHostingFeatures{.asio = false});
    EXPECT_EQ(snap["state"]["plugin_hosting"],
              (Json{{"asio", false}, {"clap", true}, {"vst3", true}}));
    // Without an argument all three flags are true.
    EXPECT_EQ(write_json(plugin_hosting_features_json()),
              R"({"asio":true,"clap":true,"vst3":true})");
}

TEST(Snapshot, OptionalMembersAppearOnlyWhenSet) {
    EngineState s = initial_engine_state();
    // A negative root, and below a false flag, check that being set is what decides whether a key
    // appears, not the value being positive or true.
    s.global_scale_root = -3;
    s.cue_level = 0.5;
    s.master_fader = 1.0;
    s.follow_actions_enabled = false;
    s.automation = Json{{"lanes", Json::array()}};
    s.arranger = Json::array({1, 2});
    s.audio_device_id = "dev";
    s.link_groups.push_back(Json{{"id", "g"}});
    s.track_fx["t1"] = Json{{"eq", true}};
    const Json state = round_trip(state_of(s));
    // Read from the written text, because comparing parsed numbers would not tell 1 from 1.0.
    EXPECT_EQ(write_json(state_of(s)["global_scale_root"]), "-3");
    EXPECT_EQ(write_json(state_of(s)["master_fader"]), "1.0");
    EXPECT_EQ(state["cue_level"], 0.5);
    EXPECT_EQ(state["follow_actions_enabled"], false);
    EXPECT_EQ(state["automation"], s.automation);
    EXPECT_EQ(state["arranger"], *s.arranger);
    EXPECT_EQ(state["audio_device_id"], "dev");
    EXPECT_EQ(state["link_groups"], Json::array({Json{{"id", "g"}}}));
    EXPECT_EQ(state["track_fx"], (Json{{"t1", Json{{"eq", true}}}}));
    // Optional documents that are unset leave no key, and neither do empty lists of mixer
    // snapshots, audio regions or tempo points. Tracks, clips and markers behave differently: the
    // fresh text shows them as [].
    for (const char* absent : {"mixer_snapshots", "audio_regions", "tempo_map", "global_mod",
                               "safety_lock_enabled", "signature_map", "master_fx"}) {
        EXPECT_FALSE(state.contains(absent)) << absent;
    }
}

TEST(Snapshot, SettingsEntriesBecomeTopLevelKeys) {
    EngineState s = initial_engine_state();
    s.settings["punch_enabled"] = true;
    s.settings["punch_in"] = 4.0;
    // A settings entry holding null keeps its key, so a client can tell a cleared setting from one
    // never made.
    s.settings["punch_out"] = nullptr;
    s.settings["time_format"] = "bars";
    const Json state = round_trip(state_of(s));
    EXPECT_EQ(state["punch_enabled"], true);
    EXPECT_EQ(state["punch_in"], 4.0);
    EXPECT_TRUE(state.contains("punch_out"));
    EXPECT_TRUE(state["punch_out"].is_null());
    EXPECT_EQ(state["time_format"], "bars");
}

TEST(Snapshot, NanTempoIsNullInBothPlaces) {
    EngineState s = initial_engine_state();
    // The top-level tempo has no source of its own here; it is taken from the transport, so one
    // NaN shows up as null in both places.
    s.transport.bpm = std::numeric_limits<double>::quiet_NaN();
    const Json state = round_trip(state_of(s));
    EXPECT_TRUE(state["bpm"].is_null());
    EXPECT_TRUE(state["transport"]["bpm"].is_null());
}

TEST(Snapshot, TempoMapListsPointsWithCurveNames) {
    EngineState s = initial_engine_state();
    // The points are deliberately out of beat order. The output keeps the stored order and does
    // not sort them.
    s.tempo_points = {{4.0, 60.0, TempoCurve::Step}, {0.0, 120.0, TempoCurve::Linear}};
    EXPECT_EQ(
        write_json(state_of(s)["tempo_map"]),
        R"([{"beat":4.0,"bpm":60.0,"curve":"step"},{"beat":0.0,"bpm":120.0,"curve":"linear"}])");

    // A named point may lack a curve, and then the key stays, with null.
    const std::vector<NamedTempoPoint> no_curve{{1.0, 90.0, std::nullopt}};
    EXPECT_EQ(write_json(tempo_points_to_json_value(no_curve)),
              R"([{"beat":1.0,"bpm":90.0,"curve":null}])");
}

TEST(Snapshot, MarkerKeys) {
    // An unset end or color leaves no key on a marker, whereas a clip writes its unset color as
    // null.
    Marker m{.id = "m1", .position = 8.0, .name = "Verse", .type = "cue"};
    EXPECT_EQ(write_json(marker_to_json_value(m)),
              R"({"id":"m1","name":"Verse","position":8.0,"type":"cue"})");
    m.end = 16.0;
    m.color = "#f00";
    EXPECT_EQ(
        write_json(marker_to_json_value(m)),
        R"({"color":"#f00","end":16.0,"id":"m1","name":"Verse","position":8.0,"type":"cue"})");
}

TEST(Snapshot, TracksAndClipsAreTheirOwnObjectsInOrder) {
    EngineState s = initial_engine_state();
    // The ids run b, then a, so sorting by id would be caught. Track order carries meaning for a
    // client and has to survive.
    s.tracks.push_back(Track{.id = "b", .name = "Bass"});
    s.tracks.push_back(Track{.id = "a", .name = "Keys"});
    s.clips.push_back(Clip{.id = "c1", .track_id = "b"});
    const Json state = state_of(s);
    ASSERT_EQ(state["tracks"].size(), 2u);
    // Comparing with the track's own converter ties the snapshot to the same object that converter
    // gives anywhere else.
    EXPECT_EQ(state["tracks"][0], track_to_json_value(s.tracks[0]));
    EXPECT_EQ(state["tracks"][1], track_to_json_value(s.tracks[1]));
    EXPECT_EQ(state["clips"][0], clip_to_json_value(s.clips[0]));
}

TEST(TransportChanged, CarriesEventFlagAndState) {
    EngineState s = initial_engine_state();
    s.transport.status = "playing";
    s.transport.position_beats = 2.5;
    // This value needs more than 32 bits and has to come out as a plain integer, with neither a
    // decimal part nor an exponent.
    s.transport.host_time_ms = 1700000000000ULL;
    s.transport.engine_samples = 4096;
    // The state in this event is only the transport object, without tracks or clips. The flag is
    // passed through as given, which the false call at the end confirms.
    const std::string text = write_json(build_transport_changed_event(s, true));
    EXPECT_EQ(text, R"({"event":"TRANSPORT_CHANGED","position_changed":true,"state":{"bpm":0.0,)"
                    R"("engine_samples":4096,"host_time_ms":1700000000000,"loop_enabled":false,)"
                    R"("loop_end_beats":0.0,"loop_start_beats":0.0,"position_beats":2.5,)"
                    R"("position_secs":0.0,"status":"playing","time_signature_den":0,)"
                    R"("time_signature_num":0}})");
    EXPECT_EQ(build_transport_changed_event(s, false)["position_changed"], false);
}

// A session that exercises every optional, list and free-keyed map.
EngineState rich_session() {
    // Built for comparing the two writers, so values are picked to separate them, not to be
    // musically sensible. A new optional member of the state should be set here too, or the
    // comparison would not exercise it.
    EngineState s = initial_engine_state();
    s.transport = TransportState{.status = "stopped",
                                 .position_beats = 3.25,
                                 .position_secs = 1.625,
                                 .bpm = 120.0,
                                 .time_signature_num = 7,
                                 .time_signature_den = 8,
                                 .loop_enabled = true,
                                 .loop_start_beats = 4.0,
                                 .loop_end_beats = 12.0,
                                 .host_time_ms = 1234,
                                 .engine_samples = 99};
    // The quotes force escaping in a member outside the track and clip objects.
    s.audio_device_id = "out \"main\"";
    s.audio_host_id = "JACK";
    s.sample_rate = 48000;
    s.buffer_size = 256;
    Track t{
        .id = "t1", .name = "Lead\n", .kind = "midi", .color = "#fff", .fader = 0.8, .pan = -0.25};
    // A NaN inside a map checks that non-finite values are treated alike below the top level as
    // well.
    t.instrument_voice = std::map<std::string, double>{{"a", 1.0}, {"b", std::nan("")}};
    t.instrument_plugin =
        PluginInstance{.id = "p", .name = "Synth", .params = {PluginParam{.id = 1}}};
    t.plugins = {PluginInstance{.id = "fx"}};
    t.native_sends = {NativeSend{.target = "bus"}};
    t.midi_out_track_ids = {"t2"};
    t.owner = "me";
    t.channel_mode = "mono";
    t.midi_transpose = -5;
    // Sorting is by byte value: the capital in Zed comes first, then the underscore, then
    // lowercase names. The keys thus fall before, among and after the declared track keys, and a
    // writer that ignores case or appends extras at the end would give different text.
    t.extra = {{"Zed", 1}, {"_first", true}, {"icon", "drum"}, {"zz", Json::array({1, 2.5})}};
    s.tracks.push_back(t);
    // An all-default track next to the full one covers the unset side of each optional in the same
    // text.
    s.tracks.push_back(Track{.id = "t2"});
    Clip c{.id = "c1",
           .track_id = "t1",
           .length_beats = 4.0,
           .name = "Riff",
           .kind = "midi",
           .gain = 0.5};
    MidiNote n{.id = "n1",
               .start_beats = 0.5,
               .length_beats = 0.25,
               .note = 64,
               .velocity = 90,
               .channel = 1};
    n.extra = {{"a", 1}, {"probability", 0.5}, {"zz", nullptr}};
    // The second note has no extra keys, so a writer that carried state over from the first would
    // show it here.
    c.midi_notes = {n, MidiNote{.id = "n2"}};
    c.midi_cc = {MidiCcEvent{.id = "cc", .cc = 1, .beat = 1.0, .value = 2.0}};
    c.warp = WarpInfo{.original_bpm = 100.0,
                      .algorithm = "x",
                      .warp_markers = std::vector<WarpMarker>{{1.0, 2.0}},
                      .hitpoint_beats = std::vector<double>{0.5}};
    c.fade_in = 0.0;
    c.fade_out_bend = 1.0;
    c.clip_fx = Json{{"reverb", 0.2}};
    c.notation = Json::array();
    c.take_active = true;
    c.take_id = "k";
    c.comp_of = "c0";
    c.orch_section = 2;
    c.source_offset = 1.5;
    c.clip_duration_sec = 3.0;
    s.clips.push_back(c);
    s.clips.push_back(Clip{.id = "c2"});
    s.markers = {Marker{.id = "m", .position = 1.0, .name = "A", .type = "t", .end = 2.0}};
    s.tempo_points = {{0.0, 120.0, TempoCurve::Linear}, {8.0, 90.0, TempoCurve::Step}};
    s.chord_events = {Json{{"chord", "Am"}}};
    // Scenes and session clips are free JSON, so a bare string and an array stand in for objects
    // to show that no shape is assumed.
    s.scenes = {Json{{"id", "s1"}}, Json("raw")};
    s.session_clips = {Json::array({1})};
    s.link_groups = {Json{{"g", 1}}};
    s.mixer_snapshots = {Json{{"m", 2}}};
    s.audio_regions = {Json{{"r", 3}}};
    s.automation = Json{{"lanes", 1}};
    s.global_mod = Json{{"x", 1}};
    s.score_layout = Json(3);
    s.arranger = Json{{"sections", Json::array()}};
    s.signature_map = Json::array();
    // A document set to JSON null still counts as set. Its key has to appear, which the test below
    // checks by name.
    s.transpose_map = Json(nullptr);
    s.harmonic_doc = Json{{"key", "C"}};
    s.session_slot_stop = Json(true);
    s.reference_track = Json{{"id", "ref"}};
    s.master_fx = Json{{"eq", 1}};
    s.global_scale_id = "major";
    s.global_scale_root = -3;
    s.cue_level = 0.75;
    s.master_fader = 1.0;
    s.session_launch_quantize = "1 bar";
    s.select_next_scene_on_launch = true;
    s.record_on_scene_launch = false;
    s.follow_actions_enabled = true;
    s.scale_guard_enabled = false;
    s.safety_lock_enabled = true;
    // Given with t1 ahead of t0, yet the output has to list t0 first.
    s.track_fx = {{"t1", Json{{"eq", true}}}, {"t0", Json(1)}};
    // The names are spread over the alphabet: aaa sorts ahead of the declared state keys, while
    // locator_left and time_format fall between them. The direct writer has to weave them in.
    s.settings = {
        {"punch_enabled", true}, {"locator_left", 8}, {"time_format", "bars"}, {"aaa", 1}};
    return s;
}

TEST(Snapshot, TextWriterMatchesTheValueTree) {
    const EngineState fresh = initial_engine_state();
    // The empty session is compared with the fixed text, so the two paths cannot drift together
    // unnoticed.
    EXPECT_EQ(write_snapshot_text(fresh), kFreshSnapshot);
    const EngineState rich = rich_session();
    const std::string text = write_snapshot_text(rich, PluginHostingFeatures{.asio = false});
    // Both calls need the same feature flags, and asio is off here so that a writer ignoring the
    // argument would fail.
    EXPECT_EQ(text, write_json(build_snapshot_json(rich, PluginHostingFeatures{.asio = false})));
    const Json parsed = Json::parse(text);  // valid JSON
    EXPECT_EQ(parsed["state"]["tracks"][0]["_first"], true);
    EXPECT_EQ(parsed["state"]["clips"][0]["midi_notes"][0]["probability"], 0.5);
    EXPECT_EQ(parsed["state"]["locator_left"], 8);
    EXPECT_TRUE(parsed["state"].contains("transpose_map"));
}

TEST(Snapshot, WholeNumbersStayFloatsInTheValue) {
    // The tree is examined without a trip through text, since the number type inside it is what
    // decides between 4.0 and 4 when written. Holding a whole double as an integer would change
    // the text a client gets.
    const Json state = state_of(rich_session());
    EXPECT_TRUE(state["bpm"].is_number_float());
    EXPECT_TRUE(state["transport"]["position_beats"].is_number_float());
    EXPECT_TRUE(state["tracks"][1]["fader"].is_number_float());
    EXPECT_TRUE(state["clips"][0]["fade_in"].is_number_float());
    EXPECT_TRUE(state["tempo_map"][0]["beat"].is_number_float());
    EXPECT_TRUE(state["sample_rate"].is_number_integer());
    EXPECT_TRUE(state["clips"][0]["midi_notes"][0]["note"].is_number_integer());
}

TEST(Snapshot, TextWriterNumbersMatchTheSharedFormatter) {
    EngineState s = initial_engine_state();
    // The list covers negative zero, neighbours on both sides of 1e15, tiny and huge magnitudes,
    // the smallest denormal and the non-finite values. These are the places where two number
    // formatters are most likely to differ.
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -3.0,
                             100.0,
                             48000.0,
                             1e14,
                             999999999999999.0,
                             1e15,
                             -1e15,
                             1e16,
                             123456789012345678.0,
                             2.5,
                             -0.125,
                             1e-7,
                             0.1,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::denorm_min(),
                             std::nan(""),
                             std::numeric_limits<double>::infinity()};
    // The marker position is just a carrier: each number passes through both writers as an
    // ordinary double member.
    for (double v : values) s.markers.push_back(Marker{.id = "m", .position = v});
    // Random magnitudes across the plain and scientific ranges, both signs.
    std::mt19937_64 rng(42);
    // The exponent is floored before use, so powers run from 10^-9 to 10^17. With the mantissa
    // below 10, the magnitudes stay under about 1e18.
    std::uniform_real_distribution<double> exponent(-9.0, 18.0);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    for (int i = 0; i < 20000; ++i) {
        // The two draws share one generator and C++ does not fix which operand is evaluated first,
        // so another compiler may produce other values. That does no harm, because the test
        // compares two writers and expects no particular number.
        double v = mantissa(rng) * std::pow(10.0, std::floor(exponent(rng)));
        // For example 3.14159 becomes 3.142. Values under 0.0005 round to zero.
        if (i % 3 == 0) v = std::round(v * 1000.0) / 1000.0;  // short decimals
        // For example 2.3 becomes 147/64 = 2.296875, which a double holds exactly.
        if (i % 5 == 0) v = std::round(v * 64.0) / 64.0;      // binary fractions
        // This has to follow the rounding steps. At i = 21, for instance, the value is first
        // rounded to three decimals and then moved one step towards zero, so its shortest exact
        // text is long.
        if (i % 7 == 0) v = std::nextafter(v, 0.0);           // just off a short decimal
        // The sign is flipped last, so an even step that rounded to zero yields -0.0.
        if (i % 2 == 0) v = -v;
        s.markers.push_back(Marker{.id = "m", .position = v});
    }
    // Integer limits: the largest unsigned 64-bit value and the smallest 32-bit int. The latter is
    // written as a subtraction because 2147483648 does not fit in an int before the minus sign is
    // applied.
    s.tracks.push_back(
        Track{.id = "t", .index = 18446744073709551615ull, .midi_transpose = -2147483647 - 1});
    EXPECT_EQ(write_snapshot_text(s), write_json(build_snapshot_json(s)));
}

TEST(Snapshot, TextWriterEscapesTextsAndAppends) {
    EngineState s = initial_engine_state();
    // The id mixes a quote, a backslash and a control character. The name has its only escape
    // after a hundred plain characters, so a writer that copies long plain runs in one go still
    // has to notice the tab.
    Track t{.id = "quote\"back\\slash\u0001", .name = std::string(100, 'x') + "\t"};
    // Extra keys need the same care as values: this one is long, the next holds a newline, and the
    // nested object has a quote in its key.
    t.extra[std::string(70, 'k')] = "v";
    t.extra["new\nline"] = Json{{"a\"b", "c"}};
    s.tracks = {t};
    // Appending must leave the text already in the buffer alone, so a caller can write a snapshot
    // after other output.
    std::string out = "prefix:";
    append_snapshot_text(out, s);
    EXPECT_EQ(out, "prefix:" + write_json(build_snapshot_json(s)));
}

// Free keys that collide with declared ones: a track's or note's own key
// replaces the declared value; a settings key replaces the transport and
// list keys but yields to the documents written after the settings.
TEST(Snapshot, FreeKeysThatCollideWithDeclaredOnes) {
    EngineState s = initial_engine_state();
    Track t{.id = "t1", .name = "declared"};
    // The name collides with a declared value that is set, while owner is declared but unset on
    // this track. In both cases the extra one has to win.
    t.extra = {{"name", "extra"}, {"owner", "from-extra"}};
    MidiNote n{.id = "n1", .note = 60};
    n.extra = {{"note", 61}};
    Clip c{.id = "c1"};
    c.midi_notes = {n};
    s.tracks = {t};
    s.clips = {c};
    s.arranger = Json("doc");
    // Three outcomes in one map: bpm replaces the transport's tempo at the top level, arranger
    // loses to the document set above, and signature_map stands because no such document is set.
    s.settings = {{"bpm", "from-settings"}, {"arranger", "from-settings"}, {"signature_map", 5}};
    const std::string text = write_snapshot_text(s);
    // A tree can hold a key only once, so equal text also proves that the direct writer emits no
    // key twice. Parsing alone would miss that, since the parser keeps just one value for a
    // repeated key.
    EXPECT_EQ(text, write_json(build_snapshot_json(s)));
    const Json state = Json::parse(text)["state"];
    EXPECT_EQ(state["tracks"][0]["name"], "extra");
    EXPECT_EQ(state["tracks"][0]["owner"], "from-extra");
    EXPECT_EQ(state["clips"][0]["midi_notes"][0]["note"], 61);
    EXPECT_EQ(state["bpm"], "from-settings");
    EXPECT_EQ(state["arranger"], "doc");
    EXPECT_EQ(state["signature_map"], 5);
}

}  // namespace
}  // namespace kv::core
