// A track's insert tuning mode judged by what the project's CLAP test
// instrument receives (it writes every note, note expression and MIDI event
// to a log), and harmonizer keys played on a MIDI input port of a private
// dummy JACK server, judged from exports. Every wait takes the event it
// wants and lets others pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "../platform/audio/jack_midi_peer.hpp"
#include "../platform/audio/jack_server.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace tuning_harmony_e2e {
namespace {

using namespace std::chrono_literals;

// The lines of a text file from line `from` on.
std::vector<std::string> lines_of(const std::filesystem::path& path, std::size_t from) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; std::getline(in, line); ++i) {
        if (i >= from) out.push_back(line);
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + l + "\n";
    return out.empty() ? "  (nothing)\n" : out;
}

class InsertTuningE2E : public EngineTest {
  protected:
    void SetUp() override {
        make_fresh_root();
        log_ = root_ / "instrument-events.log";
        start_engine({{"KV_TEST_CLAP_NOTE_LOG", log_.string()}});
    }

    // Waits until the log holds a line `last` after line `from`; the lines
    // after `from` then.
    std::vector<std::string> logged_until(std::size_t from, const std::string& last) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::vector<std::string> got;
        while (std::chrono::steady_clock::now() < deadline) {
            got = lines_of(log_, from);
            if (std::find(got.begin(), got.end(), last) != got.end()) return got;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the instrument never logged \"" << last << "\"; it logged:\n" << joined(got);
        return got;
    }

    std::filesystem::path log_;
};

// The note 69 held with a 50-cent offset, under each mode in turn: "auto"
// hands the offset over as a tuning expression of the note, "mpe" as a
// pitch bend on a channel of the note's own (after setting that channel's
// bend range to 48 semitones), "off" drops it. The tuning master publishes
// the same 50 cents meanwhile; it serves programs outside the engine.
TEST_F(InsertTuningE2E, TheModeShapesWhatThePluginInstrumentReceives) {
    Client ws;
    claim_output(ws);
    // Each case plays one live note on one stream.
    play_at_largest_blocks(ws);
    add_track(ws, "inst", "midi");
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                  {"track_id", "inst"},
                  {"path", std::string(KV_TEST_CLAP_DIR) + "/kv-test-instrument.clap"},
                  {"plugin_id", "kv.test.sine"},
                  {"format", "CLAP"}});
    const Json loaded = ws.wait_event("INSTRUMENT_LOADED", 60s);
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    Json cents = Json::array();
    for (int n = 0; n < 128; ++n) cents.push_back(n == 69 ? 50.0 : 0.0);
    ws.send_json({{"action", "MTS_PUBLISH"}, {"cents", cents}});
    ASSERT_TRUE(ws.wait_event("MTS_STATUS").is_object());

    struct Case {
        const char* mode;
        std::vector<std::string> received;
    };
    // Pitch bend of 50 cents over a 48-semitone range: 8192 + 8191 × 0.5 / 48
    // = 8277, sent as 0x55 (low 7 bits) and 0x40 (high 7 bits).
    const Case cases[] = {
        {"auto", {"note on key 69 channel 0", "expression 2 key 69 value 500000", "note off key 69 channel 0"}},
        {"mpe",
         {"midi B1 65 00", "midi B1 64 00", "midi B1 06 30", "midi B1 26 00", "midi E1 55 40", "midi 91 45 64",
          "midi 81 45 00"}},
        {"off", {"note on key 69 channel 0", "note off key 69 channel 0"}},
        // Back to "mpe": the channel search starts at 1 again.
        {"mpe",
         {"midi B1 65 00", "midi B1 64 00", "midi B1 06 30", "midi B1 26 00", "midi E1 55 40", "midi 91 45 64",
          "midi 81 45 00"}},
    };
    std::size_t from = lines_of(log_, 0).size();
    for (const Case& c : cases) {
        ws.send_json({{"action", "SET_INSERT_TUNING_MODE"}, {"track_id", "inst"}, {"mode", c.mode}});
        // The note takes a faster road than the mode: it waits until the
        // audio thread has taken the mode.
        await_rendered(ws, 0.05);
        ws.send_json({{"action", "MIDI_NOTE_ON"},
                      {"track_id", "inst"},
                      {"note", 69},
                      {"velocity", 100},
                      {"channel", 0},
                      {"pitch_offset", 0.5}});
        await_rendered(ws, 0.05);
        ws.send_json({{"action", "MIDI_NOTE_OFF"}, {"track_id", "inst"}, {"note", 69}, {"channel", 0}});
        const std::vector<std::string> got = logged_until(from, c.received.back());
        EXPECT_EQ(got, c.received) << "mode " << c.mode << ":\n" << joined(got);
        from += got.size();
    }
}

constexpr const char* kKeyboardPort = "kv-tuning-keys:out";

// The strongest component of the left channel over [from, to) s between lo
// and hi Hz, in 0.1 Hz steps around the best 1 Hz step.
double strongest_between(const Wav& w, double lo, double hi, double from, double to) {
    const std::size_t a = frame_at(from);
    const std::size_t b = frame_at(to);
    double best = lo;
    double best_a = -1.0;
    const auto scan = [&](double start, double end, double step) {
        for (double f = start; f <= end; f += step) {
            const double v = amplitude_at(w, f, a, b);
            if (v > best_a) {
                best_a = v;
                best = f;
            }
        }
    };
    scan(lo, hi, 1.0);
    scan(best - 1.0, best + 1.0, 0.1);
    return best;
}

// The engine with its MIDI inputs on a private dummy JACK server, where a
// client of the test's own plays a keyboard.
class HarmonizerKeysE2E : public EngineTest {
  protected:
    void SetUp() override {
        if (!jack_.spawned()) GTEST_SKIP() << jack_.failure();
        ASSERT_TRUE(jack_.running()) << jack_.failure();
        keyboard_ = std::make_unique<testing::JackMidiPeer>("kv-tuning-keys", "out",
                                                            testing::JackMidiPeer::Direction::Send);
        ASSERT_TRUE(keyboard_->ok()) << "the test's own JACK client did not open";
        make_fresh_root();
        start_engine({{"KV_MIDI_API", "jack"}});
    }
    void TearDown() override {
        // The keyboard leaves first: see MidiPortsE2E (the engine's clients
        // left unclosed hold a synchronous server up).
        keyboard_.reset();
        EngineTest::TearDown();
    }

    // Plays a message until the engine announces the key; JACK drops the
    // events of a client that misses its cycle on a loaded machine, so an
    // unheard key is pressed again, as a player would.
    Json press(Client& ws, std::vector<std::uint8_t> bytes, bool on) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!keyboard_->send(bytes)) return {};
            Json got = ws.wait(
                [&](const Json& e) {
                    return e.value("event", "") == "MIDI_INPUT_NOTE" && e.value("on", !on) == on &&
                           e.value("note", -1) == bytes[1];
                },
                5s);
            if (got.is_object()) return got;
        }
        return {};
    }

    // EXPORT_MIX of beats [0, 6). The engine plays on the dummy JACK server
    // here, whose driver a loaded machine can stall until the engine
    // rebuilds the stream and cancels the render: such an export is taken
    // anew, at most three times.
    std::optional<Wav> export_six_beats(Client& ws, std::uint32_t request_id) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto id = request_id * 10 + static_cast<std::uint32_t>(attempt);
            const auto path = root_ / ("keys-" + std::to_string(id) + ".wav");
            ws.send_json({{"action", "EXPORT_MIX"},
                          {"path", path.string()},
                          {"start_beats", 0.0},
                          {"end_beats", 6.0},
                          {"bit_depth", 32},
                          {"request_id", id}});
            const Json done = await_export_end(ws, id);
            if (!done.is_object()) break;
            if (done["event"] == "EXPORT_DONE") return read_wav(path);
            if (done.value("message", "") != "cancelled") {
                ADD_FAILURE() << done.dump();
                return std::nullopt;
            }
        }
        ADD_FAILURE() << "no export of request " << request_id;
        return std::nullopt;
    }

    // Synchronous, as the MIDI port tests' server: the engine's input
    // client is not skipped for a cycle it was late for.
    testing::JackServer jack_{"kv-tuning-e2e", 128, 0, {"-S", "-t", "10000"}};
    std::unique_ptr<testing::JackMidiPeer> keyboard_;
};

// A 220 Hz tone through a harmonizer keyed by held notes: its voice sounds
// at the held key. A key held on the input port sets it, its release ends
// it, and closing the port releases the port's key while a key held through
// MIDI_NOTE_ON stays in force.
TEST_F(HarmonizerKeysE2E, PortKeysKeyTheHarmonizerAndClosingThePortReleasesOnlyThem) {
    Client ws;
    const Asset a = make_asset(
        "harm-keys-220", 3.0, [](std::size_t k) { return tone(220.0, 0.4, k); },
        [](std::size_t k) { return tone(220.0, 0.4, k); });
    upload(ws, a);
    add_track(ws, "voc");
    add_clip(ws, "voc", a.hash, 0.0, 6.0);
    claim_output(ws);
    for (const auto& [key, value] : std::vector<std::pair<std::string, double>>{
             {"harm.on", 1}, {"harm.keySource", 3}, {"harm.scaleMask", 4095}, {"harm.dry", 0}, {"harm.mix", 1},
             {"harm.formant", 0}, {"harm.v1.amount", 3}, {"harm.v1.level", 0}}) {
        ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "voc"}, {"key", key}, {"value", value}});
    }
    // The keys play a muted instrument track, so the engine announces them
    // and nothing but the harmonizer sounds.
    add_track(ws, "keys", "instrument");
    command(ws, {{"action", "SET_MUTE"}, {"track_id", "keys"}, {"muted", true}}, "TRACK_PATCHED");
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "keys"}, {"armed", true}});
    ASSERT_TRUE(ws.wait_event("TRACK_PATCHED").is_object());
    // A harmonizer switched on resets its keys at its next block.
    await_rendered(ws, 0.15);
    ws.send_json({{"action", "SET_MIDI_OWNERSHIP"}, {"engine", true}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      if (e.value("event", "") != "MIDI_DEVICES") return false;
                      for (const auto& p : e["inputs"]) {
                          if (p.value("id", "") == kKeyboardPort && p.value("enabled", false)) return true;
                      }
                      return false;
                  }).is_object())
        << "the keyboard's port was not opened";

    // E held on the port: the voice at E4.
    ASSERT_TRUE(press(ws, {0x90, 64, 100}, true).is_object()) << "the port's key was not heard";
    auto held = export_six_beats(ws, 1);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(all_finite(*held));
    EXPECT_NEAR(strongest_between(*held, 100.0, 600.0, 1.0, 2.5), 329.6, 1.0);

    // Released: no key, no voice.
    ASSERT_TRUE(press(ws, {0x80, 64, 0}, false).is_object()) << "the port's release was not heard";
    auto released = export_six_beats(ws, 2);
    ASSERT_TRUE(released.has_value());
    EXPECT_LT(peak(*released, 0, frame_at(1.0), frame_at(2.5)), 1e-4);

    // G held through the command, C on the port: the voice takes the lowest
    // key, C4. Closing the port leaves G4.
    ws.send_json({{"action", "MIDI_NOTE_ON"}, {"track_id", "keys"}, {"note", 67}, {"velocity", 100}, {"channel", 0}});
    ASSERT_TRUE(press(ws, {0x90, 60, 100}, true).is_object()) << "the port's second key was not heard";
    auto both = export_six_beats(ws, 3);
    ASSERT_TRUE(both.has_value());
    EXPECT_NEAR(strongest_between(*both, 100.0, 600.0, 1.0, 2.5), 261.6, 1.0);
    ws.send_json({{"action", "SET_MIDI_OWNERSHIP"}, {"engine", false}});
    // The port job announces the devices once the port is closed.
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      if (e.value("event", "") != "MIDI_DEVICES") return false;
                      for (const auto& p : e["inputs"]) {
                          if (p.value("id", "") == kKeyboardPort) return !p.value("enabled", true);
                      }
                      return true;
                  }).is_object())
        << "the keyboard's port was not closed";
    await_rendered(ws, 0.05);
    auto closed = export_six_beats(ws, 4);
    ASSERT_TRUE(closed.has_value());
    EXPECT_GT(peak(*closed, 0, frame_at(1.0), frame_at(2.5)), 0.05) << "the command's key went with the port";
    EXPECT_NEAR(strongest_between(*closed, 100.0, 600.0, 1.0, 2.5), 392.0, 1.0);
}


}  // namespace
}  // namespace tuning_harmony_e2e
}  // namespace kv::e2e
