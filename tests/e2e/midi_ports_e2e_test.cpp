// MIDI ports of the real engine under a private dummy JACK server, with a
// sender client (a keyboard) and a receiver client (an external synth) of
// the test's own. Every wait takes the event or message it wants and lets
// others pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../platform/audio/jack_midi_peer.hpp"
#include "../platform/audio/jack_server.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using MidiBytes = std::vector<int>;
using namespace std::chrono_literals;

constexpr const char* kSenderPort = "kv-test-sender:out";
constexpr const char* kReceiverPort = "kv-test-receiver:in";

// What the receiver client got, in order.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<MidiBytes> got;  // guarded by mutex

    // Waits until `want` appears, in this order, among the messages after
    // `from` (others may come between); returns the index after the last.
    std::optional<std::size_t> wait_for_sequence(const std::vector<MidiBytes>& want, std::size_t from = 0,
                                                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        std::optional<std::size_t> end;
        cv.wait_for(lock, limit, [&] {
            std::size_t k = 0;
            for (std::size_t i = from; i < got.size() && k < want.size(); ++i) {
                if (got[i] == want[k] && ++k == want.size()) end = i + 1;
            }
            return end.has_value();
        });
        return end;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return got.size();
    }
    std::vector<MidiBytes> since(std::size_t from) {
        std::lock_guard lock(mutex);
        return {got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())), got.end()};
    }
};

std::string dump(const std::vector<MidiBytes>& messages) {
    std::string out;
    for (const MidiBytes& m : messages) {
        out += out.empty() ? "[" : " [";
        for (std::size_t i = 0; i < m.size(); ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", m[i] & 0xFF);
            out += (i ? " " : "") + std::string(hex);
        }
        out += "]";
    }
    return out.empty() ? "nothing" : out;
}

void on_receiver(Inbox& inbox, std::span<const std::uint8_t> m) {
    {
        std::lock_guard lock(inbox.mutex);
        inbox.got.emplace_back(m.begin(), m.end());
    }
    inbox.cv.notify_all();
}

class MidiPortsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!jack_.spawned()) GTEST_SKIP() << jack_.failure();
        ASSERT_TRUE(jack_.running()) << jack_.failure();
        using testing::JackMidiPeer;
        sender_ = std::make_unique<JackMidiPeer>("kv-test-sender", "out", JackMidiPeer::Direction::Send);
        receiver_ = std::make_unique<JackMidiPeer>("kv-test-receiver", "in", JackMidiPeer::Direction::Receive,
                                                   [this](std::span<const std::uint8_t> m) { on_receiver(inbox_, m); });
        ASSERT_TRUE(sender_->ok() && receiver_->ok()) << "the test's own JACK clients did not open";
        root_ = std::filesystem::temp_directory_path() / ("kv-midi-ports-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        engine_ = start_listening_engine(EngineEnv{{"LOCALAPPDATA", root_.string()},
                                                   {"KV_ENGINE_TOKEN", std::nullopt},
                                                   {"KV_MIDI_API", "jack"},
                                                   {"NO_COLOR", "1"}});
        if (!engine_) FAIL() << "the engine did not start listening on port " << kPort;
    }
    void TearDown() override {
        // The test's own clients leave first. The engine ends without
        // closing its MIDI clients, and the synchronous server then waits
        // for them a client time-out per cycle before it takes any other
        // request: a client closed after that waited up to minutes.
        sender_.reset();
        receiver_.reset();
        shut_down_engine(engine_);
        // The server's own words say which client it waited for; its log
        // lives in this test's private /tmp and goes with it.
        if (HasFailure()) std::cerr << "jackd -n kv-midi-e2e in the failed test" << jack_.output_tail() << '\n';
        std::filesystem::remove_all(root_);
    }

    void play(std::vector<std::uint8_t> bytes) { ASSERT_TRUE(sender_->send(bytes)); }

    static void add_track(Client& ws, const std::string& id, int channel) {
        ws.send_json({{"action", "ADD_TRACK"}, {"kind", "instrument"}, {"name", id}, {"track_id", id}});
        ws.send_json({{"action", "SET_TRACK_MIDI_CHANNEL"}, {"track_id", id}, {"channel", channel}});
        ASSERT_TRUE(ws.wait([&](const Json& e) {
                          return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == id;
                      }).is_object());
    }

    static Json wait_note(Client& ws, bool on) {
        return ws.wait([&](const Json& e) { return e.value("event", "") == "MIDI_INPUT_NOTE" && e.value("on", !on) == on; });
    }

    // Plays a message until the engine announces what it causes. JACK drops
    // the MIDI events of a client that misses its cycle on a loaded machine,
    // so a key that went unheard is pressed again, as a player would.
    Json play_until(Client& ws, std::vector<std::uint8_t> bytes, const std::function<bool(const Json&)>& want,
                    std::vector<Json>* passed = nullptr) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            play(bytes);
            Json got = ws.wait(want, 5s, passed);
            if (got.is_object()) return got;
        }
        return {};
    }
    Json play_note(Client& ws, std::vector<std::uint8_t> bytes, bool on) {
        return play_until(ws, std::move(bytes), [on](const Json& e) {
            return e.value("event", "") == "MIDI_INPUT_NOTE" && e.value("on", !on) == on;
        });
    }

    // The engine owns the inputs and has opened the sender's port.
    static void take_inputs(Client& ws) {
        ws.send_json({{"action", "SET_MIDI_OWNERSHIP"}, {"engine", true}});
        const Json devices = ws.wait([](const Json& e) {
            if (e.value("event", "") != "MIDI_DEVICES") return false;
            for (const auto& p : e["inputs"]) {
                if (p.value("id", "") == kSenderPort && p.value("enabled", false)) return true;
            }
            return false;
        });
        ASSERT_TRUE(devices.is_object()) << "the sender's port was not listed as enabled";
        const auto& in = devices["inputs"];
        const auto port = std::find_if(in.begin(), in.end(), [](const Json& p) { return p["id"] == kSenderPort; });
        EXPECT_EQ(*port, (Json{{"id", kSenderPort}, {"name", kSenderPort}, {"is_input", true}, {"enabled", true}}));
        bool receiver_listed = false;
        for (const auto& p : devices["outputs"]) receiver_listed |= p == Json{{"id", kReceiverPort}, {"name", kReceiverPort}, {"is_input", false}, {"enabled", false}};
        EXPECT_TRUE(receiver_listed) << devices.dump();
    }

    // Synchronous, with a generous client time-out: a cycle waits for the
    // test's receiver, however loaded the machine. Asynchronous, a receiver
    // that misses its cycle loses that cycle's messages whatever the engine
    // sent.
    testing::JackServer jack_{"kv-midi-e2e", 128, 0, {"-S", "-t", "10000"}};
    std::unique_ptr<testing::JackMidiPeer> sender_;
    std::unique_ptr<testing::JackMidiPeer> receiver_;
    Inbox inbox_;
    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(MidiPortsE2E, OutputPortGetsProgramSysexAndControllers) {
    Client ws;
    add_track(ws, "keys", 3);
    add_track(ws, "pad", 1);
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_RIG"}, {"track_id", "keys"},
                  {"rig", {{"bankMsb", 1}, {"bankLsb", 5}, {"program", 10}}}});
    ws.send_json({{"action", "SET_TRACK_MIDI_OUTPUT"}, {"track_id", "keys"}, {"output_id", kReceiverPort}});
    // The output's JACK client opens after the engine's own audio client,
    // and a loaded server may refuse each for seconds before it takes them
    // (the engine asks again for up to 15 s): the first message waits for both.
    auto at = inbox_.wait_for_sequence({{0xB2, 0x00, 0x01}, {0xB2, 0x20, 0x05}, {0xC2, 0x0A}}, 0, 60s);
    ASSERT_TRUE(at.has_value()) << "no bank and program change";
    // System exclusive and short messages travel apart and may pass each
    // other; the controllers below are looked for from here.
    const std::size_t after_program = *at;

    // Invalid base64 and a lone F0 send nothing; the framed message goes once.
    ws.send_json({{"action", "SEND_MIDI_SYSEX"}, {"track_id", "keys"}, {"data_b64", "8H5/BgH3!"}});
    ws.send_json({{"action", "SEND_MIDI_SYSEX"}, {"track_id", "keys"}, {"data_b64", "8A=="}});
    ws.send_json({{"action", "SEND_MIDI_SYSEX"}, {"track_id", "keys"}, {"data_b64", "8H5/BgH3"}});
    const MidiBytes sysex{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    at = inbox_.wait_for_sequence({sysex}, *at);
    ASSERT_TRUE(at.has_value()) << "no system exclusive";
    EXPECT_EQ(inbox_.since(*at - 1).front(), sysex);

    ws.send_json({{"action", "SET_TRACK_MIDI_OUTPUT"}, {"track_id", "pad"}, {"output_id", kReceiverPort}});
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "pad"}, {"value", 0.5}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "pad"}, {"value", -0.5}});
    at = inbox_.wait_for_sequence({{0xB0, 0x07, 0x40}, {0xB0, 0x0A, 0x20}}, after_program);
    ASSERT_TRUE(at.has_value()) << "no fader and pan controllers";
    for (const MidiBytes& m : inbox_.since(0)) EXPECT_NE(m, (MidiBytes{0xF0})) << "a lone F0 went out";
}

TEST_F(MidiPortsE2E, InputNotesKeyswitchesAndThePedal) {
    Client ws;
    add_track(ws, "keys", 0);
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "keys"}, {"armed", true}});
    ASSERT_TRUE(ws.wait_event("TRACK_PATCHED").is_object());
    take_inputs(ws);

    // The armed track plays the note; on and off are announced.
    Json on = play_note(ws, {0x90, 69, 100}, true);
    ASSERT_TRUE(on.is_object()) << "no MIDI_INPUT_NOTE on";
    EXPECT_EQ(on["note"], 69);
    EXPECT_EQ(on["velocity"], 100);
    EXPECT_EQ(on["track_id"], "keys");
    EXPECT_GE(on["age_ms"].get<double>(), 0.0);
    Json off = play_note(ws, {0x80, 69, 0}, false);
    ASSERT_TRUE(off.is_object());
    EXPECT_EQ(off["note"], 69);
    EXPECT_EQ(off["velocity"], 0);

    // A transformer adding 12 turns 57 into 69.
    ws.send_json({{"action", "SET_LIVE_INPUT"}, {"engine_routes", true},
                  {"targets", {{{"track_id", "keys"},
                                {"transformer", {{{"enabled", true}, {"actions", {{{"op", "addData1"}, {"value", 12}}}}}}}}}}});
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});  // orders the install before the note
    ASSERT_TRUE(ws.wait_event("SNAPSHOT").is_object());
    on = play_note(ws, {0x90, 57, 90}, true);
    ASSERT_TRUE(on.is_object());
    EXPECT_EQ(on["note"], 69);
    off = play_note(ws, {0x80, 57, 0}, false);
    ASSERT_TRUE(off.is_object());
    EXPECT_EQ(off["note"], 69);

    // A keyswitch is not heard, switches the articulation once and sends its
    // controller to the track's output port.
    ws.send_json({{"action", "SET_TRACK_MIDI_OUTPUT"}, {"track_id", "keys"}, {"output_id", kReceiverPort}});
    ws.send_json({{"action", "SET_LIVE_INPUT"}, {"engine_routes", true},
                  {"targets", {{{"track_id", "keys"},
                                {"expression_map", {{"articulations", {{{"id", "pizz"},
                                                                        {"trigger", {{"kind", "keyswitch"}, {"note", 24}}},
                                                                        {"output", {{"kind", "cc"}, {"cc", 32}, {"value", 7}}}}}}}}}}}});
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    ASSERT_TRUE(ws.wait_event("SNAPSHOT").is_object());
    const std::size_t before = inbox_.size();
    std::vector<Json> passed;
    const Json articulation = play_until(
        ws, {0x90, 24, 100}, [](const Json& e) { return e.value("event", "") == "MIDI_INPUT_ARTICULATION"; }, &passed);
    ASSERT_TRUE(articulation.is_object());
    EXPECT_EQ(articulation, (Json{{"event", "MIDI_INPUT_ARTICULATION"}, {"articulation_id", "pizz"}}));
    EXPECT_TRUE(inbox_.wait_for_sequence({{0xB0, 32, 7}}, before).has_value()) << "no articulation controller";
    play({0x80, 24, 0});

    // A note-off while the pedal is down holds the note until the pedal rises.
    play({0xB0, 64, 127});
    on = play_note(ws, {0x90, 60, 100}, true);
    ASSERT_TRUE(on.is_object());
    EXPECT_EQ(on["note"], 60);  // not the keyswitch
    play({0x80, 60, 0});
    // A later note's start shows the note-off has been handled.
    std::vector<Json> early;
    ASSERT_TRUE(play_until(
                    ws, {0x90, 62, 100},
                    [](const Json& e) { return e.value("event", "") == "MIDI_INPUT_NOTE" && e.value("note", 0) == 62; },
                    &early)
                    .is_object());
    for (const Json& e : early) EXPECT_NE(e.value("event", ""), "MIDI_INPUT_NOTE") << "released while the pedal was down";
    play({0x80, 62, 0});
    std::vector<int> released;
    for (int i = 0; i < 2; ++i) {
        // A second pedal-up finds nothing held.
        off = i == 0 ? play_note(ws, {0xB0, 64, 0}, false) : wait_note(ws, false);
        ASSERT_TRUE(off.is_object());
        released.push_back(off["note"].get<int>());
    }
    EXPECT_EQ(released, (std::vector<int>{60, 62}));  // in note order once the pedal rises
    for (const Json& e : passed) {
        if (e.value("event", "") == "MIDI_INPUT_NOTE") {
            EXPECT_NE(e.value("note", 0), 24) << "the keyswitch was played";
        }
    }
}

// A routed track's clip note goes to its port on the track's channel, the
// note-off at the note's end.
TEST_F(MidiPortsE2E, ClipNotesOfARoutedTrackReachItsPort) {
    Client ws;
    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    ASSERT_TRUE(ws.wait_event("NATIVE_OUTPUT_OWNER_CHANGED").is_object());
    add_track(ws, "keys", 3);
    ws.send_json({{"action", "SET_TRACK_MIDI_OUTPUT"}, {"track_id", "keys"}, {"output_id", kReceiverPort}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" &&
                             e["track"].value("midi_output_id", Json()) == kReceiverPort;
                  }).is_object());
    const Json note = {{"id", "n1"}, {"start_beats", 0.5}, {"length_beats", 0.5},
                       {"note", 60}, {"velocity", 100},    {"channel", 0}};
    ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "keys"}, {"clip_id", "c"}, {"name", "C"}, {"kind", "midi"},
                  {"start_beats", 0.0}, {"length_beats", 2.0}, {"midi_notes", Json::array({note})}});
    ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
    const std::size_t before = inbox_.size();
    ws.send_json({{"action", "PLAY"}});
    // The engine's output holds what it sends until its connection runs and
    // the synchronous server waits for the receiver, so nothing is lost; a
    // loaded machine only takes longer to start the transport and its port.
    const auto at = inbox_.wait_for_sequence({{0x92, 0x3C, 0x64}, {0x82, 0x3C, 0x00}}, before, 90s);
    ws.send_json({{"action", "STOP"}});
    ASSERT_TRUE(at.has_value()) << "the clip note did not reach the port; the port got " << dump(inbox_.since(before));
    std::size_t ons = 0;
    for (const MidiBytes& m : inbox_.since(before)) ons += m == MidiBytes{0x92, 0x3C, 0x64} ? 1 : 0;
    EXPECT_EQ(ons, 1U) << "the note went out more than once";
}

// A note from the keyboard plays the armed synth track into an export: a
// 440 Hz sine from the moment it arrives.
TEST_F(MidiPortsE2E, AnInputNotePlaysTheArmedSynthIntoTheExport) {
    Client ws;
    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    ASSERT_TRUE(ws.wait_event("NATIVE_OUTPUT_OWNER_CHANGED").is_object());
    add_track(ws, "lead", 0);
    const Json voice = {{"osc1_wave", 0}, {"osc2_level", 0}, {"cutoff", 20000}, {"resonance", 0.7071},
                        {"attack", 0.001}, {"decay", 0.001}, {"sustain", 1},    {"release", 0.05}};
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", "lead"}, {"preset", "synth"},
                  {"voice", voice}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == "lead" &&
                             e["track"].contains("instrument_voice");
                  }).is_object());
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "lead"}, {"armed", true}});
    ASSERT_TRUE(ws.wait_event("TRACK_PATCHED").is_object());
    take_inputs(ws);

    const auto path = root_ / "live.wav";
    ws.send_json({{"action", "EXPORT_MIX"}, {"path", path.string()}, {"start_beats", 0.0}, {"end_beats", 8.0},
                  {"bit_depth", 32}, {"request_id", 7}});
    const auto progress = [&](double at_least) {
        return ws.wait([&](const Json& e) {
            return e.value("event", "") == "EXPORT_PROGRESS" && e["ratio"].is_number() &&
                   e["ratio"].get<double>() >= at_least;
        });
    };
    ASSERT_TRUE(progress(0.1).is_object()) << "the export does not roll";
    const Json on = play_note(ws, {0x90, 69, 127}, true);
    ASSERT_TRUE(on.is_object());
    EXPECT_EQ(on["track_id"], "lead");
    ASSERT_TRUE(progress(0.6).is_object());
    ASSERT_TRUE(play_note(ws, {0x80, 69, 0}, false).is_object());
    const Json done = await_export_end(ws, 7);
    ASSERT_EQ(done.value("event", ""), "EXPORT_DONE") << done.dump();
    const auto wav = read_wav(path);
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->channels, 2);
    std::size_t onset = wav->frames();
    for (std::size_t k = 0; k < wav->frames() && onset == wav->frames(); ++k) {
        if (std::abs(wav->samples[2 * k]) > 1e-4F) onset = k;
    }
    // The note sounded from at least a tenth into the 4 s export until at
    // least 60 % of it: a quarter second after its start lies inside.
    ASSERT_GE(onset, frame_at(0.3)) << "sound before the note was played";
    ASSERT_LT(onset + frame_at(0.35), frame_at(2.4)) << "the note is missing from the export";
    const std::size_t from = onset + frame_at(0.05);
    const std::size_t to = from + frame_at(0.25);
    const double a440 = amplitude_at(*wav, 440.0, from, to);
    EXPECT_NEAR(a440, 0.175, 0.01);
    // Whole cycles of each in the window: a sine of 440 Hz has none of these.
    for (const double other : {220.0, 660.0, 880.0}) {
        EXPECT_LT(amplitude_at(*wav, other, from, to), 0.01 * a440) << other << " Hz";
    }
}

}  // namespace
}  // namespace kv::e2e
