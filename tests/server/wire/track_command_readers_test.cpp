// Readers of the track commands: sends, track settings, VCA, inputs, track
// documents, direct outputs, bounce, the mixer strip, the track instrument,
// outputs and MIDI settings.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "server/wire/engine_action.hpp"
#include "server/wire/send_commands.hpp"
#include "server/wire/session_commands.hpp"
#include "server/wire/track_commands.hpp"
#include "server/wire/track_midi_commands.hpp"
#include "server/wire/track_routing_commands.hpp"

#include "read_helpers.hpp"

namespace kv::server {
namespace {

using test::error_of;
using test::read_as;
using test::shown;

// Each row goes through `error_of`, which gives the parser's message for a refused frame and `<ok:
// NAME>` for an accepted one. A frame that unexpectedly parses therefore fails its row and shows
// which command it was read as. Frames come in two forms: an object with an `action` key and named
// fields, or an array with the tag first and the fields after it by position.
TEST(TrackCommandReaders, ErrorTexts) {
    struct Case {
        const char* text;
        // The whole message is compared, not a part of it, so changing a word or a backtick in the
        // reader's texts breaks the rows that quote it.
        const char* error;
    };
    // Array lengths leave out the tag: `["SET_TRACK_SEND","a","b"]` has length 2, while the
    // expected 4 counts the optional last field too. Too few elements names the struct variant,
    // too many says only "elements in sequence". In objects, a bad value or a repeated key is
    // reported ahead of fields that are absent: `BOUNCE_TRACK` with just `request_id` -1 complains
    // of the value, not of the missing `track_id`. Unknown keys are passed over, so the misspelt
    // `taget_id` shows up as a missing `target_id`.
    const Case cases[] = {
        // Sends: the two spellings of the receiving track and of the switch are
        // separate keys, and the other command's key is ignored.
        {R"({"action":"SET_TRACK_SEND","track_id":"a","return_id":"b","level":1})", "missing field `target_id`"},
        {R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"b","level":1})", "missing field `gain`"},
        {R"({"action":"SET_SEND_PRE_FADER","track_id":"a","return_id":"b","pre_fader":true})", "missing field `pre`"},
        {R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"b","level":1,"pre_fader":null})",
         "invalid type: null, expected a boolean"},
        {R"(["SET_TRACK_SEND","a","b"])", "invalid length 2, expected struct variant EngineAction::SetTrackSend with 4 elements"},
        {R"(["SET_TRACK_SEND","a","b",1,false,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"b","gain":"0.5"})",
         "invalid type: string \"0.5\", expected f64"},
        {R"({"action":"SET_SEND_BYPASSED","track_id":"a","return_id":"b"})", "missing field `bypassed`"},
        {R"(["SET_SEND_PAN","a","b"])", "invalid length 2, expected struct variant EngineAction::SetSendPan with 3 elements"},
        {R"({"action":"SET_TRACK_SC_SOURCE","track_id":"a","source_id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"action":"SET_TRACK_LOCKED","track_id":"a","locked":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_TRACK_LISTEN","track_id":"a","listen":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"action":"SET_TRACK_NOTES","track_id":"a","track_id":"a","notes":""})", "duplicate field `track_id`"},
        {R"(["SET_TRACK_GAIN_TRIM","a"])",
         "invalid length 1, expected struct variant EngineAction::SetTrackGainTrim with 2 elements"},
        {R"({"action":"SET_TRACK_TIME_OFFSET","track_id":"a","value_ms":null})", "invalid type: null, expected f64"},
        // VCA, inputs, documents, direct outputs, bounce.
        {R"({"action":"BOUNCE_TRACK","track_id":"t","start_beats":0,"end_beats":8})", "missing field `request_id`"},
        {R"({"action":"BOUNCE_TRACK","request_id":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"action":"BOUNCE_TRACK","request_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"action":"BOUNCE_TRACK","request_id":7.0})", "invalid type: floating point `7.0`, expected u32"},
        {R"({"action":"BOUNCE_TRACK","request_id":7,"track_id":"t","start_beats":0,"end_beats":8,"with_fx":null})",
         "invalid type: null, expected a boolean"},
        {R"(["BOUNCE_TRACK",7,"t",0])", "invalid length 3, expected struct variant EngineAction::BounceTrack with 6 elements"},
        {R"(["BOUNCE_TRACK",7,"t",0,8,true,0,1])", "invalid length 7, expected 6 elements in sequence"},
        {R"({"action":"ADD_VCA_TARGET","track_id":"v","taget_id":"t"})", "missing field `target_id`"},
        {R"({"action":"SET_VCA_OFFSET","track_id":"v","value_db":"-6"})", "invalid type: string \"-6\", expected f64"},
        {R"({"action":"SET_TRACK_MIDI_QUANTIZE","track_id":"t","value":16})",
         "invalid type: integer `16`, expected a string"},
        {R"({"action":"SET_TRACK_INPUT_SOURCES","track_id":"t","sources":null})",
         "invalid type: null, expected a sequence"},
        {R"({"action":"SET_TRACK_INPUT_SOURCES","track_id":"t","sources":["in1",2]})",
         "invalid type: integer `2`, expected a string"},
        {R"({"action":"SET_FOLLOW_MODE","track_id":"t"})", "missing field `mode`"},
        {R"({"action":"SET_SAMPLER","sampler":1,"sampler":2})", "duplicate field `sampler`"},
        {R"(["SET_ORCHESTRA"])", "invalid length 0, expected struct variant EngineAction::SetOrchestra with 2 elements"},
        {R"(["SET_MODULAR","t",{},{}])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["REMOVE_DIRECT_OUTPUT","t"])",
         "invalid length 1, expected struct variant EngineAction::RemoveDirectOutput with 2 elements"},
        // Mixer strip.
        {R"({"action":"SET_FADER","track_id":"t","value":1,"live":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"SET_PAN","track_id":"t","value":"0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"({"action":"SET_PAN","track_id":"t","value":null})", "invalid type: null, expected f64"},
        {R"({"action":"SET_MUTE"})", "missing field `track_id`"},
        {R"({"action":"SET_MUTE","track_id":"t"})", "missing field `muted`"},
        {R"(["SET_PAN","t"])", "invalid length 1, expected struct variant EngineAction::SetPan with 3 elements"},
        {R"(["SET_PAN","t",0,false,1,2])", "invalid length 5, expected 3 elements in sequence"},
        {R"({"action":"SET_SOLO","track_id":"t","soloed":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_SOLO","track_id":"t","soloed":true,"soloed":true})", "duplicate field `soloed`"},
        {R"({"action":"SET_TRACK_INPUT","track_id":"t","input_id":null})", "invalid type: null, expected a string"},
        {R"(["REMOVE_TRACK"])", "invalid length 0, expected struct variant EngineAction::RemoveTrack with 1 element"},
        {R"(["SET_FADER","t"])", "invalid length 1, expected struct variant EngineAction::SetFader with 3 elements"},
        {R"({"action":"RENAME_TRACK","name":"n"})", "missing field `track_id`"},
        // Track instrument, outputs and MIDI.
        {R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"p","params":{"cutoff":null}})",
         "invalid type: null, expected f64"},
        {R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"p","params":[1]})",
         "invalid type: sequence, expected a map"},
        {R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"p","voice":{"a":"1"}})",
         "invalid type: string \"1\", expected f64"},
        {R"({"action":"SET_TRACK_INSTRUMENT_PLUGIN","track_id":"t","path":"p","format":"CLAP"})",
         "missing field `plugin_id`"},
        {R"(["CLEAR_TRACK_INSTRUMENT_PLUGIN"])",
         "invalid length 0, expected struct variant EngineAction::ClearTrackInstrumentPlugin with 1 element"},
        {R"(["REORDER_TRACK","t"])", "invalid length 1, expected struct variant EngineAction::ReorderTrack with 2 elements"},
        {R"({"action":"REORDER_TRACK","track_id":"t","new_index":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"action":"REORDER_TRACK","track_id":"t","new_index":1.0})",
         "invalid type: floating point `1.0`, expected usize"},
        {R"(["SET_TRACK_MIDI_CHANNEL","t",1,2])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"t","channel":256})",
         "invalid value: integer `256`, expected u8"},
        {R"({"action":"SET_TRACK_MIDI_OUT_TRACKS","track_id":"t","target_track_ids":null})",
         "invalid type: null, expected a sequence"},
        {R"({"action":"SET_TRACK_MIDI_TRANSPOSE","track_id":"t","semitones":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"action":"SET_TRACK_MIDI_TRANSPOSE","track_id":"t","semitones":-12.0})",
         "invalid type: floating point `-12.0`, expected i32"},
        {R"({"action":"SEND_MIDI_SYSEX","track_id":"t"})", "missing field `data_b64`"},
        {R"({"action":"SET_TRACK_MIDI_VELOCITY_OFFSET","track_id":"t","offset":true})",
         "invalid type: boolean `true`, expected f64"},
        {R"({"action":"SET_CHORD_TARGET_TRACK","target_track_id":"x"})", "missing field `track_id`"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The frame is printed
    // because several rows expect the same message and the two strings alone would not tell them
    // apart.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// `read_as` records a failure and hands back a default record when a frame does not parse or holds
// another type. Checks against values such as false, 0 or an empty string therefore still mean
// something: a refused frame has already failed the test inside the helper.
TEST(TrackCommandReaders, SendAndSettingRecords) {
    // The integer 1 is accepted for the f64 field and becomes 1.0. The reverse does not hold: the
    // error table refuses `7.0` for an integer field.
    auto send = read_as<action::SetTrackSend>(R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"b","level":1})");
    EXPECT_EQ(send.level, 1.0);
    EXPECT_FALSE(send.pre_fader);
    // Comparing the whole record as JSON covers the fields not checked one by one, here `track_id`
    // and `target_id`, and shows that leaving out the last element equals leaving out the key.
    EXPECT_EQ(shown(R"(["SET_TRACK_SEND","a","b",1])"),
              shown(R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"b","level":1})"));
    // The optional switch is the fourth position, after the level, so it can only be given in an
    // array when the level is there too.
    EXPECT_TRUE(read_as<action::SetTrackSend>(R"(["SET_TRACK_SEND","a","b",0.5,true])").pre_fader);

    auto level = read_as<action::SetSendLevel>(R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"r","gain":0})");
    EXPECT_EQ(level.return_id, "r");
    EXPECT_EQ(level.gain, 0.0);
    EXPECT_TRUE(read_as<action::SetSendPreFader>(R"(["SET_SEND_PRE_FADER","a","r",true])").pre);
    EXPECT_TRUE(read_as<action::SetSendBypassed>(R"(["SET_SEND_BYPASSED","a","r",true])").bypassed);
    // A pan of -3 arrives unchanged: the reader checks the type and neither clamps nor refuses the
    // number. Code that uses the record can't assume a range from it.
    EXPECT_EQ(read_as<action::SetSendPan>(R"({"action":"SET_SEND_PAN","track_id":"a","return_id":"r","pan":-3})").pan,
              -3.0);

    // Four ways to name no source give the same empty optional: key absent, key null, array cut
    // short, null element. This differs from optional switches such as `pre_fader`, where absent
    // means false but null is an error.
    for (const char* text : {R"({"action":"SET_TRACK_SC_SOURCE","track_id":"a"})",
                             R"({"action":"SET_TRACK_SC_SOURCE","track_id":"a","source_id":null})",
                             R"(["SET_TRACK_SC_SOURCE","a"])", R"(["SET_TRACK_SC_SOURCE","a",null])"}) {
        EXPECT_FALSE(read_as<action::SetTrackScSource>(text).source_id.has_value()) << text;
    }
    // An empty optional never equals a string, so this one comparison checks both that a source is
    // present and that it is "k".
    EXPECT_EQ(read_as<action::SetTrackScSource>(R"(["SET_TRACK_SC_SOURCE","a","k"])").source_id, "k");
    // Inside the raw string, `\n` is two characters, a JSON escape the parser has to decode. In
    // the expected literal it is already a real newline. The check fails if the escape is passed
    // through undecoded.
    EXPECT_EQ(read_as<action::SetTrackNotes>(R"(["SET_TRACK_NOTES","a","line\nline"])").notes, "line\nline");
    EXPECT_TRUE(read_as<action::SetTrackLocked>(R"(["SET_TRACK_LOCKED","a",true])").locked);
    // The empty mode is accepted, as is the empty tap point below: the reader asks for a string
    // and does not hold it against a list of known names.
    EXPECT_EQ(read_as<action::SetTrackMonitorMode>(R"(["SET_TRACK_MONITOR_MODE","a",""])").monitor_mode, "");
    EXPECT_TRUE(read_as<action::SetTrackListen>(R"(["SET_TRACK_LISTEN","a",true])").listen);
    EXPECT_EQ(read_as<action::SetTrackTapPoint>(R"(["SET_TRACK_TAP_POINT","a",""])").tap_point, "");
    EXPECT_EQ(read_as<action::SetTrackTimeOffset>(R"(["SET_TRACK_TIME_OFFSET","a",12])").value_ms, 12.0);
    EXPECT_EQ(read_as<action::SetTrackGainTrim>(R"(["SET_TRACK_GAIN_TRIM","a",-30.5])").value, -30.5);
}

// Covers fields that may be left out at the end of a frame, lists, and free-form JSON documents,
// each in object and array form where the two could differ.
TEST(TrackCommandReaders, RoutingDocumentAndBounceRecords) {
    auto bounce = read_as<action::BounceTrack>(
        R"({"action":"BOUNCE_TRACK","request_id":7,"track_id":"t","start_beats":0,"end_beats":8})");
    EXPECT_EQ(bounce.request_id, 7u);
    EXPECT_EQ(bounce.end_beats, 8.0);
    // Neither `with_fx` nor `tail_beats` is in the frame, so this line and the next pin their
    // defaults, false and 0. Changing a default changes what short frames from a client mean.
    EXPECT_FALSE(bounce.with_fx);
    EXPECT_EQ(bounce.tail_beats, 0.0);
    // The array gives 4 of the 6 fields. It has to yield the same defaults as the object form, so
    // both must be kept in step when a field is added.
    EXPECT_EQ(shown(R"(["BOUNCE_TRACK",7,"t",0,8])"),
              shown(R"({"action":"BOUNCE_TRACK","request_id":7,"track_id":"t","start_beats":0,"end_beats":8})"));
    // The end (2) lies before the start (4) and the tail is -1, yet the frame reads without error.
    // The reader doesn't compare fields with each other or limit their range.
    auto fx = read_as<action::BounceTrack>(R"(["BOUNCE_TRACK",1,"t",4,2,true,-1])");
    EXPECT_TRUE(fx.with_fx);
    EXPECT_EQ(fx.tail_beats, -1.0);
    // Optional fields drop off from the end one at a time: five elements give `with_fx` and leave
    // out the tail. In an array, a tail can't be given without `with_fx` before it.
    EXPECT_TRUE(read_as<action::BounceTrack>(R"(["BOUNCE_TRACK",1,"t",4,2,true])").with_fx);

    EXPECT_EQ(read_as<action::SetVcaOffset>(R"({"action":"SET_VCA_OFFSET","track_id":"v","value_db":-6})").value_db, -6.0);
    EXPECT_EQ(read_as<action::AddVcaTarget>(R"(["ADD_VCA_TARGET","v","t"])").target_id, "t");
    EXPECT_EQ(read_as<action::RemoveVcaTarget>(R"(["REMOVE_VCA_TARGET","v","t"])").target_id, "t");
    EXPECT_EQ(read_as<action::SetTrackMidiQuantize>(R"(["SET_TRACK_MIDI_QUANTIZE","t",""])").value, "");
    // A missing list reads as an empty one, in the object form here and in the short array below.
    // A null list is refused, as the error table shows, so clients must omit the key instead of
    // sending null.
    EXPECT_TRUE(read_as<action::SetTrackInputSources>(R"({"action":"SET_TRACK_INPUT_SOURCES","track_id":"t"})")
                    .sources.empty());
    EXPECT_TRUE(read_as<action::SetTrackInputSources>(R"(["SET_TRACK_INPUT_SOURCES","t"])").sources.empty());
    // The list keeps the order of the frame, since vectors compare element by element.
    EXPECT_EQ(read_as<action::SetTrackInputSources>(R"(["SET_TRACK_INPUT_SOURCES","t",["a","b"]])").sources,
              (std::vector<std::string>{"a", "b"}));
    // An arbitrary word passes as the mode; it is kept as text and not matched against known modes
    // here.
    EXPECT_EQ(read_as<action::SetFollowMode>(R"(["SET_FOLLOW_MODE","t","anything"])").mode, "anything");

    // Documents: absent and null are the same null; anything else is kept as JSON.
    EXPECT_EQ(shown(R"({"action":"SET_SAMPLER","track_id":"t"})"),
              shown(R"({"action":"SET_SAMPLER","track_id":"t","sampler":null})"));
    EXPECT_TRUE(read_as<action::SetSampler>(R"(["SET_SAMPLER","t"])").sampler.is_null());
    // A bare number is no error for a document field: the reader puts no shape on it, so code that
    // uses the document must check for an object itself.
    EXPECT_EQ(read_as<action::SetSampler>(R"({"action":"SET_SAMPLER","track_id":"t","sampler":5})").sampler, 5);
    // The expected text has the keys sorted (`a`, `b`, `kind`) although the frame sends `kind`
    // first. The document is kept as parsed JSON, not as its original text, so key order is lost
    // while the order of array elements stays.
    EXPECT_EQ(read_as<action::SetTrackMidiInserts>(R"(["SET_TRACK_MIDI_INSERTS","t",[{"kind":"arp","b":1,"a":2}]])")
                  .inserts.dump(),
              R"([{"a":2,"b":1,"kind":"arp"}])");
    EXPECT_EQ(read_as<action::SetTrackInstrumentRig>(R"(["SET_TRACK_INSTRUMENT_RIG","t","rig"])").rig, "rig");
    EXPECT_EQ(read_as<action::SetModular>(R"(["SET_MODULAR","t",true])").modular, true);
    // Inside a document a repeated key is no error and the last one wins, so `k` ends up as 3. A
    // repeated field of the command itself is refused with "duplicate field", as the `SET_SAMPLER`
    // row of the error table shows.
    EXPECT_EQ(read_as<action::SetOrchestra>(R"(["SET_ORCHESTRA","t",{"k":{"k":2,"k":3}}])").orchestra.dump(),
              R"({"k":{"k":3}})");
    EXPECT_EQ(read_as<action::AddDirectOutput>(R"(["ADD_DIRECT_OUTPUT","t","out3"])").output_id, "out3");
    EXPECT_EQ(read_as<action::RemoveDirectOutput>(R"(["REMOVE_DIRECT_OUTPUT","t","out3"])").output_id, "out3");
}

// The switches below are sent as true, so a reader that forgot to store the field and left it
// false would be caught.
TEST(TrackCommandReaders, MixerStripRecords) {
    auto fader = read_as<action::SetFader>(R"({"action":"SET_FADER","track_id":"t","value":1})");
    EXPECT_EQ(fader.value, 1.0);
    EXPECT_FALSE(fader.live);
    // Two of the three elements are enough: `live` is left out and reads as false, the same as in
    // the object form above.
    auto pan = read_as<action::SetPan>(R"(["SET_PAN","t",-0.25])");
    EXPECT_EQ(pan.value, -0.25);
    EXPECT_FALSE(pan.live);
    // The master fader has no track, so the value is the first element after the tag and `live`
    // the second, one place earlier than in `SET_FADER`.
    EXPECT_TRUE(read_as<action::SetMasterFader>(R"(["SET_MASTER_FADER",2,true])").live);
    // The stray `track_id` is ignored, as unknown keys are in the object form. The array form has
    // no such slack: surplus elements are refused, as the long `SET_PAN` row shows.
    EXPECT_EQ(read_as<action::SetMasterFader>(R"({"action":"SET_MASTER_FADER","value":0.5,"track_id":"t"})").value, 0.5);
    EXPECT_EQ(read_as<action::SetTrackChannelMode>(R"(["SET_TRACK_CHANNEL_MODE","t","MONO"])").mode, "MONO");
    // An empty name is a valid value and is kept. Only leaving the field out or sending another
    // type is an error, so any rule about blank names has to live elsewhere.
    EXPECT_EQ(read_as<action::RenameTrack>(R"(["RENAME_TRACK","t",""])").name, "");
    EXPECT_EQ(read_as<action::RemoveTrack>(R"(["REMOVE_TRACK","t"])").track_id, "t");
    EXPECT_TRUE(read_as<action::SetMute>(R"(["SET_MUTE","t",true])").muted);
    EXPECT_TRUE(read_as<action::SetSolo>(R"(["SET_SOLO","t",true])").soloed);
    EXPECT_TRUE(read_as<action::SetSoloSafe>(R"(["SET_SOLO_SAFE","t",true])").safe);
    EXPECT_TRUE(read_as<action::SetTrackPhaseInvert>(R"(["SET_TRACK_PHASE_INVERT","t",true])").inverted);
    EXPECT_TRUE(read_as<action::ArmTrack>(R"(["ARM_TRACK","t",true])").armed);
    EXPECT_EQ(read_as<action::SetTrackInput>(R"(["SET_TRACK_INPUT","t",""])").input_id, "");
    // The colour is plain text to the reader, which does not parse or check it.
    EXPECT_EQ(read_as<action::SetTrackColor>(R"(["SET_TRACK_COLOR","t","not a colour"])").color, "not a colour");
}

// Pays most attention to three states that are easy to mix up, absent, null and empty, and to
// integers at the very edge of their type.
TEST(TrackCommandReaders, InstrumentOutputAndMidiRecords) {
    for (const char* text : {R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"p"})",
                             R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"p","voice":null})",
                             R"(["SET_TRACK_INSTRUMENT_PRESET","t","p"])"}) {
        auto preset = read_as<action::SetTrackInstrumentPreset>(text);
        EXPECT_EQ(preset.preset, "p") << text;
        // The `||` is true as soon as one of the two maps is present, so expecting false demands
        // that both are absent.
        EXPECT_FALSE(preset.params || preset.voice) << text;
    }
    // One frame with three cases: `cutoff` twice in the map, the integer 2 for a number, and a
    // `voice` that is present but has no entries.
    auto preset = read_as<action::SetTrackInstrumentPreset>(
        R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"p","params":{"cutoff":1,"cutoff":0.25,"q":2},"voice":{}})");
    // ASSERT stops the test here because the lines below dereference both optionals, which is
    // undefined behaviour when they are empty.
    ASSERT_TRUE(preset.params && preset.voice);
    // The second `cutoff` replaces the first, so 0.25 stays and 1 is gone; `q` turns from the
    // integer 2 into 2.0. Repeated keys are refused only among the command's own fields, not
    // inside this map.
    EXPECT_EQ(*preset.params, (std::map<std::string, double>{{"cutoff", 0.25}, {"q", 2.0}}));
    // `{}` gives a map that is present and empty, whereas null in the loop above gives no map at
    // all. Merging the two would lose what the client said.
    EXPECT_TRUE(preset.voice->empty());

    // The array order is track, path, plugin id, format. The last three are all strings, so
    // swapping two of them would still parse; checking the id and the format by value catches
    // that.
    auto plugin = read_as<action::SetTrackInstrumentPlugin>(R"(["SET_TRACK_INSTRUMENT_PLUGIN","t","/p.vst3","id","LV2"])");
    EXPECT_EQ(plugin.plugin_id, "id");
    EXPECT_EQ(plugin.format, "LV2");
    EXPECT_EQ(read_as<action::ClearTrackInstrumentPlugin>(R"(["CLEAR_TRACK_INSTRUMENT_PLUGIN","t"])").track_id, "t");
    // 18446744073709551615 is 2^64 - 1, the largest 64-bit index. It has to be read as an integer
    // throughout, since a double would round it to 2^64. It also shows that the index is not
    // checked against the number of tracks here.
    EXPECT_EQ(read_as<action::ReorderTrack>(R"(["REORDER_TRACK","t",18446744073709551615])").new_index, UINT64_MAX);

    // No output and an output with an empty id are different results: the short array leaves the
    // optional empty, while `""` on the next line fills it with an empty string.
    EXPECT_FALSE(read_as<action::SetTrackOutput>(R"(["SET_TRACK_OUTPUT","t"])").output_id.has_value());
    EXPECT_EQ(read_as<action::SetTrackOutput>(R"(["SET_TRACK_OUTPUT","t",""])").output_id, "");
    EXPECT_EQ(read_as<action::SetTrackMidiOutput>(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"t","output_id":""})")
                  .output_id,
              "");
    // A null element counts as no output, the same as leaving it out, unlike the empty string just
    // above.
    EXPECT_FALSE(read_as<action::SetTrackMidiOutput>(R"(["SET_TRACK_MIDI_OUTPUT","t",null])").output_id.has_value());
    EXPECT_TRUE(read_as<action::SetTrackMidiOutTracks>(R"({"action":"SET_TRACK_MIDI_OUT_TRACKS","track_id":"t"})")
                    .target_track_ids.empty());
    EXPECT_EQ(read_as<action::SetTrackMidiOutTracks>(R"(["SET_TRACK_MIDI_OUT_TRACKS","t",["a"]])").target_track_ids,
              (std::vector<std::string>{"a"}));
    // `!` is not a base64 character, yet the frame reads: the text is stored as sent and not
    // decoded here, so bad data has to be dealt with where it is decoded.
    EXPECT_EQ(read_as<action::SendMidiSysex>(R"(["SEND_MIDI_SYSEX","t","8H4=!"])").data_b64, "8H4=!");
    // Only the target may be left out; without `track_id` the command is refused, as the last row
    // of the error table shows.
    EXPECT_FALSE(read_as<action::SetChordTargetTrack>(R"(["SET_CHORD_TARGET_TRACK","t"])").target_track_id.has_value());
    // The lowest i32 value is still accepted. The error table holds the other side, 2147483648,
    // which is one above the highest and is refused.
    EXPECT_EQ(read_as<action::SetTrackMidiTranspose>(R"(["SET_TRACK_MIDI_TRANSPOSE","t",-2147483648])").semitones,
              INT32_MIN);
    EXPECT_EQ(read_as<action::SetTrackMidiVelocityScale>(R"(["SET_TRACK_MIDI_VELOCITY_SCALE","t",2])").scale, 2.0);
    // A negative scale passes unchanged, so code that applies it must cope with a sign.
    EXPECT_EQ(read_as<action::SetTrackMidiVelocityScale>(R"(["SET_TRACK_MIDI_VELOCITY_SCALE","t",-1])").scale, -1.0);
    EXPECT_EQ(read_as<action::SetTrackMidiVelocityOffset>(R"(["SET_TRACK_MIDI_VELOCITY_OFFSET","t",-0.5])").offset,
              -0.5);
    // 255 is the highest u8 and passes, while 256 is refused in the error table. The limit is that
    // of the type, not the 16 channels of MIDI, so a record may hold a channel number no MIDI
    // message can carry.
    EXPECT_EQ(read_as<action::SetTrackMidiChannel>(R"(["SET_TRACK_MIDI_CHANNEL","t",255])").channel, 255);
}

}  // namespace
}  // namespace kv::server
