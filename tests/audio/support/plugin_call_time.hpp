// The plug-in call pool's time in a test's hands: a clock that stands still
// until the test moves it, and no scheduler statistics (every moment of it
// counts as the call's own). Which call is late and which is hung is then
// the test's decision, whatever the machine's load: a held clock never lets
// a deadline pass, so every call is waited for (a runner the system is slow
// to schedule included), and a hang is judged once the test has moved the
// clock past the pool's limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include "plugins/plugin_call_runner.hpp"

namespace kv::audio::testing {

inline std::atomic<std::int64_t> g_test_call_time_ns{0};

inline std::chrono::steady_clock::time_point test_call_now() noexcept {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_test_call_time_ns.load()));
}

inline std::optional<platform::ThreadRunTimes> test_call_no_run_times(int) noexcept { return std::nullopt; }

// Installs the test's time on a pool for the object's lifetime; the pool's
// own clock and statistics come back after it.
class TestCallTime {
 public:
  // How long (real time) a test waits for what it moves the clock for.
  static constexpr std::chrono::seconds kPatience{30};

  explicit TestCallTime(plugins::PluginCallPool& pool)
      : pool_(pool), clock_(pool.now.load()), run_times_(pool.run_times.load()) {
    g_test_call_time_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count());
    pool.run_times.store(&test_call_no_run_times);
    pool.now.store(&test_call_now);
  }
  ~TestCallTime() {
    pool_.now.store(clock_);
    pool_.run_times.store(run_times_);
  }
  TestCallTime(const TestCallTime&) = delete;
  TestCallTime& operator=(const TestCallTime&) = delete;

  static void advance(std::chrono::nanoseconds by) noexcept { g_test_call_time_ns.fetch_add(by.count()); }

  // Moves the clock on by `by` once `ready()` holds, from a thread of its
  // own: the test's thread waits inside its call meanwhile, and the call's
  // deadline passes only once the plug-in is inside it. Without `ready`
  // within kPatience it moves the clock anyway, so the test fails instead
  // of hanging. The thread is joined when the returned object goes.
  template <class Ready>
  [[nodiscard]] static std::jthread advance_when(Ready ready, std::chrono::nanoseconds by) {
    return std::jthread([ready, by](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (!ready() && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      advance(by);
    });
  }

  // Moves the clock on by `step` about every millisecond until `done()`
  // holds; false when it does not within kPatience.
  template <class Done>
  static bool advance_until(Done done, std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  plugins::PluginCallPool& pool_;
  plugins::PluginCallPool::ClockFn clock_;
  plugins::PluginCallPool::RunTimesFn run_times_;
};

}  // namespace kv::audio::testing
