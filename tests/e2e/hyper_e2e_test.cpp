// The synth engine judged from outside: an empty document on an instrument
// track, live parameter writes and HYPER_NOTE_ON played into an exported
// WAV whose pitch, level and release follow the parameter formulas;
// "HYPER_STATS" counting the voice; a clip note and MIDI_NOTE_ON for the
// track playing it; hostile values leaving the export finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.hpp"
#include "synth/params/hyper_params.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;
constexpr double kSr = 48000.0;

class HyperE2E : public EngineTest {
  protected:

    // An instrument track "H" with an engine from the empty document, and
    // the writes that make its note deterministic.
    void set_up_engine(Client& ws, std::initializer_list<std::pair<int, double>> more = {},
                       Json document = Json::array()) {
        add_track(ws, "H", "instrument");
        ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", "H"}, {"params", std::move(document)}});
        for (auto [id, v] : std::initializer_list<std::pair<int, double>>{{1030, 0.0}, {765, 0.5}, {766, 0.0}}) {
            ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "H"}, {"id", id}, {"value", v}});
        }
        for (auto [id, v] : more) ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "H"}, {"id", id}, {"value", v}});
    }
};


// The strongest frequency of the left channel over 4096 frames from `from`.
double peak_hz(const Wav& w, std::size_t from, double lo, double hi) {
    double best = lo, best_p = -1.0;
    for (double f = lo; f <= hi; f += 1.0) {
        double re = 0.0, im = 0.0;
        for (std::size_t i = 0; i < 4096 && from + i < w.frames(); ++i) {
            const double a = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kSr;
            const double win = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4096.0);
            re += w.samples[2 * (from + i)] * win * std::cos(a);
            im += w.samples[2 * (from + i)] * win * std::sin(a);
        }
        if (re * re + im * im > best_p) {
            best_p = re * re + im * im;
            best = f;
        }
    }
    return best;
}

double rms(const Wav& w, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t k = from; k < to; ++k) s += static_cast<double>(w.samples[2 * k]) * w.samples[2 * k];
    return std::sqrt(s / static_cast<double>(to - from));
}

TEST_F(HyperE2E, NoteSixtyNinePlaysFourHundredFortyAndCoarseTuneAnOctaveUp) {
    struct Case { double coarse; double hz; };
    std::uint32_t request = 10;
    for (const Case c : {Case{0.5, 440.0}, Case{0.75, 880.0}}) {
        Client ws;
        claim_output(ws);
        if (request == 10) set_up_engine(ws);
        ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "H"}, {"id", 3}, {"value", c.coarse}});
        const auto wav = export_playing(ws, 4.0, ++request, [&] {
            ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}, {"velocity", 100}});
        });
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(all_finite(*wav));
        const std::size_t onset = first_frame_above(*wav, 1e-3F, 4800);
        ASSERT_LT(onset + 24000 + 4096, wav->frames()) << "no note in the export";
        EXPECT_NEAR(peak_hz(*wav, onset + 24000, 100.0, 2000.0), c.hz, 3.0);
        ws.send_json({{"action", "HYPER_NOTE_OFF"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}});
    }
}

// SET_HYPER_DOC and HYPER_NOTE_ON back to back while an export plays: the
// note waits for the engine the document builds and sounds on it at its
// pitch, for the track's first engine and for its replacement.
TEST_F(HyperE2E, NoteRightBehindTheDocumentSounds) {
    Client ws;
    claim_output(ws);
    add_track(ws, "H", "instrument");
    Json document = Json::array();
    for (std::size_t i = 0; i < synth::kHyperParamCount; ++i) document.push_back(synth::hyper_param_default(i));
    document[1030] = 0.0;
    document[765] = 0.5;
    document[766] = 0.0;
    // The first engine of the process builds the shared tables, which takes
    // longer than the export lasts under the sanitizers: an engine on
    // another track builds them first (the export waits for it in the
    // connection's order).
    ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", "W"}, {"params", Json::array()}});
    std::uint32_t request = 70;
    for (int round = 0; round < 2; ++round) {
        const auto wav = export_playing(ws, 4.0, ++request, [&] {
            ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", "H"}, {"params", document}});
            ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}, {"velocity", 100}});
        });
        ASSERT_TRUE(wav.has_value());
        const std::size_t onset = first_frame_above(*wav, 1e-3F, 4800);
        ASSERT_LT(onset + 24000 + 4096, wav->frames()) << "round " << round << ": the note did not sound";
        EXPECT_NEAR(peak_hz(*wav, onset + 24000, 100.0, 2000.0), 440.0, 3.0);
        ws.send_json({{"action", "HYPER_NOTE_OFF"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}});
    }
}

// A note held through HYPER_NOTE_ON on a stopped transport: the engine's row
// counts one voice while it sounds, with a level, and none once the release
// has ended. Rows of other ticks and other events pass by.
TEST_F(HyperE2E, StatsCountTheVoiceAndTheReleaseEndsIt) {
    Client ws;
    claim_output(ws);
    set_up_engine(ws, {{759, 0.605}});
    const auto row_of = [](const Json& e) -> Json {
        if (e.value("event", "") != "HYPER_STATS" || !e.contains("instruments")) return nullptr;
        for (const Json& row : e["instruments"]) {
            if (row.value("track_id", "") == "H") return row;
        }
        return nullptr;
    };
    ASSERT_TRUE(ws.wait([&](const Json& e) { return row_of(e).is_object(); }, 60s).is_object())
        << "no statistics row for the engine";
    ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}, {"velocity", 100}});
    const Json sounding = ws.wait(
        [&](const Json& e) {
            const Json row = row_of(e);
            return row.is_object() && row.value("voices", -1.0) == 1.0 && row.value("peak_l", 0.0) > 1e-3;
        },
        60s);
    ASSERT_TRUE(sounding.is_object()) << "no sounding voice";
    ws.send_json({{"action", "HYPER_NOTE_OFF"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}});
    const auto ended = [&](const Json& e) {
        const Json row = row_of(e);
        return row.is_object() && row.value("voices", -1.0) == 0.0;
    };
    EXPECT_TRUE(ws.wait(ended, 60s).is_object())
        << "the voice never ended";
}

TEST_F(HyperE2E, OutputGainDoublesTheLevelAndReleaseSilencesInTime) {
    Client ws;
    claim_output(ws);
    set_up_engine(ws, {{759, 0.605}});
    std::vector<double> levels;
    std::uint32_t request = 30;
    for (const double gain : {0.5, 0.625}) {
        ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "H"}, {"id", 1033}, {"value", gain}});
        const auto wav = export_playing(ws, 6.0, ++request, [&] {
            ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}, {"velocity", 100}});
            await_played(ws, 1.0);
            ws.send_json({{"action", "HYPER_NOTE_OFF"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}});
        });
        ASSERT_TRUE(wav.has_value());
        const std::size_t onset = first_frame_above(*wav, 1e-3F, 4800);
        ASSERT_LT(onset + 36000, wav->frames());
        levels.push_back(rms(*wav, onset + 19200, onset + 36000));
        // The release lasts 0.0005·20000^0.605 = 0.2 s: silence 0.2 s after it
        // starts, which is within 1.2 s of the onset (the note-off's latency
        // at most a few blocks).
        std::size_t last = onset;
        for (std::size_t k = onset; k < wav->frames(); ++k) {
            if (wav->samples[2 * k] != 0.0F) last = k;
        }
        const double held = static_cast<double>(last - onset) / kSr;
        EXPECT_GT(held, 1.1);
        EXPECT_LT(held, 1.5);
    }
    EXPECT_NEAR(levels[1] / levels[0], std::pow(10.0, 0.125 * 48.0 / 20.0), 0.05);
}

TEST_F(HyperE2E, ClipNotesAndLiveNotesForTheTrackPlayIt) {
    Client ws;
    claim_output(ws);
    set_up_engine(ws);
    add_note69_clip(ws, "H");
    const auto wav = export_mix(ws, 0.0, 3.0, 51);
    ASSERT_TRUE(wav.has_value());
    // The clip's note holds from beat 1 to beat 2 (0.5 s to 1 s at 120 BPM).
    EXPECT_EQ(peak(*wav, 0, 0, 23900), 0.0);
    EXPECT_GT(peak(*wav, 0, 26400, 48000), 1e-3);  // the level every check here takes for sound
    EXPECT_NEAR(peak_hz(*wav, 28800, 100.0, 2000.0), 440.0, 3.0);
    // MIDI_NOTE_ON naming the track reaches the engine too.
    ws.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "n69"}});
    const auto live = export_playing(ws, 4.0, 52, [&] {
        ws.send_json({{"action", "MIDI_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", 69}, {"velocity", 100}});
    });
    ASSERT_TRUE(live.has_value());
    const std::size_t onset = first_frame_above(*live, 1e-3F, 4800);
    ASSERT_LT(onset + 24000 + 4096, live->frames()) << "the live note did not sound";
    EXPECT_NEAR(peak_hz(*live, onset + 24000, 100.0, 2000.0), 440.0, 3.0);
}

// Slot 0 as an additive oscillator (a document of two entries: the slot's
// level at its default and its kind) on one track and as a granular one
// reading the default waveform cycle on another, with a standing playhead, no
// spray or random pitch and 40 grains a second (which divides 440 Hz, so the
// grains start in phase): note 69 plays 440 Hz on either. A short release
// (759) keeps the first track's tail out of the second export.
TEST_F(HyperE2E, AdditiveAndGranularSlotsPlayTheNotesPitch) {
    struct Case {
        const char* track;
        double kind;
        std::vector<std::pair<int, double>> params;
    };
    const Case cases[] = {
        {"additive", 2.0 / 6.0, {{759, 0.3}}},
        {"granular", 4.0 / 6.0, {{759, 0.3}, {49, 0.0}, {51, 39.0 / 99.0}, {52, 0.0}, {56, 0.5}}},
    };
    Client ws;
    claim_output(ws);
    for (const Case& c : cases) {
        add_track(ws, c.track, "instrument");
        ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", c.track}, {"params", Json::array({0.6, c.kind})}});
        for (auto [id, v] : std::initializer_list<std::pair<int, double>>{{1030, 0.0}, {765, 0.5}, {766, 0.0}}) {
            ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", c.track}, {"id", id}, {"value", v}});
        }
        for (auto [id, v] : c.params) {
            ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", c.track}, {"id", id}, {"value", v}});
        }
    }
    std::uint32_t request = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track);
        const auto wav = export_playing(ws, 4.0, ++request, [&] {
            ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", c.track}, {"channel", 0}, {"note", 69}, {"velocity", 100}});
        });
        ws.send_json({{"action", "HYPER_NOTE_OFF"}, {"track_id", c.track}, {"channel", 0}, {"note", 69}});
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(all_finite(*wav));
        const std::size_t onset = first_frame_above(*wav, 1e-3F, 4800);
        ASSERT_LT(onset + 24000 + 4096, wav->frames()) << "no note in the export";
        EXPECT_NEAR(peak_hz(*wav, onset + 24000, 100.0, 2000.0), 440.0, 3.0);
        EXPECT_GT(peak(*wav, 0, onset + 24000, onset + 28096), 0.01);
    }
}

// The Hann-windowed level of the left channel at `hz` over 8192 frames.
double level_at(const Wav& w, std::size_t from, double hz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < 8192 && from + i < w.frames(); ++i) {
        const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSr;
        const double win = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 8192.0);
        re += w.samples[2 * (from + i)] * win * std::cos(a);
        im += w.samples[2 * (from + i)] * win * std::sin(a);
    }
    return std::sqrt(re * re + im * im);
}

// The largest such level within ±15 Hz of `hz` (0.5 Hz steps), so that a
// window's leakage cannot read a small pitch offset as a change of level.
double peak_level_near(const Wav& w, std::size_t from, double hz) {
    double best = 0.0;
    for (double f = hz - 15.0; f <= hz + 15.0; f += 0.5) best = std::max(best, level_at(w, from, f));
    return best;
}

// The rack's EQ slot (slot 5) with the whole voice sent through the rack,
// judged within one held note against the same note played without the
// changes: the slot's low-mid gain moved from 0.5 to 1 makes its 620 Hz bell
// (1 − 0.5)·30·0.7 = 10.5 dB high, and the slot's output strip at 0.75 adds
// (0.75 − 0.5)·24 = 6 dB more. Plays of one note match only without the
// note's free variations: the filter envelope's random timing (780), the
// cutoff drift (1031) and the wavetable's morph glide (slot 0, 17) are 0.
TEST_F(HyperE2E, RackEqSlotLiftsItsPeakFrequencyByItsFormula) {
    Client ws;
    claim_output(ws);
    // Note 75 is 622.25 Hz; fine tune by −0.0628 semitone lands on 620 Hz.
    const double fine = 0.5 + 12.0 * std::log2(620.0 / (440.0 * std::pow(2.0, 6.0 / 12.0))) / 2.0;
    set_up_engine(ws, {{4, fine}, {17, 0.0}, {780, 0.0}, {1031, 0.0}, {759, 0.605}, {1349, 0.0}, {1033, 0.375},
                       {1002, 1.0}, {1008, 1.0}, {966, 0.0}, {942, 1.0}, {934, 0.5}, {935, 0.5}, {936, 0.5},
                       {937, 0.5}});
    // Levels at 620 Hz 0.75 s, 2.5 s and 4.25 s after the onset.
    std::vector<std::array<double, 3>> runs;
    std::uint32_t request = 70;
    for (const bool change : {false, true}) {
        const auto wav = export_playing(ws, 12.0, ++request, [&] {
            ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", 75}, {"velocity", 100}});
            await_played(ws, 1.5);
            if (change) ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "H"}, {"id", 935}, {"value", 1.0}});
            await_played(ws, 1.5);
            if (change) ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "H"}, {"id", 941}, {"value", 0.75}});
        });
        ws.send_json({{"action", "HYPER_NOTE_OFF"}, {"track_id", "H"}, {"channel", 0}, {"note", 75}});
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(all_finite(*wav));
        const std::size_t onset = first_frame_above(*wav, 1e-3F, 4800);
        ASSERT_LT(onset + 204000 + 8192, wav->frames()) << "no note in the export";
        EXPECT_NEAR(peak_hz(*wav, onset + 24000, 300.0, 1000.0), 620.0, 3.0);
        runs.push_back({peak_level_near(*wav, onset + 36000, 620.0), peak_level_near(*wav, onset + 120000, 620.0),
                        peak_level_near(*wav, onset + 204000, 620.0)});
        await_rendered(ws, 0.5);  // the released note dies away
    }
    const std::array<double, 3>& plain = runs[0];
    const std::array<double, 3>& changed = runs[1];
    ASSERT_GT(plain[0], 0.0);
    EXPECT_NEAR(20.0 * std::log10(changed[0] / plain[0]), 0.0, 0.1);  // before any change
    EXPECT_NEAR(20.0 * std::log10(changed[1] / plain[1]), 10.5, 0.2);
    EXPECT_NEAR(20.0 * std::log10(changed[2] / plain[2]), 16.5, 0.2);
}

TEST_F(HyperE2E, HostileValuesLeaveTheExportFiniteWithinOne) {
    Client ws;
    claim_output(ws);
    add_track(ws, "H", "instrument");
    ws.send(R"({"action":"SET_HYPER_DOC","track_id":"H","params":[1e39,-1e39,1e39,1e39,1e39,-1e39,1e39]})");
    ws.send(R"({"action":"SET_HYPER_PARAM","track_id":"H","id":1431,"value":1})");
    ws.send(R"({"action":"SET_HYPER_PARAM","track_id":"H","id":65535,"value":1})");
    ws.send(R"({"action":"SET_HYPER_PARAM","track_id":"H","id":1033,"value":1e39})");
    ws.send(R"({"action":"SET_HYPER_PARAM","track_id":"H","id":726,"value":-1e39})");
    ws.send(R"({"action":"SET_HYPER_EXPRESSION","track_id":"H","pressure":1e39,"slide":1e39,"bend":1e39})");
    const auto wav = export_playing(ws, 4.0, 61, [&] {
        for (int i = 0; i < 200; ++i) {
            ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", i % 128}, {"velocity", 127}});
        }
    });
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_LE(peak(*wav, 0, 0, wav->frames()), 1.0);
    EXPECT_LE(peak(*wav, 1, 0, wav->frames()), 1.0);
    EXPECT_GT(peak(*wav, 0, 0, wav->frames()), 0.01);
}

// The strongest frequency of the left channel between lo and hi of the
// power spectrum averaged over the seven Hann windows of 8192 frames hopping
// by 4096 within 32768 frames from `from` (half-hertz steps): a noise-driven string's single-window
// peak wanders around its resonance.
double averaged_peak_hz(const Wav& w, std::size_t from, double lo, double hi) {
    constexpr std::size_t kLen = 8192;
    double best = lo, best_p = -1.0;
    for (double f = lo; f <= hi; f += 0.5) {
        double p = 0.0;
        for (std::size_t start = from; start + kLen <= from + 4 * kLen && start + kLen <= w.frames(); start += kLen / 2) {
            double re = 0.0, im = 0.0;
            for (std::size_t i = 0; i < kLen; ++i) {
                const double a = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kSr;
                const double win = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kLen));
                re += w.samples[2 * (start + i)] * win * std::cos(a);
                im += w.samples[2 * (start + i)] * win * std::sin(a);
            }
            p += re * re + im * im;
        }
        if (p > best_p) {
            best_p = p;
            best = f;
        }
    }
    return best;
}

// The pitch a plucked string's partial series sits on: partials 1 to 5,
// each followed from the spacing of the ones before, fitted as f_k = k F.
double partial_series_hz(const Wav& w, std::size_t from, double hz) {
    double num = 0.0, den = 0.0, spacing = hz, previous = 0.0;
    for (int k = 1; k <= 5; ++k) {
        const double centre = previous + spacing;
        const double f = averaged_peak_hz(w, from, centre - 0.04 * centre, centre + 0.04 * centre);
        if (k > 1) spacing = f / k;
        previous = f;
        num += k * f;
        den += static_cast<double>(k) * k;
    }
    return num / den;
}

// Physical-model slots (slot 0 of kind 5, filter half A opened): the string,
// the bowed string and blown instrument 0 (its intonation and transposition
// included) play their notes within the loops' tolerances. The string is
// judged by its partial series: the DC blocker in its loop pulls the lowest
// mode alone sharp.
TEST_F(HyperE2E, PhysicalModelSlotsPlayTheirPitch) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<std::size_t, float>> doc;
        int note;
        double hz;
        double cents;
    };
    const Case cases[] = {
        {"string", {}, 57, 220.0, 20.0},
        {"bowed", {{1363, 1.0F}}, 57, 220.0, 25.0},
        {"blown", {{1425, 1.0F / 14.0F}}, 60, 261.63, 25.0},
    };
    std::uint32_t request = 70;
    for (const Case& c : cases) {
        Client ws;
        claim_output(ws);
        std::vector<float> doc(synth::kHyperParamCount);
        for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = synth::hyper_param_default(i);
        for (auto [i, v] : std::initializer_list<std::pair<std::size_t, float>>{
                 {1, 5.0F / 6.0F}, {726, 1.0F}, {1030, 0.0F}, {765, 0.5F}, {766, 0.0F}}) {
            doc[i] = v;
        }
        for (auto [i, v] : c.doc) doc[i] = v;
        if (request == 70) add_track(ws, "H", "instrument");
        ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", "H"}, {"params", doc}});
        const auto wav = export_playing(ws, 6.0, ++request, [&] {
            ws.send_json({{"action", "HYPER_NOTE_ON"}, {"track_id", "H"}, {"channel", 0}, {"note", c.note}, {"velocity", 100}});
        });
        ASSERT_TRUE(wav.has_value()) << c.name;
        ASSERT_TRUE(all_finite(*wav)) << c.name;
        const std::size_t onset = first_frame_above(*wav, 1e-3F, 4800);
        ASSERT_LT(onset + 24000 + 4 * 8192, wav->frames()) << c.name << ": no note in the export";
        const double hz = std::string_view(c.name) == "string"
                              ? partial_series_hz(*wav, onset + 24000, c.hz)
                              : averaged_peak_hz(*wav, onset + 24000, c.hz * 0.8, c.hz * 1.25);
        EXPECT_NEAR(1200.0 * std::log2(hz / c.hz), 0.0, c.cents) << c.name << " played " << hz << " Hz";
        ws.send_json({{"action", "HYPER_NOTE_OFF"}, {"track_id", "H"}, {"channel", 0}, {"note", c.note}});
    }
}


// Power of the left channel at `hz` over a Hann window of 4096 frames.
double power_at(const Wav& w, std::size_t from, double hz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < 4096 && from + i < w.frames(); ++i) {
        const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kSr;
        const double win = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4096.0);
        re += w.samples[2 * (from + i)] * win * std::cos(a);
        im += w.samples[2 * (from + i)] * win * std::sin(a);
    }
    return re * re + im * im;
}

// A document with the sequencer on, every step sure to play once and nothing
// else changed: the export's start (a release-all) holds the pattern off
// until the live write of the on switch, then the default pattern plays with
// no key pressed. Steps last 6000 frames at 120 BPM; the played steps start
// within one engine block (256 frames here) of their place on the grid of
// step 0 and sound their lanes' notes (lane 3 note 66, lane 4 note 64, lane 5
// note 62, lane 6 note 60); nothing else starts in the bar. A short release
// keeps each step's tail clear of the next played step; neutral step values
// keep every step's level alike.
TEST_F(HyperE2E, SequencerPlaysTheDefaultPatternWithoutAKey) {
    Client ws;
    claim_output(ws);
    std::vector<float> doc(synth::kHyperParamCount);
    for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = synth::hyper_param_default(i);
    for (auto [i, v] : std::initializer_list<std::pair<std::size_t, float>>{
             {1237, 1.0F}, {1030, 0.0F}, {765, 0.5F}, {766, 0.0F}, {759, 0.5F}, {1024, 1.0F}}) {
        doc[i] = v;
    }
    for (std::size_t k = 0; k < 16; ++k) {
        doc[1172 + k] = 1.0F;
        doc[1188 + k] = 0.0F;
        // Values A and B reach the voices' pad as cutoff and wavetable-frame
        // offsets; at 0.5 they offset nothing, so every step sounds alike.
        doc[1204 + k] = 0.5F;
        doc[1220 + k] = 0.5F;
    }
    add_track(ws, "H", "instrument");
    ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", "H"}, {"params", doc}});
    // The engine is built off the audio thread; once installed it plays the
    // pattern at once (nothing has suppressed it yet).
    const auto sounding = [](const Json& e) {
        if (e.value("event", "") != "HYPER_STATS" || !e.contains("instruments")) return false;
        for (const Json& row : e["instruments"]) {
            if (row.value("track_id", "") == "H" && row.value("voices", 0.0) > 0.0) return true;
        }
        return false;
    };
    ASSERT_TRUE(ws.wait(sounding, 60s).is_object()) << "the pattern never played before the export";
    const auto wav = export_playing(ws, 8.0, 81, [&] {
        ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "H"}, {"id", 1237}, {"value", 1.0}});
    });
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    // Silent from the export's start (its stop and seek release everything)
    // until the write, which comes once the playhead has passed 0.2 s.
    EXPECT_EQ(peak(*wav, 0, 0, 9000), 0.0);
    const std::size_t t0 = first_frame_above(*wav, 1e-3F, 0);
    ASSERT_GE(t0, 9000U);
    ASSERT_LT(t0 + 96000 + 6000, wav->frames()) << "the pattern did not play a bar within the export";

    struct Step { std::size_t index; std::vector<double> notes; };
    const Step played[] = {{0, {66, 60}}, {3, {64, 62}}, {6, {62, 60}}, {8, {66, 62}},
                           {11, {64, 60}}, {14, {62}}, {16, {66, 60}}};
    constexpr std::size_t kBlock = 256;
    const double lanes[] = {60, 62, 64, 66};
    const auto hz_of = [](double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); };
    for (const Step& st : played) {
        SCOPED_TRACE("step " + std::to_string(st.index));
        const std::size_t due = t0 + 6000 * st.index;
        const std::size_t onset = first_frame_above(*wav, 1e-3F, due - 1500);
        EXPECT_GE(onset + 64, due);
        EXPECT_LE(onset, due + kBlock + 64);
        // A note's fundamental and octave (the default wavetable's strongest
        // partial); the lanes' octaves lie apart from every lane's fundamental.
        const auto note_power = [&](double n) {
            return power_at(*wav, onset + 128, hz_of(n)) + power_at(*wav, onset + 128, 2.0 * hz_of(n));
        };
        double weakest = 1e300;
        for (double n : st.notes) weakest = std::min(weakest, note_power(n));
        EXPECT_GT(weakest, 0.0);
        // The export starts the engine as freshly built: the first step's
        // voices glide their wavetable frame from the built one, which
        // colours it; the later steps play from where that glide ends.
        if (st.index == 0) continue;
        for (double n : lanes) {
            if (std::find(st.notes.begin(), st.notes.end(), n) != st.notes.end()) continue;
            EXPECT_LT(note_power(n), 0.02 * weakest) << "note " << n << " sounds";
        }
    }
    // Sound starts exactly six times in the bar: runs of sound separated by at
    // least 1000 silent frames.
    int runs = 0;
    std::size_t quiet = 1000;
    for (std::size_t k = t0; k < t0 + 96000 - 1500; ++k) {
        if (std::fabs(wav->samples[2 * k]) > 1e-3F) {
            if (quiet >= 1000) ++runs;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    EXPECT_EQ(runs, 6);
}

}  // namespace
}  // namespace kv::e2e
