#include "engine/event_pump.hpp"

#include <exception>
#include <memory>

#include "core/log/log.hpp"
#include "engine/plugin_host_replies.hpp"
#include "core/session/session_state.hpp"
#include "core/util/engine_clock.hpp"
#include "core/util/json_writer.hpp"
#include "server/context/app_state.hpp"
#include "server/publish/tick_runtime.hpp"

namespace kv::engine {

PumpTickPlan plan_pump_tick(PumpTickState& state, bool playing) noexcept {
    const bool was = state.parity;
    state.parity = !state.parity;
    PumpTickPlan plan;
    if (playing) {
        state.stopped_ticks = 0;
        plan.send_playhead = true;
        plan.run_steps = !was;
        return plan;
    }
    if (was) return plan;  // the off-beat of a stopped transport does nothing
    if (state.stopped_ticks != UINT32_MAX) ++state.stopped_ticks;
    plan.send_playhead = state.stopped_ticks % kStoppedPlayheadEvery == 1;
    plan.run_steps = true;
    return plan;
}

nlohmann::json playhead_event(const kv::core::TransportBlock& block, double now_ms) {
    const double host_time = block.host_time_ms <= 0.0 ? now_ms : block.host_time_ms;  // NaN stays NaN
    nlohmann::json ev = nlohmann::json::object();
    ev["event"] = "PLAYHEAD";
    ev["position_beats"] = block.position_beats;
    ev["position_secs"] = block.position_secs;
    ev["host_time_ms"] = host_time;
    ev["engine_samples"] = block.engine_samples;
    ev["playing"] = block.playing != 0;
    ev["output_latency_ms"] = block.output_latency_ms;
    return ev;
}

void emit_event(EventPump& pump, const nlohmann::json& event) {
    // A send to no subscribers drops the text: nothing is queued for later.
    (void)pump.inputs.events.send(kv::server::make_event_text(kv::core::write_json(event)));
}

void pump_audio_device_status(EventPump& pump, std::chrono::steady_clock::time_point now) {
    kv::core::ObserverState& obs = *pump.inputs.observer;
    auto& log = kv::core::logger(kv::core::LogTarget::Engine);

    const std::uint8_t starts = obs.stream_changed.load(std::memory_order_acquire);
    if (starts != 0) {
        // A new stream renders from a context built from scratch: the server
        // gives it the session again (strip chains included), before clients
        // hear of the change, so a render they start on the event waits for it.
        // The rebuild is asked for before the count is taken back: whoever
        // waits for the new stream's session (a render's fence, a deferred
        // play) and finds no stream change left finds the rebuild asked for.
        // A stream started meanwhile stays counted for the next turn.
        kv::server::mark_schedule_dirty_via_waker(kv::server::kDirtyStreamRestart);
        obs.stream_changed.fetch_sub(starts, std::memory_order_acq_rel);
    }
    // A block size the driver chose is news for the clients only: giving
    // the running context its session again would remount every chain
    // under whatever plays, an export included.
    DeviceStatusState& st = pump.device_status;
    const bool learned = obs.buffer_size_learned.exchange(0, std::memory_order_acq_rel) != 0;
    if (starts != 0 || learned || st.stream_announce_pending) {
        std::uint32_t rate = 0;
        std::uint32_t buffer = 0;
        {
            std::lock_guard lock(pump.inputs.session->mutex);
            rate = pump.inputs.session->state.sample_rate;
            buffer = pump.inputs.session->state.buffer_size;
        }
        // Size 0: the driver chooses the block and the stream has not run
        // one yet. Announcing now and again once it is known would tell
        // the clients of one stream start twice.
        st.stream_announce_pending = buffer == 0 && !learned;
        if (!st.stream_announce_pending) {
            emit_event(pump, {{"event", "AUDIO_STREAM_CHANGED"}, {"sample_rate", rate}, {"buffer_size", buffer}});
        }
    }

    if (std::optional<kv::core::AudioStatus> status = kv::core::take_device_status(obs)) {
        DeviceStatusState::Last seen{status->host_id, status->device, status->error};
        const bool differs = !st.last || !(*st.last == seen);
        if (differs || status->answers_host_request) {
            st.last = std::move(seen);
            // What went wrong first (a lost stream's error may ride on the
            // status of the stream that replaced it), then where it plays.
            if (status->error && differs) {
                log.warn("Reporting audio engine error to clients: {}", *status->error);
                nlohmann::json requested = nullptr;
                if (status->requested_host_id) requested = *status->requested_host_id;
                emit_event(pump, {{"event", "AUDIO_ENGINE_ERROR"},
                                  {"requested_host_id", std::move(requested)},
                                  {"message", *status->error}});
            }
            const bool failed = status->host_id.empty();
            if (!failed && (status->answers_host_request || st.last_failed || st.announced_host != status->host_id)) {
                st.announced_host = status->host_id;
                emit_event(pump, {{"event", "AUDIO_HOST_CHANGED"}, {"host_id", status->host_id}});
            }
            st.last_failed = failed;
        }
    }

    const bool initializing = obs.initializing.load(std::memory_order_acquire) != 0;
    const bool running = obs.ready.load(std::memory_order_acquire) != 0;
    if (initializing && !running) {
        if (!st.init_wait_start) st.init_wait_start = now;
        if (!st.init_timeout_reported && now - *st.init_wait_start >= kAudioInitTimeout) {
            st.init_timeout_reported = true;
            std::optional<std::string> requested;
            {
                std::lock_guard lock(pump.inputs.session->mutex);
                requested = pump.inputs.session->state.audio_host_id;
            }
            log.error("{}", kAudioInitTimeoutMessage);
            emit_event(pump, {{"event", "AUDIO_ENGINE_ERROR"},
                              {"requested_host_id", requested ? nlohmann::json(*requested) : nlohmann::json(nullptr)},
                              {"message", kAudioInitTimeoutMessage}});
        }
    } else {
        st.init_wait_start.reset();
        st.init_timeout_reported = false;
    }
}
void pump_plugin_host_replies(EventPump& pump) {
    for (;;) {
        auto text = pump.inputs.plugin_host_events.try_recv();
        if (!text) break;
        for (std::string& before : apply_plugin_host_report(*pump.inputs.session, pump.inputs.commands, *text)) {
            (void)pump.inputs.events.send(kv::server::make_event_text(std::move(before)));
        }
        (void)pump.inputs.events.send(kv::server::make_event_text(std::move(*text)));
    }
}

void run_pump_tick(EventPump& pump) {
    const kv::core::TransportBlock block = kv::core::read_transport(*pump.inputs.observer);
    const PumpTickPlan plan = plan_pump_tick(pump.tick, block.playing != 0);
    if (plan.send_playhead) emit_event(pump, playhead_event(block, kv::core::engine_clock_ms()));
    if (!plan.run_steps) return;
    pump_audio_device_status(pump, std::chrono::steady_clock::now());
    pump_plugin_host_replies(pump);
    pump_instrument_stats(pump);
    pump_recording_peaks(pump);
    pump_diagnostics_and_load(pump, kv::core::engine_clock_ms_u64());
}

void spawn_event_pump(EventPumpInputs inputs) {
    auto pump = std::make_shared<EventPump>(std::move(inputs));
    kv::server::add_grid_tick([pump] {
        // One failing tick must not end the pump: every later event would
        // be lost without a trace.
        try {
            run_pump_tick(*pump);
        } catch (const std::exception& e) {
            kv::core::logger(kv::core::LogTarget::Engine).error("event pump tick failed: {}", e.what());
        }
    });
}

}  // namespace kv::engine
