// Arrangement edits judged from the export: sends and their pan and
// pre/post switch, VCA offsets, the active take of a group, clip gain and
// fades, and gains past the 32-bit range; plus the events these commands
// send. Every wait takes the event it wants and lets others pass.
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

// The empty subclass gives these tests their own suite name; the running engine comes from
// EngineTest.
class ArrangementE2E : public EngineTest {};

// Frames of the steady middle of a two-second export, away from the clip's
// edge fades.
constexpr std::size_t kFrom = 24000;
// The range runs from 0.5 s to 1.5 s and holds a whole number of cycles of 440, 660 and 1000 Hz,
// which keeps a measurement at one of these frequencies free of the others.
constexpr std::size_t kTo = 72000;

TEST_F(ArrangementE2E, SendsAndVcaFollowTheirGainLaws) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "arr-sine", 4.0, [](std::size_t k) { return tone(1000.0, 0.25, k); },
        [](std::size_t k) { return tone(1000.0, 0.25, k); });
    upload(ws, sine);
    add_track_with_clip(ws, {.id = "a", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    command(ws, {{"action", "ADD_RETURN_TRACK"}, {"name", "Verb"}, {"track_id", "r"}}, "TRACK_ADDED");
    // With the fader at 0 the direct path is silent, so whatever the next exports contain came
    // through the send.
    command(ws, {{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 0.0}}, "TRACK_PATCHED");
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 0.5}, {"pre_fader", true}},
            "TRACK_CHANGED");
    std::uint32_t request = 1;
    {
        // Beats 0 to 4 are 96000 frames, or two seconds. The send is taken before the fader, so
        // 0.25 * 0.5 = 0.125 must arrive on both sides although the fader is down.
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        EXPECT_NEAR(db_of(peak(*wav, 0, kFrom, kTo) / 0.125), 0.0, 0.01);
        EXPECT_NEAR(db_of(peak(*wav, 1, kFrom, kTo) / 0.125), 0.0, 0.01);
    }
    // Full right removes the left side and leaves the right at 0.125: the pan neither boosts the
    // remaining side nor folds the left one into it.
    command(ws, {{"action", "SET_SEND_PAN"}, {"track_id", "a"}, {"return_id", "r"}, {"pan", 1}}, "TRACK_CHANGED");
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        EXPECT_LT(peak(*wav, 0, kFrom, kTo), 1e-6);
        EXPECT_NEAR(db_of(peak(*wav, 1, kFrom, kTo) / 0.125), 0.0, 0.01);
    }
    command(ws, {{"action", "SET_SEND_PRE_FADER"}, {"track_id", "a"}, {"return_id", "r"}, {"pre", false}},
            "TRACK_CHANGED");
    {
        // After the switch the send is taken behind the fader, which still stands at 0, so both
        // paths are silent and the bound is -120 dB, or 1e-6.
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        // From 50 ms on: a switch made just before an export may still be
        // ramping over its first milliseconds.
        EXPECT_LT(peak(*wav, 0, 2400, 96000), std::pow(10.0, -120.0 / 20.0));
        EXPECT_LT(peak(*wav, 1, 2400, 96000), std::pow(10.0, -120.0 / 20.0));
    }
    // The VCA: A alone at fader 1, lowered by the offset while it is a target.
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 0}, {"pre_fader", false}},
            "TRACK_CHANGED");
    // The send is now at level 0, so the direct path is alone and its reference is the full 0.25,
    // no longer 0.125.
    command(ws, {{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 1.0}}, "TRACK_PATCHED");
    command(ws, {{"action", "ADD_TRACK"}, {"kind", "vca"}, {"name", "V"}, {"track_id", "v"}}, "TRACK_ADDED");
    command(ws, {{"action", "ADD_VCA_TARGET"}, {"track_id", "v"}, {"target_id", "a"}}, "TRACK_CHANGED");
    command(ws, {{"action", "SET_VCA_OFFSET"}, {"track_id", "v"}, {"value_db", -6.0}}, "TRACK_CHANGED");
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        // An offset of -6 dB is a factor of about 0.501, which brings the peak from 0.25 to about
        // 0.125.
        EXPECT_NEAR(db_of(peak(*wav, 0, kFrom, kTo) / 0.25), -6.0, 0.01);
    }
    // The VCA keeps its offset of -6 dB. The level must still return to 0.25, which shows that the
    // offset acts through the link and was not written into the track's own fader.
    command(ws, {{"action", "REMOVE_VCA_TARGET"}, {"track_id", "v"}, {"target_id", "a"}}, "TRACK_CHANGED");
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        EXPECT_NEAR(db_of(peak(*wav, 0, kFrom, kTo) / 0.25), 0.0, 0.01);
    }
}

TEST_F(ArrangementE2E, OnlyTheActiveTakeSounds) {
    Client ws;
    claim_output(ws);
    const Asset low = make_asset(
        "arr-440", 4.0, [](std::size_t k) { return tone(440.0, 0.5, k); },
        [](std::size_t k) { return tone(440.0, 0.5, k); });
    const Asset high = make_asset(
        "arr-660", 4.0, [](std::size_t k) { return tone(660.0, 0.5, k); },
        [](std::size_t k) { return tone(660.0, 0.5, k); });
    upload(ws, low);
    upload(ws, high);
    add_track_with_clip(ws, {.id = "a", .asset = &low, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    // The second clip covers the same beats on the same track as the first, so without the take
    // group both tones would sound together.
    ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "a"}, {"clip_id", "c2"}, {"name", "hi"}, {"kind", "audio"},
                  {"asset_hash", high.hash}, {"start_beats", 0.0}, {"length_beats", 8.0}});
    ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
    // The ids are given with c2 first on purpose: the events must follow the order of the clip
    // list, not that of the request.
    ws.send_json({{"action", "GROUP_CLIPS_AS_TAKES"}, {"clip_ids", {"c2", "clip-a"}}, {"take_id", "g"}});
    std::vector<std::string> order;
    for (int i = 0; i < 2; ++i) order.push_back(ws.wait_event("CLIP_CHANGED")["clip"]["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"clip-a", "c2"}));  // clip-list order
    {
        const auto wav = export_mix(ws, 0.0, 4.0, 1);
        ASSERT_TRUE(wav);
        const double hi = amplitude_at(*wav, 660.0, kFrom, kTo);
        EXPECT_NEAR(hi, 0.5, 0.01);
        // The silent take is judged relative to the sounding one: -100 dB below 0.5 is 5e-6. Here
        // c2 is the take that sounds, before any SET_ACTIVE_TAKE.
        EXPECT_LT(db_of(amplitude_at(*wav, 440.0, kFrom, kTo) / hi), -100.0);
    }
    ws.send_json({{"action", "SET_ACTIVE_TAKE"}, {"take_id", "g"}, {"clip_id", "clip-a"}});
    // The switch changes both clips, one falling silent and one starting to sound. Taking both
    // events also keeps a leftover from answering a later wait.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ws.wait_event("CLIP_CHANGED").is_object());
    {
        const auto wav = export_mix(ws, 0.0, 4.0, 2);
        ASSERT_TRUE(wav);
        const double lo = amplitude_at(*wav, 440.0, kFrom, kTo);
        EXPECT_NEAR(lo, 0.5, 0.01);
        EXPECT_LT(db_of(amplitude_at(*wav, 660.0, kFrom, kTo) / lo), -100.0);
    }
}

TEST_F(ArrangementE2E, ClipGainAndFadesFollowTheirCurves) {
    Client ws;
    claim_output(ws);
    // A constant 1.0 turns the export into a plot of the gain: each sample past the start is the
    // clip gain times the fade curve at that moment.
    const Asset dc = make_asset("arr-dc", 4.0, [](std::size_t) { return 1.0F; }, [](std::size_t) { return 1.0F; });
    upload(ws, dc);
    add_track_with_clip(ws, {.id = "a", .asset = &dc, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    command(ws, {{"action", "SET_CLIP_GAIN"}, {"clip_id", "clip-a"}, {"gain", 0.5}}, "CLIP_CHANGED");
    struct Case {
        double bend;
        std::function<double(double)> curve;
    };
    // At a quarter of the fade, bend 0 gives sin(pi / 8) = 0.383 and bend 1 gives the cube root
    // 0.630. With the clip gain of 0.5 the export should read about 0.191 and 0.315 there.
    const Case cases[] = {
        {0.0, [](double x) { return std::sin(std::numbers::pi * x / 2.0); }},
        {1.0, [](double x) { return std::cbrt(x); }},
    };
    std::uint32_t request = 1;
    for (const Case& c : cases) {
        // The fade-in of 1.0 lasts one second, or 48000 frames. The fade-out lies at the end of
        // the clip, at beat 8, and so outside the four exported beats.
        command(ws, {{"action", "SET_CLIP_FADE"}, {"clip_id", "clip-a"}, {"fade_in", 1.0}, {"fade_out", 0.5},
                     {"fade_in_bend", c.bend}, {"fade_out_bend", 0.0}},
                "CLIP_CHANGED");
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        std::size_t bad = 0;
        for (std::size_t w = 0; w < 1000; ++w) {  // 1 ms windows over the first second
            double got = 0.0;
            double want = 0.0;
            // A window is 48 frames, and the samples are interleaved, so 2 * k picks the left
            // channel.
            for (std::size_t k = 48 * w; k < 48 * (w + 1); ++k) {
                got += wav->samples[2 * k];
                want += 0.5 * c.curve(static_cast<double>(k) / kRate);
            }
            // The window means are compared, which forgives small ripple within a millisecond. The
            // count goes up just for windows out of tolerance, and the first three of them are
            // printed, so a wrong curve does not flood the log.
            if (std::abs(got - want) / 48.0 > 0.002 && ++bad <= 3) {
                ADD_FAILURE() << "bend " << c.bend << " window " << w << ": " << got / 48.0 << " vs " << want / 48.0;
            }
        }
        EXPECT_EQ(bad, 0U) << "bend " << c.bend;
        EXPECT_NEAR(wav->samples[2 * 60000], 0.5, 1e-6);  // past the fade: the gain alone
    }
}

TEST_F(ArrangementE2E, GainsPastTheFloatRangeLeaveTheExportFinite) {
    Client ws;
    claim_output(ws);
    const Asset a = make_asset(
        "arr-a", 4.0, [](std::size_t k) { return tone(1000.0, 0.25, k); },
        [](std::size_t k) { return tone(1000.0, 0.25, k); });
    const Asset b = make_asset(
        "arr-b", 4.0, [](std::size_t k) { return tone(300.0, 0.25, k); },
        [](std::size_t k) { return tone(300.0, 0.25, k); });
    upload(ws, a);
    upload(ws, b);
    add_track_with_clip(ws, {.id = "a", .asset = &a, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    add_track_with_clip(ws, {.id = "b", .asset = &b, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    command(ws, {{"action", "ADD_RETURN_TRACK"}, {"name", "Verb"}, {"track_id", "r"}}, "TRACK_ADDED");
    // Muting A before the huge send is set lets the first export test the send alone; the clip
    // gain is tested later with A audible again.
    command(ws, {{"action", "SET_MUTE"}, {"track_id", "a"}, {"muted", true}}, "TRACK_PATCHED");
    // A is muted, so what remains is B; the huge send and clip gain of A
    // must change nothing.
    const std::vector<double> want =
        expected_mix({{.id = "b", .asset = &b, .clip_start_beats = 0.0, .clip_length_beats = 8.0}}, 1.0, 0.0, 96000);
    // 1e39 fits in a double but is past the float maximum of about 3.4e38, so narrowing it gives
    // infinity, and infinity times a silent sample gives NaN. A pre-fader send from a muted track
    // is just where that product could arise.
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 1e39}, {"pre_fader", true}},
            "TRACK_CHANGED");
    const auto send = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(send);
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 0}, {"pre_fader", true}},
            "TRACK_CHANGED");
    // With the send back at 0 and the mute lifted, the clip gain is the one thing that can keep A
    // out of the mix. The expected samples are still those of B alone.
    command(ws, {{"action", "SET_MUTE"}, {"track_id", "a"}, {"muted", false}}, "TRACK_PATCHED");
    ws.send_json({{"action", "SET_CLIP_GAIN"}, {"clip_id", "clip-a"}, {"gain", 1e39}});
    const Json changed = ws.wait_event("CLIP_CHANGED");
    // The stored value stays a double, so the clip reports the number it was given even though the
    // mix cannot use it.
    EXPECT_EQ(changed["clip"]["gain"], 1e39);  // echoed as sent
    const auto gain = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(gain);
    for (const Wav* w : {&*send, &*gain}) {
        // This check must come before the comparison: with a NaN sample, d > worst is false, and
        // the sample would pass unseen.
        ASSERT_TRUE(all_finite(*w));
        ASSERT_EQ(w->samples.size(), want.size());
        double worst = 0.0;
        std::size_t at = 0;
        // The mute set just before the first export may still be ramping
        // down at its start; from 250 ms on A is silent.
        for (std::size_t i = 2 * 12000; i < w->samples.size(); ++i) {
            // The index counts interleaved samples, so the loop's start of 2 * 12000 is frame
            // 12000, and an index reported on failure is twice the frame number, plus one for the
            // right channel.
            const double d = std::abs(static_cast<double>(w->samples[i]) - want[i]);
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
        EXPECT_LT(worst, 1e-6) << "at sample " << at << (w == &*send ? " (send)" : " (clip gain)");
    }
    // The engine must also say in its log that it met such a gain, not just drop it silently.
    EXPECT_TRUE(engine_->wait_for_line("has a gain that is not finite", 60s));
}

// The first frame of either channel above 1e-4 in [from, to), or `to`.
std::size_t first_sound(const Wav& w, std::size_t from, std::size_t to) {
    // Returning `to` for silence makes a missing kick fail the upper limit in the caller, so no
    // separate check for sound is needed.
    for (std::size_t k = from; k < to; ++k) {
        if (std::abs(w.samples[2 * k]) > 1e-4F || std::abs(w.samples[2 * k + 1]) > 1e-4F) return k;
    }
    return to;
}

TEST_F(ArrangementE2E, NewMidiNotesMoveTheKickToTheirFrame) {
    Client ws;
    claim_output(ws);
    command(ws, {{"action", "ADD_TRACK"}, {"kind", "instrument"}, {"name", "Kick"}, {"track_id", "kick"}},
            "TRACK_ADDED");
    command(ws, {{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", "kick"}, {"preset", "synth-kick"}},
            "TRACK_CHANGED");
    // The note keeps its id, pitch and velocity, and just the start moves, so a difference between
    // the two exports comes from the start beat.
    const auto note_at = [](double beats) {
        return Json{{"id", "n1"}, {"start_beats", beats}, {"length_beats", 0.5},
                    {"note", 36}, {"velocity", 127},      {"channel", 0}};
    };
    command(ws, {{"action", "ADD_CLIP"}, {"track_id", "kick"}, {"clip_id", "beat"}, {"name", "Beat"},
                 {"kind", "midi"}, {"start_beats", 0.0}, {"length_beats", 4.0},
                 {"midi_notes", Json::array({note_at(1.0)})}},
            "CLIP_ADDED");
    // Beat 1 is frame 24000, beat 2.5 frame 60000 (inside a block); the
    // kick's first sample may be too small to see, so two frames are allowed.
    constexpr std::size_t kOld = 24000;
    constexpr std::size_t kNew = 60000;
    constexpr std::size_t kFrames = 96000;
    {
        const auto wav = export_mix(ws, 0.0, 4.0, 1);
        ASSERT_TRUE(wav);
        const std::size_t first = first_sound(*wav, 0, kFrames);
        EXPECT_GE(first, kOld);
        EXPECT_LE(first, kOld + 2);
    }
    // The command replaces the clip's whole note list, so the note at beat 1 must be gone, not
    // joined by a second one.
    ws.send_json({{"action", "SET_CLIP_MIDI_NOTES"}, {"clip_id", "beat"}, {"notes", Json::array({note_at(2.5)})}});
    const Json changed = ws.wait_event("CLIP_CHANGED");
    ASSERT_TRUE(changed.is_object());
    EXPECT_EQ(changed["clip"]["midi_notes"][0]["start_beats"], 2.5);
    const auto wav = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(wav);
    // The range up to frame 60000 includes the old position at 24000, so a leftover of the old
    // note fails here. Exactly 0 is required, because nothing else in the session makes sound.
    EXPECT_EQ(peak(*wav, 0, 0, kNew), 0.0) << "sound before the new note";
    EXPECT_EQ(peak(*wav, 1, 0, kNew), 0.0) << "sound before the new note";
    const std::size_t first = first_sound(*wav, 0, kFrames);
    EXPECT_GE(first, kNew) << "the kick starts early";
    EXPECT_LE(first, kNew + 2) << "the kick starts late";
    // The onset check accepts anything above 1e-4, so this one makes sure that a real kick follows
    // and not a faint click.
    EXPECT_GT(peak(*wav, 0, kNew, kNew + 4800), 0.05) << "no kick in the 100 ms after the new note";
}

// An audition asked for while an export rolls would be mixed into the file:
// it is ignored, sends nothing (not even AUDITION_MISSING for an unknown
// asset), and the file holds the mix alone. Once the export is done the
// same audition plays through the master.
TEST_F(ArrangementE2E, AnAuditionDuringAnExportIsIgnored) {
    Client ws;
    Client other;
    claim_output(ws);
    const Asset mix = make_asset(
        "arr-mix", 4.0, [](std::size_t k) { return tone(1000.0, 0.25, k); },
        [](std::size_t k) { return tone(1000.0, 0.25, k); });
    const Asset preview = make_asset(
        "arr-preview", 4.0, [](std::size_t k) { return tone(440.0, 0.5, k); },
        [](std::size_t k) { return tone(440.0, 0.5, k); });
    upload(ws, mix);
    upload(ws, preview);
    const TrackMix track{.id = "a", .asset = &mix, .clip_start_beats = 0.0, .clip_length_beats = 8.0};
    add_track_with_clip(ws, track);
    const std::vector<double> want = expected_mix({track}, 1.0, 0.0, 96000);

    // The second client asks for both auditions once the export reports
    // progress, then waits for its own snapshot: every event the auditions
    // could have sent comes before it.
    std::vector<Json> skipped;
    Json snap;
    // export_mix keeps this thread busy until the file is finished, so the requests have to come
    // from a second thread with its own client. It alone writes `snap` and `skipped`, and they are
    // read after the join, so no lock is needed.
    std::thread auditions([&] {
        // Without a progress event the thread gives up and `snap` stays null, which the assertion
        // after the join reports.
        if (!other.wait([](const Json& e) { return e.value("event", "") == "EXPORT_PROGRESS"; }, 60s).is_object()) {
            return;
        }
        other.send_json({{"action", "AUDITION_ASSET"}, {"asset_hash", preview.hash}});
        other.send_json({{"action", "AUDITION_ASSET"}, {"asset_hash", "never-uploaded"}});
        // The snapshot serves as a marker: once its answer is in, the requests sent before it have
        // been handled, and their events, if any, are in `skipped`.
        other.send_json({{"action", "REQUEST_SNAPSHOT"}});
        snap = other.wait_event("SNAPSHOT", 20s, &skipped);
    });
    const auto wav = export_mix(ws, 0.0, 4.0, 1);
    // The join comes before the first ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    auditions.join();
    ASSERT_TRUE(wav);
    ASSERT_TRUE(snap.is_object()) << "the auditions were not sent during the export";
    bool done_before_snapshot = false;
    for (const Json& e : skipped) {
        const std::string name = e.value("event", "");
        EXPECT_NE(name, "AUDITION_MISSING") << e.dump();
        // An export that finished before the snapshot would leave the auditions untested, so that
        // order is reported as a failure of its own and not taken for success.
        done_before_snapshot = done_before_snapshot || name == "EXPORT_DONE";
    }
    EXPECT_FALSE(done_before_snapshot) << "the export ended before the auditions were handled";
    ASSERT_EQ(wav->samples.size(), want.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(wav->samples[i]) - want[i]));
    }
    EXPECT_LT(worst, 1e-6) << "the export is not the mix alone";
    // The preview is a 440 Hz tone at 0.5 and the mix has nothing at that frequency, so a leak
    // would stand out here and be named more clearly than by the sample comparison.
    EXPECT_LT(amplitude_at(*wav, 440.0, kFrom, kTo), 1e-6);

    // After the export the same request plays: the master row of the
    // meters shows it while the transport is stopped.
    ws.send_json({{"action", "AUDITION_ASSET"}, {"asset_hash", preview.hash}});
    // The limit of 0.3 lies between the mix's peak of 0.25 and the preview's 0.5, so the track's
    // own tone could not satisfy the wait.
    const Json loud = ws.wait(
        [](const Json& e) {
            if (e.value("event", "") != "METERS") return false;
            for (const Json& row : e["tracks"]) {
                if (row.value("track_id", "") == "__master__" && row.value("peak_l", 0.0) > 0.3) return true;
            }
            return false;
        },
        60s);
    EXPECT_TRUE(loud.is_object()) << "the audition is not heard on the master";
    ws.send_json({{"action", "STOP_AUDITION"}});
}

TEST_F(ArrangementE2E, EditEventsArriveInOrderWithExactlyTheirKeys) {
    Client ws;
    Client other;
    (void)other.greeting();  // subscribed from here on
    // The clips name a track that this test does not add, and they carry no kind or asset;
    // CLIP_ADDED is expected all the same.
    command(ws, {{"action", "ADD_CLIP"}, {"track_id", "t"}, {"clip_id", "A"}, {"name", "A"}, {"start_beats", 0},
                 {"length_beats", 1}},
            "CLIP_ADDED");
    command(ws, {{"action", "ADD_CLIP"}, {"track_id", "t"}, {"clip_id", "B"}, {"name", "B"}, {"start_beats", 1},
                 {"length_beats", 1}},
            "CLIP_ADDED");
    command(ws, {{"action", "SET_WARP_EDIT_MODE"}, {"clip_id", "A"}, {"enabled", true}}, "CLIP_CHANGED");
    // Edit mode belongs to one clip at a time. Turning it on for B turns it off for A, so one
    // command sends two events, and the clip that loses the mode comes first.
    ws.send_json({{"action", "SET_WARP_EDIT_MODE"}, {"clip_id", "B"}, {"enabled", true}});
    const Json first = ws.wait_event("CLIP_CHANGED");
    const Json second = ws.wait_event("CLIP_CHANGED");
    EXPECT_EQ(first["clip"]["id"], "A");
    EXPECT_EQ(first["clip"]["warp"]["warp_edit_mode"], false);
    EXPECT_EQ(second["clip"]["id"], "B");
    EXPECT_EQ(second["clip"]["warp"]["warp_edit_mode"], true);

    ws.send_json({{"action", "SET_PUNCH"}, {"enabled", true}, {"in", 8}, {"out", 16}});
    ASSERT_TRUE(ws.wait_event("RECORDING_SETTINGS_CHANGED").is_object());
    // The second client did not send the command, so this shows that the event reaches the others
    // too. Comparing the whole object makes an extra or missing key fail, which checks of single
    // fields would let through.
    const Json punch = other.wait_event("RECORDING_SETTINGS_CHANGED");
    EXPECT_EQ(punch, Json({{"event", "RECORDING_SETTINGS_CHANGED"},
                           {"patch", {{"punch_enabled", true}, {"punch_in", 8.0}, {"punch_out", 16.0}}}}));

    // The time format is silent: the next event after it is the snapshot.
    ws.send_json({{"action", "SET_TIME_FORMAT"}, {"primary", "timecode"}});
    ws.send_json({{"action", "AUDITION_ASSET"}, {"asset_hash", "never-uploaded"}});
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    // The wait collects the events that came before the snapshot, so the checks below can tell
    // what the two commands sent.
    std::vector<Json> skipped;
    const Json snap = ws.wait_event("SNAPSHOT", 20s, &skipped);
    ASSERT_TRUE(snap.is_object());
    // The state may sit under a "state" key or be the event itself, and both forms are accepted.
    const Json& st = snap.contains("state") ? snap["state"] : snap;
    EXPECT_EQ(st["time_format"], "timecode");
    std::size_t missing = 0;
    for (const Json& e : skipped) {
        const std::string name = e.value("event", "");
        // The punch event was already taken from this client's queue above, so another one here
        // could just come from the time format command.
        EXPECT_NE(name, "RECORDING_SETTINGS_CHANGED") << e.dump();
        if (name == "AUDITION_MISSING") {
            ++missing;
            EXPECT_EQ(e["asset_hash"], "never-uploaded");
        }
    }
    // With no export running, the unknown asset is answered exactly once, unlike during an export,
    // where the same request stays silent.
    EXPECT_EQ(missing, 1U);

    // The request id is a string of digits and must come back as a string. No path is given, so
    // the answer has a null path and lists starting points, the first of which is the root.
    ws.send_json({{"action", "LIST_DIR"}, {"request_id", "42"}});
    const Json list = ws.wait_event("DIR_LIST");
    EXPECT_EQ(list["request_id"], "42");
    EXPECT_TRUE(list["path"].is_null());
    ASSERT_FALSE(list["entries"].empty());
    EXPECT_EQ(list["entries"][0]["path"], "/");
}

}  // namespace
}  // namespace kv::e2e
