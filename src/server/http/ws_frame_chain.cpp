/*
 * Drains one connection's queued frames through a single coroutine on its strand, which awaits
 * each frame before taking the next, so arrival order holds wherever the work runs. Text commands
 * run in place, on the pool or on a detached thread, while binary frames go to the pool if there
 * is one. After each frame its build entry is closed and its bytes go back to the meter the socket
 * reader checks. Once closed and empty, the loop rings the bell that wait_done() awaits.
 */
#include "server/http/ws_frame_chain.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <system_error>
#include <thread>

#include "platform/heap_release.hpp"
#include "platform/thread.hpp"
#include "server/assets/asset_upload.hpp"
#include "server/context/log_excerpt.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/wire/engine_action.hpp"

namespace kv::server::net::ws {

void run_command(std::string_view text, const ClientId& client, const AppState& app) {
    try {
        handle_action_text(text, client, app);
    } catch (const std::exception& e) {
        ws_session_log().error("command failed with an exception: {} — frame: {}", log_excerpt(e.what()),
                    log_excerpt(text, 80));
    } catch (...) {
        ws_session_log().error("command failed with an unknown exception — frame: {}", log_excerpt(text, 80));
    }
}

// A text of 65,536 bytes is still sorted by its action; one byte more goes to the pool without a
// lookup.
CommandPath path_of(const InboundRoute& route, std::size_t bytes) {
    if (bytes > kFastPathMaxBytes) return CommandPath::Pool;
    return command_path(engine_action_kind_from_tag(route.action));
}

namespace {

// A frame this large gives enough back once handled to be worth trimming
// the allocator for.
constexpr std::size_t kLargeFrameBytes = std::size_t{256} << 10;

// Starts a command that may take long on a thread of its own, which rings
// `done` when it has finished, so the blocking pool never fills with such
// commands. The thread owns what it reads: the awaiting chain may be gone by
// then. False when no thread could be started.
bool start_own_thread(const std::shared_ptr<const std::string>& text, const ClientId& client, const AppState& app,
                      const std::shared_ptr<Bell>& done) {
    // Only a failed thread start is caught here, before the command has run, so a caller told
    // false can run it elsewhere without running it twice.
    try {
        std::thread([text, client, app, done] {
            platform::set_current_thread_name("kv-ws-command");
            run_command(*text, client, app);
            ring(done);
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        ws_session_log().warn("no thread of its own for a long command ({}); it runs on the blocking pool", e.what());
        return false;
    }
}

}  // namespace

void FrameChain::start(const std::shared_ptr<FrameChain>& self) {
    asio::co_spawn(self->strand_, run(self), log_task_failure("a /ws command chain"));
}

asio::awaitable<void> FrameChain::wait_done() { co_await done_->async_receive(use_tuple); }

asio::awaitable<void> FrameChain::run(std::shared_ptr<FrameChain> self) {
    for (;;) {
        // The queue is checked before closed_, so frames pushed before close() still run. The bell
        // holds one ring, so a push made while a frame was running is not lost.
        if (self->queue_.empty()) {
            if (self->closed_) break;
            co_await self->bell_->async_receive(use_tuple);
            continue;
        }
        InFrame frame = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->running_ = true;
        // Taken before the data is moved out below: a 1,000-byte frame was counted as 1,064, and
        // measuring it afterwards could leave the meter too high for good.
        const std::size_t cost = frame.cost();
        if (!frame.text) {
            co_await self->run_binary(std::move(frame.data));
        } else if (frame.path == CommandPath::Inline || !self->pool_) {
            run_command(frame.data, self->client_, self->app_);
        } else if (frame.path == CommandPath::Thread) {
            auto text = std::make_shared<const std::string>(std::move(frame.data));
            if (!co_await self->run_on_own_thread(text)) co_await self->run_on_pool(*text);
        } else {
            co_await self->run_on_pool(frame.data);
        }
        // Closed only after the command has finished, so holds() also covers the frame that is
        // running.
        self->builds_.close(frame.route);
        frame = InFrame{};
        // What a large frame built while it ran is gone with it too.
        if (cost >= kLargeFrameBytes) platform::note_heap_release(cost);
        self->running_ = false;
        self->meter_->release(cost);
    }
    // The bell keeps this ring, so wait_done() completes even if called later.
    ring(self->done_);
}

asio::awaitable<void> FrameChain::run_on_pool(std::string_view text) {
    // Capturing by reference works because this coroutine stays suspended, with its arguments
    // alive, until the pool's work ends.
    co_await asio::co_spawn(
        pool_,
        [&]() -> asio::awaitable<void> {
            run_command(text, client_, app_);
            co_return;
        },
        asio::use_awaitable);
}

asio::awaitable<bool> FrameChain::run_on_own_thread(std::shared_ptr<const std::string> text) {
    auto done = std::make_shared<Bell>(strand_, 1);
    if (!start_own_thread(text, client_, app_, done)) co_return false;
    co_await done->async_receive(use_tuple);
    co_return true;
}

asio::awaitable<void> FrameChain::run_binary(std::string data) {
    auto apply = [&] {
        try {
            receive_asset_frames(app_, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        } catch (const std::exception& e) {
            ws_session_log().error("asset upload frame failed: {}", e.what());
        }
    };
    if (!pool_) {
        apply();
        co_return;
    }
    co_await asio::co_spawn(
        pool_,
        [&]() -> asio::awaitable<void> {
            apply();
            co_return;
        },
        asio::use_awaitable);
}

}  // namespace kv::server::net::ws
