// Automation playback feeding the render path under the real-time
// allocation guard: a session with markers, scenes, session clips and
// gain, pan, mute and master-effect lanes plays for 200 ticks of 16 ms;
// every tick's commands (and a safety-lock toggle through its command) are
// applied by the render entry, block by block, and then the stop restores
// the stored strips. An allocation or free on the audio path aborts.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "../../audio/engine/render_harness.hpp"
#include "../dispatch/dispatch_fixture.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/observer/observer_state.hpp"
#include "server/automation/automation_playback.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using AutomationRender = DispatchTest;
using Cmd = audio::AudioCommand;

constexpr int kTicks = 200;
constexpr int kBlocksPerTick = 6;              // 6 × 128 frames = 16 ms at 48 kHz
constexpr double kBeatsPerTick = 0.016 * 2.0;  // 120 BPM

TEST_F(AutomationRender, LanesPlayAndRestoreWithoutTouchingTheAllocator) {
    if (!audio::rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
    for (int i = 0; i < 4; ++i) add_track("T" + std::to_string(i)).fader = 0.5;
    state().master_fx_params.comp_threshold = -10.0F;
    // The documents the front end keeps beside the lanes: none of them
    // reaches the audio thread, but they are in the session that plays.
    send(R"({"action":"ADD_MARKER","position":2,"name":"Verse"})");
    send(R"({"action":"ADD_MARKER","position":4,"marker_type":"cycle"})");
    send(R"({"action":"ADD_SCENE","scene_id":"s","name":"A"})");
    send(R"({"action":"ADD_SESSION_CLIP","clip_id":"sc","scene_id":"s","track_id":"T0"})");
    send(R"({"action":"SET_AUTOMATION","lanes":[)"
         R"({"target":{"kind":"trackGain","trackId":"T0"},"points":[{"beat":0,"value":0},{"beat":8,"value":-24}]},)"
         R"({"target":{"kind":"trackPan","trackId":"T1"},"points":[{"beat":0,"value":-1},{"beat":6,"value":1}]},)"
         R"({"target":{"kind":"trackMute","trackId":"T2"},"points":[{"beat":0,"value":0},{"beat":1,"value":1},)"
         R"({"beat":2,"value":0},{"beat":3,"value":1}],"mode":"step"},)"
         R"({"target":{"kind":"masterFx","param":"compThreshold"},"points":[{"beat":0,"value":-10},{"beat":6,"value":-40}]})"
         R"(]})");
    ASSERT_EQ(state().markers.size(), 2U);
    ASSERT_EQ(state().scenes.size(), 1U);
    ASSERT_EQ(state().session_clips.size(), 1U);
    ASSERT_EQ(app().automation_lanes->value->size(), 4U);
    (void)commands();
    (void)events();

    audio::testing::RenderHarness h(48000.0F, 2, true);
    audio::MixerBuild build = audio::build_mixer_topology(state().tracks, 48000);
    ASSERT_TRUE(audio::try_send_general(h.senders(), Cmd::InstallMixerTopology{std::move(build.topology)}));
    h.render(128);

    int offered = 0;
    const AutomationEnv env{[&](Cmd& cmd) {
                                auto sent = audio::try_send_general(h.senders(), std::move(cmd));
                                if (!sent) {
                                    cmd = std::move(sent.error());
                                    return false;
                                }
                                ++offered;
                                return true;
                            },
                            [](const core::EngineState&, std::string_view) { return false; }};
    AutomationPlayback pb = start_automation_playback(app());
    core::ObserverState& observer = *app().observer;
    observer.playing_flag.store(1);
    const auto forward_safety_lock = [&] {
        for (auto& c : commands()) {
            if (std::holds_alternative<Cmd::SetSafetyLock>(c.payload)) {
                ASSERT_TRUE(audio::try_send_general(h.senders(), std::move(c)));
            }
        }
    };
    const auto render_tick = [&] {
        // Every block runs inside the guard.
        for (int b = 0; b < kBlocksPerTick; ++b) h.render(128);
        // Retired records go to the collector, which frees them off the thread.
        while (h.collector.receiver.try_recv()) {
        }
    };
    for (int tick = 0; tick < kTicks; ++tick) {
        core::TransportBlock block{};
        block.position_beats = tick * kBeatsPerTick;
        block.playing = 1;
        observer.transport.write(block);
        ASSERT_EQ(automation_tick(pb, app(), env), TickResult::Continue);
        if (tick % 25 == 0) {
            send(tick % 50 == 0 ? R"({"action":"SET_SAFETY_LOCK","enabled":true})"
                                : R"({"action":"SET_SAFETY_LOCK","enabled":false})");
            forward_safety_lock();
        }
        render_tick();
    }
    ASSERT_TRUE(h.ctx->mixer);
    const audio::MixerTopology& m = *h.ctx->mixer;
    const auto strip = [&](const char* id) -> const audio::TrackStrip& { return m.rows[audio::row_of(m, id)]; };
    // 199 ticks in: beat 6.368 of the gain ramp to −24 dB over 8 beats.
    const double last_beat = (kTicks - 1) * kBeatsPerTick;
    EXPECT_NEAR(strip("T0").fader, std::pow(10.0, -24.0 * last_beat / 8.0 / 20.0), 1e-4);
    EXPECT_FLOAT_EQ(strip("T1").pan, 1.0F);
    EXPECT_TRUE(strip("T2").mute);  // the step lane holds 1 from beat 3
    ASSERT_TRUE(h.ctx->master_fx_params);
    EXPECT_FLOAT_EQ(h.ctx->master_fx_params->comp_threshold, -40.0F);
    EXPECT_FALSE(h.ctx->safety_lock);  // tick 175 switched it off
    EXPECT_GT(offered, kTicks);        // the gain ramp alone moves every tick

    // The stop puts the stored strips and the master value back.
    observer.playing_flag.store(0);
    ASSERT_EQ(automation_tick(pb, app(), env), TickResult::Continue);
    render_tick();
    EXPECT_FLOAT_EQ(strip("T0").fader, 0.5F);
    EXPECT_FLOAT_EQ(strip("T1").pan, 0.0F);
    EXPECT_FALSE(strip("T2").mute);
    EXPECT_FLOAT_EQ(h.ctx->master_fx_params->comp_threshold, -10.0F);
    EXPECT_FALSE(pb.active);
    h.ctx.reset();
}

}  // namespace
}  // namespace kv::server
