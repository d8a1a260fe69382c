#include "server/midi/midi_input.hpp"

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <mutex>
#include <tuple>
#include <algorithm>

#include "../dispatch/dispatch_fixture.hpp"
#include "server/midi/live_input_snapshot.hpp"
#include "server/midi/midi_io.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;

// A played note as the audio thread would receive it.
struct Played {
    std::string track;
    int note = 0;
    int velocity = 0;  // 0: a note-off
    friend bool operator==(const Played&, const Played&) = default;
};
std::ostream& operator<<(std::ostream& os, const Played& p) {
    return os << p.track << ":" << p.note << "/" << p.velocity;
}

class MidiInput : public DispatchTest {
protected:
    MidiInput() { port.name = "Keys:Out"; }

    // The session edits these tests make directly stand in for dispatched
    // commands, which publish what the input path reads.
    void message(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
        publish_live_input_snapshot(app());
        handle(status, d1, d2);
    }
    void handle(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
        const std::array<std::uint8_t, 3> bytes{status, d1, d2};
        const auto m = accept_midi_input(bytes, 1, 0.0);
        if (m) handle_midi_input(app(), port, *m);
    }
    std::vector<Played> played() {
        std::vector<Played> out;
        for (auto& c : commands()) {
            if (auto* on = std::get_if<audio::AudioCommand::LiveNoteOn>(&c.payload)) {
                out.push_back({std::string(on->event.track_id.view()), on->event.note, on->event.velocity});
            } else if (auto* off = std::get_if<audio::AudioCommand::LiveNoteOff>(&c.payload)) {
                out.push_back({std::string(off->track_id.view()), off->note, 0});
            }
        }
        return out;
    }
    std::vector<nlohmann::json> input_events() {
        std::vector<nlohmann::json> out;
        for (auto& e : events()) {
            const std::string name = e.value("event", "");
            if (name == "MIDI_INPUT_NOTE" || name == "MIDI_INPUT_ARTICULATION") out.push_back(e);
        }
        return out;
    }

    // An instrument track as ADD_TRACK makes it (velocity scale 1).
    core::Track& instrument(const std::string& id, const std::string& kind = "instrument") {
        core::Track& t = add_track(id, id, kind);
        t.midi_velocity_scale = 1.0;
        return t;
    }

    MidiInputPortState port;
};

TEST_F(MidiInput, MessagesTheInputPathIgnores) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool accepted;
    };
    const Case cases[] = {
        {{0x90, 60, 100}, true}, {{0x80, 60, 0}, true},  {{0xB3, 64, 127}, true}, {{0x90, 60}, false},
        {{0x90, 0x80, 1}, false}, {{0x90, 1, 0x90}, false}, {{0xC0, 1, 0}, false},  {{0xE0, 0, 64}, false},
        {{0xF0, 1, 0xF7}, false}, {{0xD0, 1, 1}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(accept_midi_input(c.bytes, 1, 0.0).has_value(), c.accepted);
}

TEST_F(MidiInput, TheArmedInstrumentTrackPlaysAndThePedalHoldsTheRelease) {
    instrument("audio", "audio").armed = true;
    instrument("keys").armed = true;
    message(0x90, 69, 100);
    message(0xB0, 64, 127);
    message(0x80, 69, 0);
    EXPECT_EQ(played(), (std::vector<Played>{{"keys", 69, 100}}));
    message(0xB0, 64, 0);
    EXPECT_EQ(played(), (std::vector<Played>{{"keys", 69, 0}}));
    const auto ev = input_events();
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_EQ(ev[0]["on"], true);
    EXPECT_EQ(ev[0]["track_id"], "keys");
    EXPECT_EQ(ev[1]["on"], false);
    EXPECT_EQ(ev[1]["velocity"], 0);
}

TEST_F(MidiInput, ANoteOffStopsWhatItsNoteOnStartedAfterTheRoutingChanged) {
    instrument("keys");
    set_live_input(app(), {{{"keys", "", nlohmann::json::parse(R"([{"enabled":true,"actions":[{"op":"addData1","value":12}]}])"), std::nullopt}},
                           {}, {}, std::nullopt, std::nullopt, true});
    message(0x90, 57, 100);
    set_live_input(app(), {{}, {}, {}, std::nullopt, std::nullopt, true});  // no targets now
    message(0x90, 57, 0);  // note-on with velocity 0 is a note-off
    EXPECT_EQ(played(), (std::vector<Played>{{"keys", 69, 100}, {"keys", 69, 0}}));
}

TEST_F(MidiInput, TargetsFilterByPortChannelAndEngineRoutesAndPlayEachTrackOnce) {
    instrument("a");
    instrument("b");
    instrument("c");
    instrument("d");
    state().tracks[2].midi_channel = 2;
    using W = core::LiveInputTargetWire;
    set_live_input(app(), {{W{"a", "keys:out", {}, {}}, W{"a", "", {}, {}}, W{"b", "Other:Out", {}, {}},
                            W{"c", "", {}, {}}, W{"nobody", "", {}, {}}},
                           {}, {}, std::nullopt, std::nullopt, true});
    message(0x90, 60, 100);  // channel index 0: c wants channel 2
    message(0x91, 61, 100);
    EXPECT_EQ(played(), (std::vector<Played>{{"a", 60, 100}, {"a", 61, 100}, {"c", 61, 100}}));
    // engine_routes false: no track with a target plays, the armed one does
    // only when no target names a playable track.
    state().tracks[3].armed = true;
    set_live_input(app(), {{W{"a", "", {}, {}}}, {}, {}, std::nullopt, std::nullopt, false});
    message(0x90, 62, 100);
    set_live_input(app(), {{W{"nobody", "", {}, {}}}, {}, {}, std::nullopt, std::nullopt, false});
    message(0x90, 63, 100);
    EXPECT_EQ(played(), (std::vector<Played>{{"d", 63, 100}}));
}

TEST_F(MidiInput, AKeyswitchSwitchesTheArticulationAndIsNotPlayed) {
    instrument("keys");
    const auto map = nlohmann::json::parse(R"({"articulations":[
        {"id":"arco","trigger":{"kind":"keyswitch","note":24}},
        {"id":"up","trigger":{"kind":"keyswitch","note":25},"transpose":12,"velocityScale":0.5}]})");
    set_live_input(app(), {{{"keys", "", std::nullopt, map}}, {}, {}, std::nullopt, std::nullopt, true});
    message(0x90, 25, 100);
    message(0x90, 60, 100);
    message(0x90, 120, 100);  // 132 is out of range: not heard
    EXPECT_EQ(played(), (std::vector<Played>{{"keys", 72, 50}}));
    const auto ev = input_events();
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_EQ(ev[0], (nlohmann::json{{"event", "MIDI_INPUT_ARTICULATION"}, {"articulation_id", "up"}}));
    EXPECT_EQ(ev[1]["note"], 72);
}

// A schedule rebuild holds the session lock for as long as it takes; a
// note arriving meanwhile plays from the published snapshot at once.
TEST_F(MidiInput, ANotePlaysWhileTheSessionLockIsHeld) {
    instrument("keys").armed = true;
    publish_live_input_snapshot(app());
    std::future<void> note;
    {
        std::unique_lock session(app().engine_state->mutex);
        note = std::async(std::launch::async, [&] { handle(0x90, 60, 100); });
        const bool done = note.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        session.unlock();
        EXPECT_TRUE(done) << "the note waited for the session lock";
    }
    note.get();
    EXPECT_EQ(played(), (std::vector<Played>{{"keys", 60, 100}}));
}

// While live input runs, a dispatched track edit is published before the
// next note: arming another track moves the notes there; SET_LIVE_INPUT
// publishes its targets.
TEST_F(MidiInput, DispatchedEditsReachTheNextNote) {
    instrument("a").armed = true;
    instrument("b");
    app().midi->live_input_running = true;
    publish_live_input_snapshot(app());
    handle(0x90, 60, 100);
    send(R"({"action":"ARM_TRACK","track_id":"a","armed":false})");
    send(R"({"action":"ARM_TRACK","track_id":"b","armed":true})");
    handle(0x90, 61, 100);
    set_live_input(app(), {{{"a", "", std::nullopt, std::nullopt}}, {}, {}, std::nullopt, std::nullopt, true});
    handle(0x90, 62, 100);
    EXPECT_EQ(played(), (std::vector<Played>{{"a", 60, 100}, {"b", 61, 100}, {"a", 62, 100}}));
}

// A keyboard playing 10,000 messages in one second: each reaches the audio
// command channels, or is counted where it was dropped (the input queue or
// a full command channel), and none is played twice.
TEST_F(MidiInput, TenThousandMessagesInASecondArePlayedOnceOrCountedAsDropped) {
    instrument("keys").armed = true;
    publish_live_input_snapshot(app());
    auto [tx, rx] = core::bounded_channel<MidiInputMessage>(kMidiInputQueueCapacity);
    std::atomic<std::uint64_t> dropped{0};
    std::thread worker([&, rx = std::move(rx)]() mutable {
        for (;;) {
            auto m = rx.recv_timeout(std::chrono::milliseconds(100));
            if (m) {
                handle_midi_input(app(), port, *m);
            } else if (m.error() == core::TryRecvError::Disconnected) {
                return;
            }
        }
    });
    std::atomic<bool> done{false};
    std::vector<Played> got;
    std::thread audio([&] {
        // Drains the command channels as the audio thread would.
        for (;;) {
            const bool last = done.load();
            for (Played& p : played()) got.push_back(std::move(p));
            if (last) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    constexpr int kMessages = 10000;
    std::vector<Played> sent;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
        const auto note = static_cast<std::uint8_t>(36 + (i / 2) % 60);
        const bool on = i % 2 == 0;
        const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(on ? 0x90 : 0x80), note,
                                                static_cast<std::uint8_t>(on ? 100 : 0)};
        queue_midi_input(tx, dropped, 1, bytes);
        sent.push_back({"keys", note, on ? 100 : 0});
        if (i % 10 == 9) std::this_thread::sleep_until(start + std::chrono::microseconds(100 * (i + 1)));
    }
    tx = {};  // the port closes
    worker.join();
    done = true;
    audio.join();
    const std::uint64_t refused = app().commands->refused_commands->load();
    EXPECT_EQ(got.size() + dropped.load() + refused, static_cast<std::size_t>(kMessages));
    // Nothing is played more often than it was sent (the priority channel
    // may overflow into the general one, so arrival order is not compared).
    std::map<std::pair<int, int>, int> balance;  // (note, velocity) -> sent minus played
    for (const Played& p : sent) ++balance[std::pair{p.note, p.velocity}];
    for (const Played& p : got) {
        EXPECT_EQ(p.track, "keys");
        const int left = --balance[std::pair{p.note, p.velocity}];
        EXPECT_GE(left, 0) << "played more often than sent: " << p;
    }
}

// Harmonizer keys as the audio thread receives them: (track, note, on).
std::vector<std::tuple<std::string, int, bool>> harmonizer_keys(std::vector<audio::AudioCommand> commands) {
    std::vector<std::tuple<std::string, int, bool>> out;
    for (auto& c : commands) {
        if (auto* k = std::get_if<audio::AudioCommand::HarmonizerNote>(&c.payload)) {
            out.emplace_back(std::string(k->track_id.view()), k->note, k->on);
        }
        EXPECT_FALSE(std::holds_alternative<audio::AudioCommand::ClearHarmonizerNotes>(c.payload))
            << "every key was cleared";
    }
    return out;
}

// A harmonizer keyed by held notes hears a port's keys whether or not any
// track plays them, and the pedal holds the release like the note's.
TEST_F(MidiInput, PortKeysReachTheHarmonizersThatFollowHeldNotes) {
    add_track("voc", "voc", "audio");
    state().track_fx_params["voc"].harm_on = 1;
    state().track_fx_params["voc"].harm_keySource = 3;
    state().track_fx_params["other"].harm_on = 1;  // follows no keys
    message(0x90, 64, 100);  // no track takes it
    EXPECT_EQ(harmonizer_keys(commands()), (std::vector<std::tuple<std::string, int, bool>>{{"voc", 64, true}}));
    message(0xB0, 64, 127);
    message(0x80, 64, 0);
    EXPECT_TRUE(harmonizer_keys(commands()).empty()) << "released while the pedal was down";
    message(0xB0, 64, 0);
    EXPECT_EQ(harmonizer_keys(commands()), (std::vector<std::tuple<std::string, int, bool>>{{"voc", 64, false}}));
    EXPECT_FALSE(port.harmonizer_keys.any());
}

// Closing a port releases the keys it holds, played or not, and leaves
// every other key (another port's, a note command's) held.
TEST_F(MidiInput, ClosingAPortReleasesOnlyTheKeysItHolds) {
    instrument("keys").armed = true;
    state().track_fx_params["voc"].harm_on = 1;
    state().track_fx_params["voc"].harm_keySource = 3;
    auto closing = std::make_shared<MidiInputPortState>();
    closing->name = "Closing:Out";
    auto staying = std::make_shared<MidiInputPortState>();
    staying->name = "Staying:Out";
    {
        std::lock_guard lock(app().midi->inputs_mutex);
        app().midi->input_states[closing->name] = closing;
        app().midi->input_states[staying->name] = staying;
    }
    publish_live_input_snapshot(app());
    const auto press = [&](MidiInputPortState& p, std::uint8_t note) {
        const std::array<std::uint8_t, 3> bytes{0x90, note, 100};
        handle_midi_input(app(), p, *accept_midi_input(bytes, 1, 0.0));
    };
    press(*closing, 60);
    press(*staying, 67);
    send(R"({"action":"MIDI_NOTE_ON","note":72,"velocity":100})");
    (void)commands();
    set_live_input(app(), {{}, {}, {}, std::nullopt, std::nullopt, true});
    state().tracks.front().armed = false;  // nothing would play a new key
    publish_live_input_snapshot(app());
    press(*closing, 62);  // keyed, played nowhere
    (void)commands();
    close_midi_input_port(app(), "Closing:Out");
    auto keys = harmonizer_keys(commands());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::tuple<std::string, int, bool>>{{"voc", 60, false}, {"voc", 62, false}}));
    EXPECT_TRUE(staying->harmonizer_keys.test(67));
}

}  // namespace
}  // namespace kv::server
