#include "server/jobs/render_task.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/transport_tasks.hpp"
#include "server/jobs/output_watchdog.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

spdlog::logger& render_task_log() { return core::logger(core::LogTarget::ServerRoutes); }

constexpr std::chrono::milliseconds kRenderPoll{5};
constexpr int kProgressEvery = 20;

std::string transport_status(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    return app.engine_state->state.transport.status;
}

// Waits until the output stream runs, at most `limit`. True when it does.
bool await_running_stream(const core::ObserverState& observer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (observer.ready.load(std::memory_order_acquire) != 0) return true;
        if (observer.stop_requested.load(std::memory_order_acquire) != 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kRenderPoll);
    }
}

// Waits while the output stream is being built, at most
// kRenderStreamBuildLimit. True once it runs; false as soon as a build
// ended without one (the build clears `initializing` just before it sets
// `ready`, so a build is over only when two looks in a row find neither).
bool await_stream_being_built(const core::ObserverState& observer) {
    const auto deadline = std::chrono::steady_clock::now() + kRenderStreamBuildLimit;
    int idle_looks = 0;
    for (;;) {
        if (observer.ready.load(std::memory_order_acquire) != 0) return true;
        if (observer.stop_requested.load(std::memory_order_acquire) != 0) return false;
        idle_looks = observer.initializing.load(std::memory_order_acquire) == 0 ? idle_looks + 1 : 0;
        if (idle_looks >= 2) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kRenderPoll);
    }
}

// Whether the recorder began the take of render `render_id`. The capture
// has been switched off: once the recorder has made two more passes, a take
// it began for the render has been ended and handed over, and one it did not
// begin never will be. Waits at most kRecorderSettleWait (then assumes it
// did, and the caller waits for the take as before).
constexpr std::chrono::milliseconds kRecorderSettleWait{2000};

bool recorder_took(const AppState& app, std::uint32_t render_id) {
    audio::RecorderShared& flags = *app.engine_flags;
    const std::uint64_t passes = flags.recorder_passes.load();
    const auto until = std::chrono::steady_clock::now() + kRecorderSettleWait;
    while (flags.recorder_passes.load() < passes + 2) {
        if (std::chrono::steady_clock::now() >= until || flags.recorder_stopped.load() != 0) return true;
        audio::wake_recorder(flags);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flags.recorder_take_no.load() == render_id;
}

// The automation task queues a render's values from its first frame on
// before the render plays (its start would otherwise go out with whatever
// the strips held). False when it did not within the fence's limit; true
// at once for a render superseded meanwhile or an engine without the task.
template <class SameRender>
bool await_automation_values(const AppState& app, std::uint32_t render_id, const SameRender& same_render) {
    if (!automation_task_running()) return true;
    ring_automation_bell();
    const auto deadline = std::chrono::steady_clock::now() + kRenderFenceLimit;
    while (automation_primed_render() != render_id) {
        if (!same_render() || app.observer->stop_requested.load() != 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr int kRenderSetupTries = 4;

// The rate of the stream the render's set-up reached, for the take
// completion to check the take against. The stream builder publishes a new
// rate only after the old stream has stopped, so a rate read while the
// set-up's stream still runs is that stream's; one read across a rebuild
// comes with a moved stream count, which ends the render anyway.
void note_render_rate(const AppState& app, const RenderTaskArgs& args, std::uint32_t rate) {
    std::lock_guard lock(app.render_slot->mutex);
    auto& slot = app.render_slot->value;
    if (slot && slot->request_id == args.request_id && slot->render_id == args.render_id) slot->sample_rate = rate;
}

void send_render_setup(const AppState& app, const RenderTaskArgs& args) {
    if (args.loop_enabled) {
        send_command(app, audio::AudioCommand::SetLooping{args.loop_start, args.loop_end, false});
    }
    send_command(app, audio::AudioCommand::Seek{args.start_beats});
    audio::CaptureTarget target;
    target.kind = args.capture_master ? audio::CaptureTarget::Kind::Master : audio::CaptureTarget::Kind::Track;
    target.track_id = args.capture_track;
    send_command(app, audio::AudioCommand::SetCaptureStrip{std::move(target), args.strip_capture, args.render_id});
}

// An export's progress: the ratio of its range played, null when it is
// not a number.
void send_export_progress(const AppState& app, std::uint32_t request_id, double ratio) {
    nlohmann::json event{{"event", "EXPORT_PROGRESS"}, {"request_id", request_id}, {"ratio", nullptr}};
    if (std::isfinite(ratio)) event["ratio"] = std::clamp(ratio, 0.0, 1.0);
    broadcast_event(app, event);
}

}  // namespace

bool stop_render(const AppState& app, std::uint32_t request_id, std::uint32_t render_id,
                 std::optional<std::string> failure) {
    {
        std::lock_guard lock(app.render_slot->mutex);
        auto& slot = app.render_slot->value;
        if (!slot || slot->request_id != request_id || slot->render_id != render_id || slot->settled) return false;
        // Marked at once: on a loaded machine the take can reach its
        // completion before this render's poll loop has settled the slot,
        // and it must be answered as the cancel it is, not as a capture
        // that came out short or empty.
        slot->cancelled = true;
        slot->failure = std::move(failure);
    }
    const std::uint32_t generation = raise_transport_generation(app, true);
    app.engine_flags->render_armed.store(0);
    send_command(app, audio::AudioCommand::Stop{});
    set_transport_state(app, "stopped", generation);
    return true;
}

void render_task(AppState app, RenderTaskArgs args) {
    audio::RecorderShared& flags = *app.engine_flags;
    core::ObserverState& observer = *app.observer;
    const auto same_render = [&] { return flags.capture_generation.load() == args.render_id; };
    // A render plays through the output stream: streams the output watchdog
    // suspended are resumed for it (its running capture keeps the watchdog
    // off until it ends), and a stream that is being built is waited for.
    // The new context is given the session again before the render plays.
    const bool resumed = lift_output_suspension(app);
    if (resumed)
        render_task_log().info("Render #{}: resuming the suspended audio streams",
                                args.request_id);
    std::optional<std::string> failure;
    const bool building = !resumed && observer.ready.load() == 0 && observer.initializing.load() != 0;
    if (resumed || building) {
        if (resumed ? await_running_stream(observer, kRenderStreamWait) : await_stream_being_built(observer)) {
            request_schedule_rebuild(app, kDirtyStreamRestart);
        } else {
            failure = "the audio output could not be started";
        }
    }
    // Set once the set-up reached the stream that plays the render: from
    // then on no other stream may play it.
    bool played = false;
    bool stream_lost = false;
    if (!failure) {
        // Everything the client sent before this render, and every rebuild
        // it started, is in force before the first frame plays, however
        // loaded the machine is; a render that cannot get there fails.
        const auto fence_start = std::chrono::steady_clock::now();
        // An export says it is under way (at 0) while it waits for the
        // session to settle and the chains and instruments to rest.
        std::function<void()> preparing;
        if (args.is_export) preparing = [&] { send_export_progress(app, args.request_id, 0.0); };
        RenderFenceResult fence = await_render_fence(app, args.render_id, args.fence_limit, preparing);
        // The set-up (loop switched off, seek, capture target) went to the
        // context that ran when it was sent; a stream built since (a device,
        // rate or buffer change) starts without it, so it is given again and
        // settled again. A stream replaced over and over ends the render.
        for (int again = 0;
             fence.outcome == RenderFenceOutcome::Reached && observer.stream_starts.load() != args.setup_stream;
             ++again) {
            if (again == kRenderSetupTries) {
                fence = {RenderFenceOutcome::Failed, "the audio stream was rebuilt again and again before the render"};
                break;
            }
            args.setup_stream = observer.stream_starts.load();
            send_render_setup(app, args);
            fence = await_render_fence(app, args.render_id, args.fence_limit, preparing);
        }
        if (fence.outcome == RenderFenceOutcome::Failed) {
            failure = std::move(fence.failure);
        } else if (fence.outcome == RenderFenceOutcome::Reached) {
            const auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fence_start);
            render_task_log().debug("Render #{}: the session settled {:.1f} ms after the request",
                                     args.request_id, waited.count());
            // A stream rebuilt while the render waited at its fence (a rate
            // or buffer change sent just before it) is the one it plays on:
            // the set-up reached it. The render cannot survive that stream's
            // end or replacement (the new context has no capture target and
            // may run at another rate), and its take must be at its rate.
            played = true;
            note_render_rate(app, args, flags.output_sample_rate.load());
            // The hosted plug-ins go back to rest once everything sent
            // before the render reached them: no tail of the last render or
            // of live playing may open this one.
            if (auto reset_failure = reset_plugins_for_render(app, args.render_id, args.plugin_reset_limit)) {
                if (same_render()) failure = std::move(reset_failure);
            } else if (await_automation_values(app, args.render_id, same_render)) {
                (void)send_if_render_current(app, args.render_id, audio::AudioCommand::Play{args.render_id});
            } else if (same_render()) {
                failure = "automation playback did not prepare the render's first values";
            }
        }
    }
    if (failure) (void)stop_render(app, args.request_id, args.render_id, std::move(failure));
    const double span = std::max(args.stop_beats - args.start_beats, 1e-9);
    const auto open_deadline = std::chrono::steady_clock::now() + kRenderOpenLimit;
    bool finished = false;
    // The published position is the previous one until the audio thread
    // has taken the seek to the start: the end counts only once the audio
    // side has opened this render's window (the render start cleared the
    // opening position).
    for (int polls = 1;; ++polls) {
        if (!same_render() || transport_status(app) != "recording") break;
        if (played && (observer.ready.load() == 0 || observer.stream_starts.load() != args.setup_stream)) {
            render_task_log().info(
                "Render #{}: the audio stream stopped or was rebuilt — the render is cancelled",
                args.request_id);
            stream_lost = true;
            break;
        }
        if (flags.render_write_failed_take.load(std::memory_order_acquire) == args.render_id) {
            const std::error_code ec(flags.render_write_errno.load(std::memory_order_relaxed),
                                     std::generic_category());
            (void)stop_render(app, args.request_id, args.render_id,
                              captured_take_write_failure(args.capture_folder, ec.message()));
            break;
        }
        const bool opened = !std::isnan(flags.gate_open_beats.load());
        if (!opened && std::chrono::steady_clock::now() >= open_deadline) {
            // No block of this render was ever played.
            (void)stop_render(app, args.request_id, args.render_id, "the audio output is not running");
            break;
        }
        const double pos = core::read_transport(*app.observer).position_beats;
        if (opened && pos >= args.stop_beats) {
            // A transport command that overtook this render keeps the
            // transport: the render is then given up instead.
            if (!send_if_render_current(app, args.render_id, audio::AudioCommand::Stop{})) break;
            // The transport is announced stopped before the capture ends:
            // ending it lets the take complete, and a client that starts
            // the next render on its completion must never see this
            // render's stop land after it.
            set_transport_state(app, "stopped");
            if (same_render()) {
                clear_capture_flags(flags);
                flags.render_armed.store(0);
            }
            finished = true;
            break;
        }
        if (args.is_export && polls % kProgressEvery == 0) {
            send_export_progress(app, args.request_id, (pos - args.start_beats) / span);
        }
        std::this_thread::sleep_for(kRenderPoll);
    }
    if (stream_lost) (void)stop_render(app, args.request_id, args.render_id, std::nullopt);
    if (!finished && same_render()) {
        // Given up while its capture still runs (the status changed without
        // a new capture epoch): end the take now, so the render is reported
        // cancelled at once instead of holding the slot until the wait for
        // its take runs out.
        clear_capture_flags(flags);
        flags.render_armed.store(0);
    }
    // Whatever the outcome nothing is captured any more, and the loop the
    // render switched off comes back over the same range. Both are sent
    // before the render counts as settled: the take completion empties the
    // slot only then, and the next render's own target and loop setting
    // must come after these. The clear names this render, so it can never
    // undo a newer render's target.
    send_command(app, audio::AudioCommand::SetCaptureStrip{audio::CaptureTarget{}, false, args.render_id});
    if (args.loop_enabled) {
        send_command(app, audio::AudioCommand::SetLooping{args.loop_start, args.loop_end, true});
    }
    {
        std::lock_guard lock(app.render_slot->mutex);
        auto& slot = app.render_slot->value;
        if (slot && slot->request_id == args.request_id && slot->render_id == args.render_id) {
            if (!finished) slot->cancelled = true;
            slot->settled = true;
        }
    }
    // Streams resumed for this render may be suspended again once the output
    // has stayed unowned for the watchdog's time.
    if (resumed) arm_output_watchdog(app);
    // The take normally empties the slot within a few passes of the
    // recorder; a capture that produced no take must not hold it forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRenderTakeWaitSecs);
    if (!finished && !recorder_took(app, args.render_id)) {
        // Given up before the recorder began its take: none will come, and
        // the client is answered now rather than after the take wait.
        deadline = std::chrono::steady_clock::now();
    }
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(app.render_slot->mutex);
            const auto& slot = app.render_slot->value;
            if (!slot || slot->request_id != args.request_id || slot->render_id != args.render_id) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::optional<RenderSlot> stale;
    {
        std::lock_guard lock(app.render_slot->mutex);
        auto& slot = app.render_slot->value;
        if (!slot || slot->request_id != args.request_id || slot->render_id != args.render_id) return;
        stale = std::move(slot);
        slot.reset();
    }
    const std::string message =
        stale->cancelled ? stale->failure.value_or("cancelled") : std::string("captured no audio");
    if (stale->path) {
        broadcast_export_failed(app, stale->request_id, message);
    } else {
        broadcast_bounce_failed(app, stale->request_id, stale->track_id, message);
    }
}

}  // namespace kv::server
