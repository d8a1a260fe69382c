// The fence before a render plays: it waits for the schedule builder and
// for the audio thread to take what was sent before it, however slow they
// are, and only for that.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/engine/audio_command.hpp"
#include "audio_side.hpp"
#include "core/observer/observer_state.hpp"
#include "jobs_rig.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/render_fence.hpp"

namespace kv::server {
namespace {

using namespace std::chrono_literals;

class RenderFence : public ::testing::Test {
protected:
    test::JobsRig rig{"rfence"};
    test::AudioSide audio{*rig.test};

    RenderFence() {
        app().observer->ready.store(1);
        render_id = app().engine_flags->capture_generation.fetch_add(1) + 1;
    }
    AppState& app() { return rig.app(); }

    std::uint32_t render_id = 0;
};

TEST_F(RenderFence, WaitsForARebuildSlowerThanTheLivePlayCap) {
    audio.builder_keeps_up = false;
    request_schedule_rebuild(app(), kDirtyMixer);
    const auto started = std::chrono::steady_clock::now();
    std::thread builder([&] {
        std::this_thread::sleep_for(700ms);  // a build slower than live PLAY's 400 ms wait
        app().schedule_progress->built.store(app().schedule_progress->requested.load());
        send_command(app(), audio::AudioCommand::SetMasterFxParams{});  // its install
    });
    const RenderFenceResult result = await_render_fence(app(), render_id, 20s);
    builder.join();
    EXPECT_EQ(result.outcome, RenderFenceOutcome::Reached) << result.failure;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
}

TEST_F(RenderFence, FailsWithTheReasonWhenTheSessionNeverSettles) {
    struct Case {
        const char* what;
        bool builder;
        bool renders;
        const char* message;
    };
    const Case cases[] = {
        {"builder behind", false, true,
         "the session did not settle before the render (schedule rebuild still pending)"},
        {"commands not taken", true, false,
         "the session did not settle before the render (engine commands not yet applied)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        audio.builder_keeps_up = c.builder;
        audio.renders = c.renders;
        request_schedule_rebuild(app(), kDirtyClips);
        send_command(app(), audio::AudioCommand::SetMasterFxParams{});
        if (!c.builder) std::this_thread::sleep_for(5ms);
        const auto started = std::chrono::steady_clock::now();
        const RenderFenceResult result = await_render_fence(app(), render_id, 300ms);
        EXPECT_EQ(result.outcome, RenderFenceOutcome::Failed);
        EXPECT_EQ(result.failure, c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        audio.builder_keeps_up = true;
        audio.renders = true;
    }
}

TEST_F(RenderFence, CommandsSentAfterItWasReadDoNotHoldItBack) {
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding.load()) {
            send_command(app(), audio::AudioCommand::SetMasterFxParams{});
            request_schedule_rebuild(app(), kDirtyClips);
        }
    });
    const RenderFenceResult result = await_render_fence(app(), render_id, 20s);
    flooding = false;
    flood.join();
    EXPECT_EQ(result.outcome, RenderFenceOutcome::Reached) << result.failure;
}

// A device, rate or buffer change the supervisor acts on replaces the
// stream while the fence counts its settling frames: the old stream's last
// frames do not count, and the render plays only once the new stream has
// rendered its own (a render played into a stream on its way down never
// opens and fails as if no output ran).
TEST_F(RenderFence, AStreamReplacedWhileSettlingSettlesAnew) {
    audio.renders = false;
    RenderFenceResult result;
    std::atomic<std::uint64_t> reached_at{0};
    std::thread fence([&] {
        result = await_render_fence(app(), render_id, 20s);
        reached_at = app().observer->engine_samples.load();
    });
    std::this_thread::sleep_for(20ms);
    core::ObserverState& observer = *app().observer;
    observer.ready.store(0);
    observer.engine_samples.fetch_add(100000);  // the old stream's last blocks
    observer.stream_starts.fetch_add(1);
    const std::uint64_t new_stream_from = observer.engine_samples.load();
    observer.ready.store(1);
    audio.renders = true;
    fence.join();
    EXPECT_EQ(result.outcome, RenderFenceOutcome::Reached) << result.failure;
    EXPECT_GE(reached_at.load(), new_stream_from + 8192);
}

// A stream start the event pump is handing over as the fence begins: the
// pump has asked for the new stream's session and not yet taken the start
// back. The render plays once that session is built, and waits for nothing
// more.
TEST_F(RenderFence, AStreamStartBeingHandedOverIsWaitedForOnce) {
    audio.builder_keeps_up = false;
    core::ObserverState& observer = *app().observer;
    observer.stream_changed.store(1);
    request_schedule_rebuild(app(), kDirtyStreamRestart);
    const std::uint64_t asked = app().schedule_progress->requested.load();
    std::atomic<bool> reached{false};
    RenderFenceResult result;
    std::thread fence([&] {
        result = await_render_fence(app(), render_id, 20s);
        reached = true;
    });
    std::this_thread::sleep_for(30ms);
    observer.stream_changed.fetch_sub(1);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(reached.load()) << "played before the new stream's session was built";
    app().schedule_progress->built.store(asked);
    send_command(app(), audio::AudioCommand::SetMasterFxParams{});  // its install
    fence.join();
    EXPECT_EQ(result.outcome, RenderFenceOutcome::Reached) << result.failure;
}

TEST_F(RenderFence, ANewerRenderOrTransportCommandSupersedesIt) {
    audio.renders = false;
    send_command(app(), audio::AudioCommand::SetMasterFxParams{});
    std::thread newer([&] {
        std::this_thread::sleep_for(50ms);
        app().engine_flags->capture_generation.fetch_add(1);
    });
    const RenderFenceResult result = await_render_fence(app(), render_id, 20s);
    newer.join();
    EXPECT_EQ(result.outcome, RenderFenceOutcome::Superseded);
}

}  // namespace
}  // namespace kv::server
