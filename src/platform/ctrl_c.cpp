/*
 * Turns SIGINT and SIGTERM into bytes on a non-blocking pipe, so the shutdown itself can run in
 * ordinary code outside the signal handler. Registration creates the pipe before installing the
 * handler; taking drains the pipe, and waiting alternates draining with poll. Arming the last
 * resort lets the handlers end the process themselves, using settings passed to them through
 * atomics.
 */
#include "platform/ctrl_c.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kv::platform {
namespace {

int g_pipe[2] = {-1, -1};
std::error_code g_result;
std::once_flag g_once;

// Read by the handlers: lock-free atomics only.
std::atomic<int> g_signals{0};
std::atomic<bool> g_last_resort{false};
std::atomic<int> g_exit_code{0};
std::atomic<unsigned> g_grace_secs{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

extern "C" void on_ctrl_c(int) {
    // The write below may change errno while the interrupted code is about to read its own, so it
    // is put back on the way out.
    const int saved = errno;
    const int seen = g_signals.fetch_add(1) + 1;
    if (g_last_resort.load()) {
        if (seen >= 2) ::_exit(g_exit_code.load());
        if (const unsigned grace = g_grace_secs.load(); grace != 0) (void)::alarm(grace);
    }
    const char byte = 1;
    // A full pipe already holds a pending notification; losing this byte is fine.
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

extern "C" void on_grace_over(int) { ::_exit(g_exit_code.load()); }

std::error_code do_register() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, std::generic_category()};
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];
    struct sigaction sa{};
    sa.sa_handler = &on_ctrl_c;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
        if (::sigaction(sig, &sa, nullptr) != 0) return {errno, std::generic_category()};
    }
    return {};
}

}  // namespace

std::error_code register_ctrl_c() {
    std::call_once(g_once, [] { g_result = do_register(); });
    return g_result;
}

int ctrl_c_fd() { return g_result ? -1 : g_pipe[0]; }

void arm_ctrl_c_last_resort(int exit_code, unsigned grace_secs) {
    // Both values go in before g_last_resort, so a handler that sees the flag set also sees them.
    g_exit_code.store(exit_code);
    g_grace_secs.store(grace_secs);
    if (grace_secs != 0) {
        struct sigaction sa{};
        sa.sa_handler = &on_grace_over;
        ::sigemptyset(&sa.sa_mask);
        // With no handler, SIGALRM would end the process by its default action and not with
        // exit_code, so the time limit is dropped. A second signal still ends it.
        if (::sigaction(SIGALRM, &sa, nullptr) != 0) g_grace_secs.store(0);
    }
    g_last_resort.store(true);
    // A Ctrl-C that came before arming starts the grace now.
    if (g_signals.load() >= 1 && g_grace_secs.load() != 0) (void)::alarm(g_grace_secs.load());
}

bool take_ctrl_c() {
    const int fd = ctrl_c_fd();
    if (fd < 0) return false;
    bool any = false;
    char buf[64];
    // Reads until the pipe is empty, so several signals waiting together give one true.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

bool wait_ctrl_c() {
    const int fd = ctrl_c_fd();
    if (fd < 0) return false;
    for (;;) {
        if (take_ctrl_c()) return true;
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
    }
}

}  // namespace kv::platform
