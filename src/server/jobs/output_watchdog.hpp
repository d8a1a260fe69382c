// The output watchdog: after the native output has stayed unowned and idle
// for 10 s it suspends the audio streams, and the audio thread releases the
// devices. Every arming starts one independent watch; the first watch that
// finds the output unowned and idle suspends, later ones find the streams
// suspended already and do nothing.
//
// The check and the suspension happen under the native-output claim's lock,
// and lifting a suspension takes the same lock, so a claim can never be
// followed by a suspension it did not see.
#pragma once

#include <chrono>

#include "server/context/app_state.hpp"

namespace kv::server {

inline constexpr std::chrono::milliseconds kOutputWatchdogDelay{10'000};

// Starts one independent watch that checks after `delay` (10 s in the
// engine); earlier ones are not cancelled. The watch keeps only the session,
// the observer, the capture flags and the output claim alive. Any
// non-real-time thread; never waits.
void arm_output_watchdog(const AppState& app, std::chrono::milliseconds delay = kOutputWatchdogDelay);

// The check of one watch, at once: unless the streams are suspended already,
// the engine is stopping, the output is claimed, a capture runs, the
// transport plays or a track is armed, logs the suspension at INFO and sets
// the observer's suspension flag. True when it suspended. Any non-real-time
// thread; takes the session lock, then the claim's lock, never both.
bool suspend_unowned_output(const AppState& app);

// Clears the suspension under the claim's lock and asks the audio thread to
// reopen its streams. True when the streams were suspended. For claims that
// do not go through the native-output claim (a measurement, a plug-in
// command needing a stream). Any non-real-time thread; never waits.
bool lift_output_suspension(const AppState& app);

}  // namespace kv::server
