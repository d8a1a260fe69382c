#include "server/jobs/render_fence.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "core/observer/observer_state.hpp"

namespace kv::server {
namespace {

constexpr std::chrono::milliseconds kFencePoll{1};
// Frames rendered after the commands were taken before the render plays:
// longer than the strips' setting glides (an eighth of a second of frames
// at the output rate, and never fewer than this).
constexpr std::uint64_t kSettleFrames = 8192;
// How long the fence waits for an output stream while none runs, none is
// being built and no rebuild was asked for.
constexpr std::chrono::milliseconds kStreamGrace{2000};

enum class Stage : std::uint8_t { Schedule, Commands, Block };

const char* pending_text(Stage stage) {
    switch (stage) {
        case Stage::Schedule: return "the session did not settle before the render (schedule rebuild still pending)";
        case Stage::Commands: return "the session did not settle before the render (engine commands not yet applied)";
        case Stage::Block: return "the session did not settle before the render (the audio thread did not render the settling frames)";
    }
    return "the session did not settle before the render";
}

bool taken_through(const audio::AudioCommandSender& channel, std::uint64_t mark) {
    return channel.taken_position() >= mark;
}

}  // namespace

RenderFenceResult await_render_fence(const AppState& app, std::uint32_t render_id, std::chrono::milliseconds limit,
                                     const std::function<void()>& waiting) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto next_tick = std::chrono::steady_clock::now();
    const core::ObserverState& observer = *app.observer;
    std::uint64_t schedule_mark = app.schedule_progress->requested.load(std::memory_order_acquire);
    std::uint64_t priority_mark = 0;
    std::uint64_t general_mark = 0;
    std::uint64_t samples_mark = 0;
    std::uint64_t stream_mark = 0;
    Stage stage = Stage::Schedule;
    bool stream_start_pending = false;
    const std::uint64_t settle_frames =
        std::max<std::uint64_t>(kSettleFrames, app.engine_flags->output_sample_rate.load() / 8);
    std::optional<std::chrono::steady_clock::time_point> without_stream_since;
    for (;;) {
        if (app.engine_flags->capture_generation.load(std::memory_order_acquire) != render_id) {
            return {RenderFenceOutcome::Superseded, {}};
        }
        const auto now = std::chrono::steady_clock::now();
        if (observer.ready.load(std::memory_order_acquire) == 0 &&
            observer.initializing.load(std::memory_order_acquire) == 0 &&
            observer.rebuild_requested.load(std::memory_order_acquire) == 0) {
            // No audio thread takes commands and none is on its way: nothing
            // before the render can come into force.
            if (!without_stream_since) without_stream_since = now;
            if (now - *without_stream_since >= kStreamGrace) {
                return {RenderFenceOutcome::Failed, "the audio output is not running"};
            }
        } else {
            without_stream_since.reset();
        }
        bool advanced = true;
        while (advanced) {
            advanced = false;
            switch (stage) {
                case Stage::Schedule: {
                    // A stream started that the event pump has not taken yet
                    // is given the session again: the pump asks for that
                    // rebuild before it takes the start back, so once none is
                    // left the request is counted and waited for.
                    if (observer.rebuild_requested.load(std::memory_order_acquire) != 0) break;  // a new stream comes
                    if (observer.stream_changed.load(std::memory_order_acquire) != 0) {
                        stream_start_pending = true;
                        break;
                    }
                    if (stream_start_pending) {
                        stream_start_pending = false;
                        schedule_mark = std::max(schedule_mark, app.schedule_progress->requested.load());
                    }
                    if (app.schedule_progress->built.load(std::memory_order_acquire) < schedule_mark) break;
                    // The builder's installs are on the channels now: they
                    // are part of what the audio thread must take.
                    priority_mark = app.commands->priority.sent_position();
                    general_mark = app.commands->general.sent_position();
                    stage = Stage::Commands;
                    advanced = true;
                    break;
                }
                case Stage::Commands:
                    if (!taken_through(app.commands->priority, priority_mark) ||
                        !taken_through(app.commands->general, general_mark)) {
                        break;
                    }
                    samples_mark = observer.engine_samples.load(std::memory_order_acquire);
                    stream_mark = observer.stream_starts.load(std::memory_order_acquire);
                    stage = Stage::Block;
                    advanced = true;
                    break;
                case Stage::Block:
                    // Settings glide to their new values over a few tens of
                    // milliseconds of rendered frames (faders, mutes): the
                    // stopped transport lets them arrive before the first
                    // frame of the render.
                    if (observer.stream_starts.load(std::memory_order_acquire) != stream_mark) {
                        // The stream was replaced (a device, rate or buffer
                        // change the supervisor acted on): the new one is
                        // given the session again, and the settling frames
                        // must be its own.
                        stage = Stage::Schedule;
                        schedule_mark = app.schedule_progress->requested.load(std::memory_order_acquire);
                        advanced = true;
                        break;
                    }
                    if (observer.ready.load(std::memory_order_acquire) == 0) break;  // going down or coming up
                    // The instruments' and the chains' rest go a share a
                    // block: the render plays once all of it is done.
                    if (observer.engine_samples.load(std::memory_order_acquire) >= samples_mark + settle_frames &&
                        observer.render_rest_owed.load(std::memory_order_acquire) == 0) {
                        return {RenderFenceOutcome::Reached, {}};
                    }
                    break;
            }
        }
        if (now >= deadline) return {RenderFenceOutcome::Failed, pending_text(stage)};
        if (waiting && now >= next_tick) {
            waiting();
            next_tick = now + kRenderFenceTick;
        }
        std::this_thread::sleep_for(kFencePoll);
    }
}

}  // namespace kv::server
