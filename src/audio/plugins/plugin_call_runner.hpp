// Deadline-bounded foreign calls. A hosted plug-in's `process` is code we do
// not own: a call that never comes back must not take the processing thread
// (the audio callback or a mixer worker) with it. The call is handed to a
// runner thread beside the caller (a spin hand-over, no allocation, no
// lock; a futex wake only when the runner sleeps) and the caller waits no
// longer than its deadline. A runner stuck in a call is abandoned and a
// fresh one takes its place, made off the real-time path by the pool's
// supervisor thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/channel/detail/wait_word.hpp"

namespace kv::audio {

using PluginCallFn = void (*)(void* context) noexcept;

enum class PluginCallResult : std::uint8_t {
  Done,        // the call returned within the deadline
  TimedOut,    // started but still running at the deadline: the runner is abandoned
  NotStarted,  // the runner never got to it by the deadline (a scheduling
               // delay, not the plug-in's fault): withdrawn and made on the
               // caller's thread instead
  Direct,      // no runner was free: the call was made on the caller's thread
};

inline constexpr std::size_t kPluginRunnerSlots = 32;

// One runner thread and its hand-over words. Never freed once started: an
// abandoned runner's thread may still be inside a plug-in.
struct PluginCallRunner {
  enum State : std::uint32_t { Free = 0, Claimed = 1, Abandoned = 2 };
  static constexpr std::size_t kLine = 64;
  alignas(kLine) std::atomic<std::uint32_t> state{Free};
  alignas(kLine) std::atomic<std::uint64_t> posted{0};
  // The last call taken: by the runner to run it, or by its caller to
  // withdraw it. Whoever moves it from posted - 1 to posted owns the call.
  std::atomic<std::uint64_t> started{0};
  PluginCallFn fn = nullptr;
  void* context = nullptr;
  std::atomic<bool> sleeping{false};
  kv::core::detail::WaitWord wake;
  alignas(kLine) std::atomic<std::uint64_t> done{0};
  // Text the fatal-signal handler writes when this runner dies inside a call
  // (set with the call; null when the call has none).
  std::atomic<const char*> marker{nullptr};
  std::atomic<std::uint32_t> marker_length{0};
};

struct PluginCallPoolStats {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> withdrawn{0};
  std::atomic<std::uint64_t> direct{0};
  std::atomic<std::uint64_t> replaced{0};
};

struct PluginCallPool {
  std::array<std::atomic<PluginCallRunner*>, kPluginRunnerSlots> slots{};
  std::size_t runner_count = 0;
  // How long a runner keeps spinning after a call before it sleeps.
  std::chrono::nanoseconds spin_window{std::chrono::microseconds(200)};
  PluginCallPoolStats stats;
  kv::core::detail::WaitWord supervisor_wake;
};

// The process-wide pool, started on first use with one runner per logical
// processor plus one (at most kPluginRunnerSlots) and its supervisor
// "kv-plugin-watch". Off the audio thread (creates threads); later calls
// return the same pool.
PluginCallPool& ensure_plugin_call_pool();
// The pool when it exists, else null. Any thread.
[[nodiscard]] PluginCallPool* plugin_call_pool() noexcept;

// Runs fn(context) on a free runner and waits until it returns or
// `deadline` (steady clock) passes. A call the runner has not started by
// then is withdrawn (NotStarted). On a time-out the runner is abandoned for
// good: fn may still be running and its context must stay alive and
// untouched by the caller. Without a free runner fn runs on the caller's
// thread. `marker` (may be null) is the crash text while the call runs.
// Real-time: no allocation, no lock.
PluginCallResult run_plugin_call_rt(PluginCallPool& pool, PluginCallFn fn, void* context,
                                    std::chrono::steady_clock::time_point deadline, const char* marker = nullptr,
                                    std::uint32_t marker_length = 0) noexcept;

// Runners currently stuck in a call (abandoned and not yet replaced) plus
// those replaced so far; for tests and the diagnostics.
[[nodiscard]] std::uint64_t plugin_runners_replaced(const PluginCallPool& pool) noexcept;

}  // namespace kv::audio
