#include "engine/lifetime.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/recorder/recorder.hpp"
#include "core/log/log.hpp"
#include "core/log/last_line.hpp"
#include "core/observer/observer_state.hpp"
#include "platform/ctrl_c.hpp"
#include "platform/process_exit.hpp"
#include "platform/process_watch.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/context/task_failure.hpp"

namespace kv::engine {

namespace asio = boost::asio;

void watch_parent_process(std::shared_ptr<kv::core::ObserverState> observer,
                          std::shared_ptr<kv::core::ShutdownSignal> signal, std::uint32_t pid) {
    // Whether the parent was watched to its end or could not be watched at all
    // (already gone, pid 0), the engine has no parent to serve any more.
    (void)kv::platform::wait_for_process_exit(pid);
    kv::core::request_shutdown(*observer, *signal, "Parent process exited");
}

void watch_stdin(std::shared_ptr<kv::core::ObserverState> observer,
                 std::shared_ptr<kv::core::ShutdownSignal> signal) {
    kv::platform::wait_for_stdin_close();
    kv::core::request_shutdown(*observer, *signal, "stdin closed (parent gone)");
}

// The last line of the output even while other threads still log.
void log_engine_exiting() { kv::core::log_last_line(kv::core::LogTarget::Engine, "KV Engine exiting"); }

namespace {

// Completes once the signal is raised (at once when it already is).
template <class Token>
auto async_wait_shutdown(kv::core::ShutdownSignal& signal, asio::any_io_executor ex, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [&signal, ex](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            signal.set_waker([ex, shared] { asio::post(ex, [shared] { (*shared)(); }); });
        },
        token);
}

// A take's or a bounce's asset whose cache write still runs would otherwise
// be gone with the process: its clip would find no audio after a restart.
asio::awaitable<void> finish_kept_asset_writes(asio::steady_timer& timer) {
    kv::server::hurry_kept_asset_writes();
    auto& log = kv::core::logger(kv::core::LogTarget::Engine);
    kv::server::PendingKeptWrites pending = kv::server::pending_kept_asset_writes();
    if (pending.empty()) co_return;
    log.info("Waiting for {} asset write(s) and {} take completion(s) that keep recorded audio",
             pending.hashes.size(), pending.completions);
    for (int polls = 0; polls < kKeptWritePolls && !pending.empty(); ++polls) {
        timer.expires_after(std::chrono::milliseconds(kAudioStopPollMs));
        co_await timer.async_wait(asio::use_awaitable);
        pending = kv::server::pending_kept_asset_writes();
    }
    for (const std::string& hash : pending.hashes) {
        log.warn("The asset {} was not cached before exit: its audio is lost with this process", hash);
    }
    if (pending.completions != 0) {
        log.warn("{} take(s) were still being completed at exit: their clips' audio is lost", pending.completions);
    }
}

asio::awaitable<void> exit_after_shutdown(std::shared_ptr<kv::core::ShutdownSignal> signal,
                                          std::shared_ptr<kv::core::ObserverState> observer,
                                          std::shared_ptr<kv::audio::RecorderShared> recorder) {
    auto ex = co_await asio::this_coro::executor;
    co_await async_wait_shutdown(*signal, ex, asio::use_awaitable);
    observer->stop_requested.store(1, std::memory_order_release);
    asio::steady_timer timer(ex);
    for (int polls = 0; polls < kAudioStopPolls;) {
        ++polls;
        if (observer->audio_stopped.load(std::memory_order_acquire) == 1) break;
        timer.expires_after(std::chrono::milliseconds(kAudioStopPollMs));
        co_await timer.async_wait(asio::use_awaitable);
    }
    // An open take is written out before the process ends, so its file has
    // valid sizes; a recorder that cannot finish in time is left behind.
    if (recorder) {
        recorder->shutdown_requested.store(1, std::memory_order_release);
        kv::audio::wake_recorder(*recorder);
        for (int polls = 0; polls < kRecorderStopPolls; ++polls) {
            if (recorder->recorder_stopped.load(std::memory_order_acquire) == 1) break;
            timer.expires_after(std::chrono::milliseconds(kAudioStopPollMs));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_await finish_kept_asset_writes(timer);
    log_engine_exiting();
    kv::core::flush_logs();
    // Worker threads, the runtime and open sockets end with the process; none
    // of them is stopped or joined, so nothing may be destroyed under them.
    kv::platform::exit_process_now(0);
}

asio::awaitable<void> watch_ctrl_c(std::shared_ptr<kv::core::ObserverState> observer,
                                   std::shared_ptr<kv::core::ShutdownSignal> signal) {
    const int fd = ::dup(kv::platform::ctrl_c_fd());
    if (fd < 0) co_return;
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
    for (;;) {
        boost::system::error_code ec;
        co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (kv::platform::take_ctrl_c()) break;
    }
    kv::core::logger(kv::core::LogTarget::Engine).info("Ctrl-C — shutting down");
    kv::core::raise_shutdown(*observer, *signal);
}

}  // namespace

void spawn_exit_after_shutdown(asio::io_context& io, std::shared_ptr<kv::core::ShutdownSignal> signal,
                               std::shared_ptr<kv::core::ObserverState> observer,
                               std::shared_ptr<kv::audio::RecorderShared> recorder) {
    asio::co_spawn(io, exit_after_shutdown(std::move(signal), std::move(observer), std::move(recorder)),
                   kv::server::log_task_failure("the exit task", kv::core::LogTarget::Engine));
}

void spawn_watch_ctrl_c(asio::io_context& io, std::shared_ptr<kv::core::ObserverState> observer,
                        std::shared_ptr<kv::core::ShutdownSignal> signal) {
    // Registered before the task first runs, so a Ctrl-C from here on can no
    // longer end the process the default way, bypassing the exit task.
    if (kv::platform::register_ctrl_c()) return;
    // The exit task runs on the runtime's threads, which a wedged or starved
    // engine may never give it: Ctrl-C must still end the process.
    kv::platform::arm_ctrl_c_last_resort(0, kCtrlCGraceSecs);
    asio::co_spawn(io, watch_ctrl_c(std::move(observer), std::move(signal)),
                   kv::server::log_task_failure("the Ctrl-C watch", kv::core::LogTarget::Engine));
}

}  // namespace kv::engine
