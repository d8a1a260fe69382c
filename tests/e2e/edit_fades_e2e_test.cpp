// Edits of a sounding audio clip judged from an export: a clip of a 220 Hz
// sine at 0.25 plays while each edit and its inverse come in. Where the
// edit changes what the clip plays, the old sound fades into the new one
// (no sample step above a few of the sine's own); before the first edit and
// after the last fade every sample is the clip's own. And a negative
// fader, kept as sent, plays the track silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace edit_fades_e2e {

using namespace std::chrono_literals;

constexpr double kHz = 220.0;
constexpr double kAmp = 0.25;
constexpr double kEditExportBeats = 10.0;
// Samples this close are the same: the clip's read at a position a rounding
// step off its whole frame differs from its sample by a few 1e-8.
constexpr double kSame = 1e-6;
// A crossfade and a block either side of it: the frames next to an edit
// that may be neither the old sound nor the new one.
constexpr std::size_t kEdge = 240 + 4096;

// The sine's own largest step from one sample to the next (0.0072).
double natural_step() { return 2.0 * kAmp * std::sin(std::numbers::pi * kHz / kRate); }

class EditFadesE2E : public EngineTest {
  protected:
    // Track "a" with clip "clip-a" of the sine over 40 beats.
    void session(Client& ws) {
        claim_output(ws);
        sine_ = make_asset(
            "edit-sine", 21.0, [](std::size_t k) { return tone(kHz, kAmp, k); },
            [](std::size_t k) { return tone(kHz, kAmp, k); });
        upload(ws, sine_);
        add_track_with_clip(ws, {.id = "a", .asset = &sine_, .clip_start_beats = 0.0, .clip_length_beats = 40.0});
    }
    // The clip's own sample at frame k (its left side).
    [[nodiscard]] float clip_at(std::size_t k) const { return sine_.samples[2 * k]; }

    Asset sine_;
};

struct ClipEditCase {
    const char* name;
    Json edit;
    Json inverse;  // null: none
    // Between the edit and its inverse, the sound at frame k given the
    // clip's own samples.
    std::function<double(const std::function<float(std::size_t)>& clip, std::size_t k)> between;
};

void PrintTo(const ClipEditCase& c, std::ostream* os) { *os << c.name; }

class ClipEditE2E : public EditFadesE2E, public ::testing::WithParamInterface<ClipEditCase> {};

TEST_P(ClipEditE2E, ASoundingClipFadesIntoItsEditAndIsExactAroundIt) {
    const ClipEditCase& c = GetParam();
    Client ws;
    session(ws);
    if (HasFatalFailure()) return;
    const auto wav = export_playing(ws, kEditExportBeats, 1, [&] {
        await_played(ws, 0.8);
        if (HasFailure()) return;
        ws.send_json(c.edit);
        if (c.inverse.is_null()) return;
        await_played(ws, 1.2);
        if (HasFailure()) return;
        ws.send_json(c.inverse);
    });
    ASSERT_TRUE(wav.has_value());
    const std::vector<float> out = wav->channel(0);
    ASSERT_GE(out.size(), static_cast<std::size_t>(4.9 * kRate));
    const std::size_t n = std::min(out.size(), sine_.frames());

    double step = 0.0;
    for (std::size_t k = 1; k < n; ++k) {
        step = std::max(step, std::fabs(static_cast<double>(out[k]) - static_cast<double>(out[k - 1])));
    }
    EXPECT_LE(step, 3.0 * natural_step()) << "a step at the edit";

    // The clip's own samples before the edit and after the last fade, past
    // the clip's edge fade at the start (to the interpolated read's
    // rounding, far below any fade's step).
    std::size_t first = n;
    std::size_t last = 0;
    for (std::size_t k = 4800; k < n; ++k) {
        if (std::fabs(static_cast<double>(out[k]) - static_cast<double>(clip_at(k))) > kSame) {
            first = std::min(first, k);
            last = k;
        }
    }
    ASSERT_LT(first, n) << "the edit was never heard";
    EXPECT_GT(first, static_cast<std::size_t>(0.5 * kRate)) << "not the clip before the edit";
    EXPECT_LT(last, n - static_cast<std::size_t>(0.5 * kRate)) << "not the clip after the last fade";

    // Between the two fades, the edited clip.
    const auto clip = [&](std::size_t k) { return k < n ? clip_at(k) : 0.0F; };
    std::size_t checked = 0;
    for (std::size_t k = first + kEdge; k + kEdge < last; ++k) {
        ASSERT_NEAR(out[k], c.between(clip, k), kSame) << "frame " << k;
        ++checked;
    }
    EXPECT_GT(checked, static_cast<std::size_t>(0.3 * kRate)) << "the edit and its inverse came too close together";
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ClipEditE2E,
    ::testing::Values(
        ClipEditCase{"MovedAQuarterBeatAndBack",
                 {{"action", "MOVE_CLIP"}, {"clip_id", "clip-a"}, {"new_start_beats", 0.25}},
                 {{"action", "MOVE_CLIP"}, {"clip_id", "clip-a"}, {"new_start_beats", 0.0}},
                 [](const auto& clip, std::size_t k) { return k >= 6000 ? clip(k - 6000) : 0.0F; }},
        ClipEditCase{"CutBeforeThePlayheadAndBack",
                 {{"action", "RESIZE_CLIP"}, {"clip_id", "clip-a"}, {"new_length_beats", 1.0}},
                 {{"action", "RESIZE_CLIP"}, {"clip_id", "clip-a"}, {"new_length_beats", 40.0}},
                 [](const auto&, std::size_t) { return 0.0; }},
        ClipEditCase{"MutedAndUnmuted",
                 {{"action", "SET_CLIP_MUTE"}, {"clip_id", "clip-a"}, {"muted", true}},
                 {{"action", "SET_CLIP_MUTE"}, {"clip_id", "clip-a"}, {"muted", false}},
                 [](const auto&, std::size_t) { return 0.0; }},
        // The clip now starts at beat 8 (4 s), where it comes in with its
        // own edge fade and plays its samples in place again.
        ClipEditCase{"TrimmedPastThePlayhead",
                 {{"action", "TRIM_CLIP_LEFT"}, {"clip_id", "clip-a"}, {"new_start_beats", 8.0}},
                 nullptr,
                 [](const auto&, std::size_t) { return 0.0; }},
        ClipEditCase{"GainHalvedAndBack",
                 {{"action", "SET_CLIP_GAIN"}, {"clip_id", "clip-a"}, {"gain", 0.5}},
                 {{"action", "SET_CLIP_GAIN"}, {"clip_id", "clip-a"}, {"gain", 1.0}},
                 [](const auto& clip, std::size_t k) { return 0.5 * static_cast<double>(clip(k)); }}),
    [](const ::testing::TestParamInfo<ClipEditCase>& info) { return std::string(info.param.name); });

// SET_FADER -5 on the playing track: the export is silent where fader 1
// plays the clip, and the snapshot still says -5.
TEST_F(EditFadesE2E, ANegativeFaderIsSilentAndKeptAsSent) {
    Client ws;
    session(ws);
    if (HasFatalFailure()) return;
    command(ws, {{"action", "SET_FADER"}, {"track_id", "a"}, {"value", -5.0}}, "TRACK_PATCHED");
    const auto wav = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(peak(*wav, 0, 0, wav->frames()), 0.0);
    EXPECT_EQ(peak(*wav, 1, 0, wav->frames()), 0.0);
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    const Json snap = ws.wait_event("SNAPSHOT", 20s);
    ASSERT_TRUE(snap.is_object());
    bool found = false;
    for (const Json& t : snap["state"]["tracks"]) {
        if (t.value("id", "") != "a") continue;
        found = true;
        EXPECT_EQ(t["fader"].get<double>(), -5.0);
    }
    EXPECT_TRUE(found) << "no track a in the snapshot";
    // The same track at fader 1 plays the clip.
    command(ws, {{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 1.0}}, "TRACK_PATCHED");
    const auto loud = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(loud.has_value());
    EXPECT_NEAR(peak(*loud, 0, 24000, 72000), kAmp, 1e-3);
}

}  // namespace edit_fades_e2e
}  // namespace kv::e2e
