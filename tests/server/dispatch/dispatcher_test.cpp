/*
 * Drives the dispatcher with single text frames and checks its two visible results: events on the
 * app's channel and lines captured for the ServerRoutes log target. A well-formed frame of an
 * unknown kind gives a reply event and a warning, while a malformed one gives a warning alone, so
 * an event tells the two apart. A receiver sees only what is sent after it subscribed, so tests
 * that expect a reply subscribe first. The later tests cover the known kinds, the limit on
 * repeated warnings and the choice of where a command runs.
 */
#include "server/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/log_capture.hpp"
#include "../support/test_app.hpp"
#include "core/util/json_writer.hpp"
#include "server/caps/capabilities.hpp"
#include "server/context/log_limit.hpp"

namespace kv::server {
namespace {

// These sixteen bytes print as 12345678-9abc-4def-8011-223344556677, the client_id spelled out in
// the first test's expected reply, so the two must be changed together.
const ClientId kClient{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                        0x77}};

// The reply arrives on the app's event channel, where any subscriber can read it; its client_id
// field is what ties it to the sender.
TEST(Dispatcher, UnknownActionIsAnsweredToTheRequesterOnly) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    handle_action_text(R"({"action":"NOPE"})", kClient, t->app());
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev.has_value());
    // Compares exact bytes, not parsed JSON: the keys stand in alphabetical order, there is no
    // white space between tokens, and the protocol version is a bare number. The version also
    // appears in the log text below, so a new version changes both expectations.
    EXPECT_EQ(**ev, R"({"action":"NOPE","client_id":"12345678-9abc-4def-8011-223344556677",)"
                   R"("event":"ENGINE_UNSUPPORTED_ACTION","protocol_version":4})");
    EXPECT_EQ(logs.count_starting_with("Unsupported action 'NOPE' (engine protocol v4) — client notified"), 1u);
}

// The reply is written without a JSON tree; whatever name it carries, its
// bytes are the ones the generic writer gives the same object.
TEST(Dispatcher, UnsupportedReplyBytesAreTheGenericWritersForAnyName) {
    // Each name strains a different part of the escaping: nothing at all, plain text, quote and
    // backslash beside a slash, control characters, valid two-byte and four-byte UTF-8, and bytes
    // that are not UTF-8. The explicit length 27 is needed because the fourth name holds a NUL:
    // built from the pointer alone, the string would end after "nul" at 23 bytes. In the last
    // name, FF and FE can occur nowhere in UTF-8, and E2 82 is a three-byte character without its
    // last byte.
    const std::string names[] = {
        "",
        "FOO",
        R"(quote" backslash\ slash/)",
        std::string("tab\tnewline\ncontrol\x01nul\0end", 27),
        "caf\xC3\xA9 \xF0\x9F\x8E\xB5",
        "broken \xFF\xFE and cut \xE2\x82",
    };
    for (const std::string& name : names) {
        // The order of the pairs here does not matter, because nlohmann::json keeps object keys
        // sorted. The hand-written reply has to put its keys in that same sorted order, or the
        // comparison fails for every name, even the plain one.
        const nlohmann::json reply = {{"event", "ENGINE_UNSUPPORTED_ACTION"},
                                      {"action", name},
                                      {"protocol_version", kProtocolVersion},
                                      {"client_id", client_id_text(kClient)}};
        EXPECT_EQ(unsupported_reply_text(name, kClient), core::write_json(reply)) << name;
    }
}

// The name comes only from an object's "action" text: the positional array
// form is answered with the empty text. (Every known kind has its arm now,
// so only unknown kinds are answered this way.)
TEST(Dispatcher, UnsupportedNameComesOnlyFromTheObjectForm) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    // One frame and the name that both the reply's "action" field and the log line must show for
    // it.
    struct Case {
        const char* frame;
        const char* name;
    };
    const Case cases[] = {
        {R"({"action":"FOO"})", "FOO"},
        {R"({"\u0061ction":"FOO"})", "FOO"},
        {R"(["FOO"])", ""},
        {" \n[\"FOO\"]", ""},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the count below to that case's own line. The app,
        // however, is shared, and "FOO" and the empty name each come twice in a row, so the limit
        // on repeated warnings has to let at least two equal lines through.
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(c.frame, kClient, t->app());
        auto ev = rx.try_recv();
        ASSERT_TRUE(ev.has_value()) << c.frame;
        const auto reply = nlohmann::json::parse(**ev);
        EXPECT_EQ(reply["event"], "ENGINE_UNSUPPORTED_ACTION") << c.frame;
        EXPECT_EQ(reply["action"], c.name) << c.frame;
        EXPECT_EQ(logs.count_starting_with(std::string("Unsupported action '") + c.name + "' (engine protocol v4)"),
                  1u)
            << c.frame;
    }
}

// The WARN line carries the reader's error text byte for byte and the frame
// as written, backslashes included; only control characters are escaped.
TEST(Dispatcher, MalformedWarnKeepsTheReadersTextAndTheFrameAsWritten) {
    auto t = test::make_test_app();
    struct Case {
        std::string frame;
        std::string raw;  // the frame as the line shows it
    };
    // Four ways for a frame to be malformed. The first and last hold a raw control character
    // inside a string, which JSON forbids; the log shows the byte 01 as the four characters \x01
    // and the tab as \t. In the second, the backslash escapes the quote, so the string never ends.
    // In the third, \q is no JSON escape, which spoils the frame although its action is a known
    // one. The backslashes of these two must come out single, not doubled.
    const Case cases[] = {
        {std::string("{\"action\":\"a\x01\"}"), "{\"action\":\"a\\x01\"}"},
        {R"({"action":"a\"b)", R"({"action":"a\"b)"},
        {R"({"action":"PLAY","x":"\q"})", R"({"action":"PLAY","x":"\q"})"},
        {"{\"action\":\"a\tb\"}", "{\"action\":\"a\\tb\"}"},
    };
    for (const Case& c : cases) {
        // The reader is called directly to obtain its error text, and the dispatcher must then log
        // that same text. The test thus holds no copy of the wording, which may change without
        // breaking it.
        auto parsed = parse_engine_action(c.frame);
        ASSERT_FALSE(parsed.has_value()) << c.frame;
        const std::string& message = parsed.error().message;
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(c.frame, kClient, t->app());
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << c.frame;
        // lines() gives each entry with its level in front, hence "warning " here, whereas
        // count_starting_with() in the other tests matches from the start of the message itself.
        // Comparing the whole line also proves that nothing follows the frame.
        EXPECT_EQ(lines[0], "warning Malformed action payload: " + message + " — raw: " + c.raw);
    }
    // The reader's own text holds backslashes, as in "\u0000-\u001F".
    EXPECT_NE(parse_engine_action(cases[0].frame).error().message.find('\\'), std::string::npos);
}

TEST(Dispatcher, MalformedFramesOnlyWarn) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    // A complete object with an extra character after it, no input at all, a number, a string, and
    // an object without the "action" key. The last three are valid JSON, so being malformed here
    // means not being readable as an action, not merely a syntax error.
    const char* frames[] = {R"({"action":"PLAY"}x)", "", "42", R"("text")", R"({"no_action":1})"};
    for (const char* f : frames) {
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(f, kClient, t->app());
        // No reply is sent for a malformed frame, unlike an unknown action; the log line is its
        // only trace.
        EXPECT_FALSE(rx.try_recv().has_value()) << f;
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << f;
        EXPECT_TRUE(lines[0].starts_with("warning Malformed action payload: ")) << lines[0];
        // For the empty frame this asks that the line end right after "raw: ", so the label is
        // written even when there is nothing to show.
        EXPECT_TRUE(lines[0].ends_with(std::string(" — raw: ") + f)) << lines[0];
    }
}

// Space, tab, carriage return and line feed are the four white space characters of JSON, and all
// of them follow the object here. Getting an event shows that the frame was read and answered as
// an unknown action; had the tail been rejected like the "x" in the test above, none would come.
TEST(Dispatcher, TrailingWhiteSpaceIsAccepted) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    handle_action_text("{\"action\":\"NOPE\"} \t\r\n", kClient, t->app());
    EXPECT_TRUE(rx.try_recv().has_value());
}

TEST(Dispatcher, MalformedExcerptIsCutAtEightyCharacters) {
    auto t = test::make_test_app();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    // The frame is malformed because a value cannot start with "é". Its opening part is 10
    // characters long, so with 100 more the frame has 110 and must be cut.
    std::string frame = "{\"action\":";
    for (int i = 0; i < 100; ++i) frame += "é";
    handle_action_text(frame, kClient, t->app());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string excerpt = "{\"action\":";
    // 10 characters of opening and 70 of "é" make the 80 that are kept. As "é" takes two bytes in
    // UTF-8, the excerpt is 150 bytes long; a limit counted in bytes would stop after 35 of them.
    // Since the line must end with the excerpt, no mark such as an ellipsis may follow the cut.
    for (int i = 0; i < 70; ++i) excerpt += "é";
    EXPECT_TRUE(lines[0].ends_with(" — raw: " + excerpt)) << lines[0];
}

TEST(Dispatcher, Utf8Prefix) {
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix("abc", 5), "abc");
    // The limit counts code points: "a", "é" and the arrow take 1, 2 and 3 bytes, so a prefix of 3
    // is 6 bytes long and no character is split. A limit beyond the end, as in the case before,
    // returns the whole text.
    EXPECT_EQ(utf8_prefix("aé→b", 3), "aé→");
    EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(Dispatcher, EventsWithoutSubscribersAreDroppedSilently) {
    auto t = test::make_test_app();
    handle_action_text(R"({"action":"NOPE"})", kClient, t->app());  // must not block or fail
    // Subscribing after the send shows that the channel does not keep an event for receivers that
    // come later.
    auto rx = t->app().event_tx.subscribe();
    EXPECT_FALSE(rx.try_recv().has_value());
}

// One valid frame of every kind that has an arm.
constexpr const char* kBuiltFrames[] = {
    R"({"action":"PLAY"})",
    R"({"action":"PAUSE"})",
    R"({"action":"STOP"})",
    R"({"action":"SEEK","position_beats":1})",
    R"({"action":"SET_BPM","bpm":100})",
    R"({"action":"SET_TEMPO_MAP","points":[]})",
    R"({"action":"SET_TIME_SIGNATURE","numerator":3,"denominator":4})",
    R"({"action":"SET_METRONOME","enabled":true,"volume":0.5})",
    R"({"action":"SET_LOOPING","loop_start_beats":0,"loop_end_beats":4,"enabled":true})",
    R"({"action":"RECORD"})",
    R"({"action":"BOUNCE_TRACK","request_id":1,"track_id":"t","start_beats":0,"end_beats":4})",
    R"({"action":"EXPORT_MIX","request_id":1,"start_beats":0,"end_beats":4,"path":"x.wav"})",
    R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"t"})",
    R"({"action":"ADD_RETURN_TRACK","name":"R"})",
    R"({"action":"DUPLICATE_TRACK","track_id":"t"})",
    R"({"action":"RENAME_TRACK","track_id":"t","name":"B"})",
    R"({"action":"REORDER_TRACK","track_id":"t","new_index":0})",
    R"({"action":"SET_FADER","track_id":"t","value":1})",
    R"({"action":"SET_MASTER_FADER","value":1})",
    R"({"action":"SET_PAN","track_id":"t","value":0})",
    R"({"action":"SET_MUTE","track_id":"t","muted":false})",
    R"({"action":"SET_SOLO","track_id":"t","soloed":false})",
    R"({"action":"SET_SOLO_SAFE","track_id":"t","safe":false})",
    R"({"action":"SET_TRACK_PHASE_INVERT","track_id":"t","inverted":false})",
    R"({"action":"SET_TRACK_CHANNEL_MODE","track_id":"t","mode":"mono"})",
    R"({"action":"ARM_TRACK","track_id":"t","armed":false})",
    R"({"action":"SET_TRACK_COLOR","track_id":"t","color":"#000"})",
    R"({"action":"SET_TRACK_INPUT","track_id":"t","input_id":""})",
    R"({"action":"ADD_CLIP","track_id":"t","name":"C","start_beats":0,"length_beats":1,"clip_id":"c"})",
    R"({"action":"MOVE_CLIP","clip_id":"c","new_start_beats":1})",
    R"({"action":"RESIZE_CLIP","clip_id":"c","new_length_beats":2})",
    R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":1.5})",
    R"({"action":"SLIP_CLIP","clip_id":"c","source_offset":0})",
    R"({"action":"SET_CLIP_ASSET","clip_id":"c","asset_hash":"h"})",
    R"({"action":"REMOVE_CLIP","clip_id":"c"})",
    R"({"action":"REMOVE_TRACK","track_id":"t"})",
    R"({"action":"REQUEST_SNAPSHOT"})",
    R"({"action":"SET_AUDIO_DEVICE","device_id":"d"})",
    R"({"action":"SET_AUDIO_INPUT_DEVICE","device_id":"d"})",
    R"({"action":"SET_AUDIO_HOST","host_id":"ALSA"})",
    R"({"action":"SET_BUFFER_SIZE","buffer_size":256})",
    R"({"action":"SET_SAMPLE_RATE","sample_rate":96000})",
    R"({"action":"SET_LOOKAHEAD_GUARD","enabled":false})",
    R"({"action":"OPEN_ASIO_CONTROL_PANEL"})",
    R"({"action":"SET_MIDI_OUTPUT","device_id":"d","enabled":false})",
    R"({"action":"SET_NATIVE_OUTPUT","enabled":false})",
    R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"synth-kick"})",
    R"({"action":"SET_TRACK_OUTPUT","track_id":"t","output_id":"bus"})",
    R"({"action":"SET_CHORD_TARGET_TRACK","track_id":"t"})",
    R"({"action":"SET_TRACK_MIDI_TRANSPOSE","track_id":"t","semitones":2})",
    R"({"action":"SET_TRACK_MIDI_VELOCITY_SCALE","track_id":"t","scale":1})",
    R"({"action":"SET_TRACK_MIDI_VELOCITY_OFFSET","track_id":"t","offset":0})",
    R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"t","channel":1})",
    R"({"action":"SET_TRACK_MIDI_OUT_TRACKS","track_id":"t","target_track_ids":[]})",
    R"({"action":"SET_TRACK_INSTRUMENT_RIG","track_id":"t","rig":{}})",
    R"({"action":"SET_SAMPLER","track_id":"t","sampler":null})",
    R"({"action":"SET_MODULAR","track_id":"t","modular":{}})",
    R"({"action":"SET_ORCHESTRA","track_id":"t","orchestra":{}})",
    R"({"action":"SET_TRACK_NOTES","track_id":"t","notes":"n"})",
    R"({"action":"SET_TRACK_MIDI_INSERTS","track_id":"t","inserts":[]})",
    R"({"action":"SET_TRACK_SC_SOURCE","track_id":"t"})",
    R"({"action":"SET_TRACK_GAIN_TRIM","track_id":"t","value":0})",
    R"({"action":"WARP_CLIP","clip_id":"none","warp":{"original_bpm":120,"original_length_secs":1,"algorithm":"none"}})",
    R"({"action":"CONVERT_CLIP_TO_MIDI","clip_id":"c","target_track_id":"t"})",
    R"({"action":"DETECT_CLIP_BPM","clip_id":"c"})",
    R"({"action":"PITCH_ANALYZE","request_id":1,"spectro":[],"frames":0,"bins":0,"bin_hz":10,"notes":[]})",
    R"({"action":"SET_TRACK_SEND","track_id":"t","target_id":"r","level":0.5,"pre_fader":false})",
    R"({"action":"SET_SEND_LEVEL","track_id":"t","return_id":"r","gain":0.5})",
    R"({"action":"SET_SEND_PRE_FADER","track_id":"t","return_id":"r","pre":true})",
    R"({"action":"SET_SEND_BYPASSED","track_id":"t","return_id":"r","bypassed":false})",
    R"({"action":"SET_SEND_PAN","track_id":"t","return_id":"r","pan":0})",
    R"({"action":"SET_VCA_OFFSET","track_id":"t","value_db":0})",
    R"({"action":"ADD_VCA_TARGET","track_id":"t","target_id":"a"})",
    R"({"action":"REMOVE_VCA_TARGET","track_id":"t","target_id":"a"})",
    R"({"action":"ADD_DIRECT_OUTPUT","track_id":"t","output_id":"o"})",
    R"({"action":"REMOVE_DIRECT_OUTPUT","track_id":"t","output_id":"o"})",
    R"({"action":"CREATE_TRACK_VERSION","track_id":"t","name":"v"})",
    R"({"action":"SET_ACTIVE_TRACK_VERSION","track_id":"t","version_id":"v"})",
    R"({"action":"RENAME_TRACK_VERSION","track_id":"t","version_id":"v","name":"w"})",
    R"({"action":"DELETE_TRACK_VERSION","track_id":"t","version_id":"v"})",
    R"({"action":"SET_TRACK_AB","track_id":"t","ab":null})",
    R"({"action":"SET_TRACK_INSERT_AB","track_id":"t","fx_id":"f","ab":null})",
    R"({"action":"SET_WARP_MARKERS","clip_id":"c"})",
    R"({"action":"SET_HITPOINTS","clip_id":"c","hitpoint_beats":[]})",
    R"({"action":"SET_WARP_EDIT_MODE","clip_id":"c","enabled":false})",
    R"({"action":"GROUP_CLIPS_AS_TAKES","clip_ids":["c"],"take_id":"g"})",
    R"({"action":"SET_ACTIVE_TAKE","take_id":"g","clip_id":"c"})",
    R"({"action":"RELINK_CLIP_ASSET","from_hash":"a","to_hash":"b"})",
    R"({"action":"SET_PUNCH","enabled":false,"in":0,"out":4})",
    R"({"action":"SET_LOCATORS","left":0,"right":4})",
    R"({"action":"SET_PRE_ROLL","beats":0})",
    R"({"action":"SET_POST_ROLL","beats":0})",
    R"({"action":"SET_COUNT_IN","beats":0})",
    R"({"action":"SET_RECORD_MODES","midi":"merge"})",
    R"({"action":"SET_TIME_FORMAT","primary":"bars"})",
    R"({"action":"ADD_AUDIO_REGION","region_id":"r","asset_hash":"h","name":"n","start_sec":0,"end_sec":1})",
    R"({"action":"UPDATE_AUDIO_REGION","region_id":"r","name":"m"})",
    R"({"action":"DELETE_AUDIO_REGION","region_id":"r"})",
    R"({"action":"RENAME_CLIP","clip_id":"c","name":"n"})",
    R"({"action":"SET_CLIP_MUTE","clip_id":"c","muted":false})",
    R"({"action":"SET_CLIP_COLOR","clip_id":"c","color":""})",
    R"({"action":"SET_CLIP_MIDI_NOTES","clip_id":"c","notes":[]})",
    R"({"action":"SET_CLIP_MIDI_CC","clip_id":"c","cc_events":[]})",
    R"({"action":"SET_CLIP_GAIN","clip_id":"c","gain":1})",
    R"({"action":"SET_CLIP_FADE","clip_id":"c","fade_in":0,"fade_out":0})",
    R"({"action":"SET_CROSSFADE","clip_id":"c","crossfade_beats":0})",
    R"({"action":"SET_CLIP_GAIN_ENVELOPE","clip_id":"c","gain_envelope":null})",
    R"({"action":"SET_CLIP_FX","clip_id":"c","clip_fx":null})",
    R"({"action":"SET_PITCH_EDITS","clip_id":"c","pitch_edits":null})",
    R"({"action":"SET_CLIP_NOTATION","clip_id":"c","notation":null})",
    R"({"action":"AUDITION_ASSET","asset_hash":"h"})",
    R"({"action":"STOP_AUDITION"})",
    R"({"action":"IMPORT_ASSET","track_id":"t","asset_hash":"h","name":"n","start_beats":0})",
    R"({"action":"LIST_DIR","path":"/nonexistent-folder"})",
    R"({"action":"KICK_TRIGGER","velocity":1})",
    R"({"action":"SET_KICK_PARAM","key":"gain","value":1})",
    R"({"action":"DRUM_TRIGGER","slot":0,"velocity":1})",
    R"({"action":"SET_DRUM_PARAMS","slot":0,"params":[1,2]})",
    R"({"action":"SET_DRUM_CHOKE_GROUP","slot":0,"group":1})",
    R"({"action":"SET_DRUM_SCHEDULE","events":[{"beat":0,"slot":0,"velocity":1}]})",
    R"({"action":"MIDI_NOTE_ON","channel":0,"note":60,"velocity":100})",
    R"({"action":"MIDI_NOTE_OFF","channel":0,"note":60})",
    R"({"action":"SET_SYNTH_PARAM","key":"filter.cutoff","value":800})",
    R"({"action":"SET_SYNTH_WAVE","osc":1,"wave":"sine"})",
    R"({"action":"ADD_MARKER","position":1})",
    R"({"action":"RENAME_MARKER","marker_id":"mkr_1","name":"n"})",
    R"({"action":"MOVE_MARKER","marker_id":"mkr_1","position":2})",
    R"({"action":"DELETE_MARKER","marker_id":"mkr_1"})",
    R"({"action":"SET_CHORD_EVENTS","chord_events":[]})",
    R"({"action":"SET_LINK_GROUPS","link_groups":[]})",
    R"({"action":"SET_MIXER_SNAPSHOTS","mixer_snapshots":[]})",
    R"({"action":"SET_AUTOMATION","lanes":[]})",
    R"({"action":"SET_SCORE_LAYOUT","layout":{}})",
    R"({"action":"SET_GLOBAL_MOD","routes":[],"sources":[]})",
    R"({"action":"SET_ARRANGER","arranger":{}})",
    R"({"action":"SET_SIGNATURE_MAP","points":[]})",
    R"({"action":"SET_TRANSPOSE_MAP","points":[]})",
    R"({"action":"SET_HARMONIC_DOC","harmonic_doc":{}})",
    R"({"action":"ADD_SCENE","scene_id":"s"})",
    R"({"action":"RENAME_SCENE","scene_id":"s","name":"n"})",
    R"({"action":"SET_SCENE_COLOR","scene_id":"s","color":"#fff"})",
    R"({"action":"SET_SCENE_TEMPO","scene_id":"s","tempo":100})",
    R"({"action":"REORDER_SCENE","scene_id":"s","new_index":0})",
    R"({"action":"ADD_SESSION_CLIP","clip_id":"sc","scene_id":"s"})",
    R"({"action":"MOVE_SESSION_CLIP","clip_id":"sc","new_scene_id":"s"})",
    R"({"action":"RENAME_SESSION_CLIP","clip_id":"sc","name":"n"})",
    R"({"action":"SET_SESSION_CLIP_LOOP","clip_id":"sc","loop":true})",
    R"({"action":"SET_SESSION_CLIP_LAUNCH_QUANTIZE","clip_id":"sc","launch_quantize":"1"})",
    R"({"action":"SET_SESSION_CLIP_LAUNCH_MODE","clip_id":"sc","launch_mode":"gate"})",
    R"({"action":"SET_SESSION_CLIP_FOLLOW_ACTION","clip_id":"sc","follow_action":"next"})",
    R"({"action":"SET_SESSION_CLIP_LEGATO","clip_id":"sc","legato":true})",
    R"({"action":"SET_SESSION_CLIP_MUTED","clip_id":"sc","muted":true})",
    R"({"action":"SET_SESSION_CLIP_GAIN","clip_id":"sc","gain":0.5})",
    R"({"action":"SET_SESSION_CLIP_MIDI_NOTES","clip_id":"sc","notes":[]})",
    R"({"action":"SET_SESSION_CLIP_FOLLOW_SETTINGS","clip_id":"sc","chance":1})",
    R"({"action":"COPY_CLIP_TO_SESSION","arrangement_clip_id":"c","scene_id":"s"})",
    R"({"action":"COPY_SESSION_CLIP_TO_ARRANGEMENT","session_clip_id":"sc","start_beats":0})",
    R"({"action":"REMOVE_SESSION_CLIP","clip_id":"sc"})",
    R"({"action":"REMOVE_SCENE","scene_id":"s"})",
    R"({"action":"SET_SESSION_LAUNCH_QUANTIZE","launch_quantize":"1 bar"})",
    R"({"action":"SET_SESSION_SLOT_STOP_BUTTON","scene_id":"s","track_id":"t","enabled":true})",
    R"({"action":"SET_SELECT_NEXT_SCENE_ON_LAUNCH","enabled":true})",
    R"({"action":"SET_RECORD_ON_SCENE_LAUNCH","enabled":true})",
    R"({"action":"SET_FOLLOW_ACTIONS_ENABLED","enabled":true})",
    R"({"action":"SET_SCALE_GUARD","enabled":true})",
    R"({"action":"SET_SAFETY_LOCK","enabled":false})",
    R"({"action":"SET_REFERENCE_TRACK","reference":{}})",
    R"({"action":"LAUNCH_CLIP","clip_id":"sc"})",
    R"({"action":"STOP_CLIP"})",
    R"({"action":"TRIGGER_SCENE","scene_id":"s"})",
    R"({"action":"TRIGGER_GROUP"})",
    R"({"action":"STOP_ALL_CLIPS"})",
    R"({"action":"BACK_TO_ARRANGEMENT"})",
    R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"t","output_id":"port"})",
    R"({"action":"SEND_MIDI_SYSEX","track_id":"t","data_b64":"8H73"})",
    R"({"action":"SET_LIVE_INPUT","track_id":"t","engine_routes":true})",
    R"({"action":"SET_MIDI_OWNERSHIP","engine":false})",
    R"({"action":"SET_MIDI_INPUT","device_id":"d","enabled":false})",
    R"({"action":"GET_MIDI_DEVICES"})",
    R"({"action":"SET_FX_PARAM","key":"eq.on","value":1})",
    R"({"action":"SET_EQ_STATE","eq":{"on":true}})",
    R"({"action":"SET_FX_ORDER","order":["eq"]})",
    R"({"action":"SET_MASTER_FX","params":{}})",
    R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})",
    R"({"action":"SET_TRACK_FX","track_id":"t","params":{}})",
    R"({"action":"SET_TRACK_FX_LIVE","track_id":"t","params":{}})",
    R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":false}})",
    R"({"action":"SET_TRACK_FX_ORDER","track_id":"t","order":[]})",
    R"({"action":"OPEN_PLUGIN_EDITOR","instance_id":"i"})",
    R"({"action":"CLOSE_PLUGIN_EDITOR","instance_id":"i"})",
    R"({"action":"SET_PLUGIN_EDITOR_PINNED","instance_id":"i","pinned":true})",
    R"({"action":"CAPTURE_PLUGIN_EDITOR","instance_id":"i"})",
    R"({"action":"SET_HYPER_WIND_PARAM","id":500,"value":1,"track_id":"t"})",
    R"({"action":"HYPER_WIND_CC","cc":2,"value":127})",
    R"({"action":"HYPER_WIND_BEND","msb":64,"lsb":0,"track_id":"t"})",
    R"({"action":"HYPER_WIND_AFTERTOUCH","value":90})",
    R"({"action":"STEM_CANCEL","request_id":7})",
    R"({"action":"MEASURE_ABORT","request_id":7})",
    R"({"action":"SHUTDOWN"})",
};

// One app takes the whole list in order, so each frame meets the session the earlier ones left.
// Many frames name the track "t" after REMOVE_TRACK has run, so success is not what is tested: a
// command may fail on a missing id, but it must be recognised and its payload must be readable.
// SHUTDOWN is last in the list, so no frame is dispatched after it.
TEST(Dispatcher, NoBuiltCommandIsAnsweredAsUnsupported) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    for (const char* frame : kBuiltFrames) {
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(frame, kClient, t->app());
        while (auto ev = rx.try_recv()) EXPECT_EQ((*ev)->find("ENGINE_UNSUPPORTED_ACTION"), std::string::npos) << frame;
        // Needed beside the event check: a frame the reader rejects sends no event, so a
        // misspelled field in the list would otherwise pass unnoticed.
        EXPECT_EQ(logs.count_starting_with("Malformed action payload"), 0u) << frame;
    }
}

// A client repeating one bad command gets every reply; the log gets the
// first repeats and later a count of the rest.
TEST(Dispatcher, RepeatedUnsupportedActionsWarnALimitedNumberOfTimes) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    constexpr int kFrames = 150;
    // The receiver is not read until all frames are sent, so the channel has to hold 150 waiting
    // replies for it. A smaller capacity would show up as a wrong reply count, although the
    // dispatcher had answered every frame.
    for (int i = 0; i < kFrames; ++i) handle_action_text(R"({"action":"FLOOD_ME"})", kClient, t->app());
    int replies = 0;
    while (rx.try_recv().has_value()) ++replies;
    EXPECT_EQ(replies, kFrames);
    // The dispatcher reads the real clock, so the number of logged lines can vary with the speed
    // of the run and only bounds are checked. At least one line must appear, and with 40 or fewer
    // logged, 110 or more of the 150 were held back.
    const std::size_t warned = logs.count_starting_with("Unsupported action 'FLOOD_ME'");
    EXPECT_GE(warned, 1u);
    EXPECT_LE(warned, 40u);
    // A different name makes a different log line, so it must be logged at once, however recent
    // the flood was. It also ends the run of repeats, which brings out the count of the lines held
    // back. That summary is checked as at least one because a window that ran out during the flood
    // may have produced one already.
    handle_action_text(R"({"action":"OTHER_ONE"})", kClient, t->app());
    EXPECT_EQ(logs.count_starting_with("Unsupported action 'OTHER_ONE'"), 1u);
    EXPECT_GE(logs.count_starting_with(" more unsupported-action warning(s) were not logged"), 1u);
}

TEST(RepeatLimiter, HoldsBackOnlyRepeatsOfOneLineWithinTheWindow) {
    // Lets two equal lines through per window of 1000 ms.
    RepeatLimiter limiter(2, std::chrono::milliseconds(1000));
    // admit() is handed the time, so the test moves the clock by adding milliseconds to t0 and
    // never has to sleep.
    const auto t0 = std::chrono::steady_clock::now();
    struct Step {
        // One call to admit(): the line's key, its time in milliseconds after t0, whether it may
        // be logged, and how many held-back lines it must report if so.
        const char* key;
        int at_ms;
        bool log;
        std::uint64_t suppressed;
    };
    // The first two "a" pass and those at 2 and 3 are held back. "b" at 4 is a new line, so it
    // passes and reports these 2. It also ends the run, so "a" starts afresh: 5 and 6 pass, again
    // with nothing to report, and 7 is held back. At 1010 more than 1000 ms have gone by since 5,
    // 6 and 7, so "a" passes and reports the 1 from before. 1011 is the second of the new window
    // and reports 0, since a count is given once, and 1012 is held back.
    const Step steps[] = {
        {"a", 0, true, 0},    {"a", 1, true, 0},    {"a", 2, false, 0}, {"a", 3, false, 0},
        {"b", 4, true, 2},    {"a", 5, true, 0},    {"a", 6, true, 0},  {"a", 7, false, 0},
        {"a", 1010, true, 1}, {"a", 1011, true, 0}, {"a", 1012, false, 0},
    };
    for (const Step& s : steps) {
        const auto got = limiter.admit(s.key, t0 + std::chrono::milliseconds(s.at_ms));
        EXPECT_EQ(got.log, s.log) << s.key << " at " << s.at_ms;
        // Only a line that is logged can report a count, so the 0 in the held-back steps is not
        // compared.
        if (s.log) {
            EXPECT_EQ(got.suppressed, s.suppressed) << s.key << " at " << s.at_ms;
        }
    }
}

// Whatever may wait on files, devices, plug-ins or renders stays off the
// connection's strand; commands that only edit the session run on it.
TEST(Dispatcher, CommandPathsKeepBlockingWorkOffTheStrand) {
    using K = EngineActionKind;
    // A sample of kinds for each path, not the full list: a new command is checked here only once
    // it gets a row. Inline means on the strand, where a slow command would hold up the frames
    // behind it; Pool and Thread both move the work elsewhere. Unknown is Inline, so the
    // unsupported reply is sent before handle_action_text returns, which lets the tests above read
    // it at once without waiting.
    const std::pair<K, CommandPath> cases[] = {
        {K::Unknown, CommandPath::Inline},      {K::SetFader, CommandPath::Inline},
        {K::Play, CommandPath::Inline},         {K::Stop, CommandPath::Inline},
        {K::SetBpm, CommandPath::Inline},       {K::ExportMix, CommandPath::Pool},
        {K::BounceTrack, CommandPath::Pool},    {K::Record, CommandPath::Pool},
        {K::SetAudioDevice, CommandPath::Pool}, {K::DuplicateTrack, CommandPath::Pool},
        {K::Shutdown, CommandPath::Thread},     {K::SetSampler, CommandPath::Thread},
        {K::ScanPlugins, CommandPath::Thread},  {K::WarpClip, CommandPath::Thread},
    };
    // The tag names the kind in a failure message, as all rows share this one line.
    for (const auto& [kind, path] : cases) EXPECT_EQ(command_path(kind), path) << engine_action_tag(kind);
}

}  // namespace
}  // namespace kv::server
