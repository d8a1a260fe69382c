// Ctrl-C for a console process on this platform: SIGINT and SIGTERM.
// Registration installs a handler that turns each signal into one byte on a
// private pipe, so the signal can be awaited by an event loop (watch the
// descriptor for readability) or by a blocking wait.
#pragma once

#include <system_error>

namespace kv::platform {

// Installs the SIGINT/SIGTERM handler (once per process; later calls return
// the first result). From then on those signals no longer end the process.
// Any thread, at start-up.
std::error_code register_ctrl_c();

// The read end of the notification pipe (non-blocking), or -1 before a
// successful registration. Readable once a Ctrl-C arrived.
int ctrl_c_fd();

// Consumes pending notifications; true when at least one Ctrl-C had arrived.
// Never blocks.
bool take_ctrl_c();

// The way out when the orderly shutdown a Ctrl-C starts cannot finish (its
// threads starved or stuck): from now on a second SIGINT/SIGTERM, or
// `grace_secs` after the first (0: no time limit), ends the process at
// once with `exit_code`, from the signal handler, without flushing
// anything. Call after a successful register_ctrl_c, at start-up.
void arm_ctrl_c_last_resort(int exit_code, unsigned grace_secs);

// Blocks until a Ctrl-C arrives (returns true), or returns false at once when
// registration did not succeed. Not for the audio thread.
bool wait_ctrl_c();

}  // namespace kv::platform
