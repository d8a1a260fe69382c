// An Xvfb server of the test's own, on a display number the server picks
// itself (-displayfd: two tests starting servers side by side never pick
// the same one), with a connection of its own for looking at windows from
// outside. Header only: the executables that use it link Xlib.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace kv::test {

class XvfbServer {
  public:
    explicit XvfbServer(int width = 1280, int height = 1024) {
        int ready[2] = {-1, -1};
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        // Only the write end reaches the server, as its -displayfd.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        constexpr int kReadyFd = 3;
        posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(kReadyFd), "-screen", "0", screen,
                                      "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // The server writes its number once it accepts connections; a loaded
        // machine may take a while to get there.
        std::string number;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(ready[0]);
        if (pid_ <= 0 || number.empty()) return;
        name_ = ":" + number;
        dpy_ = XOpenDisplay(name_.c_str());
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() {
        // Once the server is gone, closing the connection would end the
        // process through Xlib's I/O error path.
        if (dpy_ != nullptr && pid_ > 0) XCloseDisplay(dpy_);
        kill();
    }
    // Ends the server (a test of losing the X server); the connection is
    // then left unused.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] Display* dpy() const { return dpy_; }

  private:
    std::string name_;
    pid_t pid_ = -1;
    Display* dpy_ = nullptr;
};

}  // namespace kv::test
