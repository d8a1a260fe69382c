// The readers of the monitoring, session-view, plug-in, live-note, effect,
// trigger, measurement, job and plug-in-scan commands, with the nested
// records they read.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "server/wire/audio_job_commands.hpp"
#include "server/wire/device_tap_commands.hpp"
#include "server/wire/engine_action.hpp"
#include "server/wire/host_scan_commands.hpp"
#include "server/wire/live_note_commands.hpp"
#include "server/wire/monitoring_commands.hpp"
#include "server/wire/plugin_editor_commands.hpp"
#include "server/wire/scene_commands.hpp"
#include "server/wire/session_commands.hpp"
#include "server/wire/show_action.hpp"
#include "server/wire/sound_param_commands.hpp"
#include "server/wire/switch_chain_commands.hpp"
#include "server/wire/trigger_commands.hpp"
#include "read_helpers.hpp"

namespace kv::server {
namespace {

using test::error_of;
using test::read_as;

// One row of an error table: a raw message and the complete error text it has to produce. The
// tables hold string literals, so plain pointers are enough here; a row whose text is built at run
// time needs an owning type instead, as Named further down shows.
struct Case {
    // Either wire form of a command: an object with an "action" key, or an array whose first
    // element is the action name and whose remaining elements are the fields in declaration order.
    const char* text;
    // Compared as a whole, not as a substring, so a change to one word, one backquote or the
    // printed form of a number in a reader's message fails the row.
    const char* error;
};

// Runs one table through error_of. It takes a span, so each test passes its local array directly
// and the length comes from the array type; adding a row needs no count to be updated.
void expect_errors(std::span<const Case> cases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each
    // broken row. The message text is streamed because the line number is the same for all rows
    // and could not tell them apart.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Pins how array messages are counted. The action name is not part of the length:
// `["SET_CUE_LEVEL"]` has length 0 and `["SET_CUE_LEVEL",0.5,1]` has length 2. An array that is
// too short names the struct variant and its element count, while one that is too long says
// "expected 1 element in sequence". LAUNCH_CLIP, ADD_SCENE and BACK_TO_ARRANGEMENT refuse the
// array form outright, whatever its length.
TEST(CommandReadersTwo, MonitoringAndLaunchErrors) {
    // "Invalid type" means the wrong kind of JSON value, "invalid value" the right kind outside
    // the range. So 2.0 is refused for the i64 root because it is written as floating point, and
    // 9223372036854775808 because it is one more than the largest i64. A repeated key is an error
    // even when both values are equal, as the two 0.5 levels show.
    const Case cases[] = {
        {R"({"action":"SET_CUE_LEVEL"})", "missing field `level`"},
        {R"({"action":"SET_CUE_LEVEL","level":null})", "invalid type: null, expected f64"},
        {R"({"action":"SET_CUE_LEVEL","level":0.5,"level":0.5})", "duplicate field `level`"},
        {R"({"action":"SET_CUE_LEVEL","level":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"action":"SET_CUE_LEVEL","level":"0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"(["SET_CUE_LEVEL"])", "invalid length 0, expected struct variant EngineAction::SetCueLevel with 1 element"},
        {R"(["SET_CUE_LEVEL",0.5,1])", "invalid length 2, expected 1 element in sequence"},
        {R"({"action":"SET_GLOBAL_SCALE","root":2.0})", "invalid type: floating point `2.0`, expected i64"},
        {R"({"action":"SET_GLOBAL_SCALE","root":null})", "invalid type: null, expected i64"},
        {R"({"action":"SET_GLOBAL_SCALE","root":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"action":"SET_NATIVE_OUTPUT","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_TALKBACK_ACTIVE","active":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"SET_CONTROL_ROOM","control_room":null})", "invalid type: null, expected struct ControlRoomDoc"},
        {R"({"action":"SET_CONTROL_ROOM","control_room":{"level":null}})", "invalid type: null, expected f64"},
        {R"({"action":"SET_MONITOR_CORRECTION"})", "missing field `settings`"},
        {R"({"action":"SET_MONITOR_CORRECTION","settings":{}})", "missing field `enabled`"},
        {R"({"action":"SET_SESSION_LAUNCH_QUANTIZE","launch_quantize":4})",
         "invalid type: integer `4`, expected a string"},
        {R"(["SET_MONITOR_CORRECTION"])",
         "invalid length 0, expected struct variant EngineAction::SetMonitorCorrection with 3 elements"},
        {R"(["LAUNCH_CLIP"])", "invalid type: sequence, expected struct variant EngineAction::LaunchClip"},
        {R"(["ADD_SCENE",{"name":"x"}])", "invalid type: sequence, expected struct variant EngineAction::AddScene"},
        {R"(["BACK_TO_ARRANGEMENT"])",
         "invalid type: sequence, expected struct variant EngineAction::BackToArrangement"},
    };
    expect_errors(cases);
}

// The accepted counterpart of the error table: which fields may be left out, what they then hold,
// and what is kept exactly as it was sent.
TEST(CommandReadersTwo, MonitoringAndLaunchRecords) {
    // A negative root is kept as -3 and not wrapped into a scale degree; the reader checks only
    // that it is an i64. The scale_id that was not sent stays an empty optional.
    auto scale = read_as<action::SetGlobalScale>(R"({"action":"SET_GLOBAL_SCALE","root":-3})");
    EXPECT_FALSE(scale.scale_id.has_value());
    EXPECT_EQ(scale.root, -3);
    // The first array element after the name is scale_id, and root may be left off the end. An
    // array may stop early only where the remaining fields can be filled in without a value.
    EXPECT_EQ(read_as<action::SetGlobalScale>(R"(["SET_GLOBAL_SCALE","minor"])").scale_id, "minor");
    // For an optional field null means the same as leaving the key out. That does not carry over
    // to fields with a plain default: the error table above refuses null for root.
    EXPECT_FALSE(read_as<action::SetGlobalScale>(R"({"action":"SET_GLOBAL_SCALE","scale_id":null})").scale_id);

    // Unknown keys are skipped whatever they hold; key matching is exact.
    EXPECT_EQ(read_as<action::SetCueLevel>(R"({"action":"SET_CUE_LEVEL","level":1,"extra":[1,{}],"Level":"x"})").level,
              1.0);

    // An empty object is a complete control room, because each field checked below has its own
    // default. These numbers are therefore part of the protocol: changing one changes the meaning
    // of messages that omit the field.
    auto room = read_as<action::SetControlRoom>(R"({"action":"SET_CONTROL_ROOM","control_room":{}})").control_room;
    EXPECT_EQ(room.level, 1.0);
    EXPECT_EQ(room.listen_dim, -10.0);
    EXPECT_EQ(room.talkback_dim, -20.0);
    EXPECT_EQ(room.sub_crossover_hz, 80.0);
    EXPECT_TRUE(room.sub_high_pass_mains);
    EXPECT_EQ(room.talkback_source, -1);

    // The reference is kept as free-form JSON, not read into a record. The dump lists "a" before
    // "z" although "z" was sent first, since nlohmann::json orders object keys by default; nothing
    // may rely on the order in which the client sent them.
    auto reference = read_as<action::SetReferenceTrack>(R"({"action":"SET_REFERENCE_TRACK","reference":{"z":1,"a":2}})");
    ASSERT_TRUE(reference.reference.has_value());
    EXPECT_EQ(reference.reference->dump(), R"({"a":2,"z":1})");
    // Leaving the element out of the array gives an empty optional, and so does an explicit null
    // in the object form on the next line.
    EXPECT_FALSE(read_as<action::SetReferenceTrack>(R"(["SET_REFERENCE_TRACK"])").reference.has_value());
    EXPECT_FALSE(read_as<action::SetReferenceTrack>(R"({"action":"SET_REFERENCE_TRACK","reference":null})")
                     .reference.has_value());

    // Flattened commands keep every key; a repeated key keeps its last value.
    auto scene = read_as<action::TriggerScene>(R"({"action":"TRIGGER_SCENE","scene_id":"a","scene_id":"b","n":[1]})");
    // The message has three distinct keys, but "action" is used to pick the command and is not
    // copied into fields. That leaves scene_id, stored once although it was sent twice, and n.
    ASSERT_EQ(scene.fields.size(), 2u);
    EXPECT_EQ(scene.fields.at("scene_id"), "b");
    EXPECT_EQ(scene.fields.at("n").dump(), "[1]");
    // Confirms the same rule from the other side: a message with nothing but the action yields no
    // fields at all.
    EXPECT_TRUE(read_as<action::StopAllClips>(R"({"action":"STOP_ALL_CLIPS"})").fields.empty());
    EXPECT_EQ(read_as<action::LaunchClip>(R"({"action":"LAUNCH_CLIP","a":1,"a":2})").fields.at("a"), 2);
}

// A measured room and the correction settings, in their own wire format.
constexpr const char* kSettings = R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":"low"})";

// Builds a SET_MONITOR_CORRECTION message around ready-made JSON. Both arguments are pasted in
// without quoting or checking, so a caller passes complete JSON values, for example `"null"` or
// `"5"`. That is also what lets the tests put a wrong kind of value in either place.
std::string correction(std::string_view settings, std::string_view profile = {}) {
    std::string t = R"({"action":"SET_MONITOR_CORRECTION","settings":)";
    t.append(settings);
    // An empty view leaves the profile key out of the message. To send an explicit null, a caller
    // passes the four characters `null`, which takes this branch.
    if (!profile.empty()) {
        t.append(R"(,"profile":)");
        t.append(profile);
    }
    t.push_back('}');
    return t;
}

// Wraps a left channel in a profile that is otherwise complete, so that an error in the result can
// only come from the left channel. The right channel uses the smallest accepted form, an object
// with just an empty "ir" array.
std::string profile_with_left(std::string_view left) {
    std::string p = R"({"schema":1,"sampleRate":48000,"timing":"sample-accurate","channels":{"L":)";
    p.append(left);
    // The three closing braces end the right channel, the channels object and the profile, in that
    // order. The outer message is closed later by correction().
    p.append(R"(,"R":{"ir":[]}}})");
    return p;
}

// The base64 rows pin a strict decoder. Line breaks are refused, reported as symbol 10 with their
// offset, and padding is required, so the six characters `AAAAAA` fail. In `AB==` only one byte is
// encoded and the B carries bits beyond it, which gives "Invalid last symbol 66", the character
// code of B. Valid text must also decode to whole f32 samples: the eight characters `AAAAAAAA`
// give 6 bytes, which is not a multiple of 4.
TEST(CommandReadersTwo, MonitorSettingsAndRoomProfileErrors) {
    // Owns its text as std::string because correction() returns a temporary. With the const char*
    // of Case the pointer would dangle as soon as the array had been initialised.
    struct Named {
        std::string text;
        const char* error;
    };
    // The length in a "too short" error is the index of the first element that is required and
    // absent, not the number sent. The profile `[1]` reports length 3: index 0 is the schema,
    // indexes 1 and 2 can be filled in, and index 3, the sample rate, cannot. Values are checked
    // as their keys arrive and absent fields only at the end, so `{"schema":1.0}` complains about
    // the number and not about the sample rate. A house curve may be left out, but once sent it
    // must carry tiltDbPerOct.
    const Named cases[] = {
        {correction(R"({"enabled":true,"mode":"linear","amount":1,"latencyBudget":"low"})"),
         "unknown variant `linear`, expected `zero-latency` or `linear-phase`"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":"Low"})"),
         "unknown variant `Low`, expected one of `low`, `medium`, `high`"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":{}})"),
         "invalid value: map, expected map with a single key"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":{"low":1}})"),
         "invalid type: integer `1`, expected unit"},
        {correction(R"({"enabled":true,"mode":3,"amount":1,"latencyBudget":"low"})"),
         "invalid type: integer `3`, expected string or map"},
        {correction(R"({"enabled":true,"mode":"zero-latency","latencyBudget":"low"})"), "missing field `amount`"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":"1","latencyBudget":"low"})"),
         "invalid type: string \"1\", expected f64"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":"low","house":{}})"),
         "missing field `tiltDbPerOct`"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":"low","house":null})"),
         "invalid type: null, expected struct HouseCurve"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":"low","excursion":null})"),
         "invalid type: null, expected a boolean"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":"low","separateRoom":1})"),
         "invalid type: integer `1`, expected a boolean"},
        {correction(R"({"enabled":true,"mode":"zero-latency","amount":1,"latencyBudget":"low","target":5})"),
         "invalid type: integer `5`, expected a string"},
        {correction(R"([true,"zero-latency",1])"), "invalid length 3, expected struct MonitorSettings with 9 elements"},
        {correction(R"([true,"zero-latency",1,"low",null,true,6,[0,0,100,0,5000],true,0])"),
         "invalid length 10, expected 9 elements in sequence"},
        // The room profile.
        {correction(kSettings, "5"), "invalid type: integer `5`, expected struct RoomProfile"},
        {correction(kSettings, "[1]"), "invalid length 3, expected struct RoomProfile with 7 elements"},
        {correction(kSettings, R"({"schema":1.0})"), "invalid type: floating point `1.0`, expected u32"},
        {correction(kSettings, R"({"schema":1,"id":null})"), "invalid type: null, expected a string"},
        {correction(kSettings, R"({"schema":1,"sampleRate":48000,"timing":"Estimated"})"),
         "unknown variant `Estimated`, expected `sample-accurate` or `estimated`"},
        {correction(kSettings, R"({"schema":1,"sampleRate":48000,"timing":"estimated","channels":{"l":{},"r":{}}})"),
         "missing field `L`"},
        {correction(kSettings, R"({"schema":1,"sampleRate":48000,"timing":"estimated","channels":[{"ir":[]}]})"),
         "invalid length 1, expected struct RoomChannels with 2 elements"},
        {correction(kSettings, R"({"schema":1,"timing":"estimated"})"), "missing field `sampleRate`"},
        {correction(kSettings, profile_with_left("[]")),
         "invalid length 0, expected struct RoomChannelProfile with 8 elements"},
        {correction(kSettings, profile_with_left(R"({"ir":[],"originSamples":-1})")),
         "invalid value: integer `-1`, expected usize"},
        {correction(kSettings, profile_with_left(R"({"ir":[],"modes":[{"freqHz":50}]})")), "missing field `t60S`"},
        {correction(kSettings, profile_with_left(R"({"ir":[],"modes":[[50]]})")),
         "invalid length 1, expected struct RoomMode with 4 elements"},
        {correction(kSettings, profile_with_left(R"({"ir":[],"thdByFreq":5})")),
         "invalid type: integer `5`, expected a sequence"},
        {correction(kSettings, profile_with_left(R"({"ir":[],"thdByFreq":[[1]]})")),
         "invalid length 1, expected struct ThdPoint with 2 elements"},
        // The impulse response: base64 text or an array of numbers only.
        {correction(kSettings, profile_with_left(R"({"ir":"AAAA\nAAAA"})")),
         "impulse response is not valid base64: Invalid symbol 10, offset 4."},
        {correction(kSettings, profile_with_left(R"({"ir":"AAAAAAAA\n"})")),
         "impulse response is not valid base64: Invalid symbol 10, offset 8."},
        {correction(kSettings, profile_with_left(R"({"ir":"AAAAA"})")),
         "impulse response is not valid base64: Invalid input length: 5"},
        {correction(kSettings, profile_with_left(R"({"ir":"AB=="})")),
         "impulse response is not valid base64: Invalid last symbol 66, offset 1."},
        {correction(kSettings, profile_with_left(R"({"ir":"AA="})")),
         "impulse response is not valid base64: Invalid padding"},
        {correction(kSettings, profile_with_left(R"({"ir":"AAAAAA"})")),
         "impulse response is not valid base64: Invalid padding"},
        {correction(kSettings, profile_with_left(R"({"ir":"A=AA"})")),
         "impulse response is not valid base64: Invalid symbol 61, offset 1."},
        {correction(kSettings, profile_with_left(R"({"ir":"AAAAAAAA"})")),
         "impulse response is 6 bytes, not a whole number of f32 samples"},
        {correction(kSettings, profile_with_left(R"({"ir":[0,"0.5"]})")),
         "data did not match any variant of untagged enum IrWire"},
        {correction(kSettings, profile_with_left(R"({"ir":0.5})")),
         "data did not match any variant of untagged enum IrWire"},
        {correction(kSettings, profile_with_left(R"({"ir":null})")),
         "data did not match any variant of untagged enum IrWire"},
        {correction(kSettings, profile_with_left(R"({"originSamples":0})")), "missing field `ir`"},
    };
    // Same loop as expect_errors, written out because the rows are of the local type Named and do
    // not convert to a span of Case.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Accepted settings and profiles, first with the shortest object form, then with arrays and with
// the alternative spellings of enumerations and samples.
TEST(CommandReadersTwo, MonitorSettingsAndRoomProfileRecords) {
    // kSettings sends only four keys, so the checks on excursion, boost, house curve and separate
    // room below read defaults. The explicit null profile counts as no profile.
    auto plain = read_as<action::SetMonitorCorrection>(correction(kSettings, "null"));
    EXPECT_TRUE(plain.settings.enabled);
    EXPECT_EQ(plain.settings.mode, core::CorrectionMode::ZeroLatency);
    EXPECT_EQ(plain.settings.amount, 1.0);
    EXPECT_FALSE(plain.settings.target.has_value());
    EXPECT_TRUE(plain.settings.excursion);
    EXPECT_EQ(plain.settings.max_boost_db, 6.0);
    EXPECT_EQ(plain.settings.house.low_shelf_hz, 100.0);
    EXPECT_EQ(plain.settings.house.high_shelf_hz, 5000.0);
    EXPECT_TRUE(plain.settings.separate_room);
    EXPECT_FALSE(plain.profile.has_value());
    EXPECT_FALSE(plain.profile_id.has_value());

    // Enumerations may be a string or an object with the variant name as its only key, holding
    // null or an empty object; the error table refuses `{"low":1}`. Eight of the nine settings are
    // given here, so separate_room falls back to true. The amount of 2 does not stop the read.
    auto arr = read_as<action::SetMonitorCorrection>(
        correction(R"([false,{"linear-phase":null},2,{"high":{}},"",false,3,[1,2,3,4,5]])"));
    EXPECT_EQ(arr.settings.mode, core::CorrectionMode::LinearPhase);
    EXPECT_EQ(arr.settings.latency_budget, core::LatencyBudget::High);
    EXPECT_EQ(arr.settings.target, "");
    EXPECT_FALSE(arr.settings.excursion);
    // The house curve is itself an array in this message, `[1,2,3,4,5]`, and high_shelf_hz is its
    // fifth element, hence 5.0 and not the default 5000.
    EXPECT_EQ(arr.settings.house.high_shelf_hz, 5.0);
    EXPECT_TRUE(arr.settings.separate_room);

    // -1.0f, 0.5f as little-endian base64, beside the array form.
    auto full = read_as<action::SetMonitorCorrection>(correction(
        kSettings,
        R"({"schema":1,"sampleRate":48000,"timing":{"estimated":null},"x":[{}],"channels":{
            "L":{"ir":"AACAvwAAAD8=","modes":[],"thdByFreq":[[100,0.5]]},"R":{"ir":[0,0.5,-1,1e39],"originSamples":2}}})"));
    // ASSERT, because the next line dereferences the optional; going on without a profile would be
    // undefined behaviour.
    ASSERT_TRUE(full.profile.has_value());
    // A reference into `full`, which must stay alive and unchanged while the checks below use it.
    const auto& p = *full.profile;
    EXPECT_EQ(p.schema, 1u);
    EXPECT_EQ(p.id, "");
    EXPECT_EQ(p.sample_rate, 48000.0);
    // The timing was sent as `{"estimated":null}`, the object spelling of an enumeration, and
    // reads the same as the plain string.
    EXPECT_EQ(p.timing, core::RoomTiming::Estimated);
    EXPECT_FALSE(p.room_volume_m3.has_value());
    // Twelve base64 characters with one padding sign decode to 8 bytes, that is two f32 samples.
    // Exact comparison is fine, since -1 and 0.5 have exact binary forms and no arithmetic is
    // involved.
    EXPECT_EQ(p.channels.left.ir, (std::vector<float>{-1.0f, 0.5f}));
    // An empty list that was sent is present and empty, whereas the right channel, which sent no
    // modes, has no value at all. Code that reads the record can tell the two cases apart.
    ASSERT_TRUE(p.channels.left.modes.has_value());
    EXPECT_TRUE(p.channels.left.modes->empty());
    ASSERT_TRUE(p.channels.left.thd_by_freq.has_value());
    EXPECT_EQ((*p.channels.left.thd_by_freq)[0].thd_pct, 0.5);
    EXPECT_FALSE(p.channels.right.modes.has_value());
    ASSERT_EQ(p.channels.right.ir.size(), 4u);
    EXPECT_EQ(p.channels.right.ir[2], -1.0f);
    // 1e39 is above the largest float, about 3.4e38, and becomes infinity instead of an error.
    // Samples from the array form can therefore be non-finite even though JSON has no way to write
    // infinity.
    EXPECT_EQ(p.channels.right.ir[3], std::numeric_limits<float>::infinity());
    EXPECT_EQ(p.channels.right.origin_samples, 2u);

    // The array form reads to the same record; base64 keeps any bit pattern.
    auto positional = read_as<action::SetMonitorCorrection>(
        correction(kSettings, R"([1,"","",48000,"sample-accurate",null,[["AADAfw=="],[""]]])"));
    ASSERT_TRUE(positional.profile.has_value());
    ASSERT_EQ(positional.profile->channels.left.ir.size(), 1u);
    // NaN compares unequal to itself, so EXPECT_EQ could not check this sample. JSON numbers
    // cannot spell NaN either, which makes base64 the form that can deliver one.
    EXPECT_TRUE(std::isnan(positional.profile->channels.left.ir[0]));
    EXPECT_TRUE(positional.profile->channels.right.ir.empty());
}

// The diagnostic view names enumerations and shows nested records whole.
TEST(CommandReadersTwo, NestedRecordsShowTheirFields) {
    // Goes through parse_engine_action instead of read_as because the view is made from the whole
    // action, not from one command's record.
    auto a = parse_engine_action(correction(
        R"({"enabled":true,"mode":"linear-phase","amount":1,"latencyBudget":"medium"})",
        R"({"schema":1,"sampleRate":48000,"timing":"estimated","channels":{"L":{"ir":[0.5]},"R":{"ir":[]}}})"));
    // Guards the `*a` on the next line and prints the reader's own message when the parse fails.
    ASSERT_TRUE(a) << a.error().message;
    // The view is const, so indexing a key that is absent would not insert it and is not allowed
    // by nlohmann::json. Each path checked below therefore has to exist in the view, including
    // those for values the message did not send.
    const nlohmann::json shown = show_engine_action(*a);
    EXPECT_EQ(shown["fields"]["settings"]["mode"], "linear-phase");
    EXPECT_EQ(shown["fields"]["settings"]["latencyBudget"], "medium");
    // The message had no house curve; the view shows the filled-in default and so reflects the
    // record after reading, not the text that arrived. Nested keys use their wire spelling, such
    // as highShelfHz.
    EXPECT_EQ(shown["fields"]["settings"]["house"]["highShelfHz"], 5000.0);
    EXPECT_EQ(shown["fields"]["profile"]["timing"], "estimated");
    EXPECT_EQ(shown["fields"]["profile"]["channels"]["L"]["ir"], nlohmann::json::array({0.5}));
    // An unset optional appears in the view as null and is not left out.
    EXPECT_TRUE(shown["fields"]["profile_id"].is_null());
}

// Commands for plug-in parameters and editor windows, whose optional track_id comes before the
// required instance_id in the array form.
TEST(CommandReadersTwo, PluginEditorCommands) {
    // 4294967296 is 2^32, one more than a u32 holds. 1e3 is refused for an integer field although
    // its value is whole, and the error prints it as `1000.0`. `["CLOSE_PLUGIN_EDITOR"]` reports
    // length 1, not 0: the track at index 0 can be absent, so the instance at index 1 is the first
    // element that is really needed. With several fields absent, the first one in declaration
    // order is named, here instance_id before param_id.
    const Case cases[] = {
        {R"({"action":"SET_PLUGIN_PARAM","instance_id":"i","param_id":7.0,"value":1})",
         "invalid type: floating point `7.0`, expected u32"},
        {R"({"action":"SET_PLUGIN_PARAM","instance_id":"i","param_id":-1,"value":1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"action":"SET_PLUGIN_PARAM","instance_id":"i","param_id":4294967296,"value":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"action":"SET_PLUGIN_PARAM","instance_id":"i"})", "missing field `param_id`"},
        {R"({"action":"SET_PLUGIN_PARAM"})", "missing field `instance_id`"},
        {R"({"action":"OPEN_PLUGIN_EDITOR","instance_id":"i","host_window":-5})",
         "invalid value: integer `-5`, expected u64"},
        {R"({"action":"OPEN_PLUGIN_EDITOR","instance_id":"i","host_window":1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"action":"SET_PLUGIN_EDITOR_PINNED","instance_id":"i","pinned":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"action":"SET_PLUGIN_EDITOR_PINNED","instance_id":"i"})", "missing field `pinned`"},
        {R"({"action":"CLOSE_PLUGIN_EDITOR","instance_id":"i","track_id":3})",
         "invalid type: integer `3`, expected a string"},
        {R"({"action":"CAPTURE_PLUGIN_EDITOR","instance_id":"i","instance_id":"i"})", "duplicate field `instance_id`"},
        {R"(["CLOSE_PLUGIN_EDITOR"])",
         "invalid length 1, expected struct variant EngineAction::ClosePluginEditor with 2 elements"},
        {R"(["SET_PLUGIN_PARAM",null,"i",7])",
         "invalid length 3, expected struct variant EngineAction::SetPluginParam with 4 elements"},
    };
    expect_errors(cases);

    // The value 1 is sent as an integer and read as 1.0. The conversion works in this direction
    // only: an integer is fine for an f64 field, but 7.0 is refused for param_id.
    auto param = read_as<action::SetPluginParam>(R"({"action":"SET_PLUGIN_PARAM","instance_id":"i","param_id":7,"value":1})");
    EXPECT_FALSE(param.track_id.has_value());
    EXPECT_EQ(param.param_id, 7u);
    EXPECT_EQ(param.value, 1.0);
    // Leaving host_window off the end of the array is allowed and gives an empty optional.
    auto open = read_as<action::OpenPluginEditor>(R"(["OPEN_PLUGIN_EDITOR","t","i"])");
    EXPECT_EQ(open.track_id, "t");
    EXPECT_FALSE(open.host_window.has_value());
    // The largest u64 has to arrive unchanged. A reader that went through double would round it to
    // 2^64, because a double holds only 53 significant bits.
    EXPECT_EQ(read_as<action::OpenPluginEditor>(
                  R"({"action":"OPEN_PLUGIN_EDITOR","instance_id":"i","host_window":18446744073709551615})")
                  .host_window,
              std::numeric_limits<std::uint64_t>::max());
    // In the array form an optional field in the middle cannot simply be skipped; null keeps its
    // place so that "i" and true land in the right fields.
    EXPECT_TRUE(read_as<action::SetPluginEditorPinned>(R"(["SET_PLUGIN_EDITOR_PINNED",null,"i",true])").pinned);
}

// Notes played live and the set-up of the live input, including a list of nested targets.
TEST(CommandReadersTwo, LiveNoteAndInputCommands) {
    // pitch_offset has a default but is not optional, so null is refused while leaving it out is
    // fine. Inside targets the same checks apply at each level: a fifth element in a target array,
    // a null port_id and a repeated track_id are all errors of the whole command.
    const Case cases[] = {
        {R"({"action":"MIDI_NOTE_ON","note":60,"velocity":100.0,"channel":0})",
         "invalid type: floating point `100.0`, expected u8"},
        {R"({"action":"MIDI_NOTE_ON","note":60,"velocity":256,"channel":0})",
         "invalid value: integer `256`, expected u8"},
        {R"({"action":"MIDI_NOTE_ON","note":60,"velocity":-1,"channel":0})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"action":"MIDI_NOTE_ON","note":60,"channel":0})", "missing field `velocity`"},
        {R"({"action":"MIDI_NOTE_ON"})", "missing field `note`"},
        {R"({"action":"MIDI_NOTE_ON","note":60,"velocity":1,"channel":0,"pitch_offset":null})",
         "invalid type: null, expected f64"},
        {R"({"action":"MIDI_NOTE_OFF","note":60,"channel":0,"track_id":3})",
         "invalid type: integer `3`, expected a string"},
        {R"(["MIDI_NOTE_ON",60,100])", "invalid length 2, expected struct variant EngineAction::MidiNoteOn with 6 elements"},
        {R"(["MIDI_NOTE_ON",60,100,0,null,0,0,1])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["MIDI_NOTE_OFF",60])", "invalid length 1, expected struct variant EngineAction::MidiNoteOff with 4 elements"},
        {R"({"action":"SET_MIDI_OWNERSHIP","engine":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_MIDI_OWNERSHIP","engine":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"SET_LIVE_INPUT","targets":null})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_LIVE_INPUT","targets":["t"]})", "invalid type: string \"t\", expected struct LiveInputTargetWire"},
        {R"({"action":"SET_LIVE_INPUT","targets":[["t","p",null,null,5]]})", "invalid length 5, expected 4 elements in sequence"},
        {R"({"action":"SET_LIVE_INPUT","targets":[{"port_id":null}]})", "invalid type: null, expected a string"},
        {R"({"action":"SET_LIVE_INPUT","targets":[{"track_id":"a","track_id":"a"}]})", "duplicate field `track_id`"},
        {R"({"action":"SET_LIVE_INPUT","track_id":null})", "invalid type: null, expected a string"},
    };
    expect_errors(cases);

    // A velocity of 200 is kept although MIDI itself stops at 127. The reader enforces only the u8
    // range of 0 to 255, so code that uses the value cannot assume a MIDI range.
    auto on = read_as<action::MidiNoteOn>(R"({"action":"MIDI_NOTE_ON","note":60,"velocity":200,"channel":0})");
    EXPECT_EQ(on.note, 60);
    EXPECT_EQ(on.velocity, 200);
    EXPECT_FALSE(on.track_id.has_value());
    EXPECT_EQ(on.pitch_offset, 0.0);
    EXPECT_EQ(on.age_ms, 0.0);
    // The array order is note, velocity, channel, track, pitch offset, age. A negative age passes
    // through unchanged.
    auto pos = read_as<action::MidiNoteOn>(R"(["MIDI_NOTE_ON",60,100,0,"t",2,-0.5])");
    EXPECT_EQ(pos.track_id, "t");
    EXPECT_EQ(pos.pitch_offset, 2.0);
    EXPECT_EQ(pos.age_ms, -0.5);
    // Velocity is not a field of MIDI_NOTE_OFF, so it is skipped like any unknown key, and its
    // string value raises no type error.
    auto off = read_as<action::MidiNoteOff>(R"({"action":"MIDI_NOTE_OFF","note":61,"channel":2,"velocity":"x"})");
    EXPECT_EQ(off.note, 61);
    EXPECT_EQ(off.channel, 2);
    // Without the key the flag is false, yet the table above refuses an explicit null: a default
    // is not the same as an optional.
    EXPECT_FALSE(read_as<action::SetMidiOwnership>(R"({"action":"SET_MIDI_OWNERSHIP"})").engine);

    // None of the fields is required, so a bare action is a valid message that describes an empty
    // live input.
    auto empty = read_as<action::SetLiveInput>(R"({"action":"SET_LIVE_INPUT"})");
    EXPECT_TRUE(empty.targets.empty());
    EXPECT_EQ(empty.track_id, "");
    EXPECT_FALSE(empty.transformer || empty.expression_map || empty.engine_routes);
    // One list may mix object and array elements; each target is read on its own. The second one,
    // `["t2"]`, gives only the track and takes defaults for the rest.
    auto live = read_as<action::SetLiveInput>(R"({"action":"SET_LIVE_INPUT","engine_routes":true,
        "targets":[{"track_id":"t1","port_id":"p","expression_map":{"b":[],"a":"x"}},["t2"]]})");
    // Stops the test before targets[0] and targets[1] are indexed, which would be out of bounds on
    // a shorter list.
    ASSERT_EQ(live.targets.size(), 2u);
    EXPECT_EQ(live.targets[0].port_id, "p");
    ASSERT_TRUE(live.targets[0].expression_map.has_value());
    // The expression map is carried as free-form JSON, so its members may be of mixed kinds, here
    // a string and an array, and its keys come out sorted.
    EXPECT_EQ(live.targets[0].expression_map->dump(), R"({"a":"x","b":[]})");
    EXPECT_FALSE(live.targets[0].transformer.has_value());
    EXPECT_EQ(live.targets[1].track_id, "t2");
    EXPECT_EQ(live.targets[1].port_id, "");
    EXPECT_TRUE(live.engine_routes);
}

// Synth, effect, guitar, EQ, pedal board and rhythm commands. The errors come first, then one
// accepted message or more for most of the commands, with the defaults of the nested records.
TEST(CommandReadersTwo, SoundParameterCommands) {
    // `["SET_GUITAR_IR","t1",[0.5]]` holds two fields but reports length 3: the one at index 2 has
    // a default, and index 3 is the first that must be present. Unlike the room profile, ir_pcm
    // accepts numbers only and no base64 text. An error deep inside a nested record surfaces as
    // the error of the whole command, without a path to the place, so the wording of the expected
    // type is the only hint.
    const Case cases[] = {
        {R"({"action":"SET_SYNTH_PARAM","value":0.5})", "missing field `key`"},
        {R"({"action":"SET_TRACK_FX_PARAM"})", "missing field `track_id`"},
        {R"({"action":"SET_FX_PARAM","key":"k","value":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"action":"SET_FX_PARAM","key":"k","value":null})", "invalid type: null, expected f64"},
        {R"({"action":"SET_GUITAR_IR","track_id":"t","ir_pcm":"AAAA","sr":1})",
         "invalid type: string \"AAAA\", expected a sequence"},
        {R"({"action":"SET_GUITAR_IR","track_id":"t","ir_pcm":[1,"x"],"sr":1})",
         "invalid type: string \"x\", expected f32"},
        {R"({"action":"SET_GUITAR_IR","track_id":"t","ir_pcm":[],"sr":44100.0})",
         "invalid type: floating point `44100.0`, expected u32"},
        {R"({"action":"SET_GUITAR_IR","track_id":"t","ir_pcm":[],"sr":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"action":"SET_GUITAR_IR","track_id":"t","ir_pcm":[],"sr":1,"rig":256})",
         "invalid value: integer `256`, expected u8"},
        {R"({"action":"SET_GUITAR_IR","track_id":"t","ir_pcm":[]})", "missing field `sr`"},
        {R"(["SET_GUITAR_IR","t1",[0.5]])",
         "invalid length 3, expected struct variant EngineAction::SetGuitarIr with 5 elements"},
        {R"({"action":"SET_GUITAR_NAM","track_id":"t","nam_json":{}})", "invalid type: map, expected a string"},
        {R"({"action":"SET_HARMONY_MAP","rows":null})", "invalid type: null, expected a sequence"},
        // The EQ state.
        {R"({"action":"SET_EQ_STATE","eq":null})", "invalid type: null, expected struct EqState"},
        {R"({"action":"SET_EQ_STATE","eq":{"oversample":2.0}})", "invalid type: floating point `2.0`, expected u8"},
        {R"({"action":"SET_EQ_STATE","eq":{"linearQuality":256}})", "invalid value: integer `256`, expected u8"},
        {R"({"action":"SET_EQ_STATE","eq":{"bands":null}})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_EQ_STATE","eq":{"on":null}})", "invalid type: null, expected a boolean"},
        {R"({"action":"SET_EQ_STATE","eq":{"bands":[{"gain":3,"gain":4}]}})", "duplicate field `gain`"},
        {R"({"action":"SET_EQ_STATE","eq":{"bands":[5]}})", "invalid type: integer `5`, expected struct EqBand"},
        {R"({"action":"SET_EQ_STATE","eq":{"bands":[{"type":null}]}})", "invalid type: null, expected a string"},
        {R"({"action":"SET_EQ_STATE","eq":{"phaseAlign":5}})", "invalid type: integer `5`, expected struct PhaseAlignState"},
        {R"({"action":"SET_EQ_STATE","eq":{"bands":[[true,"lowshelf",100,0,1,12,"off",-24,0,20,120,"stereo","both",false,1]]}})",
         "invalid length 15, expected 14 elements in sequence"},
        {R"({"action":"SET_EQ_STATE","eq":[false,[],0,0,1,"minimum",1,false,null,1]})",
         "invalid length 10, expected 9 elements in sequence"},
        // The pedal board.
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":null})",
         "invalid type: null, expected struct GuitarBoardPatch"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"pre":[{}]}})", "missing field `type`"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"pre":[[]]}})",
         "invalid length 0, expected struct GuitarPedalWire with 4 elements"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"oversample":2.0}})",
         "invalid type: floating point `2.0`, expected u8"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"oversample":256}})",
         "invalid value: integer `256`, expected u8"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"input":{"gateOn":1}}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"input":null}})",
         "invalid type: null, expected struct GuitarInputWire"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"input":[0,false,-55,120,0,0]}})",
         "invalid length 6, expected 4 elements in sequence"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"pre":null}})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"pre":[],"pre":[]}})", "duplicate field `pre`"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"post":[{"type":"ts9","params":{"drive":"x"}}]}})",
         "invalid type: string \"x\", expected f32"},
        {R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"post":[{"type":"ts9","params":[1]}]}})",
         "invalid type: sequence, expected a map"},
        // The quantum-rhythm patch.
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":null})", "invalid type: null, expected struct QrPatch"},
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"seed":1.5}})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"seed":7.0}})",
         "invalid type: floating point `7.0`, expected u32"},
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"lanes":[null]}})",
         "invalid type: null, expected struct QrLaneState"},
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"lanes":[{"length":-1}]}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"params":[null]}})",
         "invalid type: null, expected f32"},
        {R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":[true,1,[],[],5]})",
         "invalid length 5, expected 4 elements in sequence"},
        {R"(["SET_TRACK_QRHYTHM","t"])",
         "invalid length 1, expected struct variant EngineAction::SetTrackQrhythm with 2 elements"},
    };
    expect_errors(cases);

    // The key is taken as plain text and the value as sent; the reader does not look up whether
    // such a parameter exists or what range it has.
    auto fx = read_as<action::SetFxParam>(R"({"action":"SET_FX_PARAM","key":"comp.threshold","value":-18})");
    EXPECT_EQ(fx.key, "comp.threshold");
    EXPECT_EQ(fx.value, -18.0);
    // Only the first sample list is sent, so ir_pcm_r stays empty and the rig is 0. Whole numbers
    // such as 1 are accepted among the f32 samples.
    auto ir = read_as<action::SetGuitarIr>(
        R"({"action":"SET_GUITAR_IR","track_id":"t","ir_pcm":[1,0.5,0.25],"sr":44100})");
    EXPECT_EQ(ir.ir_pcm, (std::vector<float>{1.0f, 0.5f, 0.25f}));
    EXPECT_TRUE(ir.ir_pcm_r.empty());
    EXPECT_EQ(ir.sr, 44100u);
    EXPECT_EQ(ir.rig, 0);
    // A text of blanks is accepted for nam_json, so the reader checks that it is a string and does
    // not parse its content. The 2 after it is the rig.
    EXPECT_EQ(read_as<action::SetGuitarNam>(R"(["SET_GUITAR_NAM","t","  ",2])").rig, 2);
    EXPECT_EQ(read_as<action::SetHarmonyMap>(R"({"action":"SET_HARMONY_MAP","rows":[0,0,2741,0,0,145,4]})").rows.size(),
              7u);
    // A negative tempo reads without an error. The reader settles types only, so a sensible range
    // has to be enforced by whoever uses the value.
    EXPECT_EQ(read_as<action::SetBpm>(R"({"action":"SET_BPM","bpm":-5})").bpm, -5.0);

    // An empty EQ object is valid and gives a switched-off EQ without bands. Copying .eq into a
    // local gives the test its own record, which no longer depends on the command it came from.
    const auto eq = read_as<action::SetEqState>(R"({"action":"SET_EQ_STATE","eq":{}})").eq;
    EXPECT_FALSE(eq.on);
    EXPECT_TRUE(eq.bands.empty());
    EXPECT_EQ(eq.oversample, 1);
    EXPECT_EQ(eq.phase_mode, "minimum");
    EXPECT_EQ(eq.linear_quality, 1);
    EXPECT_FALSE(eq.phase_align.has_value());
    // Three ways to write a band in one list: an empty object, a partial object and a short array.
    // They show that defaults are filled in per band and per field, whichever form is used.
    const auto bands = read_as<action::SetEqState>(
        R"({"action":"SET_EQ_STATE","eq":{"bands":[{},{"freq":80,"type":"wobble"},[true,"lowshelf",100]],"phaseAlign":{}}})")
                           .eq;
    ASSERT_EQ(bands.bands.size(), 3u);
    // The band sent as `{}`, so the checks that follow spell out the defaults of a band: an
    // enabled bell at 1000 Hz with dynamics off.
    const core::EqBand& b0 = bands.bands[0];
    EXPECT_TRUE(b0.enabled);
    EXPECT_EQ(b0.type, "bell");
    EXPECT_EQ(b0.freq, 1000.0f);
    EXPECT_EQ(b0.slope, 12.0f);
    EXPECT_EQ(b0.dyn, "off");
    EXPECT_EQ(b0.dyn_threshold, -24.0f);
    EXPECT_EQ(b0.dyn_release, 120.0f);
    EXPECT_EQ(b0.channel, "stereo");
    EXPECT_EQ(b0.apply_to, "both");
    EXPECT_FALSE(b0.solo);
    EXPECT_EQ(bands.bands[1].freq, 80.0f);
    // A band type is free text. "wobble" is kept, in contrast to the correction mode, where an
    // unknown name is an error, so code that uses the band must cope with names it does not know.
    EXPECT_EQ(bands.bands[1].type, "wobble");
    EXPECT_EQ(bands.bands[2].type, "lowshelf");
    EXPECT_EQ(bands.bands[2].freq, 100.0f);
    // An empty phaseAlign object counts as present and is filled with defaults, while the null in
    // the last EQ check leaves the optional empty.
    ASSERT_TRUE(bands.phase_align.has_value());
    EXPECT_FALSE(bands.phase_align->on);
    EXPECT_EQ(bands.phase_align->sensitivity, 0.5f);
    EXPECT_FALSE(read_as<action::SetEqState>(R"({"action":"SET_EQ_STATE","eq":{"phaseAlign":null}})")
                     .eq.phase_align.has_value());

    // The board mixes forms again: the effects loop holds a pedal as an array of type and on, the
    // pre list holds objects. Only the type is required of a pedal.
    const auto board = read_as<action::SetGuitarBoard>(
        R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":{"label":"mine","fxLoop":[["delay",false]],
            "pre":[{"type":"fuzz"},{"type":"ts9","params":{"drive":1,"drive":0.25},"uid":"u1"}]}})")
                           .board;
    ASSERT_EQ(board.pre.size(), 2u);
    EXPECT_TRUE(board.pre[0].on);
    EXPECT_TRUE(board.pre[0].params.empty());
    EXPECT_EQ(board.pre[0].uid, "");
    // drive was sent twice, as 1 and then 0.25, and the last value wins because params is a map
    // with free keys. A repeated field of the board itself, such as "pre", is an error.
    EXPECT_EQ(board.pre[1].params.at("drive"), 0.25f);
    EXPECT_EQ(board.pre[1].uid, "u1");
    ASSERT_EQ(board.fx_loop.size(), 1u);
    EXPECT_EQ(board.fx_loop[0].type, "delay");
    EXPECT_FALSE(board.fx_loop[0].on);
    EXPECT_TRUE(board.post.empty());
    // The input section was not sent, so these are its defaults. The thresholds are filled in even
    // though the gate is off, ready for a later switch to on.
    EXPECT_EQ(board.input.trim_db, 0.0f);
    EXPECT_FALSE(board.input.gate_on);
    EXPECT_EQ(board.input.gate_threshold_db, -55.0f);
    EXPECT_EQ(board.input.gate_release_ms, 120.0f);
    // The default here is 4, whereas the EQ state above defaults to 1; the two fields share a name
    // but not a default.
    EXPECT_EQ(board.oversample, 4);
    EXPECT_FALSE(board.dual);

    // A null seed reads as no seed, and params, which was not sent, is empty too. The lanes mix an
    // object with the array `[true,16]`, whose elements are enabled and length.
    const auto qr = read_as<action::SetTrackQrhythm>(
        R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":true,"seed":null,"lanes":[{"steps":[1,0.5]},[true,16]]}})")
                        .patch;
    EXPECT_TRUE(qr.on);
    EXPECT_FALSE(qr.seed.has_value());
    EXPECT_FALSE(qr.params.has_value());
    // Two checks are needed before indexing: the optional must hold a list, and the list must have
    // both lanes.
    ASSERT_TRUE(qr.lanes.has_value());
    ASSERT_EQ(qr.lanes->size(), 2u);
    EXPECT_EQ((*qr.lanes)[0].steps, (std::vector<float>{1.0f, 0.5f}));
    // A lane that does not say so is disabled, the opposite of an EQ band, which is enabled by
    // default.
    EXPECT_FALSE((*qr.lanes)[0].enabled);
    EXPECT_EQ((*qr.lanes)[1].length, 16u);
    EXPECT_EQ((*qr.lanes)[1].steps_per_beat, 0.0f);
}

// Scenes and the clips of the session view. Some of these commands have fixed fields, some keep
// free keys, and the follow settings combine both.
TEST(CommandReadersTwo, SceneAndSessionClipCommands) {
    // The repeated color and notes rows start with null to show that a key counts as seen even
    // when its first value was null. In the follow settings clip_id is a real field, so repeating
    // it is an error although other keys of that command are free. Having free keys, the command
    // also refuses the array form.
    const Case cases[] = {
        {R"({"action":"REMOVE_SCENE"})", "missing field `scene_id`"},
        {R"({"action":"RENAME_SCENE","name":"n"})", "missing field `scene_id`"},
        {R"({"action":"COPY_SESSION_CLIP_TO_ARRANGEMENT"})", "missing field `session_clip_id`"},
        {R"({"action":"SET_SCENE_COLOR","scene_id":"s","color":null,"color":"red"})", "duplicate field `color`"},
        {R"({"action":"REORDER_SCENE","scene_id":"s","new_index":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"action":"REORDER_SCENE","scene_id":"s","new_index":2.0})",
         "invalid type: floating point `2.0`, expected usize"},
        {R"({"action":"SET_SCENE_TEMPO","scene_id":"s","time_sig_num":4.0})",
         "invalid type: floating point `4.0`, expected i64"},
        {R"({"action":"SET_SESSION_CLIP_LOOP","clip_id":"c","loop":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_SESSION_CLIP_GAIN","clip_id":"c","gain":null})", "invalid type: null, expected f64"},
        {R"({"action":"SET_SESSION_CLIP_GAIN","clip_id":"c"})", "missing field `gain`"},
        {R"({"action":"SET_SESSION_CLIP_MIDI_NOTES","clip_id":"c","notes":null,"notes":[]})", "duplicate field `notes`"},
        {R"({"action":"SET_SESSION_CLIP_FOLLOW_SETTINGS","clip_id":"a","clip_id":"b"})", "duplicate field `clip_id`"},
        {R"({"action":"SET_SESSION_CLIP_FOLLOW_SETTINGS","chance":0.5})", "missing field `clip_id`"},
        {R"({"action":"COPY_SESSION_CLIP_TO_ARRANGEMENT","session_clip_id":"c","start_beats":"4"})",
         "invalid type: string \"4\", expected f64"},
        {R"(["RENAME_SCENE","s"])", "invalid length 1, expected struct variant EngineAction::RenameScene with 2 elements"},
        {R"(["REMOVE_SCENE","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["ADD_SESSION_CLIP"])", "invalid type: sequence, expected struct variant EngineAction::AddSessionClip"},
        {R"(["SET_SESSION_CLIP_FOLLOW_SETTINGS","c"])",
         "invalid type: sequence, expected struct variant EngineAction::SetSessionClipFollowSettings"},
        {R"(["COPY_SESSION_CLIP_TO_ARRANGEMENT","c"])",
         "invalid length 1, expected struct variant EngineAction::CopySessionClipToArrangement with 4 elements"},
    };
    expect_errors(cases);

    // A request_id is not a field of this command and is skipped, so clients may add one to any
    // such message without breaking the read.
    EXPECT_EQ(read_as<action::RemoveScene>(R"({"action":"REMOVE_SCENE","scene_id":"s","request_id":3})").scene_id, "s");
    EXPECT_FALSE(read_as<action::SetSceneColor>(R"({"action":"SET_SCENE_COLOR","scene_id":"s","color":null})").color);
    EXPECT_EQ(read_as<action::ReorderScene>(R"(["REORDER_SCENE","s",0])").new_index, 0u);
    // The numerator is a signed i64, which is why -3 gets through; tempo takes the whole number
    // 120 as 120.0. The denominator was not sent and stays empty, so the two halves of a time
    // signature can arrive separately.
    auto tempo = read_as<action::SetSceneTempo>(R"({"action":"SET_SCENE_TEMPO","scene_id":"s","tempo":120,"time_sig_num":-3})");
    EXPECT_EQ(tempo.tempo, 120.0);
    EXPECT_EQ(tempo.time_sig_num, -3);
    EXPECT_FALSE(tempo.time_sig_den.has_value());
    EXPECT_FALSE(read_as<action::SetSceneTempo>(R"(["SET_SCENE_TEMPO","s"])").tempo.has_value());
    EXPECT_EQ(read_as<action::SetSessionClipLaunchQuantize>(
                  R"({"action":"SET_SESSION_CLIP_LAUNCH_QUANTIZE","clip_id":"c","launch_quantize":""})")
                  .launch_quantize,
              "");
    EXPECT_EQ(read_as<action::SetSessionClipGain>(R"({"action":"SET_SESSION_CLIP_GAIN","clip_id":"c","gain":-6})").gain,
              -6.0);
    // notes is a JSON value, not an optional: leaving it out gives JSON null, the same as sending
    // null. The next check shows that an object is accepted too, so code that expects a list of
    // notes must test the kind first.
    EXPECT_TRUE(read_as<action::SetSessionClipMidiNotes>(R"({"action":"SET_SESSION_CLIP_MIDI_NOTES","clip_id":"c"})")
                    .notes.is_null());
    EXPECT_TRUE(read_as<action::SetSessionClipMidiNotes>(
                    R"({"action":"SET_SESSION_CLIP_MIDI_NOTES","clip_id":"c","notes":{"n":1}})")
                    .notes.is_object());
    // clip_id stands between the free keys on purpose. It is taken out wherever it appears, so
    // fields holds only chance and next.
    auto follow = read_as<action::SetSessionClipFollowSettings>(
        R"({"action":"SET_SESSION_CLIP_FOLLOW_SETTINGS","chance":0.5,"clip_id":"c","next":"any"})");
    EXPECT_EQ(follow.clip_id, "c");
    ASSERT_EQ(follow.fields.size(), 2u);
    EXPECT_EQ(follow.fields.at("next"), "any");
    // Free keys follow the last-value rule: name was sent as "a" and then "b", and one entry with
    // "b" remains.
    auto add = read_as<action::AddSessionClip>(R"({"action":"ADD_SESSION_CLIP","name":"a","name":"b"})");
    ASSERT_EQ(add.fields.size(), 1u);
    EXPECT_EQ(add.fields.at("name"), "b");
    EXPECT_TRUE(read_as<action::AddSessionClip>(R"({"action":"ADD_SESSION_CLIP"})").fields.empty());
    // A null target track reads as no track given, which leaves the move with a new scene only.
    EXPECT_FALSE(read_as<action::MoveSessionClip>(
                     R"({"action":"MOVE_SESSION_CLIP","clip_id":"c","new_scene_id":"s","new_track_id":null})")
                     .new_track_id);
    // Two of the four elements are enough here. The table above shows that one is not: start_beats
    // has no default, while the track and the clip id may be absent.
    auto copy = read_as<action::CopySessionClipToArrangement>(R"(["COPY_SESSION_CLIP_TO_ARRANGEMENT","c",4])");
    EXPECT_EQ(copy.start_beats, 4.0);
    EXPECT_FALSE(copy.track_id || copy.clip_id);
}

// The on/off switches of the session and the effect settings, which are passed on as free-form
// JSON.
TEST(CommandReadersTwo, SwitchAndEffectChainCommands) {
    // Booleans are strict: neither 1 nor "true" stands in for true. The stop button with only
    // `enabled` set names scene_id first and, once that is present, track_id, so a client that
    // fixes one error may meet the next.
    const Case cases[] = {
        {R"({"action":"SET_SESSION_SLOT_STOP_BUTTON","enabled":true})", "missing field `scene_id`"},
        {R"({"action":"SET_SESSION_SLOT_STOP_BUTTON","scene_id":"s","enabled":true})", "missing field `track_id`"},
        {R"({"action":"SET_SCALE_GUARD","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_SCALE_GUARD","enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"action":"SET_SAFETY_LOCK","enabled":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"SET_FOLLOW_ACTIONS_ENABLED"})", "missing field `enabled`"},
        {R"({"action":"SET_MASTER_FX","params":null,"params":1})", "duplicate field `params`"},
        {R"({"action":"SET_TRACK_FX","params":{}})", "missing field `track_id`"},
        {R"({"action":"SET_TRACK_FX_LIVE","track_id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"action":"SET_FX_ORDER","order":null})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_FX_ORDER","order":["eq",3]})", "invalid type: integer `3`, expected a string"},
        {R"({"action":"SET_TRACK_FX_ORDER","track_id":"t"})", "missing field `order`"},
        {R"(["SET_FX_ORDER"])", "invalid length 0, expected struct variant EngineAction::SetFxOrder with 1 element"},
        {R"(["SET_SESSION_SLOT_STOP_BUTTON","s1","t1"])",
         "invalid length 2, expected struct variant EngineAction::SetSessionSlotStopButton with 3 elements"},
    };
    expect_errors(cases);

    // The flag must be given for this command; the array
    // `["SET_SESSION_SLOT_STOP_BUTTON","s1","t1"]` in the table fails for lack of it.
    auto slot = read_as<action::SetSessionSlotStopButton>(
        R"({"action":"SET_SESSION_SLOT_STOP_BUTTON","scene_id":"s","track_id":"t","enabled":true,"request_id":1})");
    EXPECT_EQ(slot.track_id, "t");
    EXPECT_TRUE(slot.enabled);
    EXPECT_TRUE(read_as<action::SetRecordOnSceneLaunch>(R"(["SET_RECORD_ON_SCENE_LAUNCH",true])").enabled);
    // Absent params become JSON null in both wire forms. The checks below accept a number and an
    // object as well, so the shape of params is not examined while reading.
    EXPECT_TRUE(read_as<action::SetMasterFx>(R"({"action":"SET_MASTER_FX"})").params.is_null());
    EXPECT_TRUE(read_as<action::SetMasterFx>(R"(["SET_MASTER_FX"])").params.is_null());
    EXPECT_EQ(read_as<action::SetMasterFx>(R"({"action":"SET_MASTER_FX","params":5})").params, 5);
    EXPECT_EQ(read_as<action::SetMasterFx>(R"({"action":"SET_MASTER_FX","params":{"z":1,"a":2}})").params.dump(),
              R"({"a":2,"z":1})");
    auto track = read_as<action::SetTrackFx>(R"(["SET_TRACK_FX","t1"])");
    EXPECT_EQ(track.track_id, "t1");
    EXPECT_TRUE(track.params.is_null());
    // An empty order is accepted, but leaving the key out is an error in the table above; a client
    // that wants no effects has to say so.
    EXPECT_TRUE(read_as<action::SetFxOrder>(R"({"action":"SET_FX_ORDER","order":[]})").order.empty());
    // Names are neither checked nor made unique: "eq" stays twice and "nope" is kept, in the order
    // sent. Code that applies the order has to deal with repeats and unknown names.
    EXPECT_EQ(read_as<action::SetFxOrder>(R"({"action":"SET_FX_ORDER","order":["eq","eq","nope"]})").order,
              (std::vector<std::string>{"eq", "eq", "nope"}));
}

// Drum, kick and synth triggers, with a few device settings and the folder listing.
TEST(CommandReadersTwo, TriggerAndSettingCommands) {
    // note is 60 when left out, yet null is refused, because the field is a plain u8 with a
    // default. `["DRUM_TRIGGER",2]` reports length 1, since velocity at index 1 has no default.
    const Case cases[] = {
        {R"({"action":"DRUM_TRIGGER","slot":3,"velocity":0.9,"note":null})", "invalid type: null, expected u8"},
        {R"({"action":"DRUM_TRIGGER","slot":3,"velocity":0.9,"note":256})", "invalid value: integer `256`, expected u8"},
        {R"({"action":"DRUM_TRIGGER","slot":3,"velocity":0.9,"note":60.0})",
         "invalid type: floating point `60.0`, expected u8"},
        {R"({"action":"DRUM_TRIGGER"})", "missing field `slot`"},
        {R"({"action":"DRUM_TRIGGER","slot":1})", "missing field `velocity`"},
        {R"({"action":"KICK_TRIGGER","velocity":"1"})", "invalid type: string \"1\", expected f32"},
        {R"({"action":"KICK_TRIGGER","track_id":"t"})", "missing field `velocity`"},
        {R"({"action":"KICK_TRIGGER","track_id":null,"track_id":"t"})", "duplicate field `track_id`"},
        {R"({"action":"SET_KICK_PARAM","key":"decay","value":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"action":"SET_SYNTH_WAVE","osc":-1,"wave":"sine"})", "invalid value: integer `-1`, expected u8"},
        {R"({"action":"SET_DRUM_PARAMS","slot":0,"params":["x"]})", "invalid type: string \"x\", expected f32"},
        {R"({"action":"SET_DRUM_PARAMS","slot":0,"params":{}})", "invalid type: map, expected a sequence"},
        {R"({"action":"SET_BUFFER_SIZE","buffer_size":256.0})", "invalid type: floating point `256.0`, expected u32"},
        {R"({"action":"SET_BUFFER_SIZE","buffer_size":-256})", "invalid value: integer `-256`, expected u32"},
        {R"({"action":"LIST_DIR","request_id":7})", "invalid type: integer `7`, expected a string"},
        {R"(["DRUM_TRIGGER",2])", "invalid length 1, expected struct variant EngineAction::DrumTrigger with 4 elements"},
        {R"(["KICK_TRIGGER"])", "invalid length 0, expected struct variant EngineAction::KickTrigger with 2 elements"},
    };
    expect_errors(cases);

    // Leaves out both track and note to show that one is then empty and the other 60.
    auto drum = read_as<action::DrumTrigger>(R"({"action":"DRUM_TRIGGER","slot":3,"velocity":0.9})");
    EXPECT_EQ(drum.slot, 3);
    // Velocity is stored as f32, so the expected value needs the `f` suffix. The double 0.9 and
    // the float nearest to it differ, and a comparison with plain 0.9 would fail.
    EXPECT_EQ(drum.velocity, 0.9f);
    EXPECT_FALSE(drum.track_id.has_value());
    EXPECT_EQ(drum.note, 60);
    EXPECT_EQ(read_as<action::DrumTrigger>(R"({"action":"DRUM_TRIGGER","slot":3,"velocity":0.9,"note":38})").note, 38);
    EXPECT_EQ(read_as<action::DrumTrigger>(R"(["DRUM_TRIGGER",2,0.5,"t1"])").note, 60);
    // 1e30 lies within the range of a float and is kept as is; the reader does not limit a
    // velocity to 1.
    EXPECT_EQ(read_as<action::KickTrigger>(R"({"action":"KICK_TRIGGER","velocity":1e30})").velocity, 1e30f);
    EXPECT_FALSE(read_as<action::KickTrigger>(R"(["KICK_TRIGGER",0.8])").track_id.has_value());
    EXPECT_EQ(read_as<action::SetKickParam>(R"({"action":"SET_KICK_PARAM","key":"nope","value":3})").value, 3.0);
    EXPECT_TRUE(read_as<action::SetDrumParams>(R"({"action":"SET_DRUM_PARAMS","slot":0,"params":[]})").params.empty());
    auto dir = read_as<action::ListDir>(R"({"action":"LIST_DIR","path":""})");
    EXPECT_EQ(dir.path, "");
    EXPECT_FALSE(dir.request_id.has_value());
    // Both fields are optional, so even an array with nothing but the name is a valid request.
    EXPECT_FALSE(read_as<action::ListDir>(R"(["LIST_DIR"])").path.has_value());
}

// Measurement, asset, visualisation tap and MIDI input commands, with most of the checks on the
// nested sweep record.
TEST(CommandReadersTwo, DeviceTapMeasurementAndAssetCommands) {
    // The sweep may be left out or be an empty object, but null is refused. Its seven fields are
    // limited in the array form too: eight numbers are an error, while fewer than seven are fine,
    // as the two-number sweep below shows.
    const Case cases[] = {
        {R"({"action":"MEASURE_START","request_id":7,"sweep":null})", "invalid type: null, expected struct MeasureSweep"},
        {R"({"action":"MEASURE_START","sweep":{}})", "missing field `request_id`"},
        {R"({"action":"MEASURE_START","request_id":7.0})", "invalid type: floating point `7.0`, expected u32"},
        {R"({"action":"MEASURE_START","request_id":7,"ref_ch":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"action":"MEASURE_START","request_id":7,"sweep":{"duration_s":null}})", "invalid type: null, expected f64"},
        {R"({"action":"MEASURE_START","request_id":7,"sweep":{"f1":1,"f1":2}})", "duplicate field `f1`"},
        {R"({"action":"MEASURE_START","request_id":7,"sweep":[1,2,3,4,5,6,7,8]})",
         "invalid length 8, expected 7 elements in sequence"},
        {R"({"action":"MEASURE_START","request_id":7,"sweep":"x"})",
         "invalid type: string \"x\", expected struct MeasureSweep"},
        {R"({"action":"MEASURE_ABORT","request_id":null})", "invalid type: null, expected u32"},
        {R"({"action":"AUDITION_ASSET","asset_hash":"h","gain":null})", "invalid type: null, expected f64"},
        {R"({"action":"AUDITION_ASSET","asset_hash":"h","loop":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"IMPORT_ASSET","asset_hash":"h","start_beats":1})", "missing field `track_id`"},
        {R"({"action":"SET_VIZ_TAP","track_id":"t","node":"pre","scope":null,"scope":"post"})",
         "duplicate field `scope`"},
        {R"({"action":"SET_MIDI_INPUT","device_id":"d","enabled":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"action":"SET_MIDI_INPUT","device_id":3,"enabled":true})", "invalid type: integer `3`, expected a string"},
        {R"(["IMPORT_ASSET","t","h",1])", "invalid length 3, expected struct variant EngineAction::ImportAsset with 4 elements"},
        {R"(["BYPASS_WARP",true,false])", "invalid length 2, expected 1 element in sequence"},
        {R"(["MEASURE_START"])", "invalid length 0, expected struct variant EngineAction::MeasureStart with 5 elements"},
        {R"(["SET_HARM_TAP","t"])", "invalid length 1, expected struct variant EngineAction::SetHarmTap with 3 elements"},
    };
    expect_errors(cases);

    // Used below to compare the fields that a message left out. The literal numbers in the next
    // checks pin the defaults themselves; comparing with this object only pins that the reader
    // uses them.
    const core::MeasureSweep defaults{};
    // Only the request id is sent. The output channel falls back to 0, while the reference channel
    // has no default number and stays empty.
    auto start = read_as<action::MeasureStart>(R"({"action":"MEASURE_START","request_id":7})");
    EXPECT_EQ(start.request_id, 7u);
    EXPECT_EQ(start.sweep.f1, 20.0);
    EXPECT_EQ(start.sweep.f2, 20000.0);
    EXPECT_EQ(start.sweep.duration_s, 10.0);
    EXPECT_EQ(start.sweep.fade_in_s, 0.05);
    EXPECT_EQ(start.sweep.fade_out_s, 0.02);
    EXPECT_EQ(start.sweep.tail_s, 2.0);
    EXPECT_EQ(start.sweep.level_dbfs, -12.0);
    EXPECT_EQ(start.out_ch, 0u);
    EXPECT_FALSE(start.ref_ch.has_value());
    // An empty object inside the array takes the place of the sweep, so that the 2 and the 1 after
    // it reach the output and microphone channels.
    auto positional = read_as<action::MeasureStart>(R"(["MEASURE_START",7,{},2,1])");
    EXPECT_EQ(positional.sweep.level_dbfs, defaults.level_dbfs);
    EXPECT_EQ(positional.sweep.f2, defaults.f2);
    EXPECT_EQ(positional.out_ch, 2u);
    EXPECT_EQ(positional.mic_ch, 1u);
    // Keys are matched with their case: "F2" is an unknown key and is skipped, so f2 keeps its
    // default. A misspelt key thus goes unnoticed and leaves no error behind.
    auto partial = read_as<action::MeasureStart>(
        R"({"action":"MEASURE_START","request_id":7,"sweep":{"f1":40,"F2":1},"ref_ch":null})");
    EXPECT_EQ(partial.sweep.f1, 40.0);
    EXPECT_EQ(partial.sweep.f2, defaults.f2);
    // A short array fills the sweep from the front: 40 is f1, 16000 is f2, and the other five
    // fields keep their defaults.
    EXPECT_EQ(read_as<action::MeasureStart>(R"(["MEASURE_START",7,[40,16000]])").sweep.f2, 16000.0);
    EXPECT_EQ(read_as<action::MeasureStart>(R"(["MEASURE_START",7,[40,16000]])").sweep.tail_s, defaults.tail_s);
    // Unlike MEASURE_START, the abort command may omit its request id, which then reads as 0.
    // Whoever handles the command cannot tell this from a 0 that was sent.
    EXPECT_EQ(read_as<action::MeasureAbort>(R"(["MEASURE_ABORT"])").request_id, 0u);

    // Gain and rate default to 1, not 0, so a request with just the hash plays unchanged.
    auto audition = read_as<action::AuditionAsset>(R"({"action":"AUDITION_ASSET","asset_hash":"h"})");
    EXPECT_EQ(audition.gain, 1.0);
    EXPECT_EQ(audition.rate, 1.0);
    EXPECT_FALSE(audition.loop);
    EXPECT_EQ(audition.loop_start_secs, 0.0);
    // The array order is hash, gain, rate, loop, loop start.
    EXPECT_TRUE(read_as<action::AuditionAsset>(R"(["AUDITION_ASSET","h",1,1,true,2])").loop);
    // A start before beat 0 is accepted here and has to be handled where the asset is placed.
    EXPECT_EQ(read_as<action::ImportAsset>(R"(["IMPORT_ASSET","t","h",-2,"n"])").start_beats, -2.0);
    auto viz = read_as<action::SetVizTap>(R"(["SET_VIZ_TAP","t1","post"])");
    EXPECT_FALSE(viz.scope || viz.fft);
    EXPECT_EQ(read_as<action::SetHarmTap>(R"({"action":"SET_HARM_TAP","track_id":"t","on":true,"pedal":""})").pedal, "");
    EXPECT_TRUE(read_as<action::BypassWarp>(R"({"action":"BYPASS_WARP","bypass":true,"x":1})").bypass);
}

// Jobs on audio and clips: stem separation, pitch analysis and baking, warping, and the clip
// analysis commands.
TEST(CommandReadersTwo, ClipAnalysisStemAndPitchJobCommands) {
    // Rows such as the one with only a bad spectro also lack other fields, yet the bad value is
    // reported, because values are checked before absent fields. In `[220,0]` the bake note stops
    // at index 2, the end sample, which is required; the four fields after it have defaults.
    const Case cases[] = {
        {R"({"action":"STEM_SEPARATE","request_id":7,"source_hash":"h","model":null})",
         "invalid type: null, expected a string"},
        {R"({"action":"STEM_SEPARATE","request_id":7,"source_hash":"h","shifts":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"action":"STEM_SEPARATE","request_id":7,"source_hash":"h","shifts":2.0})",
         "invalid type: floating point `2.0`, expected u32"},
        {R"({"action":"STEM_SEPARATE","request_id":7,"source_hash":"h","overlap":"x"})",
         "invalid type: string \"x\", expected f32"},
        {R"({"action":"STEM_SEPARATE","request_id":7,"source_hash":"h","ensemble":0})",
         "invalid type: integer `0`, expected a boolean"},
        {R"({"action":"STEM_SEPARATE"})", "missing field `request_id`"},
        {R"({"action":"STEM_CANCEL","request_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"action":"PITCH_ANALYZE","spectro":"AAAA"})", "invalid type: string \"AAAA\", expected a sequence"},
        {R"({"action":"PITCH_ANALYZE","spectro":[1,null]})", "invalid type: null, expected f32"},
        {R"({"action":"PITCH_ANALYZE","frames":10.0})", "invalid type: floating point `10.0`, expected usize"},
        {R"({"action":"PITCH_ANALYZE","frames":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"action":"PITCH_ANALYZE","notes":[5]})", "invalid type: integer `5`, expected struct PitchAnalyzeNote"},
        {R"({"action":"PITCH_ANALYZE","notes":[[]]})", "invalid length 0, expected struct PitchAnalyzeNote with 2 elements"},
        {R"({"action":"PITCH_ANALYZE","notes":[{"beta":0.001}]})", "missing field `f0_hz`"},
        {R"({"action":"PITCH_BAKE","notes":[5]})", "invalid type: integer `5`, expected struct PitchBakeNote"},
        {R"({"action":"PITCH_BAKE","notes":[{"f0_hz":220,"start_sample":0}]})", "missing field `end_sample`"},
        {R"({"action":"PITCH_BAKE","notes":[[220,0]]})", "invalid length 2, expected struct PitchBakeNote with 7 elements"},
        {R"({"action":"PITCH_BAKE","notes":[{"f0_hz":220,"start_sample":10.0,"end_sample":1}]})",
         "invalid type: floating point `10.0`, expected u32"},
        {R"({"action":"PITCH_BAKE","request_id":1,"source_hash":"h","notes":[],"preserve_formants":null})",
         "invalid type: null, expected a boolean"},
        {R"({"action":"WARP_CLIP","clip_id":"c","warp":null})", "invalid type: null, expected struct WarpInfo"},
        {R"({"action":"WARP_CLIP","clip_id":"c","warp":{}})", "missing field `original_bpm`"},
        {R"(["STEM_SEPARATE",7])", "invalid length 1, expected struct variant EngineAction::StemSeparate with 7 elements"},
        {R"(["PITCH_BAKE",1,"h"])", "invalid length 2, expected struct variant EngineAction::PitchBake with 4 elements"},
    };
    expect_errors(cases);

    // The model falls back to "htdemucs", while the four tuning values stay empty, which leaves it
    // to the code that runs the job to choose them.
    auto stem = read_as<action::StemSeparate>(R"({"action":"STEM_SEPARATE","request_id":7,"source_hash":"ab12"})");
    EXPECT_EQ(stem.model, "htdemucs");
    EXPECT_FALSE(stem.shifts || stem.overlap || stem.ensemble || stem.max_mdx);
    auto pos = read_as<action::StemSeparate>(R"(["STEM_SEPARATE",7,"ab12"])");
    EXPECT_EQ(pos.source_hash, "ab12");
    EXPECT_EQ(pos.model, "htdemucs");
    // Separates zero from absent: shifts 0 is a value that was sent, and a null ensemble counts as
    // not sent.
    auto opts = read_as<action::StemSeparate>(
        R"({"action":"STEM_SEPARATE","request_id":7,"source_hash":"h","model":"","shifts":0,"overlap":1,"ensemble":null,"max_mdx":100})");
    EXPECT_EQ(opts.model, "");
    EXPECT_EQ(opts.shifts, 0u);
    EXPECT_EQ(opts.overlap, 1.0f);
    EXPECT_FALSE(opts.ensemble.has_value());
    EXPECT_EQ(opts.max_mdx, 100u);
    // The largest u32 is accepted; the table above refuses the next number, 4294967296.
    EXPECT_EQ(read_as<action::StemCancel>(R"({"action":"STEM_CANCEL","request_id":4294967295})").request_id,
              4294967295u);

    // Samples may be whole numbers, fractions or exponents. iters is not sent and reads as 24, and
    // the two notes show beta at its default of 0 and given as the second array element.
    auto analyze = read_as<action::PitchAnalyze>(R"({"action":"PITCH_ANALYZE","request_id":1,"spectro":[1,2.5,-3e-2],
        "frames":10,"bins":4,"bin_hz":10.5,"notes":[{"f0_hz":220},[110,0.001]]})");
    EXPECT_EQ(analyze.spectro, (std::vector<float>{1.0f, 2.5f, -0.03f}));
    EXPECT_EQ(analyze.frames, 10u);
    EXPECT_EQ(analyze.iters, 24u);
    ASSERT_EQ(analyze.notes.size(), 2u);
    EXPECT_EQ(analyze.notes[0].beta, 0.0f);
    EXPECT_EQ(analyze.notes[1].beta, 0.001f);
    // An explicit 0 is kept and not replaced by the default of 24, so the code that runs the
    // analysis must cope with zero iterations.
    EXPECT_EQ(read_as<action::PitchAnalyze>(R"(["PITCH_ANALYZE",1,[],0,0,0,[],0])").iters, 0u);

    // velocity is not a field of a bake note and is skipped. The array `[220,10,5]` sets
    // frequency, start and end, the three fields that are required.
    auto bake = read_as<action::PitchBake>(
        R"({"action":"PITCH_BAKE","request_id":1,"source_hash":"h","notes":[{"f0_hz":220,"start_sample":0,"end_sample":4800,"velocity":1},[220,10,5]]})");
    ASSERT_EQ(bake.notes.size(), 2u);
    // The defaults leave the sound as it is: no shift in semitones, and factors of 1 for gain and
    // formant.
    EXPECT_EQ(bake.notes[0].semitones, 0.0f);
    EXPECT_EQ(bake.notes[0].gain, 1.0f);
    EXPECT_EQ(bake.notes[0].formant, 1.0f);
    EXPECT_TRUE(bake.notes[0].contour.empty());
    EXPECT_EQ(bake.notes[1].end_sample, 5u);  // read as sent, before the start
    EXPECT_FALSE(bake.preserve_formants);
    EXPECT_TRUE(read_as<action::PitchBake>(R"(["PITCH_BAKE",1,"ab12",[]])").notes.empty());

    // Only the two numbers and the algorithm are sent here; the table shows that original_bpm
    // cannot be left out. The algorithm is kept as text.
    auto warp = read_as<action::WarpClip>(
        R"({"action":"WARP_CLIP","clip_id":"c","warp":{"original_bpm":120,"original_length_secs":2,"algorithm":"pro"}})");
    EXPECT_EQ(warp.warp.original_bpm, 120.0);
    EXPECT_EQ(warp.warp.algorithm, "pro");
    EXPECT_EQ(read_as<action::DetectClipBpm>(R"({"action":"DETECT_CLIP_BPM","clip_id":"c"})").clip_id, "c");
    EXPECT_EQ(read_as<action::ConvertClipToMidi>(R"(["CONVERT_CLIP_TO_MIDI","c","t"])").target_track_id, "t");
}

// The model name becomes part of a file name in the models folder, so only
// plain names are taken.
TEST(CommandReadersTwo, StemModelNamesCannotNameAPath) {
    // Slashes, backslashes, double dots, colons and spaces are all refused. The third name passes
    // through two levels of escaping: the C++ literal holds `a`, two backslashes and `b`, which
    // JSON then decodes to a single backslash.
    for (const char* name : {"../../etc/passwd", "a/b", "a\\\\b", "..", "x..y", "/abs", "C:model", "sp ace"}) {
        const std::string text = std::string(R"({"action":"STEM_SEPARATE","request_id":1,"source_hash":"h","model":")") +
                                 name + "\"}";
        // Kept in a variable because two separate checks look at it. Only the start and the end
        // are compared: the part between them quotes the name, which differs in each round and may
        // be escaped.
        const std::string error = error_of(text);
        EXPECT_TRUE(error.starts_with("invalid value: string ")) << name << ": " << error;
        EXPECT_TRUE(error.ends_with("expected a stem model name (letters, digits, '_', '-' and '.', not a path)"))
            << error;
    }
    // The array form goes through the same name check, so it offers no way around it. Here the
    // complete message is compared, including the quoted name.
    EXPECT_EQ(error_of(R"(["STEM_SEPARATE",1,"h","../x"])"),
              "invalid value: string \"../x\", expected a stem model name (letters, digits, '_', '-' and '.', not a "
              "path)");
    // Single dots, dashes and underscores are fine; only two dots in a row are refused, as in
    // "x..y" above. Each name is tested on the predicate alone and again through the reader, so a
    // reader that stopped calling the check or altered the name would show up.
    for (const char* name : {"htdemucs", "htdemucs_6s", "mdx-extra.q", "v2.1"}) {
        EXPECT_TRUE(is_stem_model_name(name)) << name;
        const std::string text = std::string(R"({"action":"STEM_SEPARATE","request_id":1,"source_hash":"h","model":")") +
                                 name + "\"}";
        EXPECT_EQ(read_as<action::StemSeparate>(text).model, name);
    }
}

// Audio device choice, the plug-in scan and the tempo map. Several of these differ between the two
// wire forms in what may be left out.
TEST(CommandReadersTwo, AudioHostPluginScanAndTempoMapCommands) {
    // SCAN_PLUGINS and SET_AUDIO_HOST are stricter as arrays. `["SCAN_PLUGINS"]` and
    // `["SET_AUDIO_HOST","ASIO"]` are too short, although the object form may omit extra_dirs and
    // device_id. An array has to hold null in that place, as the accepted messages below do. A
    // tempo point, in contrast, may drop its third element in either form.
    const Case cases[] = {
        {R"({"action":"SET_AUDIO_HOST","host_id":"WASAPI","device_id":3})", "invalid type: integer `3`, expected a string"},
        {R"({"action":"SET_AUDIO_HOST","device_id":"d"})", "missing field `host_id`"},
        {R"(["SET_AUDIO_HOST","ASIO"])", "invalid length 1, expected struct variant EngineAction::SetAudioHost with 2 elements"},
        {R"({"action":"SCAN_PLUGINS","extra_dirs":"/x"})", "invalid type: string \"/x\", expected a sequence"},
        {R"({"action":"SCAN_PLUGINS","extra_dirs":["/x",1]})", "invalid type: integer `1`, expected a string"},
        {R"(["SCAN_PLUGINS"])", "invalid length 0, expected struct variant EngineAction::ScanPlugins with 1 element"},
        {R"({"action":"INSPECT_PLUGIN"})", "missing field `path`"},
        {R"({"action":"INSPECT_PLUGIN","path":"p"})", "missing field `format`"},
        {R"(["INSPECT_PLUGIN","p"])", "invalid length 1, expected struct variant EngineAction::InspectPlugin with 2 elements"},
        {R"({"action":"CLASSIFY_PLUGINS","force":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"CLASSIFY_PLUGINS","force":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_TEMPO_MAP","points":null})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_TEMPO_MAP","points":[{"bpm":120}]})", "missing field `beat`"},
        {R"({"action":"SET_TEMPO_MAP","points":[{"beat":"0","bpm":120}]})", "invalid type: string \"0\", expected f64"},
        {R"({"action":"SET_TEMPO_MAP","points":[[0]]})", "invalid length 1, expected struct TempoPointWire with 3 elements"},
        {R"({"action":"SET_TEMPO_MAP","points":[7]})", "invalid type: integer `7`, expected struct TempoPointWire"},
    };
    expect_errors(cases);

    EXPECT_FALSE(read_as<action::SetAudioHost>(R"({"action":"SET_AUDIO_HOST","host_id":"WASAPI"})").device_id);
    EXPECT_FALSE(read_as<action::SetAudioHost>(R"(["SET_AUDIO_HOST","ASIO",null])").device_id);
    EXPECT_EQ(read_as<action::SetAudioHost>(R"({"action":"SET_AUDIO_HOST","host_id":"h","device_id":""})").device_id,
              "");
    EXPECT_FALSE(read_as<action::ScanPlugins>(R"({"action":"SCAN_PLUGINS"})").extra_dirs);
    EXPECT_FALSE(read_as<action::ScanPlugins>(R"(["SCAN_PLUGINS",null])").extra_dirs);
    // An empty list is kept apart from no list at all: the optional has a value here, while the
    // two checks above it have none.
    auto scan = read_as<action::ScanPlugins>(R"({"action":"SCAN_PLUGINS","extra_dirs":[]})");
    ASSERT_TRUE(scan.extra_dirs.has_value());
    EXPECT_TRUE(scan.extra_dirs->empty());
    EXPECT_EQ(read_as<action::InspectPlugin>(R"({"action":"INSPECT_PLUGIN","path":"p","format":"clap"})").format, "clap");
    // This command accepts both forms with nothing but the name, unlike SCAN_PLUGINS, whose array
    // needs its one element.
    for (const char* text : {R"({"action":"CLASSIFY_PLUGINS"})", R"(["CLASSIFY_PLUGINS"])"}) {
        auto c = read_as<action::ClassifyPlugins>(text);
        EXPECT_FALSE(c.paths || c.extra_dirs || c.force) << text;
    }

    // A tempo map without points is valid and reads as an empty list, though an explicit null is
    // refused.
    EXPECT_TRUE(read_as<action::SetTempoMap>(R"({"action":"SET_TEMPO_MAP"})").points.empty());
    // The beats arrive as 0, 16, 4 and the points stay in that order; the reader does not sort
    // them or look for repeated beats. Code that needs rising beats has to arrange that itself.
    auto map = read_as<action::SetTempoMap>(
        R"({"action":"SET_TEMPO_MAP","points":[{"beat":0,"bpm":120},{"beat":16,"bpm":90,"curve":"linear"},[4,100]]})");
    ASSERT_EQ(map.points.size(), 3u);
    // The curve is optional for each point and is kept as text when sent.
    EXPECT_FALSE(map.points[0].curve.has_value());
    EXPECT_EQ(map.points[1].curve, "linear");
    EXPECT_EQ(map.points[2].beat, 4.0);
    EXPECT_EQ(map.points[2].bpm, 100.0);
}

}  // namespace
}  // namespace kv::server
