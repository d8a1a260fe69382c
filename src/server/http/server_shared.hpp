// What the listener and the connections of one server share: the
// connections' runtimes, the server's shared state, a connection's place
// under the cap, and the task serving one accepted connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/log/log.hpp"
#include "platform/thread.hpp"
#include "server/context/app_state.hpp"
#include "server/http/net.hpp"
#include "server/http/server.hpp"
#include "server/http/snapshot_share.hpp"

namespace kv::server::httpd {

using namespace net;  // NOLINT: the networking aliases
using boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline spdlog::logger& server_log() { return core::logger(core::LogTarget::ServerRoutes); }
inline spdlog::logger& web_log() { return core::logger(core::LogTarget::Web); }

// Everything the connections of one server share.
// The runtimes connections are served on: one single-threaded io_context per
// thread, each connection bound to one of them for its whole life. All of a
// connection's hand-offs (reader, session loop, command chain, writer, the
// socket's own completions) then stay on that one thread and wake no other;
// on one runtime shared by every thread, each queued hand-off woke another
// idle thread. A producer elsewhere (an event, a reply for another client)
// wakes just the thread of each connection it concerns.
class ConnectionRuntimes {
public:
    explicit ConnectionRuntimes(unsigned threads) {
        const unsigned n = std::max(1U, threads);
        contexts_.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            // A concurrency hint of 1: completions queued by the thread itself
            // run next on it, without a lock or a wake.
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        threads_.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([ctx = contexts_[i].get()] {
                platform::set_current_thread_name("kv-conn");
                ctx->run();
            });
        }
    }
    ~ConnectionRuntimes() { stop(); }
    ConnectionRuntimes(const ConnectionRuntimes&) = delete;
    ConnectionRuntimes& operator=(const ConnectionRuntimes&) = delete;

    // The runtime of the next connection, round robin. Any thread.
    asio::io_context::executor_type next() {
        const auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
        return contexts_[i]->get_executor();
    }

    // Stops every runtime and joins its thread; the connections' tasks are
    // destroyed with the contexts. Idempotent; not from a runtime thread.
    void stop() {
        guards_.clear();
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

struct ServerShared {
    ServerShared(AppState a, ServerLimits l, asio::any_io_executor blocking_pool)
        : app(std::move(a)), limits(l) {
        session.session_inbound_bytes = l.session_inbound_bytes;
        session.process_inbound_bytes = l.process_inbound_bytes;
        session.blocking = std::move(blocking_pool);
        session.resync_interval = l.resync_interval;
        session.session_outgoing_bytes = l.session_outgoing_bytes;
        session.snapshots = std::make_shared<SnapshotShare>(app, session.blocking, l.before_snapshot_text);
    }
    AppState app;
    ServerLimits limits;
    SessionLimits session;
    std::uint16_t port = 0;  // the bound port, for the Host check
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> cap_reported{false};
    // Where accepted connections are served; set before the accept loop runs.
    ConnectionRuntimes* connection_runtimes = nullptr;
};

// One connection's place under the connection cap, held until it ends.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<ServerShared> s) : shared_(std::move(s)) {}
    ~ConnectionSlot() {
        if (shared_) shared_->connections.fetch_sub(1, std::memory_order_acq_rel);
    }
    ConnectionSlot(ConnectionSlot&& o) noexcept : shared_(std::move(o.shared_)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;

private:
    std::shared_ptr<ServerShared> shared_;
};

// Serves one accepted connection to its end: HTTP/1.1 keep-alive requests,
// screened and routed, or its upgrade to a WebSocket session.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerShared> shared,
                                       ConnectionSlot slot);

}  // namespace kv::server::httpd
