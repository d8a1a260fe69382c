// Warped clips judged from outside: WARP_CLIP renders the clip with the
// chosen method, announces the new warp, and the export plays the render
// (pitches kept, the tone change moved to its stretched place); "none"
// brings the original back, and a transposition moves the pitch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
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

}  // namespace
}  // namespace kv::e2e
