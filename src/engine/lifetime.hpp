// The one way the engine ends: every trigger (Ctrl-C, the parent process
// ending, standard input closing, a shutdown request from a client) raises
// the shared ShutdownSignal; the exit task then gives the audio thread up to
// 40 x 50 ms to stop, logs "KV Engine exiting" and ends the process with 0.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/recorder/recorder.hpp"
#include "core/lifecycle/shutdown_signal.hpp"

namespace boost::asio {
class io_context;
}

namespace kv::core {
struct ObserverState;
}

namespace kv::engine {

inline constexpr int kAudioStopPolls = 40;
// Polls (of kAudioStopPollMs) the exit task gives the recorder to write an
// open take.
inline constexpr int kRecorderStopPolls = 200;
inline constexpr int kAudioStopPollMs = 50;
// Polls the exit task gives the cache writes that keep takes' and bounces'
// audio (a long take's file image on a slow disk).
inline constexpr int kKeptWritePolls = 600;
// Seconds after a Ctrl-C by which the process ends even when the exit task
// cannot run or finish (its waits plus a margin); a second Ctrl-C ends it
// at once. Exit code 0 either way, as the orderly path gives.
inline constexpr unsigned kCtrlCGraceSecs =
    static_cast<unsigned>((kAudioStopPolls + kRecorderStopPolls + kKeptWritePolls) * kAudioStopPollMs / 1000 + 5);

// Body of "kv-parent-watch": waits for process `pid` to end (or finds it
// cannot be watched), then requests shutdown with "Parent process exited".
void watch_parent_process(std::shared_ptr<kv::core::ObserverState> observer,
                          std::shared_ptr<kv::core::ShutdownSignal> signal, std::uint32_t pid);

// Body of "kv-stdin-watch": reads standard input until it ends or fails,
// then requests shutdown with "stdin closed (parent gone)".
void watch_stdin(std::shared_ptr<kv::core::ObserverState> observer,
                 std::shared_ptr<kv::core::ShutdownSignal> signal);

// Writes the INFO line "KV Engine exiting".
void log_engine_exiting();

// Starts the exit task on `io`: waits for the signal, sets `stop_requested`,
// polls `audio_stopped`, logs the exit line, flushes the logs and ends the
// process with code 0 (no static destructors run). With a recorder, it first
// lets the recorder finish an open take (at most kRecorderStopPolls polls);
// then it lets the cache writes that keep takes' audio finish (at most
// kKeptWritePolls polls) and says which it had to leave.
void spawn_exit_after_shutdown(boost::asio::io_context& io, std::shared_ptr<kv::core::ShutdownSignal> signal,
                               std::shared_ptr<kv::core::ObserverState> observer,
                               std::shared_ptr<kv::audio::RecorderShared> recorder = nullptr);

// Starts the Ctrl-C task on `io`: registers for SIGINT/SIGTERM; on the first
// one logs "Ctrl-C — shutting down" and raises the shutdown. A second one,
// or kCtrlCGraceSecs without the process having ended, ends it at once
// with code 0. When the registration fails the task ends silently.
void spawn_watch_ctrl_c(boost::asio::io_context& io, std::shared_ptr<kv::core::ObserverState> observer,
                        std::shared_ptr<kv::core::ShutdownSignal> signal);

}  // namespace kv::engine
