// Keeping the server's transport status in step with the audio thread's
// around a start or a stop: announcing the transport with the audio thread's
// position, setting a new status, waiting for the stop acknowledgement,
// reporting the final position, pausing for a shutdown, and the deferred
// start that waits for the schedule builder.
//
// Every start or stop raises AppState.transport_generation; a task started
// for one generation does its last step only while the generation is
// unchanged, so a later transport command cancels the leftovers of an
// earlier one without a handle. Raising a generation and a task's
// check-and-send share one short lock, so a check that passed cannot be
// followed by a newer command reaching the audio thread first: a transport
// command raises its generations before it sends anything.
//
// Tasks run detached on threads of their own ("kv-transport-task"); they
// sleep in 1 ms or 2 ms steps, never while holding a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/context/app_state.hpp"

namespace kv::server {

// Wall clock in milliseconds since 1970, 0 when the clock is earlier. Any thread.
[[nodiscard]] std::uint64_t now_unix_ms();

// Runs `task` on a detached thread named `name`. The task owns everything it
// captures. Any non-real-time thread; allocates.
void run_detached(std::string name, std::function<void()> task);

// Takes the session lock, copies the audio position when the transport is
// moving, and announces {"event":"TRANSPORT_CHANGED",...} to every client
// after releasing it. Any non-real-time thread; never waits.
void broadcast_transport_changed(const AppState& app, bool position_changed);

// Marks a position set by a command (SEEK, a pre-roll, a render's start):
// a stop whose final report is still pending keeps that position rather
// than the audio thread's. Call it under the session lock, with the new
// position stored. Never waits.
void note_position_moved(const AppState& app);

// Raises the transport generation (and, with `new_capture_epoch`, clears the
// capture flags and raises the capture generation, which gives up a running
// render) under the transport order lock; returns the new transport
// generation. Call it before sending the command it stands for. Never waits
// beyond that short lock.
std::uint32_t raise_transport_generation(const AppState& app, bool new_capture_epoch);

// Sends `command` only while the transport generation is still
// `generation`, checked and sent under the transport order lock. True when
// it was sent (or dropped and counted by a full channel).
bool send_if_transport_current(const AppState& app, std::uint32_t generation, audio::AudioCommand command);

// The same for a render: only while the capture generation is still
// `render_id`.
bool send_if_render_current(const AppState& app, std::uint32_t render_id, audio::AudioCommand command);

// A recording's start: sets capture_running and sends Play as one step
// under the transport order lock, only while the capture generation is
// still `take_no` and (when given) the transport generation still
// `generation`. A stop that overtook the start therefore leaves neither a
// running capture nor a playing transport. True when it started.
bool start_capture_if_current(const AppState& app, std::optional<std::uint32_t> generation, std::uint32_t take_no);

// A render's arming once its take is asked for: sets the "recording" status
// and capture_running as one step under the transport order lock, only
// while the capture generation is still `render_id` and its window is still
// armed. A PLAY, STOP or RECORD handled after the render drew its id cleared
// the capture flags already; arming after it would leave a capture running
// that nothing ends, and the render waiting for a take that never comes.
// One that found the window disarmed but left the generation (a RECORD
// without armed tracks) has the render given up here. True when armed.
bool arm_render_if_current(const AppState& app, std::uint32_t render_id);

// Raises the transport generation, stores `status` (keeping the audio
// thread's last position when the transport was moving), stamps the host
// time, announces the transport, and, when it was moving, starts the task
// that reports where the audio thread came to rest. Never waits.
void set_transport_state(const AppState& app, const std::string& status);

// The same for a command whose generation the caller raised already (with
// raise_transport_generation, before sending its engine command).
void set_transport_state(const AppState& app, const std::string& status, std::uint32_t generation);

// The stop acknowledgement time-out in ms for a block size and sample rate:
// three blocks, 4 to 100 ms; 100 when either is unknown. Pure.
[[nodiscard]] std::uint32_t stop_ack_timeout_ms(std::uint32_t block_frames, std::uint32_t sample_rate);

// Waits until the audio thread reports that it no longer plays, at most the
// time-out (WARN on expiry); returns at once when no stream runs. Blocks the
// calling thread; never holds a lock while it sleeps.
void await_transport_stop_ack(const AppState& app);

// Clears the capture flags, sends Pause, waits for the acknowledgement when
// the transport was moving, stores "paused" with the final position and,
// when `announce`, announces it. Does not raise the transport generation.
// Blocks the calling thread up to the acknowledgement time-out.
void pause_transport(const AppState& app, bool announce);

// Waits (2 ms steps, at most 400 ms) until the schedule builder has neither
// pending nor running work; WARN when it still has after 400 ms.
void await_schedule_after_start(const AppState& app);

// Starts the task that waits for the schedule builder and then sends Play,
// only while the transport generation is still `generation`. Never waits.
void start_deferred_play(const AppState& app, std::uint32_t generation);

}  // namespace kv::server
