/*
 * Spawns real programs and inspects them from outside through /proc, their piped output and their
 * exit state. The tests follow one life cycle: spawn, observe, kill the group where needed, reap,
 * and close the pipe end that the parent received. Killing comes before reaping, because an
 * unreaped child keeps its process id, and with it the group id, from being given to another
 * process.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"

namespace kv::platform {
namespace {

// Reads until end of file, an error, or 5 s without data. The limit restarts with each chunk, so
// it bounds silence and not the whole read. End of file comes only when every holder of the write
// end has closed it.
std::string read_all(int fd) {
    std::string out;
    std::array<char, 4096> buf{};
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// Returns the descriptor numbers as text. If the directory cannot be opened, for instance because
// the process is gone, the set is empty, which callers see as a mismatch.
std::set<std::string> open_descriptors(pid_t pid) {
    std::set<std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') fds.insert(e->d_name);
        }
        ::closedir(d);
    }
    return fds;
}

// Alive and not a zombie (an orphan's zombie may linger where nothing reaps).
bool process_alive(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    std::array<char, 512> line{};
    const bool read = std::fgets(line.data(), line.size(), f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    // The line reads like `123 (sh) S 1`. The command name may itself contain spaces or
    // parentheses, so the state letter is found from the last closing one.
    const char* close_paren = std::strrchr(line.data(), ')');
    return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] != 'Z';
}

TEST(ChildProcess, ChildHoldsOnlyItsStandardDescriptorsEvenWhenTheParentHasInheritableOnes) {
    // A listening socket opened without close-on-exec, as a careless
    // library might: the child must still not hold it.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    // `exec` replaces the shell, so the pid under test is the sleep itself and no second process
    // exists. Should the kill fail, it ends by itself after 5 s.
    const std::vector<std::string> sleep_args = {"-c", "exec sleep 5"};
    auto child = spawn_piped_child("/bin/sh", sleep_args, {});
    ASSERT_TRUE(child) << child.error();
    // The loader opens its libraries for a moment after the exec; an
    // inherited descriptor would stay.
    std::set<std::string> fds;
    // Tries for about a second and stops at the first exact match; the check after the loop then
    // shows the last set seen.
    for (int i = 0; i < 200; ++i) {
        fds = open_descriptors(child->pid);
        if (fds == std::set<std::string>{"0", "1", "2"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    std::array<char, 64> target{};
    const std::string in = "/proc/" + std::to_string(child->pid) + "/fd/0";
    // readlink adds no terminator, so the length comes from its result; a failure gives an empty
    // string and fails the comparison.
    const ssize_t n = ::readlink(in.c_str(), target.data(), target.size() - 1);
    EXPECT_EQ(std::string(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null");
    EXPECT_EQ(::getpgid(child->pid), child->pid) << "the child leads a process group of its own";
    kill_process_group(child->pid);
    const ChildState end = reap_child(child->pid);
    EXPECT_EQ(end.kind, ChildState::Kind::Ended);
    EXPECT_EQ(end.end, (ChildEnd{ChildEnd::Kind::Signalled, SIGKILL}));
    ::close(child->stdout_fd);
    ::close(sock);
}

TEST(ChildProcess, EnvironmentLosesTheDroppedVariablesAndNamesItsParent) {
    test::EnvGuard env;
    env.set("KV_ENGINE_TOKEN", "secret");
    env.set("KV_PARENT_PID", "1");
    env.set("KV_KEEP_ME", "kept");
    const std::array<std::string_view, 2> drop = {"KV_ENGINE_TOKEN", "KV_PARENT_PID"};
    const std::vector<std::string> args;
    auto child = spawn_piped_child("/usr/bin/env", args, drop);
    ASSERT_TRUE(child) << child.error();
    // Drained before reaping: a child with more output than the pipe holds would block on writing
    // and never exit.
    const std::string out = read_all(child->stdout_fd);
    ::close(child->stdout_fd);
    EXPECT_EQ(reap_child(child->pid).end, (ChildEnd{ChildEnd::Kind::Exited, 0}));
    EXPECT_EQ(out.find("KV_ENGINE_TOKEN="), std::string::npos);
    EXPECT_EQ(out.find("KV_PARENT_PID="), std::string::npos);
    EXPECT_NE(out.find("KV_KEEP_ME=kept\n"), std::string::npos);
    EXPECT_NE(out.find(std::string(kChildParentPidVariable) + "=" + std::to_string(::getpid()) + "\n"),
              std::string::npos);
}

TEST(ChildProcess, PeekSeesTheEndWithoutReapingSoTheGroupCanStillBeKilled) {
    // The child leaves a grandchild behind that holds the pipe; after the
    // child ended, killing its group must still reach the grandchild.
    const std::vector<std::string> args = {"-c", "sleep 30 & echo $!; exit 3"};
    auto child = spawn_piped_child("/bin/sh", args, {});
    ASSERT_TRUE(child) << child.error();
    ChildState state;
    // Polls for up to about 5 s, because peeking returns the present state and may find the child
    // still running.
    for (int i = 0; i < 500 && state.kind != ChildState::Kind::Ended; ++i) {
        state = peek_child(child->pid);
        if (state.kind != ChildState::Kind::Ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state.kind, ChildState::Kind::Ended);
    EXPECT_EQ(state.end, (ChildEnd{ChildEnd::Kind::Exited, 3}));
    EXPECT_EQ(peek_child(child->pid).kind, ChildState::Kind::Ended) << "peeking does not reap";
    kill_process_group(child->pid);
    EXPECT_EQ(reap_child(child->pid).end, (ChildEnd{ChildEnd::Kind::Exited, 3}));
    // The grandchild is gone, so the pipe reaches its end.
    const std::string out = read_all(child->stdout_fd);
    ::close(child->stdout_fd);
    ASSERT_FALSE(out.empty());
    // The output is the pid followed by a newline, where the conversion stops.
    const pid_t grandchild = std::stoi(out);
    bool gone = false;
    // SIGKILL takes effect asynchronously, so the grandchild gets up to about 2 s to vanish or
    // become a zombie.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !process_alive(grandchild);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// A failed exec must come back from the spawn call itself with the path in its text, which leaves
// the caller no child to reap and no pipe to close.
TEST(ChildProcess, MissingExecutableIsASpawnError) {
    const std::vector<std::string> args;
    auto child = spawn_piped_child("/nonexistent/kv-engine", args, {});
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find("/nonexistent/kv-engine"), std::string::npos);
}

}  // namespace
}  // namespace kv::platform
