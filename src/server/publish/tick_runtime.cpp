#include "server/publish/tick_runtime.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/thread.hpp"

namespace kv::server {

namespace {

// Leaked on purpose: detached threads may still tick while static
// destructors run at exit. A concurrency hint of 1 keeps every hand-off on
// the one thread instead of waking another.
boost::asio::io_context* start_single_thread_runtime(const char* name) {
    auto* ctx = new boost::asio::io_context(1);
    auto* work = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(ctx->get_executor());
    (void)work;
    std::thread([ctx, name] {
        platform::set_current_thread_name(name);
        ctx->run();
    }).detach();
    return ctx;
}

}  // namespace

boost::asio::io_context& tick_runtime() {
    static boost::asio::io_context* const io = start_single_thread_runtime("kv-ticks");
    return *io;
}

std::chrono::steady_clock::time_point tick_grid_origin() {
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return origin;
}

boost::asio::io_context& automation_runtime() {
    static boost::asio::io_context* const io = start_single_thread_runtime("kv-automation");
    return *io;
}

}  // namespace kv::server
