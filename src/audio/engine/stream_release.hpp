// Releasing objects whose destruction may wait for a thread that never ends
// (a stream whose callback does not return): the release runs on a thread
// of its own, so its owner waits with a bound and can go on polling, or
// give up, instead of hanging with it. Also the audio thread's wait for the
// release of a run's streams.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace kv::core {
struct ObserverState;
struct SessionState;
}  // namespace kv::core

namespace kv::audio {

class BoundedRelease {
  public:
    // Starts `release` on a new thread; when no thread can be started it runs
    // here, unbounded, as a plain release would. Off the audio thread;
    // allocates.
    explicit BoundedRelease(std::move_only_function<void()> release);
    // Joins the release's thread when it has finished; otherwise leaves it
    // running to finish whenever it can (it owns everything it touches).
    // Never waits.
    ~BoundedRelease();
    BoundedRelease(const BoundedRelease&) = delete;
    BoundedRelease& operator=(const BoundedRelease&) = delete;

    // True once the release has finished; waits at most `limit` for it.
    bool wait_for(std::chrono::milliseconds limit);

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Waits up to `limit` for a release of streams. Past it, logs an error and
// reports it as the device status (an "AUDIO_ENGINE_ERROR" to clients),
// then waits on in slices until the release finishes (true, with an INFO
// line) or the engine is asked to stop (false: whatever the streams'
// callbacks use must be left alive). The audio thread, off the callbacks.
bool await_stream_release(BoundedRelease& release, core::SessionState& session, core::ObserverState& observer,
                          std::chrono::milliseconds limit);

}  // namespace kv::audio
