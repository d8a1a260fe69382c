// The analysis taps across a stream rebuild: the old render context takes
// every mounted tap with it, and the rebuild mounts fresh ones for the taps
// the client left on, so their frames resume without a new "on".
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/taps/analysis_tap.hpp"
#include "audio/taps/tap_registry.hpp"
#include "audio/taps/viz_tap.hpp"
#include "dispatch_fixture.hpp"
#include "server/jobs/schedule_builder.hpp"
#include "server/publish/tap_publishers.hpp"

namespace kv::server {
namespace {

using Cmd = audio::AudioCommand;

constexpr const char* kHarmBoard =
    R"({"action":"SET_GUITAR_BOARD","track_id":"trk-a","board":{"post":[{"type":"eq"},{"type":"harmonizer","uid":"h1"}]}})";

// The mounts a stream was given, held as its audio thread holds them.
struct Mounted {
    std::vector<Cmd::TapMountViz> viz;
    std::vector<Cmd::TapMountBass> bass;
    std::vector<Cmd::TapMountHarm> harm;
    std::vector<Cmd::TapMountHarmonizerPedal> pedal;

    [[nodiscard]] std::size_t count() const { return viz.size() + bass.size() + harm.size() + pedal.size(); }
};

class TapRemount : public test_support::DispatchTest {
protected:
    Mounted take_mounts() {
        Mounted m;
        for (auto& c : commands()) {
            if (auto* v = std::get_if<Cmd::TapMountViz>(&c.payload)) m.viz.push_back(std::move(*v));
            if (auto* b = std::get_if<Cmd::TapMountBass>(&c.payload)) m.bass.push_back(std::move(*b));
            if (auto* h = std::get_if<Cmd::TapMountHarm>(&c.payload)) m.harm.push_back(std::move(*h));
            if (auto* p = std::get_if<Cmd::TapMountHarmonizerPedal>(&c.payload)) m.pedal.push_back(std::move(*p));
        }
        return m;
    }

    // Builds the stream again as the engine does after a device, rate or
    // buffer change: the old context goes, and with it every tap it held
    // (`old` is released here); then the schedule pass of a stream restart
    // runs, the jobs that need a whole project left out. Returns what the
    // new context is given.
    Mounted restart_stream(Mounted old) {
        old = Mounted{};
        return run_restart_pass();
    }

    // The restart's schedule pass alone.
    Mounted run_restart_pass() {
        ScheduleJobs jobs = schedule_jobs();
        const ScheduleJob nothing = [](const AppState&) {};
        jobs.mixer_topology = jobs.clip_schedules = jobs.warp_schedules = jobs.armed_inputs = nothing;
        jobs.render_state = nothing;
        request_schedule_rebuild(app(), kDirtyStreamRestart);
        (void)run_schedule_pass(app(), jobs);
        return take_mounts();
    }

    // The frames the publishers send for the bass, harm and pedal taps now.
    std::vector<std::string> analysis_frames() {
        std::vector<std::string> tracks;
        const FrameSink sink = [&](FrameBytes bytes) { tracks.emplace_back(bytes.begin(), bytes.end()); };
        run_analysis_tap_tick(*app().taps, audio::AnalysisTapKind::Bass, sink);
        run_analysis_tap_tick(*app().taps, audio::AnalysisTapKind::Harmonizer, sink);
        run_pedal_tap_tick(*app().taps, sink);
        return tracks;
    }
};

// One block of the audio thread: every held bass, harm and pedal tap fills
// a frame.
void fill_block(Mounted& m) {
    const auto zero = [](std::span<float> v) { std::fill(v.begin(), v.end(), 0.0F); };
    for (auto& b : m.bass) audio::fill_analysis_tap_rt(*b.tap, zero);
    for (auto& h : m.harm) audio::fill_analysis_tap_rt(*h.tap, zero);
    for (auto& p : m.pedal) audio::fill_analysis_tap_rt(*p.tap, zero);
}

// Samples into side B ("post") of a held viz tap until its worker publishes
// an FFT frame, or the limit passes.
bool viz_frame_arrives(audio::VizTap& tap) {
    std::vector<float> tone(audio::kVizHop);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = i % 16 < 8 ? 0.5F : -0.5F;
    audio::VizFrameCache cache;
    cache.tap_id = tap.tap_id;
    return test_support::eventually(
        [&] {
            audio::feed_viz_tap_rt(tap, audio::kVizSideB, tone, tone, 48000.0F);
            return audio::read_viz_fft_frame(cache, tap, audio::kVizSideB) != nullptr;
        },
        std::chrono::seconds(60));
}

TEST_F(TapRemount, EveryTapThatWasOnIsMountedAfreshWithItsSettingsAndSendsFramesAgain) {
    send(kHarmBoard);
    (void)commands();
    send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"both","scope":"post","fft":2048})");
    send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":true})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-b","on":true})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})");
    Mounted held = take_mounts();
    ASSERT_EQ(held.count(), 4U);

    // Twice: a stream built by a rebuild is rebuilt again just as well.
    for (int rebuild = 0; rebuild < 2; ++rebuild) {
        SCOPED_TRACE(rebuild);
        held = restart_stream(std::move(held));
        ASSERT_EQ(held.viz.size(), 1U);
        ASSERT_EQ(held.bass.size(), 1U);
        ASSERT_EQ(held.harm.size(), 1U);
        ASSERT_EQ(held.pedal.size(), 1U);

        const auto& viz = held.viz[0];
        EXPECT_EQ(viz.track_id, "trk-a");
        ASSERT_NE(viz.tap, nullptr);
        EXPECT_EQ(viz.tap->fft_side_mask.load(), audio::kVizSideA | audio::kVizSideB);
        EXPECT_EQ(viz.tap->scope_side_mask.load(), audio::kVizSideB);
        EXPECT_EQ(viz.tap->fft_size.load(), 2048U);
        EXPECT_EQ(held.bass[0].track_id, "trk-a");
        ASSERT_NE(held.bass[0].tap, nullptr);
        EXPECT_EQ(held.bass[0].tap->kind, audio::AnalysisTapKind::Bass);
        EXPECT_EQ(held.harm[0].track_id, "trk-b");
        ASSERT_NE(held.harm[0].tap, nullptr);
        EXPECT_EQ(held.harm[0].tap->kind, audio::AnalysisTapKind::Harmonizer);
        EXPECT_EQ(held.pedal[0].track_id, "trk-a");
        ASSERT_NE(held.pedal[0].tap, nullptr);
        EXPECT_EQ(held.pedal[0].key_hi, 2U);
        EXPECT_EQ(held.pedal[0].key_lo, 1U);

        // The publishers read the new taps: the viz snapshot names the new
        // tap, and one block of the new stream gives one frame per tap.
        const auto snapshot = audio::viz_tap_snapshot(*app().taps);
        ASSERT_EQ(snapshot.size(), 1U);
        EXPECT_EQ(snapshot[0].second, viz.tap);
        EXPECT_TRUE(analysis_frames().empty());
        fill_block(held);
        EXPECT_EQ(analysis_frames().size(), 3U) << "bass, harm and pedal harm frames";
        EXPECT_TRUE(viz_frame_arrives(*viz.tap));
    }

    // "Off" after the rebuild detaches the new taps and forgets them.
    send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"off"})");
    send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":false})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-b","on":false})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":false,"pedal":"h1"})");
    const Mounted off = take_mounts();
    ASSERT_EQ(off.count(), 4U);
    EXPECT_EQ(off.viz.at(0).tap, nullptr);
    EXPECT_EQ(off.bass.at(0).tap, nullptr);
    EXPECT_EQ(off.harm.at(0).tap, nullptr);
    EXPECT_EQ(off.pedal.at(0).tap, nullptr);
    EXPECT_EQ(restart_stream(std::move(held)).count(), 0U);
}

// An "on" the new stream took before the restart's pass: the live taps are
// mounted again as they are, so their frame counters go on counting.
TEST_F(TapRemount, ATapTheNewStreamAlreadyHoldsKeepsItsFrameCounter) {
    send(kHarmBoard);
    (void)commands();
    send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"pre"})");
    send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":true})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-b","on":true})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})");
    Mounted held = take_mounts();
    ASSERT_EQ(held.count(), 4U);
    fill_block(held);
    EXPECT_EQ(analysis_frames().size(), 3U);

    const Mounted again = run_restart_pass();
    ASSERT_EQ(again.count(), 4U);
    EXPECT_EQ(again.viz.at(0).tap, held.viz.at(0).tap);
    EXPECT_EQ(again.bass.at(0).tap, held.bass.at(0).tap);
    EXPECT_EQ(again.harm.at(0).tap, held.harm.at(0).tap);
    EXPECT_EQ(again.pedal.at(0).tap, held.pedal.at(0).tap);
    fill_block(held);
    EXPECT_EQ(held.bass.at(0).tap->sequence, 2U) << "the second frame of the same tap";
    EXPECT_EQ(analysis_frames().size(), 3U);
}

// A tap switched off before the rebuild stays off, whether the "off" found
// the tap still mounted or already gone with an earlier stream.
TEST_F(TapRemount, ATapSwitchedOffStaysOffAcrossTheRebuild) {
    struct Case {
        const char* on;
        const char* off;
    };
    const Case cases[] = {
        {R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"pre"})", R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"off"})"},
        {R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":true})", R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":false})"},
        {R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true})", R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":false})"},
        {R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})",
         R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":false,"pedal":"h1"})"},
    };
    send(kHarmBoard);
    (void)commands();
    for (const Case& c : cases) {
        for (const bool still_mounted : {true, false}) {
            SCOPED_TRACE(std::string(c.on) + (still_mounted ? " (mounted)" : " (gone)"));
            send(c.on);
            Mounted held = take_mounts();
            ASSERT_EQ(held.count(), 1U);
            if (!still_mounted) held = Mounted{};
            send(c.off);
            (void)commands();
            EXPECT_EQ(restart_stream(std::move(held)).count(), 0U);
            EXPECT_FALSE(audio::has_client_taps(*app().taps));
        }
    }
}

// A mixer installed after a tap was switched on is followed by the tap's
// mount. Had the tap's track no strip on the audio thread yet (its mixer was
// still being built), the audio thread let the first mount go, and the tap
// comes back fresh with its settings; a tap its strip holds is mounted again
// as it is.
TEST_F(TapRemount, AMixerInstallIsFollowedByTheMountsOfTheTapsThatAreOn) {
    for (const bool strip_was_there : {false, true}) {
        SCOPED_TRACE(strip_was_there ? "held by its strip" : "dropped: no strip yet");
        add_track("trk-a");
        send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"post","scope":"post","fft":2048})");
        send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":true})");
        Mounted first = take_mounts();
        ASSERT_EQ(first.count(), 2U);
        if (!strip_was_there) first = Mounted{};

        ScheduleJobs jobs = schedule_jobs();
        const ScheduleJob nothing = [](const AppState&) {};
        jobs.clip_schedules = jobs.warp_schedules = jobs.armed_inputs = nothing;
        request_schedule_rebuild(app(), kDirtyMixer);
        (void)run_schedule_pass(app(), jobs);

        std::vector<Cmd> sent = commands();
        const auto install = std::find_if(sent.begin(), sent.end(), [](const Cmd& c) {
            return std::holds_alternative<Cmd::InstallMixerTopology>(c.payload);
        });
        ASSERT_NE(install, sent.end()) << "the mixer went out";
        std::shared_ptr<audio::VizTap> viz;
        std::shared_ptr<audio::AnalysisTap> bass;
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            const auto* v = std::get_if<Cmd::TapMountViz>(&it->payload);
            const auto* b = std::get_if<Cmd::TapMountBass>(&it->payload);
            if (v == nullptr && b == nullptr) continue;
            EXPECT_GT(it - sent.begin(), install - sent.begin()) << "a mount ahead of the mixer finds no strip";
            if (v != nullptr) viz = v->tap;
            if (b != nullptr) bass = b->tap;
        }
        ASSERT_NE(viz, nullptr);
        ASSERT_NE(bass, nullptr);
        EXPECT_EQ(viz->fft_side_mask.load(), audio::kVizSideB);
        EXPECT_EQ(viz->scope_side_mask.load(), audio::kVizSideB);
        EXPECT_EQ(viz->fft_size.load(), 2048U);
        if (strip_was_there) {
            EXPECT_EQ(viz, first.viz.at(0).tap);
            EXPECT_EQ(bass, first.bass.at(0).tap);
        }
        const auto snapshot = audio::viz_tap_snapshot(*app().taps);
        ASSERT_EQ(snapshot.size(), 1U);
        EXPECT_EQ(snapshot[0].second, viz) << "the publisher reads the mounted tap";
        EXPECT_TRUE(viz_frame_arrives(*viz));

        send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"off"})");
        send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":false})");
        (void)commands();
        state().tracks.clear();
    }
}

// The pedal taps are mounted at the handles of the board as it is now: a
// pedal that left it before the rebuild has no tap, the one that moved has
// its tap at its new place.
TEST_F(TapRemount, PedalTapsFollowTheBoardAsItIsAtTheRebuild) {
    send(R"({"action":"SET_GUITAR_BOARD","track_id":"trk-a","board":{"post":[{"type":"harmonizer","uid":"h1"},{"type":"harmonizer","uid":"h2"}]}})");
    (void)commands();
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h2"})");
    Mounted held = take_mounts();
    ASSERT_EQ(held.pedal.size(), 2U);
    send(R"({"action":"SET_GUITAR_BOARD","track_id":"trk-a","board":{"post":[{"type":"harmonizer","uid":"h2"}]}})");
    (void)commands();  // h1's detach; h2 moved to the front
    held = restart_stream(std::move(held));
    ASSERT_EQ(held.pedal.size(), 1U);
    EXPECT_EQ(held.pedal[0].key_hi, 2U);
    EXPECT_EQ(held.pedal[0].key_lo, 0U);
    std::lock_guard lock(app().taps->mutex);
    EXPECT_FALSE(app().taps->harm_pedal_taps.contains({"trk-a", "h1"}));
    EXPECT_TRUE(app().taps->harm_pedal_taps.contains({"trk-a", "h2"}));
}

}  // namespace
}  // namespace kv::server
