// The built-in synth's instrument-wide patch and live notes, judged from
// outside on exported audio: the LFO's tremolo speed whatever the device
// block size, bad note and parameter values that leave the export finite,
// and a clip whose 65,536 notes share one beat.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

class SynthE2E : public EngineTest {
  protected:
};


struct Modulation {
    double hz = 0.0;
    double depth = 0.0;  // peak deviation over the mean level
};

// The strongest slow movement of the left channel's level over frames
// [from, to): the mean absolute value in 5 ms steps, Hann-windowed, searched
// from 0.5 to 12 Hz in 0.002 Hz steps.
Modulation level_modulation(const Wav& w, std::size_t from, std::size_t to) {
    constexpr std::size_t kStep = 240;
    constexpr double kEnvRate = kRate / kStep;
    std::vector<double> env;
    for (std::size_t k = from; k + kStep <= to; k += kStep) {
        double sum = 0.0;
        for (std::size_t i = k; i < k + kStep; ++i) sum += std::abs(static_cast<double>(w.samples[2 * i]));
        env.push_back(sum / kStep);
    }
    const std::size_t n = env.size();
    std::vector<double> win(n);
    double win_sum = 0.0;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        win[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
        win_sum += win[i];
        mean += win[i] * env[i];
    }
    mean /= win_sum;
    Modulation best;
    double best_mag = -1.0;
    for (double hz = 0.5; hz <= 12.0; hz += 0.002) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kEnvRate;
            re += win[i] * (env[i] - mean) * std::cos(ph);
            im += win[i] * (env[i] - mean) * std::sin(ph);
        }
        const double mag = std::hypot(re, im) / win_sum;
        if (mag > best_mag) {
            best_mag = mag;
            best = {hz, 2.0 * mag / mean};
        }
    }
    return best;
}

// SET_SYNTH_WAVE and SET_SYNTH_PARAM shape the synth bus's patch; a live
// note without a track plays it. The tremolo runs at the LFO's rate with
// every device block size (a new stream keeps the patch).
TEST_F(SynthE2E, LfoModulatesTheLevelAtItsRateWhateverTheBlockSize) {
    Client ws;
    claim_output(ws);
    ws.send_json({{"action", "SET_SYNTH_WAVE"}, {"osc", 1}, {"wave", "sine"}});
    ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", "lfo.dest"}, {"value", 2}});
    ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", "lfo.depth"}, {"value", 1}});
    ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", "lfo.rate"}, {"value", 4}});
    std::uint32_t request = 70;
    for (const std::uint32_t block : {256U, 128U, 1024U}) {
        SCOPED_TRACE("block " + std::to_string(block));
        if (block != 256U) {
            ws.send_json({{"action", "SET_BUFFER_SIZE"}, {"buffer_size", block}});
            ASSERT_TRUE(ws.wait([&](const Json& e) {
                              return e.value("event", "") == "AUDIO_STREAM_CHANGED" &&
                                     e.value("buffer_size", 0U) == block;
                          }).is_object())
                << "no stream with the new block size";
        }
        const auto wav = export_playing(ws, 10.0, ++request, [&] {
            ws.send_json({{"action", "MIDI_NOTE_ON"}, {"channel", 0}, {"note", 69}, {"velocity", 127}});
        });
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(all_finite(*wav));
        // The note was sent once the export had played 0.2 s; the previous
        // round's release may still sound before it.
        const std::size_t onset = first_frame_above(*wav, 1e-3F, 9600);
        // Past the attack and decay to the end, less the stop's last block.
        const std::size_t from = std::max<std::size_t>(onset + 14400, 48000);
        const std::size_t to = wav->frames() - 4800;
        ASSERT_LT(from + 96000, to) << "the note came too late in the export (onset " << onset << ")";
        const Modulation m = level_modulation(*wav, from, to);
        EXPECT_NEAR(m.hz, 4.0, 0.03);
        // tremolo 1 + 0.5 × depth × LFO
        EXPECT_NEAR(m.depth, 0.5, 0.1);
        // The sine itself: 440 Hz.
        EXPECT_GT(amplitude_at(*wav, 440.0, from, to), 0.05);
    }
}

// Bad numbers reach the voices clamped: huge and non-finite pitch offsets,
// velocity above 127, a note beyond 127, an age beyond any clock, and every
// instrument-wide parameter at ±1e39. Nothing answers them, and the export
// stays finite and within the bus's soft clip.
TEST_F(SynthE2E, BadNotesAndParametersLeaveTheExportFinite) {
    Client ws;
    claim_output(ws);
    for (const char* key : {"osc1.level", "osc1.octave", "osc2.level", "osc2.octave", "osc2.detune", "filter.cutoff",
                            "filter.resonance", "amp.attack", "amp.decay", "amp.sustain", "amp.release", "lfo.rate",
                            "lfo.depth", "lfo.dest"}) {
        for (const double v : {1e39, -1e39}) {
            ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", key}, {"value", v}});
        }
    }
    // The extremes that keep a sound: a wave the oscillator plays, its level
    // and a sustain above nothing.
    ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", "osc1.octave"}, {"value", 0}});
    ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", "osc1.level"}, {"value", 1e39}});
    ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", "amp.sustain"}, {"value", 1e39}});
    ws.send_json({{"action", "SET_SYNTH_PARAM"}, {"key", "amp.attack"}, {"value", -1e39}});
    const std::vector<std::string> notes = {
        R"({"action":"MIDI_NOTE_ON","channel":0,"note":60,"velocity":100,"pitch_offset":1e400})",
        R"({"action":"MIDI_NOTE_ON","channel":0,"note":62,"velocity":100,"pitch_offset":-1e300})",
        R"({"action":"MIDI_NOTE_ON","channel":0,"note":64,"velocity":255})",
        R"({"action":"MIDI_NOTE_ON","channel":0,"note":200,"velocity":100})",
        R"({"action":"MIDI_NOTE_ON","channel":0,"note":67,"velocity":100,"age_ms":1e400})",
        R"({"action":"MIDI_NOTE_ON","channel":0,"note":69,"velocity":100,"pitch_offset":1e300})",
    };
    std::vector<Json> passed;
    const auto wav = export_playing(ws, 6.0, 80, [&] {
        for (const std::string& n : notes) ws.send(n);
        // A command that answers: the notes before it answered nothing.
        ws.send_json({{"action", "ADD_MARKER"}, {"marker_id", "after-notes"}, {"position", 0}});
        const Json m = ws.wait_event("MARKERS_CHANGED", 20s, &passed);
        EXPECT_TRUE(m.is_object());
    });
    ASSERT_TRUE(wav.has_value());
    for (const Json& e : passed) {
        const std::string name = e.value("event", "");
        EXPECT_NE(name, "ERROR") << "a bad note was answered: " << e.dump();
        EXPECT_NE(name, "ENGINE_UNSUPPORTED_ACTION") << e.dump();
    }
    EXPECT_TRUE(all_finite(*wav)) << "NaN or infinity in the export";
    const std::size_t onset = first_frame_above(*wav, 1e-4F);
    ASSERT_LT(onset, wav->frames()) << "none of the notes sounded";
    // Everything the bus carries is soft-clipped below full scale.
    EXPECT_LT(peak(*wav, 0, 0, wav->frames()), 1.0);
    EXPECT_LT(peak(*wav, 1, 0, wav->frames()), 1.0);
}

// One beat holding 65,536 notes: 256 reach the instruments, the rest are
// counted as dropped, and the export plays on.
TEST_F(SynthE2E, SixtyFiveThousandNotesOnOneBeatPlayAndTheRestAreCounted) {
    Client ws;
    claim_output(ws);
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "instrument"}, {"name", "Wall"}, {"track_id", "wall"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "wall";
                  }).is_object());
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", "wall"}, {"preset", "synth"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == "wall" &&
                             e["track"].value("instrument_preset", "") == "synth";
                  }).is_object());
    constexpr int kNotes = 65536;
    Json notes = Json::array();
    for (int i = 0; i < kNotes; ++i) {
        notes.push_back({{"id", "n" + std::to_string(i)},
                         {"start_beats", 1.0},
                         {"length_beats", 1.0},
                         {"note", 24 + i % 96},
                         {"velocity", 100},
                         {"channel", 0}});
    }
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", "wall"},
                  {"clip_id", "wall"},
                  {"name", "Wall"},
                  {"kind", "midi"},
                  {"start_beats", 0.0},
                  {"length_beats", 3.0},
                  {"midi_notes", std::move(notes)}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "wall";
                  },
                        60s)
                    .is_object());

    // The count is reported while the export still plays.
    std::vector<Json> seen;
    const auto wav = export_playing(ws, 3.0, 90, [] {}, &seen);
    ASSERT_TRUE(wav.has_value());
    EXPECT_TRUE(all_finite(*wav));
    // Beat 1 is frame 24000: silence before, the chord after.
    EXPECT_EQ(peak(*wav, 0, 0, 24000), 0.0);
    EXPECT_GT(peak(*wav, 0, 24000, 48000), 0.01);
    const auto is_count = [](const Json& e) {
        return e.value("event", "") == "ENGINE_DIAGNOSTIC" && e.value("kind", "") == "instrument_events_dropped";
    };
    Json dropped;
    for (const Json& e : seen) {
        if (is_count(e)) dropped = e;
    }
    if (!dropped.is_object()) dropped = ws.wait(is_count, 60s);
    ASSERT_TRUE(dropped.is_object()) << "no count of the dropped note-ons";
    EXPECT_EQ(dropped["total"], 65280U);
}

}  // namespace
}  // namespace kv::e2e
