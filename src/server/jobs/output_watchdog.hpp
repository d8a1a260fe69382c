// The output watchdog: after the native output has stayed unowned and idle
// for 10 s it suspends the audio streams and releases the devices.
//
// The watchdog task is not part of this engine yet: arming it starts
// nothing, so the streams simply stay open while nobody owns the output
// (the render keeps the unowned output silent).
#pragma once

#include "server/context/app_state.hpp"

namespace kv::server {

// Starts one independent 10 s watch; earlier ones are not cancelled. Any
// non-real-time thread; never waits.
void arm_output_watchdog(const AppState& app);

}  // namespace kv::server
