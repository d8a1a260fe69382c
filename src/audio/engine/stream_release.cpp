/*
 * Runs a release callable on its own thread and shares its completion through a heap State, so
 * that waiting for it can be bounded. The worker and the BoundedRelease each hold a reference to
 * that State: the worker sets done under the mutex and signals, while wait_for and the destructor
 * read it. await_stream_release builds on this with one bounded wait, then an error report, then
 * short waits until the release is done or a stop is requested.
 */
#include "audio/engine/stream_release.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "platform/thread.hpp"

namespace kv::audio {

struct BoundedRelease::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
    std::move_only_function<void()> release;
};

BoundedRelease::BoundedRelease(std::move_only_function<void()> release) : state_(std::make_shared<State>()) {
    state_->release = std::move(release);
    try {
        // The captured copy of state_ keeps the State alive after a detach, when the
        // BoundedRelease itself is gone.
        thread_ = std::thread([state = state_] {
            platform::set_current_thread_name("kv-stream-drop");
            state->release();
            // Destroying the callable before done is set means its captures are gone too by the
            // time a waiter gets true.
            state->release = nullptr;
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        state_->release();
        state_->release = nullptr;
        state_->done = true;
    }
}

BoundedRelease::~BoundedRelease() {
    if (!thread_.joinable()) return;
    bool done = false;
    {
        std::lock_guard lock(state_->mutex);
        done = state_->done;
    }
    if (done) {
        // Done becomes visible only once the worker has notified and let go of the mutex, so this
        // join is brief.
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool BoundedRelease::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

bool await_stream_release(BoundedRelease& release, core::SessionState& session, core::ObserverState& observer,
                          std::chrono::milliseconds limit) {
    if (release.wait_for(limit)) return true;
    auto& log = core::logger(core::LogTarget::Audio);
    const std::string message = fmt::format(
        "The audio callback did not return within {} ms after its stream was stopped; audio stays off until it "
        "does",
        limit.count());
    log.error("{}", message);
    {
        std::lock_guard lock(session.mutex);
        const core::EngineState& st = session.state;
        core::store_device_status(observer, core::AudioStatus{st.stream_host_id.value_or(""),
                                                              st.audio_device_id.value_or(""), st.audio_host_id,
                                                              message});
    }
    while (observer.stop_requested.load() == 0) {
        if (release.wait_for(std::chrono::milliseconds(150))) {
            log.info("The stopped audio callback returned — rebuilding the stream");
            return true;
        }
    }
    return false;
}

}  // namespace kv::audio
