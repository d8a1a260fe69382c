#include "platform/ctrl_c.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CtrlC, SigintAndSigtermBecomeNotificationsInsteadOfEndingTheProcess) {
    ASSERT_FALSE(kv::platform::register_ctrl_c());
    ASSERT_GE(kv::platform::ctrl_c_fd(), 0);
    (void)kv::platform::take_ctrl_c();
    EXPECT_FALSE(kv::platform::take_ctrl_c());

    for (int sig : {SIGINT, SIGTERM}) {
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(kv::platform::take_ctrl_c()) << sig;
        EXPECT_FALSE(kv::platform::take_ctrl_c()) << "a notification was counted twice";
    }
}

TEST(CtrlC, WaitBlocksUntilTheSignal) {
    ASSERT_FALSE(kv::platform::register_ctrl_c());
    (void)kv::platform::take_ctrl_c();
    auto waiting = std::async(std::launch::async, [] { return kv::platform::wait_ctrl_c(); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    ::kill(::getpid(), SIGINT);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

// A child whose orderly shutdown hangs after the first Ctrl-C: it registers,
// arms the last resort with exit code 7 and `grace_secs`, reports "ready",
// waits for a Ctrl-C, reports "seen", then never ends by itself.
struct StuckChild {
    pid_t pid = -1;
    int from_child = -1;

    explicit StuckChild(unsigned grace_secs) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (kv::platform::register_ctrl_c()) ::_exit(20);
            kv::platform::arm_ctrl_c_last_resort(7, grace_secs);
            (void)kv::platform::take_ctrl_c();
            const char ready = 'r';
            (void)!::write(fds[1], &ready, 1);
            (void)kv::platform::wait_ctrl_c();
            const char seen = 's';
            (void)!::write(fds[1], &seen, 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        from_child = fds[0];
    }
    ~StuckChild() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
        if (from_child >= 0) ::close(from_child);
    }
    // The next byte the child reports (0 when it closed the pipe).
    char next_report() const {
        char c = 0;
        return ::read(from_child, &c, 1) == 1 ? c : 0;
    }
    // The child's exit code once it ends, waiting up to `limit`; -1 when it
    // is still running or did not exit normally.
    int exit_code_within(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
};

// The child inherits this process's Ctrl-C count: it must never have registered.
constexpr const char* kNeedsOwnProcess =
    "an earlier test of this process registered Ctrl-C, so the child would count its first Ctrl-C as the "
    "second: run this test in a process of its own (ctest does)";

TEST(CtrlC, ASecondCtrlCEndsAShutdownThatHangs) {
    ASSERT_LT(kv::platform::ctrl_c_fd(), 0) << kNeedsOwnProcess;
    StuckChild child(0);  // no time limit: only the second signal can end it
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.next_report(), 'r');
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    ASSERT_EQ(child.next_report(), 's');
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    EXPECT_EQ(child.exit_code_within(30s), 7);
}

TEST(CtrlC, AShutdownThatHangsEndsAfterTheGrace) {
    ASSERT_LT(kv::platform::ctrl_c_fd(), 0) << kNeedsOwnProcess;
    for (int sig : {SIGINT, SIGTERM}) {
        StuckChild child(1);
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.next_report(), 'r');
        ASSERT_EQ(::kill(child.pid, sig), 0);
        ASSERT_EQ(child.next_report(), 's');
        EXPECT_EQ(child.exit_code_within(30s), 7) << sig;
    }
}

}  // namespace
