// Automation lanes heard in exports (step gain, linear pan, mute), the
// strips put back after playback, the master's safety limiter, a session
// clip copied to the arrangement, and the marker, scene, settings and launch
// commands as two clients see them. Exports are 32-bit float at 48 kHz and
// 120 bpm; every wait takes the event it wants and lets others pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

// The same samples on both sides.
std::vector<float> stereo(double seconds, const std::function<float(std::size_t)>& sample) {
    return stereo_samples(seconds, sample, sample);
}

class SessionViewE2E : public EngineTest {
  protected:
    static void set_automation(Client& ws, const Json& lanes) {
        ws.send_json({{"action", "SET_AUTOMATION"}, {"lanes", lanes}});
        ASSERT_TRUE(ws.wait_event("AUTOMATION_CHANGED").is_object());
    }
};

Json pt(double beat, double value) { return {{"beat", beat}, {"value", value}}; }
Json track_lane(const char* kind, const std::string& id, Json points, const char* mode) {
    return {{"target", {{"kind", kind}, {"trackId", id}}}, {"points", std::move(points)}, {"mode", mode}};
}

TEST_F(SessionViewE2E, StepGainLaneIsHeardAndTheStoredFaderComesBack) {
    Client ws;
    upload(ws, "sv-sine", stereo(7.0, [](std::size_t k) { return tone(1000.0, 0.5, k); }));
    add_track(ws, "t");
    add_clip(ws, "t", "sv-sine", 0.0, 13.0);
    claim_output(ws);
    set_automation(ws, Json::array({track_lane("trackGain", "t", {pt(0, 0), pt(4, -12), pt(8, -6)}, "step")}));
    const auto mix = export_mix(ws, 0.0, 12.0, 1);
    ASSERT_TRUE(mix);
    const double levels[] = {0.5, 0.5 * std::pow(10.0, -12.0 / 20.0), 0.5 * std::pow(10.0, -6.0 / 20.0)};
    EXPECT_NEAR(levels[1], 0.12559, 1e-5);
    EXPECT_NEAR(levels[2], 0.25059, 1e-5);
    for (int i = 0; i < 3; ++i) {
        const double boundary = beats_to_secs(4.0 * i);
        SCOPED_TRACE("segment " + std::to_string(i));
        // Settled from 80 ms after the beat to the next boundary; measured
        // from 100 ms in 100 ms windows.
        EXPECT_NEAR(db_of(peak(*mix, 0, frame_at(boundary + 0.08), frame_at(boundary + 0.1))), db_of(levels[i]), 0.05);
        for (double w = 0.1; w + 0.1 <= 2.0; w += 0.1) {
            EXPECT_NEAR(db_of(peak(*mix, 0, frame_at(boundary + w), frame_at(boundary + w + 0.1))), db_of(levels[i]), 0.05)
                << "window at " << w << " s";
        }
    }

    // No lanes: the second export plays the stored fader.
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "t"}, {"value", 0.5}});
    set_automation(ws, Json::array());
    const auto plain = export_mix(ws, 0.0, 12.0, 2);
    ASSERT_TRUE(plain);
    for (double w = 0.1; w + 0.1 <= 6.0; w += 0.5) {
        EXPECT_NEAR(db_of(peak(*plain, 0, frame_at(w), frame_at(w + 0.1))), db_of(0.25), 0.05) << w;
    }
}

// The strip's one-pole gain ramp (5 ms time constant) trails a moving lane
// by its time constant and settles a step within three of them.
constexpr double kStripRampSecs = 0.015;

TEST_F(SessionViewE2E, LinearPanLaneFollowsThePanLaw) {
    Client ws;
    // A constant source: every sample shows the strip's gain directly.
    upload(ws, "sv-dc", stereo(5.0, [](std::size_t) { return 0.5F; }));
    add_track(ws, "t");
    add_clip(ws, "t", "sv-dc", 0.0, 10.0);
    claim_output(ws);
    set_automation(ws, Json::array({track_lane("trackPan", "t", {pt(0, -1), pt(8, 1)}, "linear")}));
    const auto mix = export_mix(ws, 0.0, 8.0, 1);
    ASSERT_TRUE(mix);
    // The block the render played in: a value lands at the start of the
    // block that holds its frame, and values are evaluated a block apart.
    const Json load = ws.wait_event("ENGINE_LOAD");
    ASSERT_TRUE(load.is_object());
    const double block_secs = static_cast<double>(std::max<std::uint32_t>(load.value("block_frames", 0U), 1)) / kRate;
    const auto lane = [](double secs) { return std::clamp(-1.0 + 2.0 * (secs / beats_to_secs(8.0)), -1.0, 1.0); };
    const auto law_l = [](double p) { return p > 0.0 ? 1.0 - p : 1.0; };
    const auto law_r = [](double p) { return p < 0.0 ? 1.0 + p : 1.0; };
    // A render's lane values are sent ahead of its playhead, stamped with
    // their frames, so however late the machine wakes the automation task
    // each frame plays the lane within one block (a value may land up to a
    // block early, and holds until the next one a block later), behind the
    // strip's ramp. Checked from the clip's 3 ms fade-in and the ramp from
    // the strip's stored centre on.
    const double lead = block_secs;
    const double lag = 2.0 * block_secs + kStripRampSecs;
    std::size_t bad = 0;
    for (std::size_t k = frame_at(0.03); k < frame_at(beats_to_secs(8.0) - 0.01); ++k) {
        const double s = static_cast<double>(k) / kRate;
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const auto law = ch == 0 ? law_l : law_r;
            const double a = law(lane(std::max(s - lag, 0.0)));
            const double b = law(lane(s + lead));
            const double lo = std::min(a, b) - 0.002;
            const double hi = std::max(a, b) + 0.002;
            const double g = mix->samples[2 * k + ch] / 0.5;
            if ((g < lo || g > hi) && ++bad <= 5) {
                ADD_FAILURE() << "frame " << k << (ch == 0 ? " left" : " right") << " gain " << g << " not in [" << lo
                              << ", " << hi << "]";
            }
        }
    }
    EXPECT_EQ(bad, 0U);
}

TEST_F(SessionViewE2E, MuteLaneSilencesFromHalfUp) {
    Client ws;
    upload(ws, "sv-sine", stereo(5.0, [](std::size_t k) { return tone(1000.0, 0.5, k); }));
    add_track(ws, "t");
    add_clip(ws, "t", "sv-sine", 0.0, 10.0);
    claim_output(ws);
    set_automation(ws, Json::array({track_lane("trackMute", "t", {pt(0, 0), pt(2, 0.5), pt(4, 0.49), pt(6, 1)},
                                               "step")}));
    const auto mix = export_mix(ws, 0.0, 8.0, 1);
    ASSERT_TRUE(mix);
    struct Span {
        double beat;
        bool silent;
    };
    for (const Span s : {Span{0, false}, Span{2, true}, Span{4, false}, Span{6, true}}) {
        const double from = beats_to_secs(s.beat) + 0.1;
        const double to = beats_to_secs(s.beat + 2.0) - 0.01;
        const double p = std::max(peak(*mix, 0, frame_at(from), frame_at(to)), 1e-12);
        if (s.silent) {
            EXPECT_LT(db_of(p), -100.0) << "beat " << s.beat;
        } else {
            EXPECT_NEAR(p, 0.5, 0.01) << "beat " << s.beat;
        }
    }
}

TEST_F(SessionViewE2E, EmptiedLanesGiveTheStoredLevelBackWhilePlaying) {
    Client ws;
    upload(ws, "sv-sine", stereo(30.0, [](std::size_t k) { return tone(1000.0, 0.5, k); }));
    add_track(ws, "t");
    add_clip(ws, "t", "sv-sine", 0.0, 60.0);
    claim_output(ws);
    set_automation(ws, Json::array({track_lane("trackGain", "t", {pt(0, -12)}, "step")}));
    const double automated = 0.5 * std::pow(10.0, -12.0 / 20.0);
    // The track's post-fader peak in the next METERS event that has one.
    const auto meter_peak = [&ws]() -> double {
        const Json m = ws.wait([](const Json& e) {
            if (e.value("event", "") != "METERS") return false;
            for (const Json& row : e["tracks"]) {
                if (row.value("track_id", "") == "t" && row["post_peak_l"].is_number()) return true;
            }
            return false;
        });
        if (!m.is_object()) return -1.0;
        for (const Json& row : m["tracks"]) {
            if (row.value("track_id", "") == "t") return row["post_peak_l"].get<double>();
        }
        return -1.0;
    };
    const auto settle_at = [&](double level) {
        for (int i = 0; i < 200; ++i) {
            if (std::abs(meter_peak() - level) < 0.01) return true;
        }
        return false;
    };
    ws.send_json({{"action", "PLAY"}});
    ASSERT_TRUE(settle_at(automated)) << "the automated level never showed";
    // The lanes go while the transport plays on: the stored fader is back.
    set_automation(ws, Json::array());
    EXPECT_TRUE(settle_at(0.5)) << "the stored level did not come back";
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(meter_peak(), 0.5, 0.01) << "reading " << i;
    ws.send_json({{"action", "STOP"}});
}

TEST_F(SessionViewE2E, SafetyLockLimitsTheMaster) {
    Client ws;
    upload(ws, "sv-hot", stereo(3.0, [](std::size_t k) { return tone(1000.0, 1.5, k); }));
    add_track(ws, "t");
    add_clip(ws, "t", "sv-hot", 0.0, 6.0);
    claim_output(ws);
    ws.send_json({{"action", "SET_SAFETY_LOCK"}, {"enabled", true}});
    Json snap = ws.wait_event("SNAPSHOT");
    ASSERT_TRUE(snap.is_object());
    EXPECT_EQ(snap["state"]["safety_lock_enabled"], true);
    auto mix = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(mix);
    const std::size_t end = frame_at(beats_to_secs(4.0));
    EXPECT_LE(std::max(peak(*mix, 0, 0, end), peak(*mix, 1, 0, end)), 0.94406);
    EXPECT_GT(peak(*mix, 0, 0, end), 0.5);

    ws.send_json({{"action", "SET_SAFETY_LOCK"}, {"enabled", false}});
    snap = ws.wait_event("SNAPSHOT");
    EXPECT_EQ(snap["state"]["safety_lock_enabled"], false);
    mix = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(mix);
    EXPECT_NEAR(peak(*mix, 0, 0, end), 1.5, 1e-3);
}

TEST_F(SessionViewE2E, SessionClipCopiedToTheArrangementPlaysAtFullLevel) {
    Client ws;
    upload(ws, "sv-sine", stereo(2.0, [](std::size_t k) { return tone(1000.0, 0.5, k); }));
    add_track(ws, "t");
    claim_output(ws);
    ws.send_json({{"action", "ADD_SESSION_CLIP"},
                  {"clip_id", "sc"},
                  {"track_id", "t"},
                  {"scene_id", "s"},
                  {"asset_hash", "sv-sine"},
                  {"length_beats", 4},
                  {"gain", 0.3}});
    ASSERT_TRUE(ws.wait_event("SESSION_CLIP_ADDED").is_object());
    ws.send_json({{"action", "COPY_SESSION_CLIP_TO_ARRANGEMENT"}, {"session_clip_id", "sc"}, {"start_beats", 2}});
    const Json added = ws.wait_event("CLIP_ADDED");
    ASSERT_TRUE(added.is_object());
    EXPECT_EQ(added["clip"]["gain"], 1.0);
    EXPECT_EQ(added["clip"]["start_beats"], 2.0);
    EXPECT_EQ(added["clip"]["kind"], "audio");
    const auto mix = export_mix(ws, 0.0, 6.0, 1);
    ASSERT_TRUE(mix);
    std::size_t first = mix->samples.size();
    for (std::size_t k = 0; 2 * k < mix->samples.size(); ++k) {
        if (std::abs(mix->samples[2 * k]) > 1e-7) {
            first = k;
            break;
        }
    }
    EXPECT_NEAR(static_cast<double>(first), 48000.0, 2.0);
    EXPECT_NEAR(peak(*mix, 0, 48000 + 480, 48000 + 4800), 0.5, 1e-3);
}

// ---- the commands as two clients see them ----

TEST_F(SessionViewE2E, MarkersScenesAndSettingsReachBothClients) {
    Client a;
    Client b;
    // A client is subscribed to the session's events once its greeting has
    // come: a change made before that reaches it in its snapshot instead.
    (void)b.greeting();
    a.send_json({{"action", "ADD_MARKER"}, {"position", 8}});
    a.send_json({{"action", "ADD_MARKER"}, {"position", 4}});
    a.send_json({{"action", "DELETE_MARKER"}, {"marker_id", "mkr_1"}});
    a.send_json({{"action", "ADD_MARKER"}, {"position", 2}});
    for (Client* c : {&a, &b}) {
        Json m;
        for (int i = 0; i < 4; ++i) m = c->wait_event("MARKERS_CHANGED");
        ASSERT_TRUE(m.is_object());
        ASSERT_EQ(m["markers"].size(), 2U);
        EXPECT_EQ(m["markers"][0]["id"], "mkr_3");
        EXPECT_EQ(m["markers"][1]["id"], "mkr_2");
    }

    a.send_json({{"action", "ADD_SCENE"}, {"scene_id", "s1"}});
    a.send_json({{"action", "ADD_SCENE"}, {"scene_id", "s2"}});
    a.send_json({{"action", "ADD_SESSION_CLIP"}, {"clip_id", "c1"}, {"scene_id", "s1"}});
    a.send_json({{"action", "REORDER_SCENE"}, {"scene_id", "s2"}, {"new_index", 0}});
    a.send_json({{"action", "SET_SCALE_GUARD"}, {"enabled", false}});
    a.send_json({{"action", "REMOVE_SCENE"}, {"scene_id", "s1"}});
    a.send_json({{"action", "ADD_MARKER"}, {"marker_id", "end"}, {"position", 1}});
    for (Client* c : {&a, &b}) {
        std::vector<Json> seen;
        ASSERT_TRUE(c->wait(
                         [](const Json& e) {
                             return e.value("event", "") == "MARKERS_CHANGED" && e["markers"].size() == 3;
                         },
                         20s, &seen)
                        .is_object());
        std::vector<Json> snapshots;
        bool removed_clip = false;
        bool removed_scene = false;
        for (const Json& e : seen) {
            const std::string name = e.value("event", "");
            if (name == "SNAPSHOT") snapshots.push_back(e["state"]);
            removed_clip = removed_clip || name == "SESSION_CLIP_REMOVED";
            removed_scene = removed_scene || name == "SCENE_REMOVED";
            EXPECT_NE(name, "ENGINE_UNSUPPORTED_ACTION") << e.dump();
        }
        ASSERT_EQ(snapshots.size(), 2U);
        EXPECT_EQ(snapshots[0]["scenes"][0]["id"], "s2");
        EXPECT_FALSE(snapshots[0].contains("scale_guard_enabled"));
        EXPECT_EQ(snapshots[1]["scale_guard_enabled"], false);
        EXPECT_TRUE(removed_scene);
        EXPECT_FALSE(removed_clip);
    }
    a.send_json({{"action", "REQUEST_SNAPSHOT"}});
    const Json st = a.wait_event("SNAPSHOT");
    EXPECT_TRUE(st["state"]["session_clips"].empty());
}

TEST_F(SessionViewE2E, LaunchCommandsGetNoAnswerAndTheNextCommandIsAnsweredInOrder) {
    Client a;
    for (const char* tag :
         {"LAUNCH_CLIP", "STOP_CLIP", "TRIGGER_SCENE", "TRIGGER_GROUP", "STOP_ALL_CLIPS", "BACK_TO_ARRANGEMENT"}) {
        a.send_json({{"action", tag}, {"clip_id", "x"}, {"anything", {1, 2}}});
    }
    a.send_json({{"action", "ADD_MARKER"}, {"marker_id", "after"}, {"position", 0}});
    std::vector<Json> seen;
    const Json m = a.wait_event("MARKERS_CHANGED", 20s, &seen);
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["markers"][0]["id"], "after");
    for (const Json& e : seen) EXPECT_NE(e.value("event", ""), "ENGINE_UNSUPPORTED_ACTION") << e.dump();
}

}  // namespace
}  // namespace kv::e2e
