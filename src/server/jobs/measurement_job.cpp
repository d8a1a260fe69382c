/*
 * Reserves measuring for one client at a time and starts, aborts and releases sweep runs on the
 * audio thread. A client claims first; a start then checks the claim, the run slot, the device,
 * the length and the capture stream, builds the sweep, sends it to the audio thread, fills the
 * slot, marks the run playing and hands it to a task of its own. Claim, slot and session state
 * each sit behind their own mutex, held in short scopes so that the helpers called next can lock
 * it again. Outcomes go out as broadcast events, not as return values.
 */
#include "server/jobs/measurement_job.hpp"

#include <fmt/format.h>

#include <new>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/engine/measurement_capture.hpp"
#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/device_queries.hpp"
#include "server/jobs/output_watchdog.hpp"
#include "server/jobs/schedule_builder.hpp"

namespace kv::server {

namespace {

spdlog::logger& measure_log() { return core::logger(core::LogTarget::Server); }

bool claim_held_by(const AppState& app, const ClientId& client) {
    std::lock_guard lock(app.capture_lock->mutex);
    const OwnerClaim& claim = app.capture_lock->value;
    // The flag has to be tested along with the owner: giving a claim back clears only `claimed`
    // and leaves the old owner's id in place.
    return claim.claimed && claim.owner == client;
}

// Any status other than these two counts as standing still.
bool transport_moving(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    const std::string& status = app.engine_state->state.transport.status;
    return status == "recording" || status == "playing";
}

bool run_slot_busy(const AppState& app) {
    std::lock_guard lock(app.measurement_run->mutex);
    return app.measurement_run->value.run != nullptr;
}

// A device still initialising counts as running, so a start that closely follows a claim which
// reopened the streams is not refused for want of a heartbeat. Without an observer the answer is
// no.
bool audio_device_running(const AppState& app) {
    if (!app.observer) return false;
    return audio::audio_heartbeat_fresh(*app.observer) ||
           app.observer->initializing.load(std::memory_order_acquire) != 0;
}

// The channel count of the capture stream last opened; 0 until one opened.
std::uint32_t capture_channels(const AppState& app) {
    // No scan state or no capture stream reads as 0 channels, which makes a start refuse.
    if (!app.device_scans || !app.device_scans->capture) return 0;
    return app.device_scans->capture->channel_count.load(std::memory_order_acquire);
}

std::uint32_t session_sample_rate(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    const std::uint32_t rate = app.engine_state->state.sample_rate;
    // A session rate below 8000, such as an unset 0, falls back to 48000; 8000 itself is kept.
    return rate < 8000 ? 48000 : rate;
}

// Marks the run in the slot aborted (the audio thread stops playing it at
// its next block) and releases it.
void abort_slot_run(const AppState& app) {
    {
        // The state is stored while the slot still holds the run, since the release below empties
        // the slot. The scope ends first because the release locks the same mutex.
        std::lock_guard lock(app.measurement_run->mutex);
        if (auto& run = app.measurement_run->value.run) {
            run->state.store(audio::MeasurementState::Aborted, std::memory_order_release);
        }
    }
    release_measurement(app);
}

}  // namespace

acoustics::SweepParams measurement_sweep_params(const core::MeasureSweep& sweep, double sample_rate) {
    // The limits are applied here, once, so the length check, the generated signal and the task
    // all work from the same clamped values.
    return acoustics::sanitize_sweep_params(acoustics::SweepParams{.f1 = sweep.f1,
                                                                   .f2 = sweep.f2,
                                                                   .duration_s = sweep.duration_s,
                                                                   .sample_rate = sample_rate,
                                                                   .fade_in_s = sweep.fade_in_s,
                                                                   .fade_out_s = sweep.fade_out_s,
                                                                   .tail_s = sweep.tail_s,
                                                                   .level_dbfs = sweep.level_dbfs});
}

void broadcast_measure_state(const EventSender& events, std::string_view state,
                             std::optional<std::string_view> reason) {
    nlohmann::json ev = {{"event", "MEASURE_STATE"}, {"state", std::string(state)}};
    // Without a reason the key is left out altogether rather than sent as null.
    if (reason) ev["reason"] = std::string(*reason);
    (void)events.send(make_event_text(core::write_json(ev)));
}

void refuse_measurement(const AppState& app, std::uint32_t request_id, std::string_view reason) {
    measure_log().warn("measurement {} refused: {}", request_id, reason);
    broadcast_event(app, nlohmann::json{
                             {"error", std::string(reason)}, {"event", "MEASURE_FAILED"}, {"request_id", request_id}});
}

void release_measurement(const AppState& app) {
    std::shared_ptr<audio::MeasurementCapture> released;
    {
        std::lock_guard lock(app.measurement_run->mutex);
        // Taking the pointer out under the lock lets one caller alone see the run: a second
        // release finds null and sends nothing. `released` outlives the lock, so if it is the last
        // reference the run is freed after unlocking.
        released = std::exchange(app.measurement_run->value.run, nullptr);
    }
    if (!released) return;
    // A refused send is counted by the sender; the run then stays installed
    // but is no longer playing, so the audio thread leaves it alone.
    (void)audio::try_send_general(*app.commands, audio::AudioCommand::InstallMeasurement{nullptr});
}

void claim_measurement(const AppState& app, const ClientId& client, bool on) {
    if (!on) {
        {
            std::lock_guard lock(app.capture_lock->mutex);
            OwnerClaim& claim = app.capture_lock->value;
            // A client that does not hold the claim returns here, before it could release another
            // client's run.
            if (!claim.claimed || claim.owner != client) return;
            claim.claimed = false;
        }
        release_measurement(app);
        push_armed_inputs(app);
        broadcast_measure_state(app.event_tx, "idle");
        return;
    }
    // Tested before the claim is looked at, so even the present holder is answered "denied" while
    // the transport moves; its claim is left as it was.
    if (transport_moving(app)) {
        broadcast_measure_state(app.event_tx, "denied", "stop playback in the DAW to measure");
        return;
    }
    std::optional<bool> held_by_me;  // none: the claim was free and is now ours
    {
        std::lock_guard lock(app.capture_lock->mutex);
        OwnerClaim& claim = app.capture_lock->value;
        if (claim.claimed) {
            // Test and take happen under one lock, so of two windows claiming together one finds
            // the claim free and the other sees it held.
            held_by_me = claim.owner == client;
        } else {
            claim = OwnerClaim{.claimed = true, .owner = client};
        }
    }
    if (held_by_me) {
        // Claiming again is harmless: the holder just hears "ready" once more, with no second
        // resume or input update.
        if (*held_by_me) {
            broadcast_measure_state(app.event_tx, "ready");
        } else {
            broadcast_measure_state(app.event_tx, "denied", "another window is already measuring");
        }
        return;
    }
    // Under the output claim's lock, so the watchdog cannot suspend again
    // unseen; the device then counts as running while the streams reopen.
    if (app.observer && lift_output_suspension(app)) {
        measure_log().info("Measurement claimed — resuming audio streams");
    }
    // Follows the change of the claim, as it does on both paths that give the claim back.
    push_armed_inputs(app);
    broadcast_measure_state(app.event_tx, "ready");
}

void start_measurement(const AppState& app, const ClientId& client, const MeasurementRequest& request) {
    const std::uint32_t id = request.request_id;
    if (!claim_held_by(app, client)) return refuse_measurement(app, id, "claim the engine before measuring");
    if (run_slot_busy(app)) return refuse_measurement(app, id, "a measurement is already running");
    if (!audio_device_running(app)) return refuse_measurement(app, id, "the audio device is not running");
    const std::uint32_t rate = session_sample_rate(app);
    const acoustics::SweepParams sweep = measurement_sweep_params(request.sweep, rate);
    // Sweep and tail count together, after clamping and before any samples are generated: 100 s
    // plus a 30 s tail is refused, exactly 120 s passes.
    if (sweep.duration_s + sweep.tail_s > kMaxMeasurementSecs) {
        return refuse_measurement(app, id, fmt::format("a measurement may not exceed {:.0f} s", kMaxMeasurementSecs));
    }
    if (capture_channels(app) == 0) {
        return refuse_measurement(app, id, "no capture device is open — select an input first");
    }

    std::vector<float> signal;
    // The sweep can be large, so running out of memory becomes a refusal the client hears about
    // instead of an exception leaving the handler.
    try {
        signal = acoustics::generate_sweep(sweep);
    } catch (const std::bad_alloc&) {
        return refuse_measurement(app, id, "not enough memory for the sweep");
    }
    auto built = audio::build_measurement_capture(
        std::move(signal), rate,
        audio::MeasurementChannels{.mic = request.mic_ch, .out = request.out_ch, .ref = request.ref_ch});
    if (!built) return refuse_measurement(app, id, built.error().message);
    std::shared_ptr<audio::MeasurementCapture> run = std::move(*built);

    // Sent before the slot is filled, so a refused send leaves nothing to undo. The message and
    // this function share the run, whose state is changed later through `run`.
    auto sent = audio::try_send_general(
        *app.commands,
        audio::AudioCommand::InstallMeasurement{audio::make_owned<audio::MeasurementIo>(audio::MeasurementIo{run})});
    if (!sent) return refuse_measurement(app, id, "the audio thread is not accepting commands");
    {
        // The slot must hold the run before its task starts, because a tick that does not find its
        // own run there ends the task.
        std::lock_guard lock(app.measurement_run->mutex);
        app.measurement_run->value = MeasurementSlot{.request_id = id, .run = run};
    }
    // The audio thread ignores the run until now.
    run->state.store(audio::MeasurementState::Playing, std::memory_order_release);
    broadcast_measure_state(app.event_tx, "running");
    measure_log().info("measurement {}: {:.1f} s + {:.1f} s tail, {:.0f}–{:.0f} Hz at {} Hz, out {} / mic {}{}", id,
                       sweep.duration_s, sweep.tail_s, sweep.f1, sweep.f2, rate, request.out_ch, request.mic_ch,
                       request.ref_ch ? fmt::format(" / ref {}", *request.ref_ch) : std::string());
    // By now the clients have heard "running" and the audio thread has the run, so a failed spawn
    // must both abort the run and send the failure.
    if (!spawn_measurement_task(new_measurement_task(app, sweep, id, run, MeasurementClock::now()))) {
        abort_slot_run(app);
        refuse_measurement(app, id, "the measurement task could not be started");
    }
}

void abort_measurement(const AppState& app, std::uint32_t request_id) {
    {
        std::lock_guard lock(app.measurement_run->mutex);
        const MeasurementSlot& slot = app.measurement_run->value;
        // Id 0 matches whichever run is present; with run 7 in the slot, a request for 8 does
        // nothing, so a late abort cannot stop a newer run.
        if (!slot.run || (request_id != 0 && request_id != slot.request_id)) return;
    }
    abort_slot_run(app);
    broadcast_measure_state(app.event_tx, "idle");
}

void release_measurement_claim_of(const AppState& app, const ClientId& client) {
    {
        std::lock_guard lock(app.capture_lock->mutex);
        OwnerClaim& claim = app.capture_lock->value;
        if (!claim.claimed || claim.owner != client) return;
        // Cleared before the inputs are pushed, and the lock is dropped before the run slot's is
        // taken.
        claim.claimed = false;
    }
    abort_slot_run(app);
    push_armed_inputs(app);
}

}  // namespace kv::server
