// A MIDI clip played by a built-in instrument, judged from outside: an
// "instrument" track given the kick preset over /ws, with one note at beat
// 1, exports silence before the note and the kick after it. Every wait takes
// the event it wants and lets others pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

class MidiE2E : public EngineTest {};

TEST_F(MidiE2E, KickPresetPlaysTheNoteOfAMidiClipIntoTheExport) {
    Client ws;
    ws.send_json({{"action", "SET_BPM"}, {"bpm", 120.0}});
    ws.send_json(
        {{"action", "ADD_TRACK"}, {"kind", "instrument"}, {"name", "Kick"}, {"track_id", "kick"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" &&
                             e["track"].value("id", "") == "kick";
                  }).is_object());
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"},
             {"track_id", "kick"},
             {"preset", "synth-kick"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" &&
                             e["track"].value("id", "") == "kick" &&
                             e["track"].value("instrument_preset", "") == "synth-kick";
                  }).is_object())
        << "the preset was not taken";
    const Json note = {{"id", "n1"}, {"start_beats", 1.0}, {"length_beats", 0.5},
                       {"note", 36}, {"velocity", 127},    {"channel", 0}};
    ws.send_json({{"action", "ADD_CLIP"},
             {"track_id", "kick"},
             {"clip_id", "beat"},
             {"name", "Beat"},
             {"kind", "midi"},
             {"start_beats", 0.0},
             {"length_beats", 2.0},
             {"midi_notes", Json::array({note})}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" &&
                             e["clip"].value("id", "") == "beat";
                  }).is_object());

    const auto wav = export_mix(ws, 0.0, 2.0, 41);
    ASSERT_TRUE(wav.has_value());
    const std::vector<float>* samples = &wav->samples;
    // Beats 0..2 at 120 BPM are one second; the note starts at beat 1, frame
    // 24000 at 48 kHz, which lies inside a block (24000 is no multiple of a
    // block size): the transport triggers it on its own frame. The kick's
    // first sample may be too small to see, so its start is allowed two
    // frames.
    constexpr std::size_t kFrames = 48000;
    constexpr std::size_t kNoteFrame = 24000;
    constexpr std::size_t kOnsetFrames = 2;
    ASSERT_EQ(samples->size(), 2 * kFrames);
    const auto peak = [&](std::size_t from, std::size_t to) {
        float p = 0.0F;
        for (std::size_t i = 2 * from; i < 2 * to; ++i) p = std::max(p, std::abs((*samples)[i]));
        return p;
    };
    EXPECT_EQ(peak(0, kNoteFrame), 0.0F) << "sound before the note";
    EXPECT_GT(peak(kNoteFrame, kNoteFrame + 4800), 0.05F) << "no kick in the 100 ms after the note";
    std::size_t first = kFrames;
    for (std::size_t k = 0; k < kFrames && first == kFrames; ++k) {
        if (std::abs((*samples)[2 * k]) > 1e-4F || std::abs((*samples)[2 * k + 1]) > 1e-4F)
            first = k;
    }
    EXPECT_GE(first, kNoteFrame) << "the kick starts early";
    EXPECT_LE(first, kNoteFrame + kOnsetFrames) << "the kick starts late";
    // A kick is a low thump: in its first 100 ms the left side crosses zero
    // fewer than 60 times (below 300 Hz).
    int crossings = 0;
    for (std::size_t k = first + 1; k < std::min(first + 4800, kFrames); ++k) {
        if (((*samples)[2 * k] < 0.0F) != ((*samples)[2 * (k - 1)] < 0.0F)) ++crossings;
    }
    EXPECT_LT(crossings, 60) << "not the low tone of a kick";
}

// The built-in synth from outside: a plain sine patch through the track's
// "voice" overrides plays a clip note at its frame, at 0.7 × 0.25 of full
// scale in both channels, and its 50 ms release ends in exact silence.
TEST_F(MidiE2E, SynthPresetPlaysASineNoteAndReleasesIt) {
    Client ws;
    ws.send_json({{"action", "SET_BPM"}, {"bpm", 120.0}});
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "instrument"}, {"name", "Lead"}, {"track_id", "lead"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "lead";
                  }).is_object());
    const Json voice = {{"osc1_wave", 0}, {"osc2_level", 0}, {"cutoff", 20000}, {"resonance", 0.7071},
                        {"attack", 0.001}, {"decay", 0.001}, {"sustain", 1},    {"release", 0.05}};
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", "lead"}, {"preset", "synth"},
                  {"voice", voice}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == "lead" &&
                             e["track"].contains("instrument_voice");
                  }).is_object());
    const Json note = {{"id", "n1"}, {"start_beats", 1.0}, {"length_beats", 1.0},
                       {"note", 69}, {"velocity", 127},    {"channel", 0}};
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", "lead"},
                  {"clip_id", "tone"},
                  {"name", "Tone"},
                  {"kind", "midi"},
                  {"start_beats", 0.0},
                  {"length_beats", 3.0},
                  {"midi_notes", Json::array({note})}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "tone";
                  }).is_object());

    const auto wav = export_mix(ws, 0.0, 3.0, 42);
    ASSERT_TRUE(wav.has_value());
    const std::vector<float>* samples = &wav->samples;
    constexpr std::size_t kFrames = 72000;
    constexpr std::size_t kOn = 24000;
    constexpr std::size_t kOff = 48000;
    constexpr std::size_t kRelease = 2400;  // 50 ms
    ASSERT_EQ(samples->size(), 2 * kFrames);
    const auto peak = [&](std::size_t from, std::size_t to, std::size_t channel) {
        float p = 0.0F;
        for (std::size_t k = from; k < to; ++k) p = std::max(p, std::abs((*samples)[2 * k + channel]));
        return p;
    };
    for (std::size_t ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(peak(0, kOn, ch), 0.0F) << "sound before the note, channel " << ch;
        EXPECT_NEAR(peak(kOn + 2400, kOff, ch), 0.175F, 0.003F) << "channel " << ch;
        // 80 dB down by the end of the release, nothing at all after it.
        EXPECT_LT(peak(kOff + kRelease - 48, kOff + kRelease, ch), 0.175F * 2e-4F) << "channel " << ch;
        EXPECT_EQ(peak(kOff + kRelease + 2, kFrames, ch), 0.0F) << "channel " << ch;
    }
    int crossings = 0;
    for (std::size_t k = kOn + 2401; k < kOn + 2400 + 12000; ++k) {
        crossings += ((*samples)[2 * (k - 1)] < 0.0F && (*samples)[2 * k] >= 0.0F) ? 1 : 0;
    }
    EXPECT_NEAR(crossings, 110, 1) << "not 440 Hz";  // 440 Hz over 0.25 s
}

}  // namespace
}  // namespace kv::e2e
