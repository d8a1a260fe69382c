#include "platform/process_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kv::platform {
namespace {

int open_pidfd(std::uint32_t pid) {
#if defined(SYS_pidfd_open)
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool process_exists(pid_t pid) {
    // EPERM: it exists but belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

ProcessWait wait_for_process_exit(std::uint32_t pid) {
    // pid 0 and values beyond pid_t name no single process (kill() would
    // address a whole group).
    if (pid == 0 || pid > 0x7fffffffU) return ProcessWait::NotOpened;
    const auto id = static_cast<pid_t>(pid);
    const int fd = open_pidfd(pid);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            const int rc = ::poll(&p, 1, -1);
            if (rc > 0) break;
            if (rc < 0 && errno != EINTR) break;
        }
        ::close(fd);
        return ProcessWait::Exited;
    }
    if (errno == ESRCH || errno == EINVAL) return ProcessWait::NotOpened;
    // No process descriptors on this kernel (or refused): fall back to polling.
    if (!process_exists(id)) return ProcessWait::NotOpened;
    while (process_exists(id)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ProcessWait::Exited;
}

void wait_for_stdin_close() {
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor inherited from the parent: wait for data
            // or the end instead of mistaking "nothing yet" for the end.
            pollfd p{STDIN_FILENO, POLLIN, 0};
            (void)::poll(&p, 1, -1);
            continue;
        }
        return;
    }
}

}  // namespace kv::platform
