// Breath play judged from outside: with wind id 500 on, the breath
// controller's gate starts and ends the sound of a held note, and a legato
// change glides the sounding voice to the new note, read from an exported
// WAV.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <numbers>
#include <thread>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;
constexpr double kWindSr = 48000.0;

class WindE2E : public EngineTest {
  protected:
    // An instrument track "W" whose engine plays by breath: no random pitch,
    // no key tracking of the envelope, no vibrato, a short release.
    void set_up_wind(Client& ws) {
        add_track(ws, "W", "instrument");
        ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", "W"}, {"params", Json::array()}});
        for (auto [id, v] :
             std::initializer_list<std::pair<int, double>>{{1030, 0.0}, {765, 0.5}, {766, 0.0}, {759, 0.3}}) {
            ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "W"}, {"id", id}, {"value", v}});
        }
        for (auto [id, v] : std::initializer_list<std::pair<int, double>>{{500, 1.0}, {543, 0.0}}) {
            ws.send_json({{"action", "SET_HYPER_WIND_PARAM"}, {"track_id", "W"}, {"id", id}, {"value", v}});
        }
    }
    static void note(Client& ws, const char* action, int n) {
        ws.send_json({{"action", action}, {"track_id", "W"}, {"channel", 0}, {"note", n}, {"velocity", 100}});
    }
    static void breath(Client& ws, int value) {
        ws.send_json({{"action", "HYPER_WIND_CC"}, {"track_id", "W"}, {"cc", 2}, {"value", value}});
    }
};

double wind_power_at(const Wav& w, std::size_t from, std::size_t len, double f) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < len && from + i < w.frames(); ++i) {
        const double a = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kWindSr;
        const double win = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(len));
        re += w.samples[2 * (from + i)] * win * std::cos(a);
        im += w.samples[2 * (from + i)] * win * std::sin(a);
    }
    return re * re + im * im;
}

// The strongest frequency of the left channel over 8192 frames from `from`,
// by 1 Hz steps, then refined to 0.05 Hz.
double wind_peak_hz(const Wav& w, std::size_t from, double lo, double hi) {
    constexpr std::size_t kLen = 8192;
    double best = lo, best_p = -1.0;
    for (double f = lo; f <= hi; f += 1.0) {
        const double p = wind_power_at(w, from, kLen, f);
        if (p > best_p) {
            best_p = p;
            best = f;
        }
    }
    const double coarse = best;
    for (double f = coarse - 1.0; f <= coarse + 1.0; f += 0.05) {
        const double p = wind_power_at(w, from, kLen, f);
        if (p > best_p) {
            best_p = p;
            best = f;
        }
    }
    return best;
}

double cents(double hz, double want) { return 1200.0 * std::log2(hz / want); }

// The engine's statistics row of track "W" in a "HYPER_STATS" event, or null.
Json row_of(const Json& e) {
    if (e.value("event", "") != "HYPER_STATS" || !e.contains("instruments")) return nullptr;
    for (const Json& row : e["instruments"]) {
        if (row.value("track_id", "") == "W") return row;
    }
    return nullptr;
}

// A held note sounds nothing until the breath opens the gate (its voice
// counted with a silent output); closing the gate ends the voice and
// silences the track to the end of the export. A second client plays and
// watches the statistics, so the export's own events stay with the first.
TEST_F(WindE2E, BreathControllerOpensAndClosesTheGate) {
    Client ws;
    claim_output(ws);
    set_up_wind(ws);
    Client player;
    const auto row_where = [&](const std::function<bool(const Json&)>& want) {
        return player.wait([&](const Json& e) { const Json r = row_of(e); return r.is_object() && want(r); }, 60s);
    };
    Json silent_voice, sounding, ended;
    const auto wav = export_playing(ws, 16.0, 81, [&] {
        note(player, "HYPER_NOTE_ON", 69);
        silent_voice = row_where([](const Json& r) { return r.value("voices", 0.0) == 1.0; });
        breath(player, 127);
        sounding = row_where([](const Json& r) { return r.value("peak_l", 0.0) > 1e-3; });
        await_played(player, 1.0);
        breath(player, 0);
        ended = row_where([](const Json& r) { return r.value("voices", -1.0) == 0.0; });
    });
    ASSERT_TRUE(silent_voice.is_object()) << "the note never started a voice";
    EXPECT_EQ(row_of(silent_voice).value("peak_l", -1.0), 0.0) << "the voice sounded without breath";
    EXPECT_TRUE(sounding.is_object()) << "the breath never opened the gate";
    EXPECT_TRUE(ended.is_object()) << "closing the gate did not end the voice";
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    const std::size_t onset = first_frame_above(*wav, 1e-3F, 0);
    ASSERT_LT(onset + 48000, wav->frames()) << "no sound in the export";
    EXPECT_GT(peak(*wav, 0, onset + 9600, onset + 24000), 0.01);
    // The breath opens the filter (brightness), which lifts the upper
    // harmonics: the note is judged around its fundamental.
    EXPECT_NEAR(wind_peak_hz(*wav, onset + 9600, 300.0, 600.0), 440.0, 3.0);
    std::size_t last = onset;
    for (std::size_t k = onset; k < wav->frames(); ++k) {
        if (wav->samples[2 * k] != 0.0F || wav->samples[2 * k + 1] != 0.0F) last = k;
    }
    EXPECT_GT(static_cast<double>(last - onset) / kWindSr, 0.8) << "the sound stopped before the breath did";
    EXPECT_GT(wav->frames() - last, static_cast<std::size_t>(kWindSr)) << "the track never fell silent";
}

// Legato (mode 2, the default): 62 pressed while 60 is held glides the one
// sounding voice over 80 ms to 293.66 Hz, where it stays; wind values
// beyond f32 change nothing on the way.
TEST_F(WindE2E, LegatoChangeGlidesToTheNewNote) {
    Client ws;
    claim_output(ws);
    set_up_wind(ws);
    // Values beyond f32 are ignored: breath play stays on and the vibrato
    // stays off (either would move the pitch read below).
    ws.send(R"({"action":"SET_HYPER_WIND_PARAM","track_id":"W","id":500,"value":-1e39})");
    ws.send(R"({"action":"SET_HYPER_WIND_PARAM","track_id":"W","id":543,"value":1e39})");
    breath(ws, 127);
    const auto wav = export_playing(ws, 8.0, 82, [&] {
        note(ws, "HYPER_NOTE_ON", 60);
        await_played(ws, 0.6);
        note(ws, "HYPER_NOTE_ON", 62);
    });
    note(ws, "HYPER_NOTE_OFF", 62);
    note(ws, "HYPER_NOTE_OFF", 60);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    const std::size_t onset = first_frame_above(*wav, 1e-3F, 0);
    ASSERT_LT(onset + 2400 + 8192, wav->frames()) << "no note in the export";
    const double first = wind_peak_hz(*wav, onset + 2400, 150.0, 400.0);
    EXPECT_NEAR(cents(first, 261.63), 0.0, 10.0) << first;
    // The last 8192 frames before the final half second: long after the glide.
    ASSERT_GT(wav->frames(), onset + 2 * static_cast<std::size_t>(kWindSr));
    const std::size_t from = wav->frames() - static_cast<std::size_t>(0.5 * kWindSr) - 8192;
    const double last = wind_peak_hz(*wav, from, 150.0, 400.0);
    EXPECT_NEAR(cents(last, 293.66), 0.0, 10.0) << last;
    EXPECT_GT(peak(*wav, 0, from, from + 8192), 0.01);
}

}  // namespace
}  // namespace kv::e2e
