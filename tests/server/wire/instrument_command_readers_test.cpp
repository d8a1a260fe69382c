// Readers of the drum-kit, synth-engine, orchestra, tuning, sample-rate and
// plug-in commands, and of the drum hits nested in a drum schedule.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "server/wire/drum_synth_commands.hpp"
#include "server/wire/engine_action.hpp"
#include "server/wire/orchestra_device_commands.hpp"
#include "server/wire/plugin_host_commands.hpp"
#include "server/wire/session_commands.hpp"

#include "read_helpers.hpp"

namespace kv::server {
namespace {

using test::error_of;
using test::read_as;
using test::shown;

// One table for the messages of many readers, since they follow the same rules. In the array form
// a short text names the record and its full number of fields, optional ones included: LOAD_PLUGIN
// with 3 values is told of 5 elements, though 4 are enough for it. A text that is too long gets
// the other wording, with the number of elements in sequence.
TEST(InstrumentCommandReaders, ErrorTexts) {
    // A row is one text and the one message it must give. Where a text has two faults, the row
    // also fixes which of them is reported.
    struct Case {
        const char* text;
        // Compared as a whole, so wording, quoting and number format are all part of the check.
        // Field errors have no line and column, unlike the syntax errors of the envelope.
        const char* error;
    };
    // Values are judged in the order sent. MTS_SET_ENABLED with 1 and 2 fails on the type of the 1
    // before the extra element counts, and a second enabled key is a duplicate whatever its value.
    // Missing fields are looked for after that, in declared order, so LOAD_PLUGIN with track_id
    // given twice reports the duplicate and not the missing path. Null is refused by a field that
    // merely has a default, such as gain. An integer field takes no number written with a point or
    // an exponent, even 1e3, and -0 counts as floating point.
    const Case cases[] = {
        // Drum kit.
        {R"(["SET_DRUM_CHOKE_GROUP",1])",
         "invalid length 1, expected struct variant EngineAction::SetDrumChokeGroup with 2 elements"},
        {R"(["SET_DRUM_SAMPLE"])", "invalid length 0, expected struct variant EngineAction::SetDrumSample with 3 elements"},
        {R"(["SET_DRUM_SAMPLE",1,null,null,4])", "invalid length 4, expected 3 elements in sequence"},
        {R"({"action":"SET_DRUM_SCHEDULE","track_id":"d"})", "missing field `events`"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":null})", "invalid type: null, expected a sequence"},
        // Drum hits: the record's own expectation, and the first failing hit ends the read.
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1]]})",
         "invalid length 2, expected struct DrumEventWire with 7 elements"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[]]})",
         "invalid length 0, expected struct DrumEventWire with 7 elements"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[],1,0,60,9]]})",
         "invalid length 8, expected 7 elements in sequence"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[5]})", "invalid type: integer `5`, expected struct DrumEventWire"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[{"slot":1,"velocity":1}]})", "missing field `beat`"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[{"velocity":1,"beat":0}]})", "missing field `slot`"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[{}]})", "missing field `beat`"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1],{"beat":0,"slot":1,"velocity":1,"gain":1,"gain":2}]})",
         "duplicate field `gain`"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[{"beat":0,"slot":1,"velocity":1,"gain":null}]})",
         "invalid type: null, expected f32"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[{"beat":"0","slot":1,"velocity":1}]})",
         "invalid type: string \"0\", expected f64"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,256,1]]})", "invalid value: integer `256`, expected u8"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,null]]})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[5]]]})", "invalid type: integer `5`, expected a tuple of size 2"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[{"a":1}]]]})", "invalid type: map, expected a tuple of size 2"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[[3]]]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[[]]]]})", "invalid length 0, expected a tuple of size 2"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[[3,0.5,1]]]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[[70000,0.5]]]]})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[[3,"x"]]]]})", "invalid type: string \"x\", expected f32"},
        // An element is judged before the pair's length.
        {R"({"action":"SET_DRUM_SCHEDULE","events":[[0,1,1,[[-1]]]]})", "invalid value: integer `-1`, expected u16"},
        // Synth engine.
        {R"({"action":"HYPER_NOTE_ON","note":60,"velocity":100})", "missing field `channel`"},
        {R"({"action":"HYPER_NOTE_ON","note":60,"velocity":256,"channel":0})",
         "invalid value: integer `256`, expected u8"},
        {R"({"action":"HYPER_NOTE_ON","note":60,"velocity":100.0,"channel":0})",
         "invalid type: floating point `100.0`, expected u8"},
        {R"(["HYPER_NOTE_OFF",60])", "invalid length 1, expected struct variant EngineAction::HyperNoteOff with 3 elements"},
        {R"({"action":"SET_HYPER_PARAM","id":70000,"value":1})", "invalid value: integer `70000`, expected u16"},
        {R"({"action":"SET_HYPER_PARAM","id":1,"value":null})", "invalid type: null, expected f32"},
        {R"(["SET_HYPER_SAMPLE","t",1,"h"])",
         "invalid length 3, expected struct variant EngineAction::SetHyperSample with 4 elements"},
        {R"(["SET_HYPER_SAMPLE","t",1])",
         "invalid length 2, expected struct variant EngineAction::SetHyperSample with 4 elements"},
        {R"({"action":"SET_HYPER_SAMPLE","track_id":"t","slot":0,"hash":null})", "missing field `params`"},
        {R"({"action":"SET_HYPER_DOC","track_id":"t","params":[1,"2"]})", "invalid type: string \"2\", expected f32"},
        {R"({"action":"SET_HYPER_EXPRESSION","pressure":null})", "invalid type: null, expected f32"},
        {R"({"action":"SET_HYPER_EXPRESSION","bend":0,"bend":1})", "duplicate field `bend`"},
        {R"(["SET_HYPER_EXPRESSION",null,0,0,0,0])", "invalid length 5, expected 4 elements in sequence"},
        {R"({"action":"HYPER_WIND_CC","cc":2})", "missing field `value`"},
        {R"({"action":"HYPER_WIND_BEND","msb":64})", "missing field `lsb`"},
        {R"(["HYPER_WIND_AFTERTOUCH"])",
         "invalid length 0, expected struct variant EngineAction::HyperWindAftertouch with 2 elements"},
        {R"(["SET_HYPER_WIND_PARAM",1,0.5,"t",1])", "invalid length 4, expected 3 elements in sequence"},
        // Orchestra.
        {R"(["SET_ORCH_SEAT","t1"])", "invalid length 1, expected struct variant EngineAction::SetOrchSeat with 10 elements"},
        {R"({"action":"SET_ORCH_SEAT","track_id":"t","section":0,"gain":null})", "invalid type: null, expected f32"},
        {R"({"action":"SET_ORCH_SEAT","track_id":"t","section":0,"standing":null})", "invalid type: null, expected u8"},
        {R"({"action":"SET_ORCH_DOC","track_id":"t","sections":256})", "invalid value: integer `256`, expected u8"},
        {R"({"action":"SET_ORCH_DOC","track_id":"t","voices":65536})", "invalid value: integer `65536`, expected u16"},
        {R"(["SET_ORCH_SECTION","t",0])",
         "invalid length 2, expected struct variant EngineAction::SetOrchSection with 3 elements"},
        {R"(["SET_ORCH_PARAM","t",0,1])", "invalid length 3, expected struct variant EngineAction::SetOrchParam with 4 elements"},
        {R"({"action":"SET_ORCH_EXPRESSION","section":1})", "missing field `track_id`"},
        {R"({"action":"ORCH_NOTE_ON","track_id":"t","section":0,"note":60,"velocity":100.0})",
         "invalid type: floating point `100.0`, expected u8"},
        {R"(["ORCH_NOTE_OFF","t",0,60,1])", "invalid length 4, expected 3 elements in sequence"},
        // Tuning.
        {R"({"action":"SET_INSERT_TUNING_MODE","track_id":"t","mode":"MPE"})",
         "unknown variant `MPE`, expected one of `auto`, `mpe`, `off`"},
        {R"({"action":"SET_INSERT_TUNING_MODE","track_id":"t","mode":{"mpe":null,"off":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"action":"SET_INSERT_TUNING_MODE","track_id":"t","mode":{"mpe":1}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"action":"SET_INSERT_TUNING_MODE","track_id":"t","mode":null})",
         "invalid type: null, expected string or map"},
        {R"({"action":"SET_INSERT_TUNING_MODE","track_id":"t"})", "missing field `mode`"},
        {R"({"action":"MTS_SET_ENABLED","enabled":true,"enabled":"yes"})", "duplicate field `enabled`"},
        {R"({"action":"MTS_SET_ENABLED","enabled":"yes","enabled":true})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"action":"MTS_SET_ENABLED"})", "missing field `enabled`"},
        {R"(["MTS_SET_ENABLED"])", "invalid length 0, expected struct variant EngineAction::MtsSetEnabled with 1 element"},
        {R"(["MTS_SET_ENABLED",true,1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["MTS_SET_ENABLED",1,2])", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"MTS_PUBLISH","cents":[0,"1"]})", "invalid type: string \"1\", expected f64"},
        {R"({"action":"MTS_PUBLISH","scale_name":"x"})", "missing field `cents`"},
        // Devices and the quarantine list.
        {R"({"action":"SET_SAMPLE_RATE","sample_rate":48000.0})", "invalid type: floating point `48000.0`, expected u32"},
        {R"({"action":"SET_SAMPLE_RATE","sample_rate":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        {R"({"action":"SET_SAMPLE_RATE","sample_rate":-0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"action":"SET_SAMPLE_RATE","sample_rate":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"action":"SET_SAMPLE_RATE","sample_rate":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"action":"SET_AUDIO_DEVICE","device_id":null})", "invalid type: null, expected a string"},
        {R"({"action":"CLEAR_PLUGIN_QUARANTINE","path":3})", "invalid type: integer `3`, expected a string"},
        {R"(["CLEAR_PLUGIN_QUARANTINE",null,null])", "invalid length 2, expected 1 element in sequence"},
        // Time, loop and plug-ins.
        {R"({"action":"SET_TIME_SIGNATURE"})", "missing field `numerator`"},
        {R"({"action":"SET_TIME_SIGNATURE","denominator":4})", "missing field `numerator`"},
        {R"({"action":"SET_TIME_SIGNATURE","numerator":4.0,"denominator":4})",
         "invalid type: floating point `4.0`, expected u32"},
        {R"({"action":"SET_METRONOME","enabled":true,"volume":null})", "invalid type: null, expected f32"},
        {R"({"action":"SET_LOOPING","loop_start_beats":0,"loop_end_beats":4})", "missing field `enabled`"},
        {R"({"action":"SET_LOOPING"})", "missing field `enabled`"},
        {R"(["SET_LOOPING",true,0])", "invalid length 2, expected struct variant EngineAction::SetLooping with 3 elements"},
        {R"({"action":"LOAD_PLUGIN"})", "missing field `path`"},
        {R"({"action":"LOAD_PLUGIN","path":"p","instance_id":"i"})", "missing field `plugin_id`"},
        {R"({"action":"LOAD_PLUGIN","track_id":null,"track_id":null})", "duplicate field `track_id`"},
        {R"(["LOAD_PLUGIN","p","id","CLAP"])", "invalid length 3, expected struct variant EngineAction::LoadPlugin with 5 elements"},
        {R"({"action":"REORDER_PLUGINS","order":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"action":"REORDER_PLUGINS","order":null})", "invalid type: null, expected a sequence"},
        {R"(["UNLOAD_PLUGIN"])", "invalid length 0, expected struct variant EngineAction::UnloadPlugin with 2 elements"},
        {R"(["GET_PLUGIN_PARAMS"])", "invalid length 0, expected struct variant EngineAction::GetPluginParams with 2 elements"},
        {R"(["SAVE_PLUGIN_STATE"])", "invalid length 0, expected struct variant EngineAction::SavePluginState with 2 elements"},
        {R"({"action":"SET_PLUGIN_BYPASS","instance_id":"i","bypassed":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"(["LOAD_PLUGIN_STATE","i"])",
         "invalid length 1, expected struct variant EngineAction::LoadPluginState with 3 elements"},
        {R"(["ADD_TRACK","audio"])", "invalid length 1, expected struct variant EngineAction::AddTrack with 7 elements"},
        {R"(["DUPLICATE_TRACK","t","c",1])", "invalid length 3, expected 2 elements in sequence"},
    };
    // EXPECT lets the rows after a failure run, and the text is printed because several rows share
    // one message.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Follows the drum records from the shortest text that reads to hits with every field given, in
// both forms.
TEST(InstrumentCommandReaders, DrumRecords) {
    auto choke = read_as<action::SetDrumChokeGroup>(R"(["SET_DRUM_CHOKE_GROUP",3,1])");
    EXPECT_EQ(choke.slot, 3);
    EXPECT_EQ(choke.group, 1);

    // The slot is the only value that must be given; the array may stop there and the two optional
    // fields stay empty.
    auto bare = read_as<action::SetDrumSample>(R"(["SET_DRUM_SAMPLE",2])");
    EXPECT_EQ(bare.slot, 2);
    EXPECT_FALSE(bare.track_id || bare.sampler);
    // A null sampler reads the same as one that was left out.
    EXPECT_FALSE(read_as<action::SetDrumSample>(R"({"action":"SET_DRUM_SAMPLE","slot":2,"sampler":null})").sampler);
    // The sampler is kept as a JSON value and not read into fields. The check is on its dump,
    // where gain comes before zones although zones was sent first, so the expected text must have
    // its keys in alphabetical order.
    auto sample = read_as<action::SetDrumSample>(
        R"({"action":"SET_DRUM_SAMPLE","slot":2,"track_id":"d","sampler":{"zones":[],"gain":1}})");
    // ASSERT stops the test here, as the next line reaches into the optional.
    ASSERT_TRUE(sample.sampler.has_value());
    EXPECT_EQ(sample.sampler->dump(), R"({"gain":1,"zones":[]})");

    // The events field must be present, but an empty list is a valid value for it; a null in its
    // place is an error, as the table above shows.
    auto empty = read_as<action::SetDrumSchedule>(R"({"action":"SET_DRUM_SCHEDULE","events":[]})");
    EXPECT_TRUE(empty.events.empty());
    EXPECT_FALSE(empty.track_id.has_value());

    // Hits keep the order sent; the array form stops after velocity, the
    // object form names what it sets; unknown keys are ignored.
    auto sched = read_as<action::SetDrumSchedule>(R"(["SET_DRUM_SCHEDULE",[
        [4.5,2,0.8],
        {"note":38,"velocity":1,"slot":1,"beat":0,"x":[null],"overrides":[[3,0.25],[70,-1]]},
        [1,0,127,[],0.5,0.1,36]],"d"])");
    // In the array form track_id stands after the events, so it can be left off without a
    // placeholder.
    EXPECT_EQ(sched.track_id, "d");
    // The three hits are indexed below, so a wrong count has to end the test first.
    ASSERT_EQ(sched.events.size(), 3u);
    const auto& first = sched.events[0];
    EXPECT_EQ(first.beat, 4.5);
    EXPECT_EQ(first.slot, 2);
    // The field is a float, so the literal needs its F: the double 0.8 is a different value and
    // the comparison would fail.
    EXPECT_EQ(first.velocity, 0.8F);
    // This hit stops after three values, and the checks from here to its note pin the defaults: no
    // overrides, gain 1, length 0 and note 60.
    EXPECT_TRUE(first.overrides.empty());
    EXPECT_EQ(first.gain, 1.0F);
    EXPECT_EQ(first.dur_secs, 0.0F);
    EXPECT_EQ(first.note, 60);
    // The keys of this hit come in mixed order and x is no field of it, yet beat and note land
    // where they belong.
    const auto& second = sched.events[1];
    EXPECT_EQ(second.beat, 0.0);
    EXPECT_EQ(second.note, 38);
    // Each override is a pair of index and value, so [70,-1] gives index 70 and value -1. The
    // order of the pairs is kept as well.
    ASSERT_EQ(second.overrides.size(), 2u);
    EXPECT_EQ(second.overrides[1].index, 70);
    EXPECT_EQ(second.overrides[1].value, -1.0F);
    const auto& third = sched.events[2];
    // The velocity is taken as sent: 127 is not scaled or cut to 1, so whoever uses the record has
    // to cope with both ranges.
    EXPECT_EQ(third.velocity, 127.0F);
    // The full array is beat, slot, velocity, overrides, gain, dur_secs, note. The empty list in
    // fourth place is needed to reach the gain, since the array form cannot skip a field.
    EXPECT_EQ(third.gain, 0.5F);
    EXPECT_EQ(third.dur_secs, 0.1F);
    EXPECT_EQ(third.note, 36);
}

// Covers the defaults, number limits and optional fields of the synth-engine commands. Their
// readers check that a value fits its type and keep it unchanged otherwise.
TEST(InstrumentCommandReaders, SynthEngineRecords) {
    // Nothing but the tag is a complete expression command in both forms.
    for (const char* text : {R"({"action":"SET_HYPER_EXPRESSION"})", R"(["SET_HYPER_EXPRESSION"])"}) {
        auto e = read_as<action::SetHyperExpression>(text);
        EXPECT_FALSE(e.track_id.has_value()) << text;
        EXPECT_EQ(e.pressure, 0.0F);
        EXPECT_EQ(e.slide, 0.0F);
        EXPECT_EQ(e.bend, 0.0F);
    }
    // f32 values round; beyond the range they become infinity or zero.
    auto e = read_as<action::SetHyperExpression>(R"(["SET_HYPER_EXPRESSION","t",1e39,-1e-50,-2])");
    EXPECT_EQ(e.track_id, "t");
    EXPECT_EQ(e.pressure, std::numeric_limits<float>::infinity());
    EXPECT_EQ(e.slide, 0.0F);
    // Needed beside the line above, because -0.0 and 0.0 compare equal and only the sign bit tells
    // them apart.
    EXPECT_TRUE(std::signbit(e.slide));
    // The text has the integer -2; a float field takes integers, while an integer field refuses
    // floats.
    EXPECT_EQ(e.bend, -2.0F);

    // The limit on velocity is that of a u8, so 200 passes although MIDI velocities end at 127;
    // 256 is refused in the table above.
    auto on = read_as<action::HyperNoteOn>(R"({"action":"HYPER_NOTE_ON","note":60,"velocity":200,"channel":15})");
    EXPECT_EQ(on.velocity, 200);
    EXPECT_EQ(on.channel, 15);
    EXPECT_FALSE(on.track_id.has_value());
    // The optional track comes last, behind the two values that must be given.
    EXPECT_EQ(read_as<action::HyperNoteOff>(R"(["HYPER_NOTE_OFF",60,0,"t"])").track_id, "t");
    // 5000 would not fit in a u8; the id is a u16, and 70000 is the refused value in the table.
    EXPECT_EQ(read_as<action::SetHyperParam>(R"({"action":"SET_HYPER_PARAM","id":5000,"value":0.5})").id, 5000);

    // The null holds the place of the hash, which is optional but stands before params. Without it
    // the list would be taken for the hash, and the array would be one value short.
    auto hs = read_as<action::SetHyperSample>(R"(["SET_HYPER_SAMPLE","t",7,null,[0.5,1]])");
    EXPECT_EQ(hs.slot, 7);
    EXPECT_FALSE(hs.hash.has_value());
    // The 1 was sent as an integer and is stored as 1.0F, next to 0.5F.
    EXPECT_EQ(hs.params, (std::vector<float>{0.5F, 1.0F}));
    EXPECT_EQ(read_as<action::SetHyperSample>(R"(["SET_HYPER_SAMPLE","t",0,"abc",[]])").hash, "abc");

    // Params left out and params sent as an empty list are two different results: the first leaves
    // the optional empty, the second fills it with a list of no values. Code that uses the record
    // can tell them apart.
    EXPECT_FALSE(read_as<action::SetHyperDoc>(R"(["SET_HYPER_DOC","t"])").params.has_value());
    auto doc = read_as<action::SetHyperDoc>(R"({"action":"SET_HYPER_DOC","track_id":"t","params":[]})");
    ASSERT_TRUE(doc.params.has_value());
    EXPECT_TRUE(doc.params->empty());

    // Two values are enough here, as the track that may follow them is optional.
    EXPECT_EQ(read_as<action::SetHyperWindParam>(R"(["SET_HYPER_WIND_PARAM",12,0.25])").value, 0.25F);
    auto cc = read_as<action::HyperWindCc>(R"(["HYPER_WIND_CC",2,127,"t"])");
    EXPECT_EQ(cc.cc, 2);
    EXPECT_EQ(cc.value, 127);
    // The lsb is sent first, so this fails if the reader goes by position and not by key; msb 64
    // and lsb 0 differ so that a swap shows.
    auto bend = read_as<action::HyperWindBend>(R"({"action":"HYPER_WIND_BEND","lsb":0,"msb":64})");
    EXPECT_EQ(bend.msb, 64);
    EXPECT_EQ(bend.lsb, 0);
    EXPECT_EQ(read_as<action::HyperWindAftertouch>(R"(["HYPER_WIND_AFTERTOUCH",90])").value, 90);
}

TEST(InstrumentCommandReaders, OrchestraAndTuningRecords) {
    // Only track and section are given, so the lines below read the defaults of the other eight
    // fields. Gain and standing default to 1, the rest to 0.
    auto seat = read_as<action::SetOrchSeat>(R"({"action":"SET_ORCH_SEAT","track_id":"t","section":2})");
    EXPECT_EQ(seat.section, 2);
    EXPECT_EQ(seat.azimuth, 0.0F);
    EXPECT_EQ(seat.distance, 0.0F);
    EXPECT_EQ(seat.gain, 1.0F);
    EXPECT_EQ(seat.standing, 1);
    // Checks four defaults by their sum; a single one that is not 0 makes the sum differ.
    EXPECT_EQ(seat.poly + seat.lead_voices + seat.board + seat.instrument, 0);
    // The array that stops after section must give the same record as the object without the other
    // keys, so defaults do not depend on the form.
    EXPECT_EQ(shown(R"(["SET_ORCH_SEAT","t",2])"), shown(R"({"action":"SET_ORCH_SEAT","track_id":"t","section":2})"));
    // All ten values are given, and those checked differ from their defaults, so a value stored in
    // the wrong place is likely to show. Standing is 0 here because its default is 1.
    auto full = read_as<action::SetOrchSeat>(R"(["SET_ORCH_SEAT","t",1,-0.5,0.25,0.75,0,8,2,3,41])");
    EXPECT_EQ(full.azimuth, -0.5F);
    EXPECT_EQ(full.gain, 0.75F);
    EXPECT_EQ(full.standing, 0);
    EXPECT_EQ(full.poly, 8);
    EXPECT_EQ(full.instrument, 41);

    // An absent key, a null and an array that ends early all leave the optional fields empty, not
    // 0.
    for (const char* text : {R"({"action":"SET_ORCH_DOC","track_id":"t"})",
                             R"({"action":"SET_ORCH_DOC","track_id":"t","sections":null})", R"(["SET_ORCH_DOC","t"])"}) {
        auto doc = read_as<action::SetOrchDoc>(text);
        EXPECT_FALSE(doc.sections.has_value()) << text;
        EXPECT_FALSE(doc.voices.has_value()) << text;
    }
    // Sections is a u8 and voices a u16, as the refused 256 and 65536 in the table show.
    auto doc = read_as<action::SetOrchDoc>(R"(["SET_ORCH_DOC","t",24,128])");
    EXPECT_EQ(doc.sections, 24);
    EXPECT_EQ(doc.voices, 128);

    auto section = read_as<action::SetOrchSection>(R"(["SET_ORCH_SECTION","t",3,[1,0.5]])");
    EXPECT_EQ(section.params, (std::vector<float>{1.0F, 0.5F}));
    auto param = read_as<action::SetOrchParam>(R"(["SET_ORCH_PARAM","t",3,700,-1])");
    EXPECT_EQ(param.id, 700);
    EXPECT_EQ(param.value, -1.0F);
    // The array ends after pressure, so bend takes its default of 0.
    auto expr = read_as<action::SetOrchExpression>(R"(["SET_ORCH_EXPRESSION","t",1,0.5])");
    EXPECT_EQ(expr.pressure, 0.5F);
    EXPECT_EQ(expr.bend, 0.0F);
    // As with HYPER_NOTE_ON, velocity may use the full u8 range.
    EXPECT_EQ(read_as<action::OrchNoteOn>(R"(["ORCH_NOTE_ON","t",0,60,200])").velocity, 200);
    EXPECT_EQ(read_as<action::OrchNoteOff>(R"({"action":"ORCH_NOTE_OFF","note":61,"section":1,"track_id":"t"})").note, 61);

    // A mode can be a plain string or a map with that string as its single key and null as the
    // value; both must read as the same record.
    EXPECT_EQ(shown(R"({"action":"SET_INSERT_TUNING_MODE","track_id":"t","mode":"mpe"})"),
              shown(R"({"action":"SET_INSERT_TUNING_MODE","track_id":"t","mode":{"mpe":null}})"));
    // An empty map is accepted in place of the null, and the map form works inside the array form
    // too. A value such as 1 is refused, as is a map with two keys.
    EXPECT_EQ(read_as<action::SetInsertTuningMode>(R"(["SET_INSERT_TUNING_MODE","t",{"off":{}}])").mode,
              core::InsertTuningMode::Off);
    // Keys match by exact case, so Enabled is an unknown key and its false is ignored; it neither
    // overrides enabled nor counts as its duplicate.
    EXPECT_TRUE(read_as<action::MtsSetEnabled>(
                    R"({"action":"MTS_SET_ENABLED","enabled":true,"Enabled":false,"x":{"y":[null]}})")
                    .enabled);
    // Cents must be present but may be empty, while a null scale_name is the same as none.
    auto none = read_as<action::MtsPublish>(R"({"action":"MTS_PUBLISH","cents":[],"scale_name":null})");
    EXPECT_TRUE(none.cents.empty());
    EXPECT_FALSE(none.scale_name.has_value());
    std::string many = R"(["MTS_PUBLISH",[)";
    // Builds 200 numbers with a comma before each but the first. Multiples of 3 stay positive, the
    // others turn negative: 3 gives 3.5 and 4 gives -4.5.
    for (int i = 0; i < 200; ++i) many += (i == 0 ? "" : ",") + std::to_string(i % 3 == 0 ? i : -i) + ".5";
    many += R"(],"19-EDO"])";
    auto pub = read_as<action::MtsPublish>(many);
    ASSERT_EQ(pub.cents.size(), 200u);
    // 199 leaves a remainder of 1 when divided by 3, so the last number was written as -199.5.
    // Together with the count it shows that a long list keeps its end.
    EXPECT_EQ(pub.cents[199], -199.5);
    EXPECT_EQ(pub.scale_name, "19-EDO");
}

TEST(InstrumentCommandReaders, DeviceAndPluginRecords) {
    EXPECT_EQ(read_as<action::SetSampleRate>(R"({"action":"SET_SAMPLE_RATE","sample_rate":48000})").sample_rate, 48000u);
    // An empty device id is a valid string and is passed on as such; only a missing or non-string
    // id is an error.
    EXPECT_EQ(read_as<action::SetAudioDevice>(R"(["SET_AUDIO_DEVICE",""])").device_id, "");
    EXPECT_EQ(read_as<action::SetAudioInputDevice>(R"(["SET_AUDIO_INPUT_DEVICE","in:1"])").device_id, "in:1");
    // The four ways to send no path: key absent, key null, array without a value and array with a
    // null. A second null would be refused as an extra element.
    for (const char* text : {R"({"action":"CLEAR_PLUGIN_QUARANTINE"})",
                             R"({"action":"CLEAR_PLUGIN_QUARANTINE","path":null})", R"(["CLEAR_PLUGIN_QUARANTINE"])",
                             R"(["CLEAR_PLUGIN_QUARANTINE",null])"}) {
        EXPECT_FALSE(read_as<action::ClearPluginQuarantine>(text).path.has_value()) << text;
    }

    // The order is path, plugin_id, format, instance_id, then the optional track_id. Stopping
    // after four values is therefore allowed.
    auto load = read_as<action::LoadPlugin>(R"(["LOAD_PLUGIN","/p/a.clap","com.x.a","CLAP","i1"])");
    EXPECT_EQ(load.format, "CLAP");
    EXPECT_EQ(load.instance_id, "i1");
    EXPECT_FALSE(load.track_id.has_value());
    // Three kinds of one shape: the same members give the same fields.
    const std::string members = R"("instance_id":"i","track_id":"t","state":"ignored"})";
    auto unload = read_as<action::UnloadPlugin>(R"({"action":"UNLOAD_PLUGIN",)" + members);
    auto params = read_as<action::GetPluginParams>(R"({"action":"GET_PLUGIN_PARAMS",)" + members);
    auto save = read_as<action::SavePluginState>(R"({"action":"SAVE_PLUGIN_STATE",)" + members);
    // Joins two fields into one check: i and t give it. The track_id is dereferenced without a
    // test, so this relies on the members above setting it.
    EXPECT_EQ(unload.instance_id + *unload.track_id, "it");
    EXPECT_EQ(params.instance_id + *params.track_id, "it");
    EXPECT_EQ(save.instance_id + *save.track_id, "it");
    EXPECT_TRUE(read_as<action::SetPluginBypass>(R"(["SET_PLUGIN_BYPASS","i",true])").bypassed);
    EXPECT_TRUE(read_as<action::ReorderPlugins>(R"({"action":"REORDER_PLUGINS","order":[]})").order.empty());
    // The ids come back as sent, b before a; sorting them would lose the order the command is
    // about.
    EXPECT_EQ(read_as<action::ReorderPlugins>(R"(["REORDER_PLUGINS",["b","a"],"t"])").order,
              (std::vector<std::string>{"b", "a"}));
    // The state is kept as plain text and not decoded by the reader, so bad base64 has to be dealt
    // with where the state is used.
    EXPECT_EQ(read_as<action::LoadPluginState>(R"(["LOAD_PLUGIN_STATE","i","not base64!"])").state, "not base64!");
}

TEST(InstrumentCommandReaders, TimeLoopAndTrackCreationRecords) {
    // The reader asks for two u32 values and nothing more. A denominator of 0 therefore reaches
    // the record, and code that divides by it must check first.
    auto sig = read_as<action::SetTimeSignature>(R"(["SET_TIME_SIGNATURE",7,0])");
    EXPECT_EQ(sig.numerator, 7u);
    EXPECT_EQ(sig.denominator, 0u);

    auto met = read_as<action::SetMetronome>(R"({"action":"SET_METRONOME","enabled":true})");
    EXPECT_TRUE(met.enabled);
    // The volume left out becomes 0.7, whereas subdiv left out stays empty: one field has a
    // default, the other is optional.
    EXPECT_EQ(met.volume, 0.7F);
    EXPECT_FALSE(met.subdiv.has_value());
    // Ties the short array to the object form, and a subdiv of null to one that is left out.
    EXPECT_EQ(shown(R"(["SET_METRONOME",true])"), shown(R"({"action":"SET_METRONOME","enabled":true,"subdiv":null})"));
    auto met2 = read_as<action::SetMetronome>(R"(["SET_METRONOME",false,-0.5,3])");
    // A negative volume is kept as sent; no range is applied while reading.
    EXPECT_EQ(met2.volume, -0.5F);
    EXPECT_EQ(met2.subdiv, 3u);

    // The end, 4.5, lies before the start, 8, and both are stored in the order given. The reader
    // does not compare or swap them.
    auto loop = read_as<action::SetLooping>(R"(["SET_LOOPING",true,8,4.5])");
    EXPECT_TRUE(loop.enabled);
    EXPECT_EQ(loop.loop_start_beats, 8.0);
    EXPECT_EQ(loop.loop_end_beats, 4.5);

    // The kind of track is a free string at this point, so a word that means nothing still reads.
    // Kind and name are the two values that must be given.
    EXPECT_EQ(shown(R"(["ADD_TRACK","anything","n"])"), shown(R"({"action":"ADD_TRACK","kind":"anything","name":"n"})"));
    // Uses all seven places, with a null for input_id so that the values behind it can be reached;
    // channel_mode and owner are the last two.
    auto add = read_as<action::AddTrack>(R"(["ADD_TRACK","midi","n","t9",null,"o","mono","agent"])");
    EXPECT_EQ(add.track_id, "t9");
    EXPECT_FALSE(add.input_id.has_value());
    EXPECT_EQ(add.channel_mode, "mono");
    EXPECT_EQ(add.owner, "agent");
    // The null skips the optional second value, so r1 lands in track_id.
    EXPECT_EQ(read_as<action::AddReturnTrack>(R"(["ADD_RETURN_TRACK","FX",null,"r1"])").track_id, "r1");
    EXPECT_FALSE(read_as<action::DuplicateTrack>(R"(["DUPLICATE_TRACK","t"])").new_track_id.has_value());
}

}  // namespace
}  // namespace kv::server
