// Starts the kv-engine binary as a child with piped standard input and
// output, collects its output lines and waits for its exit, for tests that
// check the process from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv::e2e {

class EngineProcess {
  public:
    // `env` entries replace (or, with nullopt, remove) variables of this
    // process's environment for the child. Standard error joins standard
    // output.
    // `launcher` (absolute paths first) runs the engine, e.g. under
    // taskset; empty: the engine binary itself.
    EngineProcess(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env,
                  const std::vector<std::string>& launcher = {});
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Waits until an output line contains `needle`; true when one did.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);

    // Every output line so far.
    [[nodiscard]] std::vector<std::string> lines();
    // The same as one text, each line ended by a newline (for failure
    // messages).
    [[nodiscard]] std::string output_text();

    void write_stdin(const std::string& data);
    void close_stdin();

    // Waits for the exit; the exit code, or nullopt when it did not exit in
    // time (or was killed by a signal: then -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    void read_output();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;  // guarded by mutex_
    std::string partial_;             // reader thread only
    bool eof_ = false;                // guarded by mutex_
};

using EngineEnv = std::map<std::string, std::optional<std::string>>;

// Starts the engine with `env` and waits until it listens on 44322. Another
// engine may still hold the port for a moment, so it tries twice; nullptr
// when it never listened.
[[nodiscard]] std::unique_ptr<EngineProcess> start_listening_engine(const EngineEnv& env,
                                                                    const std::vector<std::string>& launcher = {});

// The environment of an engine whose data folder is `root` and whose
// temporary files (recordings, captures) go to root/tmp: no token, no colours.
[[nodiscard]] EngineEnv own_folder_env(const std::filesystem::path& root);

// The engine in a folder of its own: `root` made anew and empty, with its
// "tmp" below it, and the engine started there with own_folder_env. nullptr
// when it never listened.
[[nodiscard]] std::unique_ptr<EngineProcess> start_engine_in_own_folder(const std::filesystem::path& root);

// POST /shutdown, then waits up to 10 s for the exit and kills the engine
// when it does not come; leaves `engine` empty.
void shut_down_engine(std::unique_ptr<EngineProcess>& engine);

// The same without letting go of the process record: its output stays
// readable. Waits up to 10 s, then kills it.
void end_engine(EngineProcess& engine);

}  // namespace kv::e2e
