// Warped clips judged from outside: WARP_CLIP renders the clip with the
// chosen method, announces the new warp, and the export plays the render
// (pitches kept, the tone change moved to its stretched place); "none"
// brings the original back, and a transposition moves the pitch. A clip
// warped live follows the session's tempo and ends with its warped audio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

// 2 s: 440 Hz for one second, then 660 Hz (phase-continuous), both channels.
std::vector<float> two_tones() {
    std::vector<float> s;
    double phase = 0.0;
    for (std::size_t k = 0; k < 96000; ++k) {
        const auto v = static_cast<float>(0.4 * std::sin(phase));
        s.push_back(v);
        s.push_back(v);
        phase += 2.0 * std::numbers::pi * (k < 48000 ? 440.0 : 660.0) / kRate;
    }
    return s;
}

double zero_crossing_hz(const std::vector<float>& x, double from_s, double to_s) {
    const auto from = static_cast<std::size_t>(from_s * kRate), to = static_cast<std::size_t>(to_s * kRate);
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = from + 1; i < to && i < x.size(); ++i) {
        if (x[i - 1] < 0.0F && x[i] >= 0.0F) {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = at;
            last = at;
            ++count;
        }
    }
    return count < 2 ? 0.0 : (count - 1) * kRate / (last - first);
}

// The middle of the first 10 ms window nearer the upper tone.
double switch_seconds(const std::vector<float>& x, double low, double high) {
    for (double at = 0.05; at + 0.01 < static_cast<double>(x.size()) / kRate; at += 0.001) {
        const double hz = zero_crossing_hz(x, at, at + 0.01);
        if (hz > 0.0 && std::abs(hz - high) < std::abs(hz - low)) return at + 0.005;
    }
    return -1.0;
}

class WarpE2E : public EngineTest {
  protected:
    void add_clip(Client& ws, double length_beats) {
        add_track(ws, "t1");
        ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "t1"}, {"clip_id", "c1"}, {"name", "c1"},
                      {"kind", "audio"}, {"asset_hash", "two-tones"}, {"start_beats", 0.0},
                      {"length_beats", length_beats}, {"gain", 1.0}});
        ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
        claim_output(ws);
    }

    // WARP_CLIP and its "CLIP_CHANGED" (none for "none"); the clip's warp
    // in the event must be the command's.
    void warp(Client& ws, const Json& w) {
        ws.send_json({{"action", "WARP_CLIP"}, {"clip_id", "c1"}, {"warp", w}});
        if (w["algorithm"] == "none") return;
        const Json changed = ws.wait_event("CLIP_CHANGED", 60s);
        ASSERT_TRUE(changed.is_object()) << w.dump();
        EXPECT_EQ(changed["clip"]["warp"]["algorithm"], w["algorithm"]);
        if (w.contains("semitones")) {
            EXPECT_EQ(changed["clip"]["warp"]["semitones"], w["semitones"]);
        }
    }

    std::vector<float> export_left(Client& ws, double end_beats, std::uint32_t request_id) {
        const auto wav = export_mix(ws, 0.0, end_beats, request_id);
        return wav ? wav->channel(0) : std::vector<float>{};
    }
};

TEST_F(WarpE2E, EachMethodStretchesTheClipKeepingItsPitches) {
    Client ws;
    upload(ws, "two-tones", two_tones());
    add_clip(ws, 6.0);  // 3 s at 120 bpm: a stretch by 1.5
    std::uint32_t request = 1;
    for (const char* algorithm : {"elastique-pro", "rubber_band", "elastique-pro-universal"}) {
        warp(ws, {{"algorithm", algorithm}, {"original_bpm", 120.0}, {"original_length_secs", 2.0}});
        const std::vector<float> x = export_left(ws, 6.0, request++);
        ASSERT_EQ(x.size(), 144000U) << algorithm;
        EXPECT_NEAR(zero_crossing_hz(x, 0.2, 1.3), 440.0, 1.0) << algorithm;
        EXPECT_NEAR(zero_crossing_hz(x, 1.7, 2.8), 660.0, 1.0) << algorithm;
        EXPECT_NEAR(switch_seconds(x, 440.0, 660.0), 1.5, 0.04) << algorithm;
    }

    warp(ws, {{"algorithm", "tape"}, {"original_bpm", 120.0}, {"original_length_secs", 2.0}});
    const std::vector<float> tape = export_left(ws, 6.0, request++);
    EXPECT_NEAR(zero_crossing_hz(tape, 0.2, 1.3), 440.0 / 1.5, 1.0);
    EXPECT_NEAR(zero_crossing_hz(tape, 1.7, 2.8), 440.0, 1.0);

    warp(ws, {{"algorithm", "none"}, {"original_bpm", 120.0}, {"original_length_secs", 2.0}});
    const std::vector<float> original = export_left(ws, 6.0, request++);
    EXPECT_NEAR(zero_crossing_hz(original, 0.2, 0.9), 440.0, 1.0);
    EXPECT_NEAR(zero_crossing_hz(original, 1.1, 1.9), 660.0, 1.0);
    EXPECT_NEAR(switch_seconds(original, 440.0, 660.0), 1.0, 0.04);
}

TEST_F(WarpE2E, SemitonesTransposeTheClip) {
    Client ws;
    upload(ws, "two-tones", two_tones());
    add_clip(ws, 4.0);  // 2 s: no stretch
    warp(ws, {{"algorithm", "elastique-pro"}, {"original_bpm", 120.0}, {"original_length_secs", 2.0},
              {"semitones", 3.0}});
    const std::vector<float> x = export_left(ws, 4.0, 1);
    EXPECT_NEAR(zero_crossing_hz(x, 0.2, 0.9), 523.25, 1.0);
    EXPECT_NEAR(zero_crossing_hz(x, 1.1, 1.9), 523.25 * 1.5, 1.5);

    ws.send_json({{"action", "WARP_CLIP"}, {"clip_id", "c1"},
                  {"warp", {{"algorithm", "elastique-pro"}, {"original_bpm", 120.0}, {"original_length_secs", 2.0},
                            {"semitones", 30.0}}}});
    const Json refused = ws.wait_event("ERROR", 60s);
    EXPECT_EQ(refused.value("message", ""), "WARP_CLIP c1: semitones must be a number between -24 and 24");
}

// A chirp whose pitch tells the source second it was taken from: 300 Hz
// at 0 s rising by 150 Hz each second, both channels.
constexpr double kChirpStartHz = 300.0;
constexpr double kChirpHzPerSec = 150.0;

std::vector<float> chirp(double seconds) {
    std::vector<float> s;
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t k = 0; k < frames; ++k) {
        const double t = static_cast<double>(k) / kRate;
        const double phase = 2.0 * std::numbers::pi * (kChirpStartHz * t + 0.5 * kChirpHzPerSec * t * t);
        const auto v = static_cast<float>(0.4 * std::sin(std::fmod(phase, 2.0 * std::numbers::pi)));
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}

// EXPORT_MIX of beats [0, end_beats) at whatever tempo the session plays,
// read back.
std::optional<Wav> export_at_session_tempo(Client& ws, const std::filesystem::path& root, double end_beats,
                                           std::uint32_t request_id) {
    const auto path = root / ("warp-" + std::to_string(request_id) + ".wav");
    ws.send_json({{"action", "EXPORT_MIX"}, {"path", path.string()}, {"start_beats", 0.0},
                  {"end_beats", end_beats}, {"bit_depth", 32}, {"request_id", request_id}});
    const Json done = await_export_end(ws, request_id);
    if (!done.is_object() || done["event"] != "EXPORT_DONE") {
        ADD_FAILURE() << "export " << request_id << ": " << done.dump();
        return std::nullopt;
    }
    return read_wav(path);
}

class LiveWarpE2E : public EngineTest {
  protected:
    // Track t1 with clip c1 of `hash` from beat 0, live-warped in musical
    // mode from its own audio at `source_bpm`.
    void add_live_warped_clip(Client& ws, const std::string& hash, double length_beats, double source_bpm) {
        add_track(ws, "t1");
        ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "t1"}, {"clip_id", "c1"}, {"name", "c1"},
                      {"kind", "audio"}, {"asset_hash", hash}, {"start_beats", 0.0},
                      {"length_beats", length_beats}, {"gain", 1.0}});
        ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
        claim_output(ws);
        command(ws,
                {{"action", "SET_WARP_MARKERS"}, {"clip_id", "c1"}, {"warp_mode", "musical"},
                 {"source_bpm", source_bpm}, {"source_asset_hash", hash}, {"warp_realtime", true}},
                "CLIP_CHANGED");
    }
};

// Musical warp ties the source to the beats: at every beat the clip plays
// the source second its source tempo gives that beat (b / 2 at 120 bpm),
// whatever tempo the session plays there, after each tempo change: steps,
// ramps and plain tempos, the map's point at beat 0 over the stored tempo.
TEST_F(LiveWarpE2E, ALiveWarpedClipFollowsTheSessionsTempoAndTempoMap) {
    Client ws;
    upload(ws, "chirp", chirp(16.0));
    add_live_warped_clip(ws, "chirp", 32.0, 120.0);
    struct Case {
        const char* name;
        Json change;  // null: none
        std::function<double(double)> bpm_at;  // the tempo the session plays at a beat
    };
    const std::vector<Case> cases{
        {"at 120 bpm", nullptr, [](double) { return 120.0; }},
        {"SET_BPM 90", {{"action", "SET_BPM"}, {"bpm", 90.0}}, [](double) { return 90.0; }},
        {"SET_BPM 180", {{"action", "SET_BPM"}, {"bpm", 180.0}}, [](double) { return 180.0; }},
        {"a step to 90 at beat 8",
         {{"action", "SET_TEMPO_MAP"},
          {"points", Json::array({{{"beat", 0.0}, {"bpm", 120.0}}, {{"beat", 8.0}, {"bpm", 90.0}}})}},
         [](double b) { return b < 8.0 ? 120.0 : 90.0; }},
        {"a ramp from 120 to 180 over beats 4 to 12",
         {{"action", "SET_TEMPO_MAP"},
          {"points", Json::array({{{"beat", 0.0}, {"bpm", 120.0}},
                                  {{"beat", 4.0}, {"bpm", 120.0}, {"curve", "linear"}},
                                  {{"beat", 12.0}, {"bpm", 180.0}}})}},
         [](double b) { return b < 4.0 ? 120.0 : (b < 12.0 ? 120.0 + 7.5 * (b - 4.0) : 180.0); }},
    };
    std::uint32_t request = 1;
    for (const Case& c : cases) {
        if (!c.change.is_null()) ws.send_json(c.change);
        const auto wav = export_at_session_tempo(ws, root_, 16.0, request++);
        ASSERT_TRUE(wav.has_value()) << c.name;
        const std::vector<float> x = wav->channel(0);
        // Seconds of each beat under the case's tempo, summed in small steps.
        constexpr double kStep = 1.0 / 1024.0;
        double secs = 0.0;
        double beat = 0.0;
        for (const double at : {1.0, 3.0, 5.0, 7.0, 9.0, 11.0, 13.0, 15.0}) {
            for (; beat < at - kStep / 2.0; beat += kStep) secs += kStep * 60.0 / c.bpm_at(beat + kStep / 2.0);
            const double hz = zero_crossing_hz(x, secs - 0.02, secs + 0.02);
            const double played = (hz - kChirpStartHz) / kChirpHzPerSec;
            EXPECT_NEAR(played, at / 2.0, 0.02) << c.name << ": beat " << at << " at " << secs << " s";
        }
    }
}

// Where the stretcher has no more material (the source is over) the clip
// is silent, however long it lasts: the source is never heard again
// unwarped. 10 s of source at 60 bpm fill 5 s at 120 bpm.
TEST_F(LiveWarpE2E, ALiveWarpedClipEndsWhenItsWarpedAudioEnds) {
    Client ws;
    upload(ws, "tone", stereo_samples(10.0, [](std::size_t k) { return tone(440.0, 0.5, k); },
                                      [](std::size_t k) { return tone(440.0, 0.5, k); }));
    add_live_warped_clip(ws, "tone", 20.0, 60.0);
    const auto wav = export_mix(ws, 0.0, 12.0, 1);
    ASSERT_TRUE(wav.has_value());
    EXPECT_GT(peak(*wav, 0, frame_at(0.1), frame_at(4.9)), 0.3);
    EXPECT_LT(peak(*wav, 0, frame_at(5.05), frame_at(6.0)), 1e-4);
    EXPECT_LT(peak(*wav, 1, frame_at(5.05), frame_at(6.0)), 1e-4);
}

}  // namespace
}  // namespace kv::e2e
