/*
 * Carries out transport starts and stops between the dispatcher and the audio thread, and keeps a
 * late task from overriding a newer command. Raising a generation outdates work begun under the
 * earlier number, and the check-and-send functions compare the number and send under one mutex. A
 * stop is announced at once, while a detached thread waits for the audio thread and then reports
 * the final position. A deferred start waits for the schedule in the same way. Where the order
 * mutex and the session mutex are both held, the order mutex is taken first.
 */
#include "server/dispatch/transport_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/util/json_writer.hpp"
#include "platform/thread.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {
namespace {

spdlog::logger& transport_tasks_log() { return core::logger(core::LogTarget::ServerRoutes); }

// Orders the dispatcher's raising of the generations against the tasks'
// check-and-send: a task's late Play or Stop either reaches the channel
// before the newer command or is not sent at all.
std::mutex& transport_order_mutex() {
    // One mutex for the whole process, created on first use; the language makes that first use
    // thread-safe.
    static std::mutex mutex;
    return mutex;
}

// A render counts as moving too, because arm_render_if_current sets the status to recording.
bool is_moving(const std::string& status) { return status == "playing" || status == "recording"; }

void copy_audio_position(const AppState& app, core::TransportState& transport) {
    // Beats and seconds come from one read, so they belong together. The caller holds the session
    // lock, as transport is part of the state.
    const core::TransportBlock block = core::read_transport(*app.observer);
    transport.position_beats = block.position_beats;
    transport.position_secs = block.position_secs;
}

// The final position report of a stop of a moving transport. A position
// set since the stop began (a SEEK sent right after it) is newer than what
// the audio thread reports, which may not have taken the seek yet: it stays,
// and it has been announced already.
void finish_transport_stop(const AppState& app, const std::string& status, std::uint32_t generation,
                           std::uint64_t position_epoch) {
    await_transport_stop_ack(app);
    // Tested after the wait, since a newer command may have come during it and then owns the
    // report.
    if (app.transport_generation->load(std::memory_order_acquire) != generation) return;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& transport = app.engine_state->state.transport;
        if (transport.status != status) return;
        // Compared under the lock that seeks hold when they raise the count. If the stop noted 4
        // and a seek made it 5, the sought position stays.
        if (app.position_epoch->load(std::memory_order_acquire) != position_epoch) return;
        copy_audio_position(app, transport);
    }
    broadcast_transport_changed(app, true);
}

}  // namespace

std::uint64_t now_unix_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
    // number; it becomes 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Nothing joins the thread, so a task has to own what it uses; the callers here capture by value.
// An exception that leaves the task ends the process.
void run_detached(std::string name, std::function<void()> task) {
    std::thread([name = std::move(name), task = std::move(task)] {
        platform::set_current_thread_name(name);
        task();
    }).detach();
}

void broadcast_transport_changed(const AppState& app, bool position_changed) {
    sync_transport_position(app);
    nlohmann::json event;
    {
        std::lock_guard lock(app.engine_state->mutex);
        // Built under the lock but sent after it, so the session is not held during the broadcast.
        event = core::build_transport_changed_event(app.engine_state->state, position_changed);
    }
    broadcast_event(app, event);
}

void note_position_moved(const AppState& app) { app.position_epoch->fetch_add(1, std::memory_order_acq_rel); }

std::uint32_t raise_transport_generation(const AppState& app, bool new_capture_epoch) {
    std::lock_guard lock(transport_order_mutex());
    if (new_capture_epoch) {
        EngineFlags& flags = *app.engine_flags;
        clear_capture_flags(flags);
        // A recording whose start had not begun its capture ends here with
        // nothing recorded: its start task is to say so. Marked before the
        // generation moves, so the task never sees one without the other.
        const std::uint32_t pending = flags.record_start_pending.exchange(0, std::memory_order_acq_rel);
        // The mark is set only if the pending take is still the newest capture; an older number
        // has been overtaken already.
        if (pending != 0 && pending == flags.capture_generation.load(std::memory_order_acquire)) {
            flags.stopped_before_capture.store(pending, std::memory_order_release);
        }
        // From here on, checks that hold the old capture number fail, for takes and renders alike.
        flags.capture_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    return app.transport_generation->fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool send_if_transport_current(const AppState& app, std::uint32_t generation, audio::AudioCommand command) {
    std::lock_guard lock(transport_order_mutex());
    // The mutex is kept through the send. Without it a newer command could slip in between the
    // check and this one, and the older command would arrive last.
    if (app.transport_generation->load(std::memory_order_acquire) != generation) return false;
    send_command(app, std::move(command));
    return true;
}

bool send_if_render_current(const AppState& app, std::uint32_t render_id, audio::AudioCommand command) {
    std::lock_guard lock(transport_order_mutex());
    // A render is tied to the capture number instead of the transport generation.
    if (app.engine_flags->capture_generation.load(std::memory_order_acquire) != render_id) return false;
    send_command(app, std::move(command));
    return true;
}

// Both numbers have to be current; without a generation only the take number is compared. False
// means that nothing was sent and no flag was changed.
bool start_capture_if_current(const AppState& app, std::optional<std::uint32_t> generation, std::uint32_t take_no) {
    std::lock_guard lock(transport_order_mutex());
    if (app.engine_flags->capture_generation.load(std::memory_order_acquire) != take_no) return false;
    if (generation && app.transport_generation->load(std::memory_order_acquire) != *generation) return false;
    // The exchange clears the mark only if it is this take's own. It writes the found value into
    // its first argument on failure, hence the local copy.
    std::uint32_t pending = take_no;
    (void)app.engine_flags->record_start_pending.compare_exchange_strong(pending, 0, std::memory_order_acq_rel);
    // Set before the Play goes out, so the transport does not start rolling for this take with the
    // flag still at 0.
    app.engine_flags->capture_running.store(1, std::memory_order_release);
    // The lanes' values go with the Play, as a PLAY sends them, behind the
    // mixer the recording's schedule jobs have just installed: the take does
    // not open on the tracks' own levels.
    send_automation_start(app, generation.value_or(app.transport_generation->load(std::memory_order_acquire)),
                          StartValuesRoute::AfterInstalls);
    send_command(app, audio::AudioCommand::Play{});
    return true;
}

bool arm_render_if_current(const AppState& app, std::uint32_t render_id) {
    std::lock_guard lock(transport_order_mutex());
    auto& flags = *app.engine_flags;
    if (flags.capture_generation.load(std::memory_order_acquire) != render_id) return false;
    // The render was disarmed in the meantime. Raising the capture number makes later checks
    // against this render_id fail as well.
    if (flags.render_armed.load(std::memory_order_acquire) == 0) {
        flags.capture_generation.fetch_add(1, std::memory_order_acq_rel);
        return false;
    }
    {
        std::lock_guard state_lock(app.engine_state->mutex);
        app.engine_state->state.transport.status = "recording";
    }
    flags.capture_running.store(1, std::memory_order_release);
    return true;
}

void set_transport_state(const AppState& app, const std::string& status) {
    // For callers without a number of their own: earlier starts and stops are outdated, while the
    // capture flags are left alone.
    set_transport_state(app, status, raise_transport_generation(app, false));
}

void set_transport_state(const AppState& app, const std::string& status, std::uint32_t generation) {
    bool moving = false;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& transport = app.engine_state->state.transport;
        moving = is_moving(transport.status);
        // Only a moving transport takes over the audio thread's position. One at rest keeps the
        // stored position, which a seek may have set.
        if (moving) copy_audio_position(app, transport);
        transport.status = status;
        transport.host_time_ms = now_unix_ms();
        // Noted under the same lock as the status, so a seek that comes later shows up as a
        // different count.
        epoch = app.position_epoch->load(std::memory_order_acquire);
    }
    broadcast_transport_changed(app, true);
    if (moving) {
        // The acknowledgement is awaited elsewhere, so the dispatcher can go on to the next
        // command.
        run_detached("kv-transport-task", [app, status, generation, epoch] {
            finish_transport_stop(app, status, generation, epoch);
        });
    }
}

// Allows the time of three audio blocks, rounded up and held between 4 and 100 ms. 256 frames at
// 44100 Hz last about 5.8 ms, three of them 17.4, so the result is 18; 32 frames at 48000 Hz give
// 2 and are raised to 4. An unknown block size or a rate below 8000 gets the full 100.
std::uint32_t stop_ack_timeout_ms(std::uint32_t block_frames, std::uint32_t sample_rate) {
    if (block_frames == 0 || sample_rate < 8000) return 100;
    const double blocks_ms = static_cast<double>(block_frames) * 1000.0 / static_cast<double>(sample_rate) * 3.0;
    const double limited = std::clamp(std::ceil(blocks_ms), 4.0, 100.0);
    return static_cast<std::uint32_t>(limited);
}

void await_transport_stop_ack(const AppState& app) {
    const core::ObserverState& observer = *app.observer;
    if (observer.ready.load(std::memory_order_acquire) == 0 ||
        observer.streams_suspended.load(std::memory_order_acquire) != 0) {
        return;  // no audio thread can answer
    }
    const std::uint32_t frames = observer.block_frames.load(std::memory_order_acquire);
    std::uint32_t rate = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        rate = app.engine_state->state.sample_rate;
    }
    const std::uint32_t timeout = stop_ack_timeout_ms(frames, rate);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        // The flag is looked at before the deadline, so an answer that came during the last sleep
        // still counts.
        if (observer.playing_flag.load(std::memory_order_acquire) == 0) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            transport_tasks_log().warn("Transport stop unacknowledged by the audio thread after {} ms", timeout);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Unlike set_transport_state, this waits on the calling thread, so when it returns the stop has
// been acknowledged, has timed out or needed no wait.
void pause_transport(const AppState& app, bool announce) {
    clear_capture_flags(*app.engine_flags);
    bool moving = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        // Read before the status is overwritten below; it decides both the wait and whether the
        // reported position is taken over.
        moving = is_moving(app.engine_state->state.transport.status);
    }
    send_command(app, audio::AudioCommand::Pause{});
    if (moving) await_transport_stop_ack(app);
    const core::TransportBlock block = core::read_transport(*app.observer);
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& transport = app.engine_state->state.transport;
        if (moving) {
            transport.position_beats = block.position_beats;
            transport.position_secs = block.position_secs;
        }
        transport.status = "paused";
        transport.host_time_ms = now_unix_ms();
    }
    if (announce) broadcast_transport_changed(app, true);
}

void await_schedule_after_start(const AppState& app) {
    // 200 rounds of 2 ms make the 400 ms limit. Running out is only logged, and the caller goes on
    // with its start.
    for (int i = 0; i < 200; ++i) {
        // A stream started that the event pump has not taken yet will be
        // given the session again: that is waited for as well.
        const bool restart_unseen =
            app.observer && app.observer->stream_changed.load(std::memory_order_acquire) != 0;
        if (!restart_unseen && app.schedule_dirty->load(std::memory_order_acquire) == 0 &&
            app.schedule_busy->load(std::memory_order_acquire) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    transport_tasks_log().warn("Schedule rebuild still pending 400 ms after transport start");
}

void start_deferred_play(const AppState& app, std::uint32_t generation) {
    run_detached("kv-transport-task", [app, generation] {
        await_schedule_after_start(app);
        // Keeps an outdated start from sending lane values. The check that decides about the Play
        // is the one made under the order mutex in send_if_transport_current.
        if (app.transport_generation->load(std::memory_order_acquire) == generation) {
            send_automation_start(app, generation);
        }
        (void)send_if_transport_current(app, generation, audio::AudioCommand::Play{});
    });
}

}  // namespace kv::server
