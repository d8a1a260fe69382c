// Per-thread set-up (names, real-time priority, denormal flushing) and the
// creation of the engine's named, detached operating-system threads.
// The set-up functions act on the calling thread only.
#pragma once

#include <functional>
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

// Best effort: switches the calling thread to SCHED_FIFO at `level` (clamped
// to the scheduler's range). Returns false (and leaves the thread as it was)
// when the system refuses, e.g. without the needed rights.
bool try_set_realtime_priority(int level);

// Sets flush-to-zero and denormals-are-zero for the calling thread's SSE
// floating point (no-op on other architectures).
void enable_flush_to_zero();

// Starts a detached OS thread with a 2 MiB stack that first names itself
// `name`, then runs `body`. Returns the OS error when the thread cannot be
// created (the body is then dropped without running). Any non-real-time
// thread; allocates.
std::error_code spawn_detached_thread(std::string name, std::move_only_function<void()> body);

}  // namespace kv::platform
