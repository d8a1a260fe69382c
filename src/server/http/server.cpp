// The HTTP side of the control server: the listener with its port reclaim,
// one task per connection (HTTP/1.1 keep-alive, upgrade to WebSocket on /ws
// and /viz), the router, the CORS layer and the route handlers' HTTP form.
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
#include "server/jobs/output_watchdog.hpp"
#include "server/jobs/schedule_builder.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

using namespace net;  // NOLINT: the networking aliases
using boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

spdlog::logger& server_log() { return core::logger(core::LogTarget::ServerRoutes); }
spdlog::logger& web_log() { return core::logger(core::LogTarget::Web); }

// ---- request parts ---------------------------------------------------------

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one query component: "+" is a space, "%XY" a byte; a
// malformed escape stays as written.
std::string decode_component(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const auto end = amp == std::string_view::npos ? query.size() : amp;
        const std::string_view pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            std::string key = decode_component(pair.substr(0, eq), true);
            std::string value =
                eq == std::string_view::npos ? std::string() : decode_component(pair.substr(eq + 1), true);
            out[std::move(key)] = std::move(value);  // the last value wins
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

struct Target {
    std::string_view path;
    std::map<std::string, std::string> query;
};

Target split_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), parse_query(target.substr(q + 1))};
}

std::optional<std::string_view> first_origin(const Request& req) {
    const auto it = req.find(http::field::origin);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// ---- responses -------------------------------------------------------------

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

Response make_response(const Request& req, http::status status, std::string_view content_type,
                       std::string body) {
    Response res{status, req.version()};
    res.set(http::field::server, "kv-engine");
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_expose_headers, "*");
    res.set(http::field::vary, kVary);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response json_response(const Request& req, std::string body) {
    return make_response(req, http::status::ok, "application/json", std::move(body));
}

Response forbidden(const Request& req) {
    return make_response(req, http::status::forbidden, "text/plain; charset=utf-8", "forbidden");
}

Response preflight(const Request& req) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::server, "kv-engine");
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_methods, "*");
    res.set(http::field::access_control_allow_headers, "*");
    res.set(http::field::vary, kVary);
    const auto pna = req.find("Access-Control-Request-Private-Network");
    if (pna != req.end() && pna->value() == "true") {
        res.set("Access-Control-Allow-Private-Network", "true");
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

// ---- routing ---------------------------------------------------------------

enum class Route { Health, Shutdown, Panic, Ws, Viz, Asset, NotFound };

struct Match {
    Route route = Route::NotFound;
    http::verb method = http::verb::get;
    std::string_view param;  // /asset/:hash
};

Match match_route(std::string_view path) {
    if (path == "/health") return {Route::Health, http::verb::get, {}};
    if (path == "/shutdown") return {Route::Shutdown, http::verb::post, {}};
    if (path == "/panic") return {Route::Panic, http::verb::post, {}};
    if (path == "/ws") return {Route::Ws, http::verb::get, {}};
    if (path == "/viz") return {Route::Viz, http::verb::get, {}};
    constexpr std::string_view kAsset = "/asset/";
    if (path.starts_with(kAsset)) {
        const auto hash = path.substr(kAsset.size());
        if (!hash.empty() && hash.find('/') == std::string_view::npos) return {Route::Asset, http::verb::get, hash};
    }
    return {};
}

// The upgrade headers a WebSocket handshake needs; an invalid upgrade is
// answered before any origin check.
bool is_valid_upgrade(const Request& req) {
    if (!websocket::is_upgrade(req)) return false;
    const auto key = req.find(http::field::sec_websocket_key);
    if (key == req.end() || key->value().empty()) return false;
    const auto version = req.find(http::field::sec_websocket_version);
    return version != req.end() && version->value() == "13";
}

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

bool admitted(const AppState& app, const Request& req, const Target& target) {
    return check_origin_and_token(*app.token, *app.extra_origins,
                                  RequestCredentials{first_origin(req), &target.query});
}

std::optional<std::string_view> host_of(const Request& req) {
    const auto it = req.find(http::field::host);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// Upgrades the request to a WebSocket and runs the route's session.
asio::awaitable<void> upgrade(beast::tcp_stream stream, Request req, AppState app, Route route,
                              SessionLimits limits) {
    // The WebSocket keeps its connection as long as the client wants: the
    // header time-out ends here.
    stream.expires_never();
    WsStream ws(std::move(stream));
    ws.read_message_max(kMaxMessageBytes);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "kv-engine"); }));
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;  // the connection dropped around the 101
    if (route == Route::Ws) {
        co_await run_ws_session(std::move(ws), std::move(app), std::move(limits));
    } else {
        co_await run_viz_session(std::move(ws), std::move(app), std::move(limits));
    }
}

// What a request gets without running its route: a refusal, a preflight
// answer, or nothing when the route may run.
std::optional<Response> screen_request(const ServerShared& shared, const Request& req, const Target& target,
                                       const Match& m) {
    const AppState& app = shared.app;
    if (!host_allowed(host_of(req), shared.port)) {
        web_log().warn("request refused: Host '{}' is not this engine's loopback address",
                       log_excerpt(host_of(req).value_or("")));
        return forbidden(req);
    }
    if (req.method() == http::verb::options) return preflight(req);
    if (m.route == Route::NotFound) return make_response(req, http::status::not_found, {}, {});
    if (req.method() != m.method) {
        Response res = make_response(req, http::status::method_not_allowed, {}, {});
        res.set(http::field::allow, http::to_string(m.method));
        return res;
    }
    switch (m.route) {
        case Route::Health: return std::nullopt;  // answers either way; says whether the check passed
        case Route::Panic:
            if (admitted(app, req, target)) return std::nullopt;
            server_log().warn("POST /panic rejected (origin/token check failed)");
            return forbidden(req);
        case Route::Shutdown:
            if (admitted(app, req, target)) return std::nullopt;
            server_log().warn("POST /shutdown rejected (origin/token check failed)");
            return forbidden(req);
        case Route::Ws:
        case Route::Viz:
            if (!is_valid_upgrade(req)) {
                return make_response(req, http::status::bad_request, "text/plain; charset=utf-8",
                                     "Invalid WebSocket upgrade request");
            }
            if (admitted(app, req, target)) return std::nullopt;
            server_log().warn(m.route == Route::Ws ? "WS /ws upgrade rejected (origin/token check failed)"
                                            : "WS /viz upgrade rejected (origin/token check failed)");
            return forbidden(req);
        case Route::Asset:
            if (admitted(app, req, target)) return std::nullopt;
            server_log().warn("GET /asset rejected (origin/token check failed)");
            return forbidden(req);
        case Route::NotFound: break;
    }
    return make_response(req, http::status::not_found, {}, {});
}

// Runs an admitted plain HTTP route.
Response run_route(const AppState& app, const Request& req, const Target& target, const Match& m) {
    switch (m.route) {
        case Route::Health:
            return json_response(req, health_body(app, admitted(app, req, target), core::engine_clock_ms(),
                                                  current_process_id()));
        case Route::Panic: return json_response(req, panic_route(app));
        case Route::Shutdown: return json_response(req, shutdown_route(app));
        case Route::Asset:
            // A known asset is streamed by serve_connection; only the miss
            // comes here.
            return make_response(req, http::status::not_found, "text/plain; charset=utf-8", "unknown asset");
        default: return make_response(req, http::status::not_found, {}, {});
    }
}

// The asset of GET /asset/:hash: from the table at once, or read from the
// decoded-asset cache on the blocking pool, never on a runtime thread.
asio::awaitable<audio::SharedDecodedAudio> find_asset_for_get(const ServerShared& shared, std::string hash) {
    AssetTable& table = *shared.app.assets;
    if (auto audio = find_asset(table, hash)) co_return audio;
    const auto load = [&table, &hash] { return find_or_load_asset(table, hash, load_engine_asset); };
    if (!shared.session.blocking) co_return load();
    co_return co_await asio::co_spawn(
        shared.session.blocking, [&]() -> asio::awaitable<audio::SharedDecodedAudio> { co_return load(); },
        asio::use_awaitable);
}

// Sends an asset as a 32-bit float WAV file: the 56-byte header, then the
// shared samples themselves in pieces of at most kAssetPieceBytes, so a
// request holds no copy of the asset however large it is and however many
// requests run at once. False when the connection failed.
constexpr std::size_t kAssetPieceBytes = 256U << 10;

asio::awaitable<bool> write_asset_wav(beast::tcp_stream& stream, const Request& req, const audio::DecodedAudio& audio,
                                      std::chrono::milliseconds piece_timeout) {
    const std::uint64_t n = audio.samples.size();
    const auto header = wav_f32_header(n, audio.sample_rate, audio.channels);
    const auto* samples = reinterpret_cast<const std::uint8_t*>(audio.samples.data());
    const std::uint64_t sample_bytes = 4 * n;

    http::response<http::buffer_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "kv-engine");
    res.set(http::field::content_type, "audio/wav");
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_expose_headers, "*");
    res.set(http::field::vary, kVary);
    res.keep_alive(req.keep_alive());
    res.content_length(header.size() + sample_bytes);
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    stream.expires_after(piece_timeout);
    if (auto [ec, wn] = co_await http::async_write_header(stream, sr, use_tuple); ec) co_return false;

    std::uint64_t at = 0;
    bool header_sent = false;
    for (;;) {
        // The serializer only reads the piece.
        if (!header_sent) {
            res.body().data = const_cast<std::uint8_t*>(header.data());
            res.body().size = header.size();
            header_sent = true;
        } else {
            const std::uint64_t piece = std::min<std::uint64_t>(kAssetPieceBytes, sample_bytes - at);
            res.body().data = const_cast<std::uint8_t*>(samples + at);
            res.body().size = static_cast<std::size_t>(piece);
            at += piece;
        }
        res.body().more = at < sample_bytes;
        stream.expires_after(piece_timeout);
        auto [ec, wn] = co_await http::async_write(stream, sr, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
        if (!res.body().more) co_return true;
    }
}

// Before closing a connection whose request body was left unread: stop
// sending, then read and drop what the client still sends for a short,
// bounded while, so the reply is not lost to a reset. Memory stays at one
// small buffer.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> sink{};
    std::size_t drained = 0;
    while (drained < (std::size_t{4} << 20)) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
        drained += n;
    }
    stream.socket().close(ec);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerShared> shared,
                                       ConnectionSlot slot) {
    (void)slot;
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) web_log().warn("could not disable Nagle's algorithm on a connection: {}", ec.message());
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const AppState& app = shared->app;
    const ServerLimits& limits = shared->limits;

    for (;;) {
        // No limit while the header is read (a declared length beyond one
        // would fail the header itself): a body is read only when its
        // declared length is within the discard size.
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        // Room for long paths such as /asset/<hash>: an over-long hash gets
        // its 404 instead of a dropped connection.
        parser.header_limit(64 * 1024);
        // The header (or, between keep-alive requests, the next one) must
        // come in time; a slow or silent client loses its connection.
        stream.expires_after(limits.header_timeout);
        auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (rec) break;
        const Request& head = parser.get();
        const Target target = split_target(std::string_view(head.target().data(), head.target().size()));
        const Match m = match_route(target.path);
        std::optional<Response> res = screen_request(*shared, head, target, m);

        // No route takes a body. A small declared one is read and dropped; any
        // other is never read, and the connection closes after the reply.
        bool close_after = false;
        if (!parser.is_done()) {
            const auto length = parser.content_length();
            if (length && *length <= limits.body_discard_bytes) {
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
                if (bec) break;
            } else {
                close_after = true;
                if (!res) {
                    res = make_response(head, http::status::payload_too_large, "text/plain; charset=utf-8",
                                        "request body not accepted");
                }
            }
        }
        if (!res) {
            if (m.route == Route::Ws || m.route == Route::Viz) {
                co_await upgrade(std::move(stream), parser.release(), app, m.route, shared->session);
                co_return;
            }
            if (m.route == Route::Asset) {
                const auto audio = co_await find_asset_for_get(*shared, decode_component(m.param, false));
                if (audio) {
                    const bool keep_alive = parser.get().keep_alive();
                    if (!co_await write_asset_wav(stream, parser.get(), *audio, limits.header_timeout)) break;
                    if (!keep_alive) break;
                    continue;
                }
            }
            if ((m.route == Route::Panic || m.route == Route::Shutdown) && shared->session.blocking) {
                // These wait for the audio thread's stop acknowledgement:
                // never on a runtime thread.
                res = co_await asio::co_spawn(
                    shared->session.blocking,
                    [&]() -> asio::awaitable<Response> { co_return run_route(app, parser.get(), target, m); },
                    asio::use_awaitable);
            } else {
                res = run_route(app, parser.get(), target, m);
            }
        }
        if (close_after) res->keep_alive(false);
        const bool keep_alive = res->keep_alive();
        stream.expires_after(limits.header_timeout);
        auto [wec, n] = co_await http::async_write(stream, *res, use_tuple);
        if (wec) break;
        if (close_after) {
            co_await lingering_close(stream);
            co_return;
        }
        if (!keep_alive) break;
    }
    error_code sec;
    stream.socket().shutdown(tcp::socket::shutdown_send, sec);
}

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
        asio::co_spawn(ex, serve_connection(std::move(socket), shared, ConnectionSlot(shared)),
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
    if (!own || !kill_stale_engine(*pid, *own)) {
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
