// The output watchdog: after the native output has stayed unowned and idle
// for 10 s it suspends the audio streams, and the audio thread releases the
// devices. Every arming adds one due time; one timer on the engine's runtime
// checks at each due time in turn, so arming costs no thread however often
// clients come and go. The first check that finds the output unowned and
// idle suspends, later ones find the streams suspended already and do
// nothing.
//
// The check and the suspension happen under the native-output claim's lock,
// and lifting a suspension takes the same lock, so a claim can never be
// followed by a suspension it did not see.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>

#include "server/context/app_state.hpp"

namespace boost::asio {
class io_context;
}

namespace kv::server {

inline constexpr std::chrono::milliseconds kOutputWatchdogDelay{10'000};

// The due times of every arming (AppState.output_watch) and the way to wake
// the runtime's timer when an earlier one arrives.
struct OutputWatch {
    std::mutex mutex;
    std::set<std::chrono::steady_clock::time_point> due;  // guarded by mutex
    std::function<void()> wake;  // guarded by mutex; set while a runtime runs the timer
};

// Starts the watch's timer on `io` (once: while one runtime runs it, later
// calls do nothing). Due times armed before it starts are checked then. The
// timer keeps only the session, the observer, the capture flags, the
// output and measurement claims and the measurement slot alive, and ends with the runtime. Returns at once.
void start_output_watchdog(boost::asio::io_context& io, const AppState& app);

// Adds a check `delay` from now (10 s in the engine); earlier ones are not
// cancelled. Any non-real-time thread; never waits, never throws (a failure
// is logged and the arming lost).
void arm_output_watchdog(const AppState& app, std::chrono::milliseconds delay = kOutputWatchdogDelay) noexcept;

// The check of one watch, at once: unless the streams are suspended already,
// the engine is stopping, the output is claimed, a measurement claim or run
// holds it, a capture runs, the transport plays or a track is armed, logs the suspension at INFO and sets
// the observer's suspension flag. True when it suspended. Any non-real-time
// thread; takes the session lock, then the claim's lock, never both.
bool suspend_unowned_output(const AppState& app);

// Clears the suspension under the claim's lock and asks the audio thread to
// reopen its streams. True when the streams were suspended. For claims that
// do not go through the native-output claim (a measurement, a plug-in
// command needing a stream). Any non-real-time thread; never waits.
bool lift_output_suspension(const AppState& app);

}  // namespace kv::server
