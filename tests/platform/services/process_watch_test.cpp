/*
 * Tests two blocking waits, one for the end of another process and one for the end of standard
 * input. Each blocking test runs the wait on a second thread, first expects a timeout to show that
 * it really blocks, then causes the event and expects the wait to finish within five seconds.
 */
#include "platform/process_watch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

// The child sleeps in pause() until a signal ends it; callers must kill and reap it.
pid_t start_sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return pid;
}

TEST(WaitForProcessExit, ReturnsWhenTheWatchedProcessEnds) {
    const pid_t child = start_sleeper();
    ASSERT_GT(child, 0);
    auto waiting = std::async(std::launch::async, [child] {
        return kv::platform::wait_for_process_exit(static_cast<std::uint32_t>(child));
    });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "returned while the process still runs";
    ::kill(child, SIGKILL);
    // The child has not been reaped yet, so the wait must report the end of a process that is
    // still a zombie.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kv::platform::ProcessWait::Exited);
    ::waitpid(child, nullptr, 0);
}

TEST(WaitForProcessExit, ProcessesThatCannotBeWatchedReturnAtOnce) {
    const pid_t child = start_sleeper();
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);  // reaped: the id names no process now
    // 4294967295 does not fit a positive pid_t; converted to one it would be -1.
    for (std::uint32_t pid : {static_cast<std::uint32_t>(child), 0U, 4294967295U}) {
        EXPECT_EQ(kv::platform::wait_for_process_exit(pid), kv::platform::ProcessWait::NotOpened) << pid;
    }
}

TEST(WaitForStdinClose, ReadsAndDiscardsUntilTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Keeps the real standard input so that it can be put back after the pipe has taken its place.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    auto waiting = std::async(std::launch::async, [] { kv::platform::wait_for_stdin_close(); });
    const char data[200] = {};
    ASSERT_EQ(::write(fds[1], data, sizeof data), static_cast<ssize_t>(sizeof data));
    // The 200 bytes are readable but the write end is still open, so the wait must go on. Closing
    // that end below is what produces the end of input.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "data was taken for the end of input";
    ::close(fds[1]);
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

}  // namespace
