/*
 * Runs the engine as a child process, records its output line by line, and prints that record when
 * a test fails or hangs. The constructor spawns the child and starts a reader thread, which splits
 * the output pipe into lines and wakes wait_for_line. A started process joins a global registry,
 * and its destructor moves its lines to the registry's ended list, from which a gtest listener and
 * a deadline thread print. The free functions at the end start an engine until it listens and end
 * it over HTTP. Where both locks are held, the registry's mutex is taken before the engine's own.
 */
#include "engine_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

extern char** environ;

namespace kv::e2e {
namespace {

// The output of every engine a test started, printed when the test fails:
// a WARN line is often the whole story of a wrong result, and a test that
// ends its engine itself (or whose engine crashed) would otherwise show
// nothing of it. Engines still running at the test's end (one shared by a
// suite) show the lines they printed during the test.
struct EngineOutputs {
    // Guards the three containers below. While it is held, the pointers in `live` stay valid,
    // because a destructor must take it to remove its own entry.
    std::mutex mutex;
    std::vector<EngineProcess*> live;
    // Index into the engine's lines. A shared engine with 40 lines at the test's start gets 40, so
    // with 52 lines at the end the last 12 are shown.
    std::map<EngineProcess*, std::size_t> first_line;  // of the current test
    std::vector<std::pair<pid_t, std::vector<std::string>>> ended;  // during the current test
};

// A function-local static is built on first use and its construction is thread-safe, so callers do
// not depend on the order of static initialisation.
EngineOutputs& engine_outputs() {
    static EngineOutputs outputs;
    return outputs;
}

void print_output(pid_t pid, const std::vector<std::string>& lines) {
    std::cerr << "---- output of engine " << pid << " in the failed test (" << lines.size() << " lines) ----\n";
    for (const std::string& line : lines) std::cerr << line << '\n';
    std::cerr << "---- end of engine " << pid << " ----\n";
}

// A test still running at KV_TEST_DEADLINE_S seconds (set a little under
// ctest's time-out) prints what its engines said so far, ends them and
// aborts: ctest's time-out kills a test without a word, which hid where a
// hung test waited and what its engine reported.
class DeadlineWatch {
  public:
    void start(const std::string& test) {
        const char* text = std::getenv("KV_TEST_DEADLINE_S");
        // atoi gives 0 for text that does not begin with a number, so an unset, zero, negative or
        // unreadable value leaves the watch off.
        const int seconds = text != nullptr ? std::atoi(text) : 0;
        if (seconds <= 0) return;
        // Assigning to a joinable std::thread would end the program, so an earlier thread is
        // joined first. stop() also sets the flag, which is why it is cleared again afterwards,
        // while no thread reads it.
        stop();
        stopping_ = false;
        thread_ = std::thread([this, test, seconds] {
            std::unique_lock lock(mutex_);
            // True means stop() came in time. The flag is checked before sleeping too, so a stop()
            // that ran before this thread got here is not missed.
            if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; })) return;
            lock.unlock();
            give_up(test, seconds);
        });
    }
    void stop() {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // waiter's check and its sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    [[noreturn]] static void give_up(const std::string& test, int seconds) {
        // What the test printed so far (its failures among it) comes first:
        // standard output is buffered and abort() would drop it.
        std::cout.flush();
        std::fflush(stdout);
        EngineOutputs& o = engine_outputs();
        std::lock_guard lock(o.mutex);  // holds every engine record in place
        std::cerr << "---- " << test << " still running after " << seconds
                  << " s: ended here, with the output of its engines ----\n";
        for (const auto& [pid, lines] : o.ended) print_output(pid, lines);
        for (EngineProcess* e : o.live) {
            // lines() copies under the engine's own mutex, so its reader thread may go on adding
            // lines meanwhile.
            std::vector<std::string> lines = e->lines();
            const auto at = o.first_line.find(e);
            const std::size_t from = std::min(at != o.first_line.end() ? at->second : 0, lines.size());
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
            print_output(e->pid(), lines);
            // abort() runs no destructors, so the children must be ended here. The check matters
            // because kill() with 0 or -1 addresses a whole group of processes.
            if (e->pid() > 0) ::kill(e->pid(), SIGKILL);
        }
        std::cerr.flush();
        std::abort();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

class EngineOutputOnFailure : public ::testing::EmptyTestEventListener {
  public:
    // Engines alive at this point were started before the test, so their present line count marks
    // where its output begins. Engines the test starts itself enter the registry with 0.
    void OnTestStart(const ::testing::TestInfo& info) override {
        watch_.start(std::string(info.test_suite_name()) + "." + info.name());
        EngineOutputs& o = engine_outputs();
        std::vector<EngineProcess*> live;
        {
            std::lock_guard lock(o.mutex);
            o.ended.clear();
            live = o.live;
        }
        for (EngineProcess* e : live) {
            const std::size_t count = e->lines().size();
            std::lock_guard lock(o.mutex);
            o.first_line[e] = count;
        }
    }

    // gtest calls this after the test object is destroyed, so engines owned by the test body are
    // already in the ended list. Stopping the watch first keeps the deadline from firing while the
    // output is printed.
    void OnTestEnd(const ::testing::TestInfo& info) override {
        watch_.stop();
        EngineOutputs& o = engine_outputs();
        std::vector<std::pair<pid_t, std::vector<std::string>>> shown;
        {
            std::lock_guard lock(o.mutex);
            shown = std::move(o.ended);
            // A moved-from vector has no specified content, so it is cleared explicitly. This
            // happens for passing tests too, whose output is dropped.
            o.ended.clear();
            if (info.result() == nullptr || !info.result()->Failed()) return;
        }
        std::vector<EngineProcess*> live;
        std::map<EngineProcess*, std::size_t> first;
        {
            std::lock_guard lock(o.mutex);
            live = o.live;
            first = o.first_line;
        }
        for (EngineProcess* e : live) {
            std::vector<std::string> lines = e->lines();
            const std::size_t from = std::min(first.contains(e) ? first[e] : 0, lines.size());
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
            shown.emplace_back(e->pid(), std::move(lines));
        }
        for (const auto& [pid, lines] : shown) print_output(pid, lines);
    }

  private:
    DeadlineWatch watch_;
};

// Registered before main runs (gtest_main starts the tests).
[[maybe_unused]] const bool g_output_listener_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EngineOutputOnFailure);
    // Append took ownership of the listener, so nothing here has to keep the pointer.
    return true;
}();

}  // namespace

// Throws std::runtime_error when the pipes or the spawn fail. The object joins the registry last,
// so a failed start leaves no entry there.
EngineProcess::EngineProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env,
                             const std::vector<std::string>& launcher) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Splits at the first '=': "A=b=c" gives the name A and the value "b=c".
        const auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v) {
            merged[k] = *v;
        } else {
            merged.erase(k);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers reach into env_strings, so that vector is complete before this loop and must
    // outlive the spawn. The same holds for argv_strings below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // A launcher {"/usr/bin/taskset", "-c", "0"} yields taskset -c 0, then the engine and its
    // arguments. pid_ is then the pid of the launched command.
    std::vector<std::string> argv_strings = launcher;
    argv_strings.push_back(KV_ENGINE_BINARY);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec leaves the child just the copies made by dup2, which lose the flag. Without it
    // the child would also hold the write end of its own standard input and would not see it
    // close.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
    // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent also drops the child's pipe ends now: with out_pipe[1] still open here, the
    // reader would not reach the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    reader_ = std::thread([this] { read_output(); });
    EngineOutputs& o = engine_outputs();
    std::lock_guard lock(o.mutex);
    o.live.push_back(this);
    o.first_line[this] = 0;
}

// The order matters: the child is ended first, the reader then drains the pipe to its end, and
// after the join stdout_fd_ can be closed and lines_ read without mutex_.
EngineProcess::~EngineProcess() {
    // Once waitpid has collected the child, its pid may belong to another process, so a reaped one
    // is not signalled.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (reader_.joinable()) reader_.join();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    EngineOutputs& o = engine_outputs();
    std::lock_guard lock(o.mutex);
    std::erase(o.live, this);
    std::vector<std::string> lines = lines_;
    const std::size_t from = std::min(o.first_line[this], lines.size());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
    o.first_line.erase(this);
    o.ended.emplace_back(pid_, std::move(lines));
}

// Reads arrive in arbitrary pieces: "ab\ncd" followed by "e\n" gives the lines "ab" and "cde".
void EngineProcess::read_output() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial_.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Text after the last newline still counts as a line. It is stored before eof_ under the same
    // lock, so whoever sees eof_ sees the complete output.
    if (!partial_.empty()) lines_.push_back(partial_);
    eof_ = true;
    cv_.notify_all();
}

// Searches from the first line, so output printed before the call counts. The wait also ends at
// end of output, which spares the full time-out when the engine dies early; the second search,
// still under the lock, tells the two cases apart.
bool EngineProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& l : lines_) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return eof_;
    }) && [&] {
        for (const auto& l : lines_) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }();
}

std::vector<std::string> EngineProcess::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string EngineProcess::output_text() {
    std::string log;
    for (const std::string& line : lines()) log += line + "\n";
    return log;
}

void EngineProcess::write_stdin(const std::string& data) {
    if (stdin_fd_ >= 0) (void)!::write(stdin_fd_, data.data(), data.size());
}

void EngineProcess::close_stdin() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        // Makes a second close, including the destructor's, and later writes do nothing.
        stdin_fd_ = -1;
    }
}

// Polls every 10 ms and checks at least once, even with a zero timeout. Exit code 3 comes back as
// 3, an end by SIGKILL as -9.
std::optional<int> EngineProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Waits for the reader to finish, so lines() is complete when the caller gets the exit
            // code.
            if (reader_.joinable()) reader_.join();
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return -WTERMSIG(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::unique_ptr<EngineProcess> start_listening_engine(const EngineEnv& env, const std::vector<std::string>& launcher) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto engine = std::make_unique<EngineProcess>(std::vector<std::string>{}, env, launcher);
        if (engine->wait_for_line("Listening on http://127.0.0.1:44322", std::chrono::seconds(60)))
            return engine;
        // The shutdown request goes to whatever listens on the port, so it also reaches another
        // engine that still holds it, before the second attempt.
        shut_down_engine(engine);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return nullptr;
}

EngineEnv own_folder_env(const std::filesystem::path& root) {
    return EngineEnv{{"LOCALAPPDATA", root.string()},
                     {"TMPDIR", (root / "tmp").string()},
                     {"KV_ENGINE_TOKEN", std::nullopt},
                     {"NO_COLOR", "1"}};
}

std::unique_ptr<EngineProcess> start_engine_in_own_folder(const std::filesystem::path& root) {
    // Deletes whatever `root` holds, so pass a folder meant for tests. A missing one is no error.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "tmp");
    return start_listening_engine(own_folder_env(root));
}

void shut_down_engine(std::unique_ptr<EngineProcess>& engine) {
    if (!engine) return;
    end_engine(*engine);
    // Runs the destructor, which moves the output to the ended list for the listener.
    engine.reset();
}

void end_engine(EngineProcess& engine) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(44322);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // An array rather than a pointer, so sizeof counts the text; the minus one below
            // leaves out the terminating NUL.
            static constexpr char kRequest[] =
                "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
            (void)!::write(fd, kRequest, sizeof kRequest - 1);
        }
        ::close(fd);
    }
    // Tests for a value, so exit code 0 counts as ended. After a kill the child is not yet reaped;
    // the destructor does that.
    if (!engine.wait_exit(std::chrono::seconds(10))) ::kill(engine.pid(), SIGKILL);
}

}  // namespace kv::e2e
