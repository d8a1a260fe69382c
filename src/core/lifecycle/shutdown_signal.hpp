// The process-wide "please shut down" latch. Raised once (by Ctrl-C, a
// lifetime watch, or a command); every waiter wakes and stays woken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace kv::core {

struct ObserverState;

class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Latches the signal and wakes every waiter and waker. Any non-real-time
  // thread; idempotent (wakers run once, on the first raise).
  void raise();

  // Blocks until raised. Not for the audio thread.
  void wait();

  // Blocks up to `timeout`; true when raised.
  bool wait_for(std::chrono::milliseconds timeout);

  // Lock-free check; any thread.
  [[nodiscard]] bool is_raised() const noexcept;

  // Registers a callback run once when the signal is raised (immediately,
  // on the calling thread, when it already is). For async waiters: the
  // callback should only post work, never block.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> raised_{false};
  std::vector<std::function<void()>> wakers_;  // guarded by mutex_
};

// Sets the observer's `stop_requested` flag, then raises the signal. Any
// non-real-time thread, also plain OS threads outside the runtime; idempotent.
void raise_shutdown(ObserverState& observer, ShutdownSignal& signal);

// Logs "<reason> — shutting down" at INFO (every request logs its own line),
// then raise_shutdown.
void request_shutdown(ObserverState& observer, ShutdownSignal& signal,
                      std::string_view reason);

}  // namespace kv::core
