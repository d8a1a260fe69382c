/*
 * Runs the engine's audio thread from start to stop. It first starts the detached collector and
 * visualisation threads, then gathers the channel ends, pools and lookahead worker into one set of
 * handles, and finally loops, building and running streams with those same handles each time. The
 * observer's atomic flags carry control in both directions: stop and suspend requests are read
 * from it, while ready, initializing and the final stopped mark are written to it.
 */
#include "audio/engine/audio_thread.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "audio/engine/plugin_replies.hpp"
#include "audio/engine/processor_topology.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/stream_builder.hpp"
#include "audio/engine/viz_frame.hpp"
#include "audio/engine/viz_pump.hpp"
#include "audio/mixer/lookahead_guard.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/util/env_text.hpp"
#include "platform/thread.hpp"

namespace kv::audio {

// Blocks until stop_requested is set, which is tested between passes: a running stream must
// return, or a wait end, before it is seen. The observer and session pointers must be valid.
// Inputs arrive by value because several members are moved out.
void run_audio_thread(AudioThreadInputs inputs) {
    auto& log = core::logger(core::LogTarget::Audio);
    core::ObserverState& observer = *inputs.observer;
    if (!inputs.capture) inputs.capture = new_input_capture(inputs.recorder);
    auto parker = std::make_shared<ThreadParker>();

    // Collector: a thread that cannot start leaves the channel without a
    // receiver, so retirements count as overflows and leak (never freed
    // on the audio thread).
    CollectorChannel collector = new_collector_channel();
    (void)platform::spawn_detached_thread(
        "kv-audio-gc", [rx = std::move(collector.receiver), count = collector.link.gc_overflow_count]() mutable {
            audio_gc_thread(std::move(rx), std::move(count));
        });

    // Visualisation: the four buffers are made once, here, so the render
    // entry never allocates to publish a frame.
    VizChannels viz = new_viz_channels();
    (void)platform::spawn_detached_thread(
        "kv-viz-pump",
        [ends = std::move(viz.pump), sink = inputs.viz_sink, readers = inputs.viz_readers]() mutable {
            run_viz_pump(
                std::move(ends),
                [sink](std::vector<std::uint8_t> frame) {
                    // Without a sink the frame is dropped, but the pump keeps running.
                    if (sink) sink->publish(frame);
                },
                std::move(readers));
        });

    RenderHandles handles;
    handles.commands = std::move(inputs.commands);
    handles.observer = inputs.observer;
    handles.collector = collector.link;
    handles.viz = std::move(viz.link);
    handles.capture = inputs.capture;
    handles.midi_out = inputs.midi_out;
    handles.plugin_replies =
        new_plugin_reply_link(std::move(inputs.insert_replies), std::move(inputs.instrument_replies));

    // Mixer pools and the lookahead worker live as long as this thread.
    const MixPoolPlan pool_plan = plan_mixer_pools(count_physical_cores(), std::getenv("KV_MIX_POOL"));
    for (const std::string& line : pool_plan.log_lines) log.info("{}", line);
    handles.mixer_pools = start_mixer_pools(pool_plan);
    handles.lookahead = start_lookahead_guard();

    StreamBuildInputs inputs_of_builds{inputs.session, inputs.observer, inputs.capture, parker};
    inputs_of_builds.late_suspension_check = core::env_text("KV_TEST_LATE_SUSPENSION_CHECK").has_value();
    const StreamBuildInputs& build = inputs_of_builds;
    while (observer.stop_requested.load() == 0) {
        const bool suspended = observer.streams_suspended.load() == 1;
        observer.ready.store(0);
        // While suspended the thread is neither ready nor initializing and builds nothing; it
        // looks at the flags again after each kAudioIdlePollMs wait.
        if (suspended) {
            observer.initializing.store(0);
            parker->park_for(std::chrono::milliseconds(kAudioIdlePollMs));
            continue;
        }
        observer.initializing.store(1);
        // Cleared before the build so that the previous stream's last beat is not taken for one
        // from the new stream.
        observer.heartbeat_ms.store(0.0);
        core::Status result = build_and_run_streams(build, handles);
        // Success means the streams ran and ended without error, so the next pass follows without
        // a wait. The message is logged only when a rebuild is really due, not on suspend or stop.
        if (result) {
            observer.ready.store(0);
            if (observer.streams_suspended.load() == 0 && observer.stop_requested.load() == 0) {
                log.info("Rebuilding audio stream (host/device changed)…");
            }
            continue;
        }
        observer.ready.store(0);
        observer.initializing.store(0);
        log.error("Audio stream build/run failed: {} — retrying in {} ms", result.error().message, kBuildRetryMs);
        {
            // The lock covers reading the host id and storing the status. Its block closes before
            // the retry wait, so other users of the session are not held up for kBuildRetryMs.
            std::lock_guard lock(inputs.session->mutex);
            std::optional<std::string> host_copy = inputs.session->state.audio_host_id;
            core::store_device_status(observer, core::AudioStatus{"", "", host_copy, result.error().message});
        }
        parker->park_for(std::chrono::milliseconds(kBuildRetryMs));
    }

    log.info("Audio thread exited — output/input devices released");
    // Set after the loop, when no further stream will be built.
    observer.audio_stopped.store(1);
    // The collector and the pump end once their channels have no sender.
}

}  // namespace kv::audio
