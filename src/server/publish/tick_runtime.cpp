#include "server/publish/tick_runtime.hpp"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/thread.hpp"

namespace kv::server {

namespace {

// Set on the tick thread only; the wakes it holds until the round's due
// handlers have run.
thread_local bool tick_thread_here = false;
thread_local std::vector<std::function<void()>> held_wakes;

// Leaked on purpose: detached threads may still tick while static
// destructors run at exit. A concurrency hint of 1 keeps every hand-off on
// the one thread instead of waking another.
boost::asio::io_context* start_single_thread_runtime(const char* name, bool tick_thread) {
    auto* ctx = new boost::asio::io_context(1);
    auto* work = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(ctx->get_executor());
    (void)work;
    std::thread([ctx, name, tick_thread] {
        platform::set_current_thread_name(name);
        tick_thread_here = tick_thread;
        ctx->run();
    }).detach();
    return ctx;
}

}  // namespace

boost::asio::io_context& tick_runtime() {
    static boost::asio::io_context* const io = start_single_thread_runtime("kv-ticks", true);
    return *io;
}

std::chrono::steady_clock::time_point tick_grid_origin() {
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return origin;
}

void wake_after_due_ticks(std::function<void()> wake) {
    if (!tick_thread_here) {
        wake();
        return;
    }
    held_wakes.push_back(std::move(wake));
    if (held_wakes.size() != 1) return;
    // Posted from a handler of the one-thread runtime, this goes behind the
    // completions already queued: the timers that expired in the same round.
    boost::asio::post(tick_runtime(), [] {
        std::vector<std::function<void()>> due;
        due.swap(held_wakes);
        for (const std::function<void()>& w : due) w();
        // Keep the storage for the next round.
        due.clear();
        if (held_wakes.empty()) held_wakes.swap(due);
    });
}

boost::asio::io_context& automation_runtime() {
    static boost::asio::io_context* const io = start_single_thread_runtime("kv-automation", false);
    return *io;
}

}  // namespace kv::server
