// Per-thread set-up (names, real-time priority, denormal flushing) and the
// creation of the engine's named, detached operating-system threads.
// The set-up functions act on the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::platform {

// Names the calling thread. The OS keeps only the first 15 bytes (cut where
// no UTF-8 sequence is split); current_thread_name() returns the full name.
// Allocates; not for the audio callback.
void set_current_thread_name(std::string_view full_name);

// The full name last given to this thread by set_current_thread_name, or the
// OS name when none was given.
std::string current_thread_name();

// The name the OS keeps for `full_name`: at most 15 bytes, never ending in
// the middle of a UTF-8 sequence.
std::string os_thread_name(std::string_view full_name);

// Real-time rank of an engine thread: the device output thread above the
// capture thread above the mixer and lookahead workers.
enum class RtRank : std::uint8_t { Worker, Capture, Output };

// The SCHED_FIFO levels a time-shared thread of each rank is raised to: just
// below JACK's customary server level of 70 (its clients run at 65) and
// above every engine-internal level, so a device thread never preempts the
// sound server that feeds it.
inline constexpr int kRtOutputLevel = 64;
inline constexpr int kRtCaptureLevel = 63;
inline constexpr int kRtWorkerLevel = 62;

struct SchedulingState {
    int policy = 0;    // SCHED_OTHER, SCHED_FIFO, SCHED_RR, ...
    int priority = 0;  // the static priority (0 for the time-shared policies)
};

// True for the real-time policies (SCHED_FIFO, SCHED_RR). Pure.
[[nodiscard]] bool is_realtime_policy(int policy) noexcept;

// What to do with a thread: keep it as it is, or switch it to SCHED_FIFO at
// `priority`.
struct PriorityDecision {
    bool change = false;
    int priority = 0;
};

// Pure decision: a thread already under SCHED_FIFO or SCHED_RR (the sound
// server's own level, RtAudio's) and any policy other than SCHED_OTHER is
// kept; a SCHED_OTHER thread goes to its rank's level, all levels shifted
// down together (order kept, never below 1) when `allowed_max` is lower.
// allowed_max < 1: no real-time level is permitted, keep.
[[nodiscard]] PriorityDecision decide_realtime_priority(SchedulingState current, RtRank rank,
                                                        int allowed_max) noexcept;

enum class RtOutcome : std::uint8_t {
    AlreadyRealtime,  // left as it was
    Raised,           // now SCHED_FIFO at its rank's level (or the permitted one)
    Refused,          // stays time-shared: the system does not permit it
};

// Applies decide_realtime_priority to the calling thread: first with the
// scheduler's full range, then, when refused, within RLIMIT_RTPRIO. Any
// thread (a few system calls; meant for a thread's first callback).
RtOutcome raise_realtime_priority(RtRank rank) noexcept;

// The calling thread's policy and static priority (SCHED_OTHER, 0 when it
// cannot be read). Any thread; two system calls, no allocation.
[[nodiscard]] SchedulingState current_thread_scheduling() noexcept;

// A pool worker's level under a thread that feeds it work: never above the
// feeder, so a feeder waiting for the worker's item can always be preempted
// by nothing of ours on its processor. `worker_base` is what the worker was
// granted on its own (SCHED_OTHER when refused), `feeder` the feeding
// thread's state. A time-shared feeder gets batch workers, whose wakeups
// never preempt it (an idle-class feeder, idle-class ones); a real-time one
// gets workers one level below it at most, batch ones where that is no
// real-time level. Pure.
[[nodiscard]] SchedulingState worker_scheduling_under(SchedulingState worker_base, SchedulingState feeder) noexcept;

// Puts the calling thread under `state` (a time-shared policy with priority 0, or a
// real-time policy with its priority). False when the system refuses. Any
// thread; one system call, no allocation, no wait.
bool apply_thread_scheduling(SchedulingState state) noexcept;

// Sets flush-to-zero and denormals-are-zero for the calling thread's SSE
// floating point (no-op on other architectures).
void enable_flush_to_zero();

// The calling thread's kernel id, for thread_run_times. Any thread.
[[nodiscard]] int current_thread_id() noexcept;

// How a thread has spent its life so far: on a processor, and runnable but
// waiting for one (the scheduler's run queue). Time in neither was spent
// sleeping or blocked.
struct ThreadRunTimes {
    std::uint64_t on_cpu_ns = 0;
    std::uint64_t runnable_wait_ns = 0;
};

// The run times of thread `tid` of this process, read from the kernel's
// scheduler statistics; none where the kernel keeps none or the thread is
// gone. Not real-time (opens a file); allocates nothing.
[[nodiscard]] std::optional<ThreadRunTimes> thread_run_times(int tid) noexcept;

// Starts a detached OS thread with a 2 MiB stack that first names itself
// `name`, then runs `body`. Returns the OS error when the thread cannot be
// created (the body is then dropped without running). Any non-real-time
// thread; allocates.
std::error_code spawn_detached_thread(std::string name, std::move_only_function<void()> body);

}  // namespace kv::platform
