// An Xvfb server of the test's own on the first display number nobody uses,
// with a connection of its own for looking at windows from outside. Header
// only: the executables that use it link Xlib.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::test {

class XvfbServer {
  public:
    explicit XvfbServer(int width = 1280, int height = 1024) {
        using namespace std::chrono_literals;
        for (int n = 91; n < 191; ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                continue;
            }
            name_ = ":" + std::to_string(n);
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            std::vector<std::string> args{"Xvfb", name_, "-screen", "0", screen, "-nolisten", "tcp"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
            break;
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            dpy_ = XOpenDisplay(name_.c_str());
            if (dpy_ != nullptr) break;
            std::this_thread::sleep_for(20ms);
        }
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
