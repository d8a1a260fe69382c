#include "server/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/log_capture.hpp"
#include "../support/test_app.hpp"
#include "server/context/log_limit.hpp"

namespace kv::server {
namespace {

const ClientId kClient{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                        0x77}};

TEST(Dispatcher, UnknownActionIsAnsweredToTheRequesterOnly) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    handle_action_text(R"({"action":"NOPE"})", kClient, t->app());
    auto ev = rx.try_recv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(**ev, R"({"action":"NOPE","client_id":"12345678-9abc-4def-8011-223344556677",)"
                   R"("event":"ENGINE_UNSUPPORTED_ACTION","protocol_version":4})");
    EXPECT_EQ(logs.count_starting_with("Unsupported action 'NOPE' (engine protocol v4) — client notified"), 1u);
}

// The name comes only from an object's "action" text: the positional array
// form is answered with the empty text, for an unknown kind and for a known
// kind without an arm alike.
TEST(Dispatcher, UnsupportedNameComesOnlyFromTheObjectForm) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    struct Case {
        const char* frame;
        const char* name;
    };
    const Case cases[] = {
        {R"({"action":"FOO"})", "FOO"},
        {R"({"\u0061ction":"FOO"})", "FOO"},
        {R"(["FOO"])", ""},
        {" \n[\"FOO\"]", ""},
        {R"({"action":"GET_MIDI_DEVICES"})", "GET_MIDI_DEVICES"},
        {R"(["GET_MIDI_DEVICES"])", ""},
    };
    for (const Case& c : cases) {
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
    const Case cases[] = {
        {std::string("{\"action\":\"a\x01\"}"), "{\"action\":\"a\\x01\"}"},
        {R"({"action":"a\"b)", R"({"action":"a\"b)"},
        {R"({"action":"PLAY","x":"\q"})", R"({"action":"PLAY","x":"\q"})"},
        {"{\"action\":\"a\tb\"}", "{\"action\":\"a\\tb\"}"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_engine_action(c.frame);
        ASSERT_FALSE(parsed.has_value()) << c.frame;
        const std::string& message = parsed.error().message;
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(c.frame, kClient, t->app());
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << c.frame;
        EXPECT_EQ(lines[0], "warning Malformed action payload: " + message + " — raw: " + c.raw);
    }
    // The reader's own text holds backslashes, as in "\u0000-\u001F".
    EXPECT_NE(parse_engine_action(cases[0].frame).error().message.find('\\'), std::string::npos);
}

TEST(Dispatcher, MalformedFramesOnlyWarn) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    const char* frames[] = {R"({"action":"PLAY"}x)", "", "42", R"("text")", R"({"no_action":1})"};
    for (const char* f : frames) {
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(f, kClient, t->app());
        EXPECT_FALSE(rx.try_recv().has_value()) << f;
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << f;
        EXPECT_TRUE(lines[0].starts_with("warning Malformed action payload: ")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(std::string(" — raw: ") + f)) << lines[0];
    }
}

TEST(Dispatcher, TrailingWhiteSpaceIsAccepted) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    handle_action_text("{\"action\":\"NOPE\"} \t\r\n", kClient, t->app());
    EXPECT_TRUE(rx.try_recv().has_value());
}

TEST(Dispatcher, MalformedExcerptIsCutAtEightyCharacters) {
    auto t = test::make_test_app();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    std::string frame = "{\"action\":";
    for (int i = 0; i < 100; ++i) frame += "é";
    handle_action_text(frame, kClient, t->app());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string excerpt = "{\"action\":";
    for (int i = 0; i < 70; ++i) excerpt += "é";
    EXPECT_TRUE(lines[0].ends_with(" — raw: " + excerpt)) << lines[0];
}

TEST(Dispatcher, Utf8Prefix) {
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix("abc", 5), "abc");
    EXPECT_EQ(utf8_prefix("aé→b", 3), "aé→");
    EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(Dispatcher, EventsWithoutSubscribersAreDroppedSilently) {
    auto t = test::make_test_app();
    handle_action_text(R"({"action":"NOPE"})", kClient, t->app());  // must not block or fail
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
    R"({"action":"SET_FX_PARAM","key":"eq.on","value":1})",
    R"({"action":"SET_EQ_STATE","eq":{"on":true}})",
    R"({"action":"SET_FX_ORDER","order":["eq"]})",
    R"({"action":"SET_MASTER_FX","params":{}})",
    R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})",
    R"({"action":"SET_TRACK_FX","track_id":"t","params":{}})",
    R"({"action":"SET_TRACK_FX_LIVE","track_id":"t","params":{}})",
    R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":false}})",
    R"({"action":"SET_TRACK_FX_ORDER","track_id":"t","order":[]})",
    R"({"action":"SHUTDOWN"})",
};

TEST(Dispatcher, NoBuiltCommandIsAnsweredAsUnsupported) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    for (const char* frame : kBuiltFrames) {
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        handle_action_text(frame, kClient, t->app());
        while (auto ev = rx.try_recv()) EXPECT_EQ((*ev)->find("ENGINE_UNSUPPORTED_ACTION"), std::string::npos) << frame;
        EXPECT_EQ(logs.count_starting_with("Malformed action payload"), 0u) << frame;
    }
}

TEST(Dispatcher, CommandsWithoutAnArmAreStillUnsupported) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    for (const char* frame : {R"({"action":"GET_MIDI_DEVICES"})", R"({"action":"SEND_MIDI_SYSEX","track_id":"t","data_b64":"8H73"})"}) {
        handle_action_text(frame, kClient, t->app());
        auto ev = rx.try_recv();
        ASSERT_TRUE(ev.has_value()) << frame;
        EXPECT_NE((*ev)->find("ENGINE_UNSUPPORTED_ACTION"), std::string::npos) << frame;
    }
}

// A client repeating one bad command gets every reply; the log gets the
// first repeats and later a count of the rest.
TEST(Dispatcher, RepeatedUnsupportedActionsWarnALimitedNumberOfTimes) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    constexpr int kFrames = 150;
    for (int i = 0; i < kFrames; ++i) handle_action_text(R"({"action":"FLOOD_ME"})", kClient, t->app());
    int replies = 0;
    while (rx.try_recv().has_value()) ++replies;
    EXPECT_EQ(replies, kFrames);
    const std::size_t warned = logs.count_starting_with("Unsupported action 'FLOOD_ME'");
    EXPECT_GE(warned, 1u);
    EXPECT_LE(warned, 40u);
    handle_action_text(R"({"action":"OTHER_ONE"})", kClient, t->app());
    EXPECT_EQ(logs.count_starting_with("Unsupported action 'OTHER_ONE'"), 1u);
    EXPECT_GE(logs.count_starting_with(" more unsupported-action warning(s) were not logged"), 1u);
}

TEST(RepeatLimiter, HoldsBackOnlyRepeatsOfOneLineWithinTheWindow) {
    RepeatLimiter limiter(2, std::chrono::milliseconds(1000));
    const auto t0 = std::chrono::steady_clock::now();
    struct Step {
        const char* key;
        int at_ms;
        bool log;
        std::uint64_t suppressed;
    };
    const Step steps[] = {
        {"a", 0, true, 0},    {"a", 1, true, 0},    {"a", 2, false, 0}, {"a", 3, false, 0},
        {"b", 4, true, 2},    {"a", 5, true, 0},    {"a", 6, true, 0},  {"a", 7, false, 0},
        {"a", 1010, true, 1}, {"a", 1011, true, 0}, {"a", 1012, false, 0},
    };
    for (const Step& s : steps) {
        const auto got = limiter.admit(s.key, t0 + std::chrono::milliseconds(s.at_ms));
        EXPECT_EQ(got.log, s.log) << s.key << " at " << s.at_ms;
        if (s.log) {
            EXPECT_EQ(got.suppressed, s.suppressed) << s.key << " at " << s.at_ms;
        }
    }
}

// Whatever may wait on files, devices, plug-ins or renders stays off the
// connection's strand; commands that only edit the session run on it.
TEST(Dispatcher, CommandPathsKeepBlockingWorkOffTheStrand) {
    using K = EngineActionKind;
    const std::pair<K, CommandPath> cases[] = {
        {K::Unknown, CommandPath::Inline},      {K::SetFader, CommandPath::Inline},
        {K::Play, CommandPath::Inline},         {K::Stop, CommandPath::Inline},
        {K::SetBpm, CommandPath::Inline},       {K::ExportMix, CommandPath::Pool},
        {K::BounceTrack, CommandPath::Pool},    {K::Record, CommandPath::Pool},
        {K::SetAudioDevice, CommandPath::Pool}, {K::DuplicateTrack, CommandPath::Pool},
        {K::Shutdown, CommandPath::Thread},     {K::SetSampler, CommandPath::Thread},
        {K::ScanPlugins, CommandPath::Thread},  {K::WarpClip, CommandPath::Thread},
    };
    for (const auto& [kind, path] : cases) EXPECT_EQ(command_path(kind), path) << engine_action_tag(kind);
}

}  // namespace
}  // namespace kv::server
