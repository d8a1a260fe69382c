// MIDI ports of the real engine under a private dummy JACK server, with a
// sender client (a keyboard) and a receiver client (an external synth) of
// the test's own. Every wait takes the event or message it wants and lets
// others pass.
#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../platform/audio/jack_server.hpp"
#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<int>;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 44322;
constexpr const char* kSenderPort = "kv-test-sender:out";
constexpr const char* kReceiverPort = "kv-test-receiver:in";

class Client : public test::WsClient {
  public:
    Client() : WsClient(kPort, "/ws", {}, 10s) {}
};

// What the receiver client got, in order.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Bytes> got;  // guarded by mutex

    // Waits until `want` appears, in this order, among the messages after
    // `from` (others may come between); returns the index after the last.
    std::optional<std::size_t> wait_for_sequence(const std::vector<Bytes>& want, std::size_t from = 0,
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
    std::vector<Bytes> since(std::size_t from) {
        std::lock_guard lock(mutex);
        return {got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())), got.end()};
    }
};

void on_receiver(double /*stamp*/, std::vector<unsigned char>* m, void* user) {
    auto* inbox = static_cast<Inbox*>(user);
    {
        std::lock_guard lock(inbox->mutex);
        inbox->got.emplace_back(m->begin(), m->end());
    }
    inbox->cv.notify_all();
}

class MidiPortsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!jack_.running()) GTEST_SKIP() << "jackd did not start";
        sender_ = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "kv-test-sender");
        sender_->openVirtualPort("out");
        receiver_ = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, "kv-test-receiver");
        receiver_->ignoreTypes(false, true, true);
        receiver_->setCallback(&on_receiver, &inbox_);
        receiver_->openVirtualPort("in");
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
        shut_down_engine(engine_);
        sender_.reset();
        receiver_.reset();
        std::filesystem::remove_all(root_);
    }

    void play(std::vector<unsigned char> bytes) { sender_->sendMessage(&bytes); }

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

    testing::JackServer jack_{"kv-midi-e2e"};
    std::unique_ptr<RtMidiOut> sender_;
    std::unique_ptr<RtMidiIn> receiver_;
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
    auto at = inbox_.wait_for_sequence({{0xB2, 0x00, 0x01}, {0xB2, 0x20, 0x05}, {0xC2, 0x0A}});
    ASSERT_TRUE(at.has_value()) << "no bank and program change";

    // Invalid base64 and a lone F0 send nothing; the framed message goes once.
    ws.send_json({{"action", "SEND_MIDI_SYSEX"}, {"track_id", "keys"}, {"data_b64", "8H5/BgH3!"}});
    ws.send_json({{"action", "SEND_MIDI_SYSEX"}, {"track_id", "keys"}, {"data_b64", "8A=="}});
    ws.send_json({{"action", "SEND_MIDI_SYSEX"}, {"track_id", "keys"}, {"data_b64", "8H5/BgH3"}});
    const Bytes sysex{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    at = inbox_.wait_for_sequence({sysex}, *at);
    ASSERT_TRUE(at.has_value()) << "no system exclusive";
    EXPECT_EQ(inbox_.since(*at - 1).front(), sysex);

    ws.send_json({{"action", "SET_TRACK_MIDI_OUTPUT"}, {"track_id", "pad"}, {"output_id", kReceiverPort}});
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "pad"}, {"value", 0.5}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "pad"}, {"value", -0.5}});
    at = inbox_.wait_for_sequence({{0xB0, 0x07, 0x40}, {0xB0, 0x0A, 0x20}}, *at);
    ASSERT_TRUE(at.has_value()) << "no fader and pan controllers";
    for (const Bytes& m : inbox_.since(0)) EXPECT_NE(m, (Bytes{0xF0})) << "a lone F0 went out";
}

TEST_F(MidiPortsE2E, InputNotesKeyswitchesAndThePedal) {
    Client ws;
    add_track(ws, "keys", 0);
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "keys"}, {"armed", true}});
    ASSERT_TRUE(ws.wait_event("TRACK_PATCHED").is_object());
    take_inputs(ws);

    // The armed track plays the note; on and off are announced.
    play({0x90, 69, 100});
    Json on = wait_note(ws, true);
    ASSERT_TRUE(on.is_object()) << "no MIDI_INPUT_NOTE on";
    EXPECT_EQ(on["note"], 69);
    EXPECT_EQ(on["velocity"], 100);
    EXPECT_EQ(on["track_id"], "keys");
    EXPECT_GE(on["age_ms"].get<double>(), 0.0);
    play({0x80, 69, 0});
    Json off = wait_note(ws, false);
    ASSERT_TRUE(off.is_object());
    EXPECT_EQ(off["note"], 69);
    EXPECT_EQ(off["velocity"], 0);

    // A transformer adding 12 turns 57 into 69.
    ws.send_json({{"action", "SET_LIVE_INPUT"}, {"engine_routes", true},
                  {"targets", {{{"track_id", "keys"},
                                {"transformer", {{{"enabled", true}, {"actions", {{{"op", "addData1"}, {"value", 12}}}}}}}}}}});
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});  // orders the install before the note
    ASSERT_TRUE(ws.wait_event("SNAPSHOT").is_object());
    play({0x90, 57, 90});
    on = wait_note(ws, true);
    ASSERT_TRUE(on.is_object());
    EXPECT_EQ(on["note"], 69);
    play({0x80, 57, 0});
    off = wait_note(ws, false);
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
    play({0x90, 24, 100});
    std::vector<Json> passed;
    const Json articulation = ws.wait_event("MIDI_INPUT_ARTICULATION", 10s, &passed);
    ASSERT_TRUE(articulation.is_object());
    EXPECT_EQ(articulation, (Json{{"event", "MIDI_INPUT_ARTICULATION"}, {"articulation_id", "pizz"}}));
    EXPECT_TRUE(inbox_.wait_for_sequence({{0xB0, 32, 7}}, before).has_value()) << "no articulation controller";
    play({0x80, 24, 0});

    // A note-off while the pedal is down holds the note until the pedal rises.
    play({0xB0, 64, 127});
    play({0x90, 60, 100});
    on = wait_note(ws, true);
    ASSERT_TRUE(on.is_object());
    EXPECT_EQ(on["note"], 60);  // not the keyswitch
    play({0x80, 60, 0});
    // A later note's start shows the note-off has been handled.
    play({0x90, 62, 100});
    std::vector<Json> early;
    ASSERT_TRUE(ws.wait([](const Json& e) { return e.value("event", "") == "MIDI_INPUT_NOTE" && e.value("note", 0) == 62; },
                        10s, &early)
                    .is_object());
    for (const Json& e : early) EXPECT_NE(e.value("event", ""), "MIDI_INPUT_NOTE") << "released while the pedal was down";
    play({0x80, 62, 0});
    play({0xB0, 64, 0});
    std::vector<int> released;
    for (int i = 0; i < 2; ++i) {
        off = wait_note(ws, false);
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

}  // namespace
}  // namespace kv::e2e
