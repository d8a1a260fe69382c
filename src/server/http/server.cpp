// The control server's listener: binding with its port reclaim, the accept
// loop under the connection cap (each accepted connection is served on its
// own runtime, see http_connection.cpp), the in-process instance and the
// engine's server stage.
#include "server/http/server.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log/log.hpp"
#include "core/util/engine_clock.hpp"
#include "platform/paths.hpp"
#include "platform/processors.hpp"
#include "platform/process_exit.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/assets/asset_table.hpp"
#include "server/publish/server_tasks.hpp"
#include "platform/thread.hpp"
#include "server/reclaim/stale_process.hpp"
#include "server/caps/capabilities.hpp"
#include "server/caps/env_text.hpp"
#include "server/context/log_excerpt.hpp"
#include "server/http/host_check.hpp"
#include "server/http/net.hpp"
#include "server/http/origin_check.hpp"
#include "server/http/routes.hpp"
#include "server/http/server_shared.hpp"
#include "server/jobs/output_watchdog.hpp"
#include "server/jobs/schedule_builder.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

using namespace net;  // NOLINT: the networking aliases
using boost::system::error_code;
using httpd::ConnectionRuntimes;
using httpd::ConnectionSlot;
using httpd::server_log;
using httpd::ServerShared;
using httpd::web_log;

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerShared> shared) {
    for (;;) {
        // The connection's runtime has one thread: it is the connection's
        // strand, without a strand's own hand-offs.
        auto [ec, socket] = co_await acceptor.async_accept(shared->connection_runtimes->next(), use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors and the like: wait a little and go on.
            web_log().warn("accept failed: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (shared->connections.fetch_add(1, std::memory_order_acq_rel) >= shared->limits.max_connections) {
            shared->connections.fetch_sub(1, std::memory_order_acq_rel);
            if (!shared->cap_reported.exchange(true)) {
                web_log().warn("connection limit of {} reached — closing new connections until some end",
                               shared->limits.max_connections);
            }
            error_code cec;
            socket.close(cec);
            continue;
        }
        shared->cap_reported.store(false);
        const auto ex = socket.get_executor();
        asio::co_spawn(ex, httpd::serve_connection(std::move(socket), shared, ConnectionSlot(shared)),
                       log_task_failure("an HTTP connection task"));
    }
}

// Closes the listener once shutdown is raised. The signal outlives an
// in-process server, so the close is dropped once that server has stopped.
struct ListenerCloser {
    std::mutex mutex;
    std::function<void()> close;  // guarded by mutex; empty once the server stopped
};

void close_listener_on_shutdown(core::ShutdownSignal& signal, tcp::acceptor& acceptor,
                                const std::shared_ptr<ListenerCloser>& closer) {
    {
        std::lock_guard lock(closer->mutex);
        closer->close = [&acceptor] {
            // Logged here, not in the posted close: the engine may log its
            // exit line before the runtime runs the close, and that line
            // must be the last.
            web_log().info("shutdown raised — no longer accepting connections");
            asio::post(acceptor.get_executor(), [&acceptor] {
                error_code ec;
                acceptor.close(ec);
            });
        };
    }
    signal.set_waker([weak = std::weak_ptr<ListenerCloser>(closer)] {
        const auto c = weak.lock();
        if (!c) return;
        std::lock_guard lock(c->mutex);
        if (c->close) c->close();
    });
}

// ---- binding and the port reclaim -------------------------------------------

error_code try_bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    ec.clear();
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// One health probe attempt: any byte back within 1.5 s counts as an answer.
asio::awaitable<bool> probe_once(const tcp::endpoint& endpoint) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(std::chrono::milliseconds(1500));
    auto [cec] = co_await stream.async_connect(endpoint, use_tuple);
    if (cec) co_return false;
    const std::string probe =
        "GET /health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port()) + "\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(probe), use_tuple);
    if (wec) co_return false;
    std::array<char, 64> buf{};
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
    co_return !rec && rn > 0;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_tuple);
}

enum class BindOutcome { Bound, HealthyPeer, Failed };

struct BindResult {
    BindOutcome outcome = BindOutcome::Failed;
    std::string first_error;
};

asio::awaitable<BindResult> bind_or_reclaim(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                            const ServerConfig& config) {
    const error_code first = try_bind(acceptor, endpoint);
    if (!first) co_return BindResult{BindOutcome::Bound, {}};
    BindResult result{BindOutcome::Failed, first.message()};
    if (!config.reclaim || first != asio::error::address_in_use) co_return result;

    for (int attempt = 0; attempt < 12; ++attempt) {
        if (co_await probe_once(endpoint)) {
            server_log().info("port {} is served by a healthy kv-engine — deferring to it", endpoint.port());
            result.outcome = BindOutcome::HealthyPeer;
            co_return result;
        }
        if (attempt < 11) co_await sleep_for(std::chrono::milliseconds(500));
    }
    const auto pid = config.data_dir.empty() ? std::nullopt : read_engine_pid(config.data_dir);
    if (!pid) {
        server_log().error(
            "port {} is held by something that will not answer /health, and no engine.pid was recorded — "
            "cannot tell what to reclaim",
            endpoint.port());
        co_return result;
    }
    const auto own = process_image_path(current_process_id());
    const core::Status killed = own ? kill_stale_engine(*pid, *own) : core::fail("this process's own image is unknown");
    if (!killed) {
        server_log().warn("reclaiming port {} from pid {} refused: {}", endpoint.port(), *pid, killed.error().message);
        server_log().error("pid {} is not a reclaimable kv-engine — leaving port {} alone", *pid, endpoint.port());
        co_return result;
    }
    server_log().warn("terminated wedged kv-engine (pid {}) — it was holding port {} unserved", *pid, endpoint.port());
    for (int retry = 0; retry < 20; ++retry) {
        co_await sleep_for(std::chrono::milliseconds(250));
        if (!try_bind(acceptor, endpoint)) co_return BindResult{BindOutcome::Bound, {}};
    }
    co_return result;
}

unsigned thread_count(const ServerConfig& config) {
    if (config.threads != 0) return config.threads;
    return platform::usable_processors();
}

tcp::endpoint endpoint_of(const ServerConfig& config, error_code& ec) {
    const auto address = asio::ip::make_address(config.host, ec);
    return tcp::endpoint(address, config.port);
}

}  // namespace

// ---- in-process instance ----------------------------------------------------

// The pool chained commands run on: short blocking jobs stay off the
// runtime's threads.
unsigned blocking_pool_threads() { return std::max(2U, platform::usable_processors() / 2); }

struct ServerInstance::Impl {
    // Destroyed last: the runtime's pending accept holds a socket of one of
    // them, and the blocking pool's queued commands hold chains that live
    // on them.
    std::unique_ptr<ConnectionRuntimes> connections;
    asio::io_context ioc;
    // Declared after the runtime so it is destroyed first: a command still
    // queued here holds its chain, which lives on the runtime.
    asio::thread_pool blocking{blocking_pool_threads()};
    tcp::acceptor acceptor{asio::make_strand(ioc)};
    std::shared_ptr<ServerShared> shared;
    std::shared_ptr<ListenerCloser> closer = std::make_shared<ListenerCloser>();
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool stopped = false;
};

ServerInstance::ServerInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerInstance::~ServerInstance() { stop(); }

core::Result<std::unique_ptr<ServerInstance>> ServerInstance::start(AppState app, ServerConfig config) {
    auto impl = std::make_unique<Impl>();
    error_code ec;
    const auto endpoint = endpoint_of(config, ec);
    if (ec) return core::fail("invalid server address " + config.host + ": " + ec.message());
    if (const auto bec = try_bind(impl->acceptor, endpoint)) {
        return core::fail("Cannot bind " + config.host + ":" + std::to_string(config.port) + " (" +
                          bec.message() + ")");
    }
    impl->port = impl->acceptor.local_endpoint().port();
    if (!config.data_dir.empty()) write_engine_pid(config.data_dir, current_process_id());
    impl->shared = std::make_shared<ServerShared>(std::move(app), config.limits, impl->blocking.get_executor());
    impl->shared->session.viz_readers = config.viz_readers;
    impl->shared->port = impl->port;
    impl->connections = std::make_unique<ConnectionRuntimes>(thread_count(config));
    impl->shared->connection_runtimes = impl->connections.get();
    start_output_watchdog(impl->ioc, impl->shared->app);
    close_listener_on_shutdown(*impl->shared->app.shutdown_notifier, impl->acceptor, impl->closer);
    asio::co_spawn(impl->acceptor.get_executor(), accept_loop(impl->acceptor, impl->shared),
                   log_task_failure("the accept loop"));
    const unsigned n = thread_count(config);
    for (unsigned i = 0; i < n; ++i) impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
    return std::unique_ptr<ServerInstance>(new ServerInstance(std::move(impl)));
}

std::uint16_t ServerInstance::port() const { return impl_->port; }

void ServerInstance::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    {
        std::lock_guard lock(impl_->closer->mutex);
        impl_->closer->close = nullptr;
    }
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    if (impl_->connections) impl_->connections->stop();
    impl_->blocking.stop();
    impl_->blocking.join();
}

// ---- the engine's server stage -----------------------------------------------

core::Status run_server(asio::io_context& io, ServerInputs inputs,
                        std::shared_ptr<std::atomic<std::uint32_t>> viz_readers) {
    const auto extra = env_text("KV_ENGINE_EXTRA_ORIGINS");
    AssembledState assembled = assemble_app_state(std::move(inputs), parse_extra_origins(extra.value_or("")));
    if (assembled.recorder_takes) start_take_completion_worker(assembled.app, std::move(*assembled.recorder_takes));
    std::thread([app = assembled.app, rx = std::move(assembled.schedule_wake_rx)]() mutable {
        platform::set_current_thread_name("kv-schedule-builder");
        run_schedule_builder(std::move(app), std::move(rx));
    }).detach();

    start_server_publishers(io, assembled.app);
    start_automation_playback_task(assembled.app);
    start_output_watchdog(io, assembled.app);
    // An engine that no client claims gives its devices up.
    arm_output_watchdog(assembled.app);

    ServerConfig config;
    config.data_dir = platform::data_dir();
    error_code ec;
    const auto endpoint = endpoint_of(config, ec);
    ConnectionRuntimes connections(platform::usable_processors());
    asio::thread_pool blocking(blocking_pool_threads());
    auto shared = std::make_shared<ServerShared>(assembled.app, config.limits, blocking.get_executor());
    shared->session.viz_readers = std::move(viz_readers);
    shared->port = config.port;
    shared->connection_runtimes = &connections;
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io));
    auto closer = std::make_shared<ListenerCloser>();

    // The serving task reports here when it fails; in normal operation it
    // never does and the process ends through the engine's exit task. Held
    // on this frame too, so a task that ends for shutdown leaves it unset
    // and this thread waiting, not broken.
    auto ended = std::make_shared<std::promise<core::Error>>();
    auto ended_future = ended->get_future();

    asio::co_spawn(
        acceptor->get_executor(),
        [&config, endpoint, shared, acceptor, closer, ended]() -> asio::awaitable<void> {
            const BindResult bound = co_await bind_or_reclaim(*acceptor, endpoint, config);
            if (bound.outcome != BindOutcome::Bound) {
                server_log().error(
                    "Cannot bind 127.0.0.1:{} ({}) — another kv-engine is already running on this machine. "
                    "Exiting.",
                    config.port, bound.first_error);
                if (bound.outcome == BindOutcome::HealthyPeer) {
                    core::flush_logs();
                    platform::exit_process_now(0);
                }
                ended->set_value(core::Error{"Cannot bind 127.0.0.1:" + std::to_string(config.port) + " (" +
                                            bound.first_error + ")"});
                co_return;
            }
            write_engine_pid(config.data_dir, current_process_id());
            server_log().info("Listening on http://127.0.0.1:{} (ws auth: {})", config.port,
                       shared->app.token->empty() ? "OFF — dev only" : "on");
            core::ShutdownSignal& signal = *shared->app.shutdown_notifier;
            close_listener_on_shutdown(signal, *acceptor, closer);
            co_await accept_loop(*acceptor, shared);
            // A listener closed for shutdown is the expected end: the exit
            // task ends the process.
            if (signal.is_raised()) co_return;
            ended->set_value(core::Error{"the control server stopped accepting connections"});
        },
        log_task_failure("the control server's listener"));

    // `config`, `assembled` (with the two held broadcast receivers), the
    // blocking pool and the task's state live on this frame for as long as
    // the server serves.
    core::Error failure = ended_future.get();
    // The connections' tasks go before the pool they send commands to.
    connections.stop();
    return std::unexpected(std::move(failure));
}

}  // namespace kv::server
