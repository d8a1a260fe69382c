#include "server/jobs/output_watchdog.hpp"

#include <memory>
#include <mutex>
#include <algorithm>
#include <thread>

#include "core/log/log.hpp"
#include "platform/thread.hpp"

namespace kv::server {
namespace {

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }

// What a watch holds: the four shared objects its check reads.
struct WatchRefs {
    std::shared_ptr<core::SessionState> engine_state;
    std::shared_ptr<core::ObserverState> observer;
    std::shared_ptr<EngineFlags> engine_flags;
    std::shared_ptr<Locked<OwnerClaim>> output_owner;
};

bool any_track_armed(core::SessionState& session) {
    std::lock_guard lock(session.mutex);
    return std::ranges::any_of(session.state.tracks, [](const core::Track& t) { return t.armed; });
}

bool check_and_suspend(const WatchRefs& refs) {
    core::ObserverState& observer = *refs.observer;
    if (observer.streams_suspended.load(std::memory_order_acquire) != 0) return false;
    if (observer.stop_requested.load(std::memory_order_acquire) != 0) return false;
    // The armed flags are read before the claim's lock is taken, so the two
    // locks are never held together.
    const bool armed = any_track_armed(*refs.engine_state);
    std::lock_guard lock(refs.output_owner->mutex);
    if (refs.output_owner->value.claimed) return false;
    if (refs.engine_flags->capture_running.load(std::memory_order_acquire) != 0) return false;
    if (observer.playing_flag.load(std::memory_order_acquire) != 0) return false;
    if (armed) return false;
    // Only one watch wins the flag, whatever raced it.
    if (observer.streams_suspended.exchange(1, std::memory_order_acq_rel) != 0) return false;
    log().info("Output unowned for 10 s — suspending audio streams (devices released)");
    return true;
}

WatchRefs refs_of(const AppState& app) {
    return WatchRefs{app.engine_state, app.observer, app.engine_flags, app.output_owner};
}

}  // namespace

void arm_output_watchdog(const AppState& app, std::chrono::milliseconds delay) {
    std::thread([refs = refs_of(app), delay] {
        platform::set_current_thread_name("kv-output-watch");
        std::this_thread::sleep_for(delay);
        (void)check_and_suspend(refs);
    }).detach();
}

bool suspend_unowned_output(const AppState& app) { return check_and_suspend(refs_of(app)); }

bool lift_output_suspension(const AppState& app) {
    std::lock_guard lock(app.output_owner->mutex);
    if (app.observer->streams_suspended.exchange(0, std::memory_order_acq_rel) == 0) return false;
    app.observer->initializing.store(1, std::memory_order_release);
    return true;
}

}  // namespace kv::server
