#include "server/publish/tick_runtime.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log/log.hpp"
#include "platform/thread.hpp"

namespace kv::server {

namespace {

namespace asio = boost::asio;

// Set on the tick thread only; the wakes it holds until the round's due
// handlers have run.
thread_local bool tick_thread_here = false;
thread_local bool in_grid_round = false;
thread_local std::vector<std::function<void()>> held_wakes;

// Leaked on purpose: detached threads may still tick while static
// destructors run at exit. A concurrency hint of 1 keeps every hand-off on
// the one thread instead of waking another.
asio::io_context* start_single_thread_runtime(const char* name, bool tick_thread) {
    auto* ctx = new asio::io_context(1);
    auto* work = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    (void)work;
    std::thread([ctx, name, tick_thread] {
        platform::set_current_thread_name(name);
        tick_thread_here = tick_thread;
        ctx->run();
    }).detach();
    return ctx;
}

void run_held_wakes() {
    std::vector<std::function<void()>> due;
    due.swap(held_wakes);
    for (const std::function<void()>& w : due) w();
    // Keep the storage for the next round.
    due.clear();
    if (held_wakes.empty()) held_wakes.swap(due);
}

// The grid's state; touched on the tick thread only. Leaked with the
// runtime it waits on.
struct Grid {
    std::vector<std::function<void()>> ticks;
    std::array<asio::steady_timer, 2> timers{asio::steady_timer(tick_runtime()), asio::steady_timer(tick_runtime())};
    std::array<std::uint64_t, 2> target{};  // the boundary each timer waits for
    std::uint64_t next = 0;                 // the first boundary not yet run
    bool started = false;
};

Grid& grid() {
    static Grid* const g = new Grid;
    return *g;
}

// Runs `ticks` as one round: the wakes they ask for wait for its end.
template <class Ticks>
void run_round(const Ticks& ticks) {
    in_grid_round = true;
    for (const std::function<void()>& tick : ticks) {
        try {
            tick();
        } catch (const std::exception& e) {
            core::logger(core::LogTarget::Server).error("a periodic tick failed: {}", e.what());
        }
    }
    in_grid_round = false;
    run_held_wakes();
}

std::chrono::nanoseconds since_origin() { return std::chrono::steady_clock::now() - tick_grid_origin(); }

void arm(Grid& g, std::size_t which);

void fired(Grid& g, std::size_t which) {
    // A timer left behind on a boundary the other one's round skipped has
    // nothing to run; it only moves on.
    if (g.target[which] >= g.next) {
        run_round(g.ticks);
        g.next = std::max(g.target[which] + 1, next_grid_index(since_origin()));
    }
    g.target[which] = grid_timer_target(g.next, g.target[1 - which]);
    arm(g, which);
}

void arm(Grid& g, std::size_t which) {
    g.timers[which].expires_at(tick_grid_origin() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        kGridPeriod * static_cast<std::int64_t>(g.target[which])));
    g.timers[which].async_wait([&g, which](const boost::system::error_code& ec) {
        if (!ec) fired(g, which);
    });
}

}  // namespace

asio::io_context& tick_runtime() {
    static asio::io_context* const io = start_single_thread_runtime("kv-ticks", true);
    return *io;
}

std::chrono::steady_clock::time_point tick_grid_origin() {
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return origin;
}

std::uint64_t next_grid_index(std::chrono::nanoseconds since) noexcept {
    if (since.count() < 0) return 1;
    return static_cast<std::uint64_t>(since / kGridPeriod) + 1;
}

std::uint64_t grid_timer_target(std::uint64_t next, std::uint64_t other_target) noexcept {
    return other_target == next ? next + 1 : next;
}

void add_grid_tick(std::function<void()> tick) {
    (void)tick_grid_origin();  // the origin predates the first boundary asked for
    asio::post(tick_runtime(), [tick = std::move(tick)]() mutable {
        Grid& g = grid();
        // Its first tick at once, as a round of its own.
        run_round(std::array<std::function<void()>, 1>{tick});
        g.ticks.push_back(std::move(tick));
        if (g.started) return;
        g.started = true;
        g.next = next_grid_index(since_origin());
        g.target = {g.next, g.next + 1};
        arm(g, 0);
        arm(g, 1);
    });
}

void wake_after_due_ticks(std::function<void()> wake) {
    if (!tick_thread_here) {
        wake();
        return;
    }
    held_wakes.push_back(std::move(wake));
    // A grid round runs its wakes itself once its last tick is done.
    if (in_grid_round || held_wakes.size() != 1) return;
    // Posted from a handler of the one-thread runtime, this goes behind the
    // completions already queued: the timers that expired in the same round.
    asio::post(tick_runtime(), [] { run_held_wakes(); });
}

asio::io_context& automation_runtime() {
    static asio::io_context* const io = start_single_thread_runtime("kv-automation", false);
    return *io;
}

}  // namespace kv::server
