// Starts a private JACK server on the dummy backend for a test and points
// this process's JACK clients at it (JACK_DEFAULT_SERVER). kill() stops it
// with SIGTERM (SIGKILL if it lingers); clients see the server go away.
// When it is not running(), failure() says why: a test skips only when
// jackd is not installed (!spawned()), and fails with that text otherwise,
// so a server that started but never became ready is not taken for a
// machine without JACK.
// jackd dies with the thread that started it (a parent-death signal), so a
// test that crashes or is killed leaves no server behind for the next run.
// Each test uses a fixed server name: JACK's shared registry holds only a
// few servers and reclaims a dead server's entry only for the same name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <jack/jack.h>

extern char** environ;

namespace kv::testing {

class JackServer {
 public:
    // rt_priority 0: without real-time scheduling (-r); a test that checks
    // priorities passes one. jackd's own default is real-time, and where the
    // process may not use it (no privilege, or a container without a
    // real-time budget) jackd cannot start its message thread, never opens
    // its socket and at last crashes, while every client is told "Cannot
    // connect to server socket". `server_args` go before the driver's (e.g.
    // "-S" for synchronous mode).
    explicit JackServer(std::string name, unsigned period = 128, int rt_priority = 0,
                        const std::vector<std::string>& server_args = {})
        : name_(std::move(name)) {
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        std::vector<std::string> args{"jackd", "-n", name_};
        args.push_back(rt_priority > 0 ? "-P" + std::to_string(rt_priority) : std::string("-r"));
        args.insert(args.end(), server_args.begin(), server_args.end());
        for (const char* a : {"-d", "dummy", "-r", "48000", "-p"}) args.emplace_back(a);
        args.push_back(std::to_string(period));
        args_ = std::move(args);
        // jackd's own words go to a file of the test's: a failure quotes them.
        log_ = (std::filesystem::temp_directory_path() /
                ("jackd-" + name_ + "-" + std::to_string(::getpid()) + ".log"))
                   .string();
        if (!spawn()) {
            failure_ = "jackd could not be started (not installed?)";
            return;
        }
        spawned_ = true;
        // Ready once a client can activate and its process callback has run.
        // jackd answers on its socket before its driver runs: a client that
        // only connected proved nothing about the activation the test's own
        // clients need next, which waits for the engine's cycles. A loaded
        // machine may take seconds to start jackd; one that exits is not
        // waited for.
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::seconds(120);
        std::string last;
        auto next_report = start + std::chrono::seconds(5);
        while (!running_ && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (started_threads_late() && restarts_ < 3) {
                    std::fprintf(stderr, "jackd -n %s could not start its threads in time and exited: started anew\n",
                                 name_.c_str());
                    ++restarts_;
                    if (spawn()) continue;
                }
                failure_ = "jackd -n " + name_ + " exited before it was ready (" + exit_text(status) +
                           "); last try: " + (last.empty() ? "none" : last) + log_tail();
                return;
            }
            if (started_threads_late() && restarts_ < 3) {
                // jackd gives each thread it starts about a second to run
                // and, on a loaded machine that misses it, goes on without
                // its message buffer or request channel: it never serves.
                // Started anew, as its user would.
                std::fprintf(stderr, "jackd -n %s could not start its threads in time: started anew\n", name_.c_str());
                kill();
                ++restarts_;
                if (!spawn()) {
                    failure_ = "jackd -n " + name_ + " could not be started again" + log_tail();
                    return;
                }
                continue;
            }
            running_ = one_client_cycles(until, last);
            if (!running_) {
                // A slow start shows in the test's output as it happens, so
                // a test killed while it waits still says where it was.
                const auto now = std::chrono::steady_clock::now();
                if (now >= next_report) {
                    std::fprintf(stderr, "still waiting for jackd -n %s after %lld ms; last try: %s\n", name_.c_str(),
                                 static_cast<long long>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()),
                                 last.c_str());
                    next_report = now + std::chrono::seconds(5);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!running_) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            failure_ = "jackd -n " + name_ + " (pid " + std::to_string(pid_) + ") was not ready after " +
                       std::to_string(waited.count()) + " ms; last try: " + last + log_tail();
        }
    }
    ~JackServer() {
        kill();
        ::unsetenv("JACK_DEFAULT_SERVER");
        if (!log_.empty()) std::filesystem::remove(log_, ignored_);
    }
    [[nodiscard]] bool running() const { return running_; }
    // False only when jackd could not be started at all.
    [[nodiscard]] bool spawned() const { return spawned_; }
    // Why the server is not running (empty while it is).
    [[nodiscard]] const std::string& failure() const { return failure_; }
    // The end of what jackd printed, for a failing test's message.
    [[nodiscard]] std::string output_tail() const { return log_tail(); }
    // Stops and resumes the server's process, as a machine too busy to run
    // it would: its clients see no cycles meanwhile.
    void pause() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::kill(pid_, SIGCONT);  // a stopped server takes its signal once it runs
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
    // The end of what jackd printed, for a failure's text.
    [[nodiscard]] std::string log_tail() const {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.size() > 2000) text.erase(0, text.size() - 2000);
        return text.empty() ? std::string("; jackd printed nothing") : "; jackd printed:\n" + text;
    }

    // Starts jackd with args_, its output appended to log_ (a restart
    // keeps what the first run printed, for a failure's text). The child
    // does only async-signal-safe work before exec: this process has threads.
    bool spawn() {
        std::vector<char*> argv;
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (!jackd_installed()) return false;
        log_from_ = std::filesystem::exists(log_) ? std::filesystem::file_size(log_) : 0;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvp("jackd", argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    static bool jackd_installed() {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (std::size_t from = 0; from <= dirs.size();) {
            const std::size_t to = std::min(dirs.find(':', from), dirs.size());
            const std::string file = dirs.substr(from, to - from) + "/jackd";
            if (::access(file.c_str(), X_OK) == 0) return true;
            from = to + 1;
        }
        return false;
    }

    // Whether the running jackd said it could not start one of its threads.
    [[nodiscard]] bool started_threads_late() const {
        std::ifstream in(log_);
        in.seekg(static_cast<std::streamoff>(log_from_));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("cannot start thread") != std::string::npos ||
               text.find("Cannot create thread") != std::string::npos ||
               text.find("Cannot start") != std::string::npos;
    }

    static std::string exit_text(int status) {
        if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
        return "status " + std::to_string(status);
    }

    // Opens, activates and closes one client; true once its process
    // callback ran twice before `until`. `outcome` says how far it got.
    static bool one_client_cycles(std::chrono::steady_clock::time_point until, std::string& outcome) {
        jack_status_t st{};
        jack_client_t* c = jack_client_open("kv-test-wait", JackNoStartServer, &st);
        if (c == nullptr) {
            outcome = "jack_client_open failed, status 0x" + hex(static_cast<unsigned>(st));
            return false;
        }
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
            outcome = "a client activated and saw " + std::to_string(cycles.load()) + " process cycles";
        } else {
            outcome = "a client opened but could not activate";
        }
        const bool cycled = cycles.load() >= 2;
        jack_client_close(c);
        return cycled;
    }

    static std::string hex(unsigned v) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", v);
        return text;
    }

    std::string name_;
    std::vector<std::string> args_;
    std::string log_;
    std::uintmax_t log_from_ = 0;  // where the running jackd's output starts
    int restarts_ = 0;
    std::error_code ignored_;
    pid_t pid_ = -1;
    bool running_ = false;
    bool spawned_ = false;
    std::string failure_;
};

}  // namespace kv::testing
