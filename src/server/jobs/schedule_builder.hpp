// The schedule builder: the thread "kv-schedule-builder" that rebuilds the
// audio thread's playback data whenever someone marks it stale. Requesters
// OR bits into AppState.schedule_dirty and wake the thread; it takes all
// bits at once and runs the jobs in the order render state (16), mixer (4),
// clips (1), warp (2), armed inputs (8). The render state goes first so a
// new context has its tempo map before clip players are converted by it.
//
// Every replacement carries a generation per schedule slot, taken when its
// build starts: a build that finishes after a newer one of the same slot
// was installed is dropped instead of replacing it, and a replacement the
// audio thread's channel could not take is built again on a short retry.
//
// Threads: run_schedule_builder on its own thread; the jobs and the
// helpers from any non-real-time thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "audio/engine/audio_command.hpp"
#include "core/channel/bounded.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// The schedule slots of the audio thread that jobs replace.
enum class ScheduleSlot : std::uint8_t {
    MixerTopology,
    NoteSchedule,
    ControllerSchedule,
    ClipPlayers,
    MonitorRoutes,
};
inline constexpr std::size_t kScheduleSlotCount = 5;

// The dirty bit that rebuilds a slot.
[[nodiscard]] std::uint8_t schedule_slot_bit(ScheduleSlot slot) noexcept;

// Generations per slot, shared process-wide.
struct ScheduleGenerations {
    std::array<std::atomic<std::uint64_t>, kScheduleSlotCount> started{};
    std::array<std::atomic<std::uint64_t>, kScheduleSlotCount> installed{};
    std::atomic<std::uint8_t> retry_bits{0};
};
[[nodiscard]] ScheduleGenerations& schedule_generations() noexcept;

// Taken before a job reads the project state for `slot`.
[[nodiscard]] std::uint64_t begin_schedule_build(ScheduleSlot slot) noexcept;

enum class InstallOutcome : std::uint8_t { Sent, Stale, Retry };

// Sends the replacement built under `generation` on the general channel
// unless a newer build of the slot has been installed; a full channel marks
// the slot's bit for a retry.
InstallOutcome install_schedule(const AppState& app, ScheduleSlot slot, std::uint64_t generation,
                                 audio::AudioCommand command);

// The jobs. The built-in ones (build_mixer_topology_job,
// rebuild_clip_schedules, rebuild_clip_players, push_armed_inputs,
// resend_render_state, remount_client_taps) stand in for an unset entry.
using ScheduleJob = std::function<void(const AppState&)>;
struct ScheduleJobs {
    ScheduleJob mixer_topology;  // bit 4
    ScheduleJob clip_schedules;  // bit 1
    ScheduleJob warp_schedules;  // bit 2
    ScheduleJob armed_inputs;    // bit 8
    ScheduleJob render_state;    // bit 16
    // Bits 16 and 4, right after the mixer: the analysis taps go onto the
    // new mixer's strips, so they wait for a mixer the channel took.
    ScheduleJob client_taps;
};
void set_schedule_jobs(ScheduleJobs jobs);
[[nodiscard]] ScheduleJobs schedule_jobs();

// One exchange and the jobs of its bits, in the fixed order. Returns the
// bits it ran.
std::uint8_t run_schedule_pass(const AppState& app, const ScheduleJobs& jobs);

// How long the builder waits before building a dropped replacement again.
inline constexpr std::chrono::milliseconds kScheduleRetryDelay{10};

// Body of "kv-schedule-builder": sleeps until woken, then runs passes until
// no bit is left. Returns when the wake channel closes.
void run_schedule_builder(AppState app, core::BoundedReceiver<ScheduleWake> wake);

// The armed-input job: routes for armed "audio" and "voice" tracks, the
// capture-wanted flag (also set for the control room's talkback and
// external source), and AudioCommand::SetMonitorRoutes.
void push_armed_inputs(const AppState& app);

// Clips, mixer, warp and armed inputs, one after the other (the recording
// start's batch). True when every job ran.
bool run_recording_schedule_jobs(const AppState& app);

}  // namespace kv::server
