// Child processes whose standard output the engine reads: the plug-in probe
// child. The child takes nothing of the engine with it: no descriptor but
// its three standard ones (a hung child must not hold the listening socket),
// a process group of its own (so whatever it starts can be ended with it),
// and an environment without the variables that tie a process to its
// front end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kv::platform {

// The variable through which a child learns its parent's pid, so that it
// can tell whether the parent died before it asked to die with it.
inline constexpr const char* kChildParentPidVariable = "KV_PROBE_PARENT_PID";

// A running child: its pid, which is also its process group id, and the
// reading end of its standard output (non-blocking, close-on-exec).
struct PipedChild {
    pid_t pid = -1;
    int stdout_fd = -1;
};

// Starts `exe` with `args` (after the program name) through posix_spawn:
// standard input /dev/null, standard output a pipe, standard error this
// process's; every other descriptor closed; its own process group; default
// signal dispositions and an empty signal mask; this environment minus the
// names in `drop_env`, plus kChildParentPidVariable. The error text
// otherwise. Any thread; the calling thread must outlive the child, since
// a child that asked to die with its parent dies with this thread.
[[nodiscard]] std::expected<PipedChild, std::string> spawn_piped_child(const std::string& exe,
                                                                      std::span<const std::string> args,
                                                                      std::span<const std::string_view> drop_env);

// How a child ended.
struct ChildEnd {
    enum class Kind : std::uint8_t { Exited, Signalled };
    Kind kind = Kind::Exited;
    int value = 0;  // the exit code, or the signal number

    bool operator==(const ChildEnd&) const = default;
};

// A look at a child without reaping it: a child that ended stays a zombie
// and keeps its pid and process group id reserved until reap_child.
struct ChildState {
    enum class Kind : std::uint8_t { Running, Ended, Unknown };
    Kind kind = Kind::Unknown;
    ChildEnd end{};
};
[[nodiscard]] ChildState peek_child(pid_t pid);

// SIGKILL to every process of the group `pgid`; a group with no process
// left is not an error.
void kill_process_group(pid_t pgid) noexcept;

// Waits without limit for the child to end and reaps it. Unknown when it
// cannot be waited for (already reaped, not ours).
[[nodiscard]] ChildState reap_child(pid_t pid);

// Child side: asks for SIGKILL when the parent ends and ends the process at
// once when the parent named by kChildParentPidVariable is already gone.
// Does nothing when the variable is not set (a child started by hand).
void die_with_parent();

}  // namespace kv::platform
