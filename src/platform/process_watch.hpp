// Blocking waits for the events that end a child engine's life: its parent
// process ending, and its standard input reaching its end. Each blocks the
// calling (dedicated) thread for as long as it takes.
#pragma once

#include <cstdint>

namespace kv::platform {

// How wait_for_process_exit learned about the process.
enum class ProcessWait {
    Exited,     // the process was watched and has ended
    NotOpened,  // the process could not be watched (no such process, pid 0, no access)
};

// Blocks until process `pid` ends. Uses a process descriptor (pidfd_open +
// poll) where the kernel has one; otherwise polls kill(pid, 0) every 100 ms.
// Returns at once with NotOpened when the process does not exist.
ProcessWait wait_for_process_exit(std::uint32_t pid);

// Reads standard input in 64-byte pieces, discarding the data, until a read
// returns end of input or fails (an interrupted read is retried).
void wait_for_stdin_close();

}  // namespace kv::platform
