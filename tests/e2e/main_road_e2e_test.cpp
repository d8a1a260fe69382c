// The main road judged from outside: uploaded audio placed as clips plays
// through its tracks while the playhead and the meters move, and an export
// of the mix matches, sample by sample, the mix this test computes on its
// own from the uploaded samples, the clip fades and gains, the strips'
// fader and pan law and the master fader. Every wait takes the event it
// wants and lets others pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class MainRoadE2E : public EngineTest {};

// Every sample within `tolerance` of the independent mix; the first
// mismatches are listed.
void expect_matches(const Wav& wav, const std::vector<double>& want, double tolerance,
                    const std::string& what) {
    ASSERT_EQ(wav.samples.size(), want.size()) << what;
    std::size_t bad = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const double got = wav.samples[i];
        const double d = std::isfinite(got) ? std::abs(got - want[i]) : INFINITY;
        worst = std::max(worst, d);
        if (d > tolerance && ++bad <= 5) {
            ADD_FAILURE() << what << ": frame " << i / 2 << (i % 2 == 0 ? " left" : " right")
                          << " is " << got << ", the mix gives " << want[i];
        }
    }
    EXPECT_EQ(bad, 0U) << what << ": " << bad << " samples off, worst by " << worst;
}

// Float samples scaled by a few float gains stay within a few float
// roundings of the exact product: 1e-6 is far below any audible or
// structural error (a one-frame shift of a 1 kHz tone at 0.5 is off by 0.06).
constexpr double kTolerance = 1e-6;

// The first commands of a client usually arrive before the engine has built
// its first stream: they convert beats at the tempo the audio thread plays
// at (120 bpm), not at the 1 bpm floor of a tempo not set.
TEST_F(MainRoadE2E, CommandsBeforeTheFirstStreamConvertAtTheSessionsTempo) {
    Client ws;
    ws.send_json({{"action", "SEEK"}, {"position_beats", 4.0}});
    const Json moved = ws.wait_event("TRANSPORT_CHANGED");
    ASSERT_TRUE(moved.is_object());
    EXPECT_DOUBLE_EQ(moved["state"]["position_secs"].get<double>(), beats_to_secs(4.0)) << moved.dump();
    EXPECT_EQ(moved["state"]["bpm"], kBpm) << moved.dump();
}

// A stored tempo that is no tempo (0 from an emptied tempo field, a negative
// one) is echoed as sent while the session plays 120 bpm, and an export converts its range at
// the tempo that plays: beats 0 to 8 come out complete, 192,000 frames
// (export_mix checks the length at 120 bpm), with an impulse clip at beat 6
// on the frame 120 bpm puts it on. 120 itself is the control.
TEST_F(MainRoadE2E, ExportsAtAStoredTempoThatCannotPlayRenderTheTempoThatPlays) {
    Client ws;
    constexpr std::size_t kImpulseAt = 200;  // past the clip's 3 ms fade-in
    const Asset impulse = make_asset(
        "tempo-impulse", 0.05, [](std::size_t k) { return k == kImpulseAt ? 0.5F : 0.0F; },
        [](std::size_t k) { return k == kImpulseAt ? -0.5F : 0.0F; });
    upload(ws, impulse);
    add_track_with_clip(
        ws, TrackMix{.id = "imp", .asset = &impulse, .clip_start_beats = 6.0, .clip_length_beats = 0.1});
    claim_output(ws);
    // The stream runs before the tempo is set: building the first stream
    // would give a stored tempo not above 0 the session default.
    await_rendered(ws, 0.1);
    std::uint32_t request = 60;
    for (const double stored : {0.0, -120.0, 120.0}) {
        SCOPED_TRACE(stored);
        ws.send_json({{"action", "SET_BPM"}, {"bpm", stored}});
        const Json changed = ws.wait([&](const Json& e) {
            return e.value("event", "") == "TRANSPORT_CHANGED" && e.contains("state") &&
                   e["state"].value("bpm", -1.0) == stored;
        });
        ASSERT_TRUE(changed.is_object()) << "no TRANSPORT_CHANGED echoing the tempo as sent";
        const auto wav = export_mix(ws, 0.0, 8.0, ++request);
        ASSERT_TRUE(wav.has_value());
        EXPECT_EQ(first_frame_above(*wav, 1e-6F), frame_at(beats_to_secs(6.0)) + kImpulseAt);
    }
}

TEST_F(MainRoadE2E, ClipPlaysWhileThePlayheadAdvancesAndTheMeterRises) {
    Client ws;
    const Asset sine = make_asset(
        "road-sine", 4.0, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(1000.0, 0.5, k); });
    upload(ws, sine);
    add_track_with_clip(
        ws, {.id = "t1", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    claim_output(ws);
    const auto sent = Clock::now();
    ws.send_json({{"action", "PLAY"}});

    const Json first = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLAYHEAD" && e.value("playing", false);
    });
    ASSERT_TRUE(first.is_object()) << "no PLAYHEAD while playing";
    // Play until half a second of the clip has gone by and its meter shows it,
    // however long a loaded machine without real-time scheduling takes.
    const auto limit = Clock::now() + 60s;
    Json last;
    double d_secs = 0.0;
    double peak = 0.0;
    while (Clock::now() < limit && !(d_secs >= 0.5 && peak > 0.4)) {
        const Json e = ws.wait([](const Json& ev) {
            const std::string name = ev.value("event", "");
            return name == "PLAYHEAD" || name == "METERS";
        });
        ASSERT_TRUE(e.is_object());
        if (e["event"] == "PLAYHEAD") {
            if (e.value("playing", false)) {
                last = e;
                d_secs = last["position_secs"].get<double>() - first["position_secs"].get<double>();
            }
            continue;
        }
        for (const Json& row : e["tracks"]) {
            if (row.value("track_id", "") == "t1" && row["peak_l"].is_number())
                peak = std::max(peak, row["peak_l"].get<double>());
        }
    }
    // Nothing plays faster than the device's clock: the playhead moves no
    // further than the time since PLAY was sent.
    const double wall = std::chrono::duration<double>(Clock::now() - sent).count();
    ASSERT_TRUE(last.is_object());
    const double d_beats =
        last["position_beats"].get<double>() - first["position_beats"].get<double>();
    EXPECT_GE(d_secs, 0.5) << "the playhead stopped advancing";
    EXPECT_LT(d_secs, 1.5 * wall + 0.1) << "the playhead runs ahead of the wall clock";
    ASSERT_GT(d_secs, 0.0);
    EXPECT_NEAR(d_beats / d_secs, kBpm / 60.0, 1e-6) << "beats advance at the tempo's rate";
    // The clip is a 0.5 sine: its track's meter peaks near 0.5.
    EXPECT_GT(peak, 0.4);
    EXPECT_LE(peak, 0.5 + 1e-6);

    ws.send_json({{"action", "STOP"}});
    const Json stopped = ws.wait([](const Json& e) {
        return e.value("event", "") == "TRANSPORT_CHANGED" &&
               e["state"].value("status", "") == "stopped";
    });
    EXPECT_TRUE(stopped.is_object()) << "no TRANSPORT_CHANGED stopped";
}

TEST_F(MainRoadE2E, ExportEqualsTheIndependentMixSampleBySample) {
    Client ws;
    // A 1 kHz sine on the left and a rising ramp on the right: any shift,
    // gain or fade error shows on one side or the other.
    const Asset asset = make_asset(
        "road-sine-ramp", 3.0, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) {
            return static_cast<float>(-0.5 + static_cast<double>(k) / (3.0 * kRate));
        });
    upload(ws, asset);
    // The clip starts half a beat in and ends before the range does, so both
    // fades and the silence around it are in the file.
    TrackMix t{.id = "t1",
               .asset = &asset,
               .clip_start_beats = 0.5,
               .clip_length_beats = 2.5,
               .clip_gain = 0.8,
               .fader = 0.5,
               .pan = -0.25};
    add_track_with_clip(ws, t);
    claim_output(ws);
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "t1"}, {"value", t.fader}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "t1"}, {"value", t.pan}});
    ws.send_json({{"action", "SET_MASTER_FADER"}, {"value", 0.5}});
    ASSERT_TRUE(ws.wait_event("MASTER_FADER_CHANGED").is_object());

    const auto wav = export_mix(ws, 0.0, 4.0, 7);
    ASSERT_TRUE(wav.has_value());
    expect_matches(*wav, expected_mix({t}, 0.5, 0.0, wav->samples.size() / 2), kTolerance,
                   "export 0..4");

    // A range that starts inside the clip: the file's first frame is the
    // range's start.
    const auto late = export_mix(ws, 1.0, 2.0, 8);
    ASSERT_TRUE(late.has_value());
    expect_matches(*late, expected_mix({t}, 0.5, 1.0, late->samples.size() / 2), kTolerance,
                   "export 1..2");
}

// Impulse clips at beat 0, at beat 1 and at a position inside a block:
// each lands on its own frame of the export, for a range from 0 and for
// one that starts later. Every clip edge has a 3 ms de-click fade, so the
// impulse sits 200 samples into its clip, where nothing fades it.
TEST_F(MainRoadE2E, ImpulseClipsLandOnTheirFramesInTheExport) {
    Client ws;
    constexpr std::size_t kImpulseAt = 200;
    const Asset impulse = make_asset(
        "road-impulse", 0.05, [](std::size_t k) { return k == kImpulseAt ? 0.5F : 0.0F; },
        [](std::size_t k) { return k == kImpulseAt ? -0.5F : 0.0F; });
    upload(ws, impulse);
    const double inside_block = 2.5 + 219.0 / 24000.0;  // sample 60219
    const std::vector<std::pair<double, std::size_t>> clips{
        {0.0, kImpulseAt}, {1.0, 24000 + kImpulseAt}, {inside_block, 60219 + kImpulseAt}};
    for (std::size_t i = 0; i < clips.size(); ++i) {
        add_track_with_clip(ws, TrackMix{.id = "imp" + std::to_string(i),
                                         .asset = &impulse,
                                         .clip_start_beats = clips[i].first,
                                         .clip_length_beats = 0.1});
    }
    claim_output(ws);
    struct Range {
        double start;
        std::uint32_t request;
    };
    for (const Range r : {Range{0.0, 21}, Range{0.75, 22}}) {
        const auto wav = export_mix(ws, r.start, 4.0, r.request);
        ASSERT_TRUE(wav.has_value());
        const auto first = static_cast<std::size_t>(std::llround(beats_to_secs(r.start) * kRate));
        std::vector<std::size_t> heard;
        for (std::size_t k = 0; k < wav->samples.size() / 2; ++k) {
            if (std::abs(wav->samples[2 * k]) > 1e-6F || std::abs(wav->samples[2 * k + 1]) > 1e-6F) {
                heard.push_back(first + k);
                EXPECT_FLOAT_EQ(wav->samples[2 * k], 0.5F) << "frame " << first + k;
                EXPECT_FLOAT_EQ(wav->samples[2 * k + 1], -0.5F) << "frame " << first + k;
            }
        }
        std::vector<std::size_t> want;
        for (const auto& c : clips) {
            if (c.second >= first) want.push_back(c.second);
        }
        EXPECT_EQ(heard, want) << "range from beat " << r.start;
    }
}

TEST_F(MainRoadE2E, FaderPanMuteSoloAndAnOverflowingFaderReachTheMixExactly) {
    Client ws;
    const Asset low = make_asset(
        "road-440", 2.0, [](std::size_t k) { return tone(440.0, 0.4, k); },
        [](std::size_t k) { return tone(440.0, 0.4, k); });
    const Asset high = make_asset(
        "road-1k", 2.0, [](std::size_t k) { return tone(1000.0, 0.3, k); },
        [](std::size_t k) { return tone(1000.0, 0.3, k); });
    upload(ws, low);
    upload(ws, high);
    std::vector<TrackMix> tracks{
        {.id = "a", .asset = &low, .clip_start_beats = 0.0, .clip_length_beats = 4.0},
        {.id = "b", .asset = &high, .clip_start_beats = 0.0, .clip_length_beats = 4.0}};
    for (const TrackMix& t : tracks) add_track_with_clip(ws, t);
    claim_output(ws);

    tracks[0].fader = 0.5;
    tracks[0].pan = -0.25;
    tracks[1].pan = 0.25;
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 0.5}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "a"}, {"value", -0.25}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "b"}, {"value", 0.25}});
    ws.send_json({{"action", "SET_MASTER_FADER"}, {"value", 0.5}});
    ASSERT_TRUE(ws.wait_event("MASTER_FADER_CHANGED").is_object());
    std::uint32_t request = 20;
    auto check = [&](const std::string& what) {
        // Gain changes glide over a few milliseconds on the running stream
        // (no zipper noise); the levels are judged once they have settled.
        ASSERT_TRUE(ws.wait_event("ENGINE_LOAD").is_object()) << "the output stream does not run";
        await_rendered(ws, 0.3);
        const auto wav = export_mix(ws, 0.0, 1.0, ++request);
        ASSERT_TRUE(wav.has_value()) << what;
        expect_matches(*wav, expected_mix(tracks, 0.5, 0.0, wav->samples.size() / 2), kTolerance,
                       what);
        if (HasFailure()) {
            for (const std::string& line : engine_->lines())
                std::fprintf(stderr, "%s\n", line.c_str());
        }
    };
    check("fader 0.5 / pan -0.25 / master 0.5");

    ws.send_json({{"action", "SET_MUTE"}, {"track_id", "a"}, {"muted", true}});
    tracks[0].mute = true;
    check("track a muted");
    ws.send_json({{"action", "SET_MUTE"}, {"track_id", "a"}, {"muted", false}});
    tracks[0].mute = false;

    ws.send_json({{"action", "SET_SOLO"}, {"track_id", "b"}, {"soloed", true}});
    tracks[1].solo = true;
    check("track b soloed");
    ws.send_json({{"action", "SET_SOLO"}, {"track_id", "b"}, {"soloed", false}});
    tracks[1].solo = false;

    // A fader far past float range: the strip keeps its previous gain and
    // the mix stays finite.
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 1e39}});
    check("fader 1e39 keeps 0.5");
}

// A stream rebuild gives the audio thread a context built from scratch: the
// session (topology, clip players, strips, master) must reach it again, so
// the mix after the rebuild is the mix before it, sample for sample.
TEST_F(MainRoadE2E, TheMixSurvivesAStreamRebuild) {
    Client ws;
    const Asset asset = make_asset(
        "road-rebuild", 3.0, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) {
            return static_cast<float>(-0.5 + static_cast<double>(k) / (3.0 * kRate));
        });
    upload(ws, asset);
    TrackMix t{.id = "t1",
               .asset = &asset,
               .clip_start_beats = 0.5,
               .clip_length_beats = 2.5,
               .clip_gain = 0.8,
               .fader = 0.5,
               .pan = -0.25};
    add_track_with_clip(ws, t);
    claim_output(ws);
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "t1"}, {"value", t.fader}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "t1"}, {"value", t.pan}});
    ws.send_json({{"action", "SET_MASTER_FADER"}, {"value", 0.5}});
    ASSERT_TRUE(ws.wait_event("MASTER_FADER_CHANGED").is_object());
    const auto want = expected_mix({t}, 0.5, 0.0, static_cast<std::size_t>(beats_to_secs(4.0) * kRate));

    const auto before = export_mix(ws, 0.0, 4.0, 60);
    ASSERT_TRUE(before.has_value());
    expect_matches(*before, want, kTolerance, "export before the rebuild");

    ws.send_json({{"action", "PLAY"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "PLAYHEAD" && e.value("playing", false);
                  }).is_object());
    // The virtual device's own block is 256 frames: 128 needs a new stream.
    ws.send_json({{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 128}});
    const Json changed = ws.wait([](const Json& e) {
        return e.value("event", "") == "AUDIO_STREAM_CHANGED" && e.value("buffer_size", 0U) == 128U;
    });
    ASSERT_TRUE(changed.is_object()) << "no AUDIO_STREAM_CHANGED for the new buffer size";
    // The export starts once the new stream runs (the playhead moves again).
    double last_secs = -1.0;
    const Json moving = ws.wait([&](const Json& e) {
        if (e.value("event", "") != "PLAYHEAD" || !e.value("playing", false)) return false;
        const double secs = e["position_secs"].get<double>();
        const bool moved = last_secs >= 0.0 && secs > last_secs;
        last_secs = secs;
        return moved;
    });
    ASSERT_TRUE(moving.is_object()) << "the new stream does not play";

    const auto after = export_mix(ws, 0.0, 4.0, 61);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->samples.size(), before->samples.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after->samples.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(after->samples[i]) != std::bit_cast<std::uint32_t>(before->samples[i]))
            ++differing;
    }
    EXPECT_EQ(differing, 0U) << "the export after the rebuild differs from the one before";
    expect_matches(*after, want, kTolerance, "export after the rebuild");
}

// Without an output claim the watchdog suspends the streams 10 s after the
// start; an export then resumes them for its duration, is written, and
// leaves the render slot free for the next one.
TEST_F(MainRoadE2E, ExportsAfterTheWatchdogSuspendedTheStreamsAreWritten) {
    Client ws;
    const Asset asset = make_asset(
        "road-suspended", 2.0, [](std::size_t k) { return tone(440.0, 0.4, k); },
        [](std::size_t k) { return tone(660.0, 0.3, k); });
    upload(ws, asset);
    TrackMix t{.id = "t1", .asset = &asset, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, t);
    ASSERT_TRUE(engine_->wait_for_line("suspending audio streams", 60s))
        << "the output watchdog did not suspend the streams";

    const auto first = export_mix(ws, 0.0, 2.0, 70);
    ASSERT_TRUE(first.has_value());
    expect_matches(*first, expected_mix({t}, 1.0, 0.0, first->samples.size() / 2), kTolerance,
                   "first export after the suspension");
    const auto second = export_mix(ws, 1.0, 3.0, 71);
    ASSERT_TRUE(second.has_value());
    expect_matches(*second, expected_mix({t}, 1.0, 1.0, second->samples.size() / 2), kTolerance,
                   "second export");
}

// A claim that lands at the moment of the watchdog's suspension, before the
// audio thread has looked at it, resumes the streams as any claim does: a
// new stream ("AUDIO_STREAM_CHANGED") and /health no longer "initializing".
// The test hook holds the audio thread's look at the suspension until the
// claim has lifted it, so the claim always wins that race.
TEST_F(MainRoadE2E, AClaimRacingTheSuspensionIsReportedAsAResume) {
    stop_engine();
    start_engine({{"KV_TEST_LATE_SUSPENSION_CHECK", "1"}});
    ASSERT_TRUE(engine_->wait_for_line("suspending audio streams", 60s))
        << "the output watchdog did not suspend the streams";
    // Connected after the suspension: what the first stream reported went
    // to nobody.
    Client ws;
    ASSERT_TRUE(ws.wait_event("SNAPSHOT").is_object());

    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    ws.send_json({{"action", "PLAY"}});
    const Json changed = ws.wait_event("AUDIO_STREAM_CHANGED", 60s);
    ASSERT_TRUE(changed.is_object()) << "the resumed streams were not reported";
    EXPECT_TRUE(engine_->wait_for_line("Output claimed — resuming audio streams", 10s));
    const Json moving = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) && e.value("position_secs", 0.0) > 0.1;
    }, 60s);
    EXPECT_TRUE(moving.is_object()) << "the resumed stream does not play";

    // The new stream clears "initializing" once it runs.
    Json audio;
    const auto deadline = Clock::now() + 60s;
    do {
        const auto reply = test::request(kPort, test::HttpMethod::Get, "/health", {});
        const Json health = Json::parse(reply.body, nullptr, false);
        if (reply.status == 200U && health.is_object()) audio = health.value("audio", Json());
        if (audio.is_object() && audio.value("ready", false) && !audio.value("initializing", true)) break;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    ASSERT_TRUE(audio.is_object());
    EXPECT_TRUE(audio.value("ready", false)) << audio.dump();
    EXPECT_FALSE(audio.value("initializing", true)) << audio.dump();
}

}  // namespace
}  // namespace kv::e2e
