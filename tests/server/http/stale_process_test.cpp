// The port reclaim's kill: it ends only another live process of this very
// executable, and refuses everything else.
#include "server/reclaim/stale_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

TEST(StaleProcess, RefusesPidZeroOwnPidAndAnEmptyImage) {
    const auto own = own_image();
    EXPECT_FALSE(kill_stale_engine(0, own));
    EXPECT_FALSE(kill_stale_engine(current_process_id(), own));
    EXPECT_FALSE(kill_stale_engine(0xFFFFFFFFU, own));  // beyond any pid
    Child copy(false);
    EXPECT_FALSE(kill_stale_engine(copy.pid(), ""));
    EXPECT_TRUE(copy.alive());
}

TEST(StaleProcess, RefusesAnotherExecutable) {
    Child sleeper(true);
    // Wait until the child has become /bin/sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process_image_path(sleeper.pid()) == own_image() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(process_image_path(sleeper.pid()), own_image());
    EXPECT_FALSE(kill_stale_engine(sleeper.pid(), own_image()));
    EXPECT_TRUE(sleeper.alive());
}

TEST(StaleProcess, RefusesADeadPid) {
    Child gone(false);
    ::kill(static_cast<pid_t>(gone.pid()), SIGKILL);
    EXPECT_EQ(gone.wait(), SIGKILL);
    EXPECT_FALSE(kill_stale_engine(gone.pid(), own_image()));
}

TEST(StaleProcess, KillsAnotherProcessOfThisExecutable) {
    Child copy(false);
    EXPECT_TRUE(kill_stale_engine(copy.pid(), own_image()));
    EXPECT_EQ(copy.wait(), SIGKILL);
}

}  // namespace
}  // namespace kv::server
