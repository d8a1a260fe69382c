/*
 * Starts a child with posix_spawn, hands back the reading end of its output pipe, and later
 * observes, kills and reaps it by pid. The spawn collects descriptors, signal attributes,
 * environment and arguments before it launches anything. Afterwards peek_child can report the end
 * while the zombie still reserves the id, so kill_process_group belongs before reap_child, which
 * frees that id for reuse. die_with_parent runs in the child and relies on the pid variable that
 * the spawn placed in its environment.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kv::platform {
namespace {

// An entry without '=' is returned whole, because find gives npos; "PATH=/bin" gives "PATH".
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Releases what posix_spawn needs, whichever way the spawn ends.
struct SpawnParts {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    // Set only once the matching init succeeded, since destroying an uninitialised object is
    // undefined.
    bool actions_ready = false;
    bool attr_ready = false;
    // -1 marks an end that is not open or no longer belongs to this struct; the destructor skips
    // it.
    int pipe_fds[2] = {-1, -1};

    SpawnParts() = default;
    SpawnParts(const SpawnParts&) = delete;
    SpawnParts& operator=(const SpawnParts&) = delete;
    ~SpawnParts() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
        for (int fd : pipe_fds) {
            if (fd >= 0) ::close(fd);
        }
    }
};

// si_status means an exit code or a signal number depending on si_code: exit(3) gives {Exited, 3},
// a SIGKILL gives {Signalled, 9}.
ChildEnd end_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ChildEnd{ChildEnd::Kind::Exited, info.si_status};
    return ChildEnd{ChildEnd::Kind::Signalled, info.si_status};
}

}  // namespace

std::expected<PipedChild, std::string> spawn_piped_child(const std::string& exe, std::span<const std::string> args,
                                                         std::span<const std::string_view> drop_env) {
    // The error number is a parameter because the posix_spawn family returns it, while pipe2 sets
    // errno.
    auto fail = [](std::string_view step, int err) {
        return std::unexpected(fmt::format("{}: {}", step, std::strerror(err)));
    };
    SpawnParts parts;
    if (::pipe2(parts.pipe_fds, O_CLOEXEC) != 0) return fail("pipe", errno);
    if (int err = posix_spawn_file_actions_init(&parts.actions); err != 0) return fail("spawn actions", err);
    parts.actions_ready = true;
    if (int err = posix_spawnattr_init(&parts.attr); err != 0) return fail("spawn attributes", err);
    parts.attr_ready = true;

    // dup2 clears close-on-exec on the child's copy; closefrom then ends
    // every descriptor above 2, including ones another thread opened
    // without close-on-exec a moment ago.
    int err = posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&parts.actions, parts.pipe_fds[1], 1);
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
    if (err != 0) return fail("spawn actions", err);

    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    err = posix_spawnattr_setflags(&parts.attr,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child's own pid its group id, so the returned pid also serves
    // kill_process_group.
    if (err == 0) err = posix_spawnattr_setpgroup(&parts.attr, 0);
    if (err == 0) err = posix_spawnattr_setsigmask(&parts.attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&parts.attr, &all);
    if (err != 0) return fail("spawn attributes", err);

    std::vector<std::string> env_texts;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = variable_name(entry);
        // This process may carry the variable from its own parent; left in, that older entry would
        // come first and getenv in the child could find it.
        bool dropped = name == kChildParentPidVariable;
        for (std::string_view d : drop_env) dropped = dropped || name == d;
        if (!dropped) env_texts.emplace_back(entry);
    }
    env_texts.push_back(fmt::format("{}={}", kChildParentPidVariable, ::getpid()));
    // Pointers are taken only when env_texts has stopped growing, since a reallocation would move
    // the strings and leave them dangling.
    std::vector<char*> envp;
    envp.reserve(env_texts.size() + 1);
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_texts;
    argv_texts.reserve(args.size() + 1);
    argv_texts.push_back(exe);
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_texts.size() + 1);
    for (auto& t : argv_texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    err = posix_spawn(&pid, exe.c_str(), &parts.actions, &parts.attr, argv.data(), envp.data());
    if (err != 0) return fail(fmt::format("'{}'", exe), err);

    ::close(parts.pipe_fds[1]);
    // The parent's writing end had to be closed, or its reader would never see end of file. The -1
    // stops the destructor from closing a number that may have been reused.
    parts.pipe_fds[1] = -1;
    const int read_fd = parts.pipe_fds[0];
    // Ownership of the reading end passes to the caller, who must close it.
    parts.pipe_fds[0] = -1;
    const int flags = ::fcntl(read_fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
    return PipedChild{pid, read_fd};
}

ChildState peek_child(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        // Only an interrupted wait is retried; another error, such as ECHILD, returns the default
        // Unknown.
        if (errno != EINTR) return ChildState{};
    }
    // With WNOHANG, waitid also succeeds when no child has ended, and then si_pid is 0.
    if (info.si_pid == 0) return ChildState{ChildState::Kind::Running, {}};
    return ChildState{ChildState::Kind::Ended, end_of(info)};
}

void kill_process_group(pid_t pgid) noexcept {
    // Negating the id addresses the whole group. The guard matters: 0 would signal the caller's
    // own group, and PipedChild's default of -1 would become pid 1.
    if (pgid > 0) (void)::kill(-pgid, SIGKILL);
}

ChildState reap_child(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) == 0) break;
        if (errno != EINTR) return ChildState{};
    }
    return ChildState{ChildState::Kind::Ended, end_of(info)};
}

void die_with_parent() {
    const char* value = std::getenv(kChildParentPidVariable);
    if (value == nullptr || *value == '\0') return;
    char* end = nullptr;
    const long parent = std::strtol(value, &end, 10);
    // Text that is not wholly a positive decimal number counts as unset: "812" passes, "812x" and
    // "-5" do not.
    if (end == value || *end != '\0' || parent <= 0) return;
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the request above: the child has
    // been handed to another process by now.
    if (::getppid() != static_cast<pid_t>(parent)) ::_exit(1);
}

}  // namespace kv::platform
