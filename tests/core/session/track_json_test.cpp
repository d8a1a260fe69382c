/*
 * Checks the JSON built for tracks and plugin instances, as exact text where key order and number
 * format matter and as parsed values elsewhere. Keys come out in alphabetical order, which keeps
 * the text comparisons stable. A field without a value follows one of two rules: some keys stay
 * with null or an empty list, others are left out altogether. Each track case starts from
 * bare_track and sets just the fields it is about.
 */
#include "core/session/track_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/util/json_writer.hpp"

namespace kv::core {
namespace {

using Json = nlohmann::json;

// Fields not named here keep their defaults, and the exact text in the next test pins those too.
Track bare_track() {
    return Track{
        .id = "t1", .name = "Drums", .kind = "audio", .color = "#123", .fader = 1.0, .pan = 0.0};
}

TEST(TrackJson, BareTrackTextIsExact) {
    EXPECT_EQ(
        write_json(track_to_json_value(bare_track())),
        R"({"armed":false,"chord_target_track_id":null,"color":"#123","fader":1.0,"id":"t1",)"
        R"("index":0,"input_id":null,"instrument_plugin":null,"instrument_preset":null,)"
        R"("kind":"audio","midi_channel":0,"midi_output_id":null,"midi_transpose":0,)"
        R"("midi_velocity_offset":0.0,"midi_velocity_scale":0.0,"muted":false,"name":"Drums",)"
        R"("output_id":null,"pan":0.0,"phase_invert":false,"plugins":[],"solo_safe":false,)"
        R"("soloed":false})");
}

TEST(TrackJson, OptionalsAndListsWhenPresent) {
    Track t = bare_track();
    t.input_id = "in1";
    t.owner = "alice";
    t.channel_mode = "stereo";
    // An empty map still counts as present and is written as {}, whereas empty midi_out_track_ids
    // and native_sends drop their keys.
    t.instrument_voice = std::map<std::string, double>{};
    t.midi_out_track_ids = {"t2", "t3"};
    t.native_sends = {NativeSend{.target = "bus", .level = 0.5, .pre_fader = true, .pan = -1.0}};
    t.midi_transpose = -12;
    t.midi_channel = 9;
    t.index = 7;
    const Json j = Json::parse(write_json(track_to_json_value(t)));
    EXPECT_EQ(j["input_id"], "in1");
    EXPECT_EQ(j["owner"], "alice");
    EXPECT_EQ(j["channel_mode"], "stereo");
    EXPECT_EQ(j["instrument_voice"], Json::object());
    EXPECT_EQ(j["midi_out_track_ids"], Json::array({"t2", "t3"}));
    // Text is compared because parsed JSON numbers treat -1 and -1.0 as equal, which would hide a
    // change of format.
    EXPECT_EQ(write_json(track_to_json_value(t)["native_sends"]),
              R"([{"bypassed":false,"level":0.5,"pan":-1.0,"pre_fader":true,"target":"bus"}])");
    EXPECT_EQ(write_json(track_to_json_value(t)["midi_transpose"]), "-12");
    EXPECT_EQ(j["midi_channel"], 9);
    EXPECT_EQ(j["index"], 7);
}

TEST(TrackJson, AbsentOptionalsLeftOutOrNull) {
    const Json j = track_to_json_value(bare_track());
    for (const char* key : {"input_id", "instrument_preset", "instrument_plugin", "output_id",
                            "midi_output_id", "chord_target_track_id"}) {
        // Must stop the test on a missing key: j is const, and indexing a const object with an
        // absent key is undefined.
        ASSERT_TRUE(j.contains(key)) << key;
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    for (const char* key :
         {"owner", "channel_mode", "instrument_voice", "midi_out_track_ids", "native_sends"}) {
        EXPECT_FALSE(j.contains(key)) << key;
    }
}

// NaN has no JSON form, so that one entry becomes null while its neighbour keeps its value. Extra
// keys land beside the built-in ones, not under an "extra" object.
TEST(TrackJson, VoiceNanIsNullAndExtraKeysJoinTopLevel) {
    Track t = bare_track();
    t.instrument_voice = std::map<std::string, double>{
        {"cutoff", std::numeric_limits<double>::quiet_NaN()}, {"attack", 2.0}};
    t.extra["role"] = "bass";
    t.extra["insert_ab"] = Json{{"a", 1}};
    const std::string text = write_json(track_to_json_value(t));
    EXPECT_NE(text.find(R"("instrument_voice":{"attack":2.0,"cutoff":null})"), std::string::npos)
        << text;
    const Json j = Json::parse(text);
    EXPECT_EQ(j["role"], "bass");
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(j["insert_ab"], (Json{{"a", 1}}));
}

TEST(TrackJson, PluginInstanceAndParams) {
    PluginInstance p{
        .id = "com.x.eq",
        .name = "EQ",
        .vendor = "X",
        .format = "CLAP",
        .is_instrument = false,
        .params = {PluginParam{
            .id = 3, .name = "Gain", .value = 0.5, .min = 0.0, .max = 1.0, .default_value = 0.25}},
        .latency_samples = 64,
        .instance_id = "i1",
        .path = "/p/eq.clap"};
    // The parameter's default_value is written under the shorter key "default".
    EXPECT_EQ(
        write_json(plugin_instance_to_json_value(p)),
        R"({"bypassed":false,"format":"CLAP","id":"com.x.eq","instance_id":"i1",)"
        R"("is_instrument":false,"latency_samples":64,"name":"EQ","params":[{"default":0.25,)"
        R"("id":3,"max":1.0,"min":0.0,"name":"Gain","value":0.5}],"path":"/p/eq.clap","vendor":"X"})");
    Track t = bare_track();
    t.instrument_plugin = p;
    t.plugins = {p, p};
    const Json j = track_to_json_value(t);
    // A plugin nested in a track has the same form as one converted by itself.
    EXPECT_EQ(j["instrument_plugin"], plugin_instance_to_json_value(p));
    EXPECT_EQ(j["plugins"].size(), 2u);
    PluginInstance empty;
    // With no parameters the key remains and holds an empty list, so a reader can loop over it
    // without a check.
    EXPECT_EQ(plugin_instance_to_json_value(empty)["params"], Json::array());
}

}  // namespace
}  // namespace kv::core
