// Starts a private JACK server on the dummy backend for a test and points
// this process's JACK clients at it (JACK_DEFAULT_SERVER). kill() stops it
// with SIGTERM (SIGKILL if it lingers); clients see the server go away.
// Each test uses a fixed server name: JACK's shared registry holds only a
// few servers and reclaims a dead server's entry only for the same name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>

extern char** environ;

namespace kv::testing {

class JackServer {
 public:
    // rt_priority 0: jackd's own default. `server_args` go before the
    // driver's (e.g. "-S" for synchronous mode).
    explicit JackServer(std::string name, unsigned period = 128, int rt_priority = 0,
                        const std::vector<std::string>& server_args = {})
        : name_(std::move(name)) {
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        std::vector<std::string> args{"jackd", "-n", name_};
        if (rt_priority > 0) args.push_back("-P" + std::to_string(rt_priority));
        args.insert(args.end(), server_args.begin(), server_args.end());
        for (const char* a : {"-d", "dummy", "-r", "48000", "-p"}) args.emplace_back(a);
        args.push_back(std::to_string(period));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "jackd", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ <= 0) return;
        // Ready once a client can activate and its process callback has run.
        // jackd answers on its socket before its driver runs: a client that
        // only connected proved nothing about the activation the test's own
        // clients need next, which waits for the engine's cycles. A loaded
        // machine may take seconds to start jackd; one that exits is not
        // waited for.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!running_ && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            running_ = one_client_cycles(until);
            if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~JackServer() {
        kill();
        ::unsetenv("JACK_DEFAULT_SERVER");
    }
    [[nodiscard]] bool running() const { return running_; }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        running_ = false;
    }

 private:
    // Opens, activates and closes one client; true once its process
    // callback ran twice before `until`.
    static bool one_client_cycles(std::chrono::steady_clock::time_point until) {
        jack_status_t st{};
        jack_client_t* c = jack_client_open("kv-test-wait", JackNoStartServer, &st);
        if (c == nullptr) return false;
        std::atomic<int> cycles{0};
        const auto count = [](jack_nframes_t, void* arg) -> int {
            static_cast<std::atomic<int>*>(arg)->fetch_add(1);
            return 0;
        };
        if (jack_set_process_callback(c, count, &cycles) == 0 && jack_activate(c) == 0) {
            while (cycles.load() < 2 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            jack_deactivate(c);
        }
        const bool cycled = cycles.load() >= 2;
        jack_client_close(c);
        return cycled;
    }

    std::string name_;
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace kv::testing
