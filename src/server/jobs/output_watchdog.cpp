#include "server/jobs/output_watchdog.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

spdlog::logger& output_watchdog_log() { return core::logger(core::LogTarget::ServerRoutes); }

// What a watch holds: the shared objects its check reads.
struct WatchRefs {
    std::shared_ptr<core::SessionState> engine_state;
    std::shared_ptr<core::ObserverState> observer;
    std::shared_ptr<EngineFlags> engine_flags;
    std::shared_ptr<Locked<OwnerClaim>> output_owner;
    std::shared_ptr<Locked<OwnerClaim>> measure_claim;
    std::shared_ptr<Locked<MeasurementSlot>> measurement_run;
    std::shared_ptr<Locked<std::optional<RenderSlot>>> render_slot;
};

// A render holds the output from its request on: it resumes suspended
// streams and then waits for the stream, its fence and its first block
// before anything plays or captures, and a suspension in that gap cancels
// it. Taken inside the output claim's lock, which the render's resume takes
// too, after the slot is filled: either the check sees the render or the
// render sees (and lifts) the suspension.
bool render_holds_output(const WatchRefs& refs) {
    if (!refs.render_slot) return false;
    std::lock_guard lock(refs.render_slot->mutex);
    return refs.render_slot->value.has_value();
}

// A measurement claim (and a run, which only a claim starts) holds the
// output as surely as the native-output claim: a sweep cut off by a
// suspension armed when some other client left would lose its capture.
// Taken inside the output claim's lock, which a measurement claim takes
// after its own to lift a suspension, so either the check sees the claim
// or the claim sees (and lifts) the suspension.
bool measurement_holds_output(const WatchRefs& refs) {
    if (refs.measure_claim) {
        std::lock_guard lock(refs.measure_claim->mutex);
        if (refs.measure_claim->value.claimed) return true;
    }
    if (refs.measurement_run) {
        std::lock_guard lock(refs.measurement_run->mutex);
        if (refs.measurement_run->value.run != nullptr) return true;
    }
    return false;
}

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
    if (measurement_holds_output(refs)) return false;
    if (render_holds_output(refs)) return false;
    if (refs.engine_flags->capture_running.load(std::memory_order_acquire) != 0) return false;
    if (observer.playing_flag.load(std::memory_order_acquire) != 0) return false;
    if (armed) return false;
    // Only one watch wins the flag, whatever raced it.
    if (observer.streams_suspended.exchange(1, std::memory_order_acq_rel) != 0) return false;
    // Counted inside the claim's lock: a claim that lifts the flag at once
    // still finds the running streams told to go, and their rebuild is
    // reported as every resume is.
    observer.suspensions.fetch_add(1, std::memory_order_acq_rel);
    output_watchdog_log().info("Output unowned for 10 s — suspending audio streams (devices released)");
    return true;
}

WatchRefs refs_of(const AppState& app) {
    return WatchRefs{app.engine_state, app.observer,     app.engine_flags, app.output_owner,
                     app.capture_lock, app.measurement_run, app.render_slot};
}

// Withdraws the watch's wake-up when the timer's task goes with its
// runtime, so no arming posts to a runtime that is gone. A parameter of the
// task, so it lives exactly as long as the task's frame, started or not.
class WakeWithdrawal {
public:
    explicit WakeWithdrawal(std::shared_ptr<OutputWatch> w) : watch_(std::move(w)) {}
    WakeWithdrawal(WakeWithdrawal&& o) noexcept : watch_(std::move(o.watch_)) {}
    WakeWithdrawal(const WakeWithdrawal&) = delete;
    WakeWithdrawal& operator=(const WakeWithdrawal&) = delete;
    WakeWithdrawal& operator=(WakeWithdrawal&&) = delete;
    ~WakeWithdrawal() {
        if (!watch_) return;
        std::lock_guard lock(watch_->mutex);
        watch_->wake = nullptr;
    }
    [[nodiscard]] OutputWatch& watch() const { return *watch_; }

private:
    std::shared_ptr<OutputWatch> watch_;
};

// The one timer: sleeps until the earliest due time, checks once for every
// due time that has passed, and sleeps again. An arming with an earlier due
// time cancels the sleep (through the strand the task runs on).
asio::awaitable<void> run_watch(WakeWithdrawal owner, std::shared_ptr<asio::steady_timer> timer, WatchRefs refs) {
    OutputWatch& watch = owner.watch();
    for (;;) {
        bool check = false;
        std::optional<Clock::time_point> next;
        {
            std::lock_guard lock(watch.mutex);
            const Clock::time_point now = Clock::now();
            while (!watch.due.empty() && *watch.due.begin() <= now) {
                watch.due.erase(watch.due.begin());
                check = true;
            }
            if (!watch.due.empty()) next = *watch.due.begin();
        }
        if (check) {
            try {
                (void)check_and_suspend(refs);
            } catch (const std::exception& e) {
                output_watchdog_log().error("output watchdog check failed: {}", e.what());
            }
        }
        timer->expires_at(next.value_or(Clock::time_point::max()));
        (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

void start_output_watchdog(asio::io_context& io, const AppState& app) {
    if (!app.output_watch) return;
    const auto strand = asio::make_strand(io);
    auto timer = std::make_shared<asio::steady_timer>(strand);
    {
        std::lock_guard lock(app.output_watch->mutex);
        if (app.output_watch->wake) return;  // a runtime runs it already
        // Set before the task exists, so an arming right after this call
        // already wakes it; the task's frame withdraws it.
        app.output_watch->wake = [strand, weak = std::weak_ptr<asio::steady_timer>(timer)] {
            asio::post(strand, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        };
    }
    asio::co_spawn(strand, run_watch(WakeWithdrawal(app.output_watch), std::move(timer), refs_of(app)),
                   asio::detached);
}

void arm_output_watchdog(const AppState& app, std::chrono::milliseconds delay) noexcept {
    try {
        if (!app.output_watch) return;
        OutputWatch& w = *app.output_watch;
        std::lock_guard lock(w.mutex);
        const Clock::time_point at = Clock::now() + delay;
        const bool earliest = w.due.empty() || at < *w.due.begin();
        w.due.insert(at);
        if (earliest && w.wake) w.wake();
    } catch (const std::exception& e) {
        output_watchdog_log().error("could not arm the output watchdog: {}", e.what());
    } catch (...) {
        output_watchdog_log().error("could not arm the output watchdog");
    }
}

bool suspend_unowned_output(const AppState& app) { return check_and_suspend(refs_of(app)); }

bool lift_output_suspension(const AppState& app) {
    std::lock_guard lock(app.output_owner->mutex);
    if (app.observer->streams_suspended.exchange(0, std::memory_order_acq_rel) == 0) return false;
    app.observer->initializing.store(1, std::memory_order_release);
    return true;
}

}  // namespace kv::server
