// The port reclaim's kill: it ends only another live process of this very
// executable, and refuses everything else.
#include "server/reclaim/stale_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kv::server {
namespace {

// A child process that waits to be killed; reaped by the destructor.
class Child {
  public:
    // With `exec_sleep`, the child runs /bin/sleep (another executable);
    // otherwise it stays a copy of this test binary.
    explicit Child(bool exec_sleep) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (exec_sleep) ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            for (;;) ::pause();
        }
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // The signal that ended the child, or 0.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    [[nodiscard]] bool alive() const { return ::kill(pid_, 0) == 0; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

std::filesystem::path own_image() {
    const auto image = process_image_path(current_process_id());
    EXPECT_TRUE(image.has_value());
    return image.value_or("");
}

// The refusal's reason, or "killed".
std::string outcome(std::uint32_t pid, const std::filesystem::path& own) {
    const auto killed = kill_stale_engine(pid, own);
    return killed ? "killed" : killed.error().message;
}

TEST(StaleProcess, RefusesPidZeroOwnPidAndAnEmptyImage) {
    const auto own = own_image();
    EXPECT_EQ(outcome(0, own), "not a process id");
    EXPECT_EQ(outcome(current_process_id(), own), "it is this process");
    EXPECT_EQ(outcome(0xFFFFFFFFU, own), "not a process id");  // beyond any pid
    Child copy(false);
    EXPECT_EQ(outcome(copy.pid(), ""), "this process's own image is unknown");
    EXPECT_TRUE(copy.alive());
}

TEST(StaleProcess, RefusesAnotherExecutableNamingBothImages) {
    Child sleeper(true);
    // Wait until the child has become /bin/sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process_image_path(sleeper.pid()) == own_image() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto image = process_image_path(sleeper.pid());
    ASSERT_TRUE(image.has_value());
    ASSERT_NE(*image, own_image());
    EXPECT_EQ(outcome(sleeper.pid(), own_image()), "it runs " + image->string() + ", not " + own_image().string());
    EXPECT_TRUE(sleeper.alive());
}

TEST(StaleProcess, RefusesADeadPidWithTheSystemsReason) {
    Child gone(false);
    ::kill(static_cast<pid_t>(gone.pid()), SIGKILL);
    EXPECT_EQ(gone.wait(), SIGKILL);
    EXPECT_EQ(outcome(gone.pid(), own_image()), "it cannot be pinned: No such process");
}

TEST(StaleProcess, KillsAnotherProcessOfThisExecutableEvenWhenStopped) {
    for (const bool stopped : {false, true}) {
        Child copy(false);
        if (stopped) ::kill(static_cast<pid_t>(copy.pid()), SIGSTOP);
        EXPECT_EQ(outcome(copy.pid(), own_image()), "killed") << "stopped " << stopped;
        EXPECT_EQ(copy.wait(), SIGKILL);
    }
}

}  // namespace
}  // namespace kv::server
