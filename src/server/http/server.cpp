// The HTTP side of the control server: the listener with its port reclaim,
// one task per connection (HTTP/1.1 keep-alive, upgrade to WebSocket on /ws
// and /viz), the router, the CORS layer and the route handlers' HTTP form.
#include "server/http/server.hpp"

#include <charconv>
#include <future>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/util/engine_clock.hpp"
#include "platform/paths.hpp"
#include "platform/process_exit.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/publish/server_tasks.hpp"
#include "server/reclaim/stale_process.hpp"
#include "server/caps/capabilities.hpp"
#include "server/caps/env_text.hpp"
#include "server/http/net.hpp"
#include "server/http/origin_check.hpp"
#include "server/http/routes.hpp"

namespace kv::server {
namespace {

using namespace net;  // NOLINT: the networking aliases
using boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }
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

struct ServerShared {
    AppState app;
};

bool admitted(const AppState& app, const Request& req, const Target& target) {
    return check_origin_and_token(*app.token, *app.extra_origins,
                                  RequestCredentials{first_origin(req), &target.query});
}

// Upgrades the request to a WebSocket and runs the route's session.
asio::awaitable<void> upgrade(beast::tcp_stream stream, Request req, AppState app, Route route) {
    WsStream ws(std::move(stream));
    ws.read_message_max(kMaxMessageBytes);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "kv-engine"); }));
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;  // the connection dropped around the 101
    if (route == Route::Ws) {
        co_await run_ws_session(std::move(ws), std::move(app));
    } else {
        co_await run_viz_session(std::move(ws), std::move(app));
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerShared> shared) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) web_log().warn("could not disable Nagle's algorithm on a connection: {}", ec.message());
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const AppState& app = shared->app;

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        // Room for long paths such as /asset/<hash>: an over-long hash gets
        // its 404 instead of a dropped connection.
        parser.header_limit(64 * 1024);
        auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (rec) break;
        Request req = parser.release();
        Target target = split_target(std::string_view(req.target().data(), req.target().size()));

        std::optional<Response> res;
        if (req.method() == http::verb::options) {
            res = preflight(req);
        } else {
            const Match m = match_route(target.path);
            if (m.route == Route::NotFound) {
                res = make_response(req, http::status::not_found, {}, {});
            } else if (req.method() != m.method) {
                res = make_response(req, http::status::method_not_allowed, {}, {});
                res->set(http::field::allow, http::to_string(m.method));
            } else {
                switch (m.route) {
                    case Route::Health: {
                        const bool ok = admitted(app, req, target);
                        res = json_response(req, health_body(app, ok, core::engine_clock_ms(),
                                                             current_process_id()));
                        break;
                    }
                    case Route::Panic:
                        if (!admitted(app, req, target)) {
                            log().warn("POST /panic rejected (origin/token check failed)");
                            res = forbidden(req);
                        } else {
                            res = json_response(req, panic_route(app));
                        }
                        break;
                    case Route::Shutdown:
                        if (!admitted(app, req, target)) {
                            log().warn("POST /shutdown rejected (origin/token check failed)");
                            res = forbidden(req);
                        } else {
                            res = json_response(req, shutdown_route(app));
                        }
                        break;
                    case Route::Ws:
                    case Route::Viz:
                        if (!is_valid_upgrade(req)) {
                            res = make_response(req, http::status::bad_request, "text/plain; charset=utf-8",
                                                "Invalid WebSocket upgrade request");
                        } else if (!admitted(app, req, target)) {
                            log().warn(m.route == Route::Ws ? "WS /ws upgrade rejected (origin/token check failed)"
                                                            : "WS /viz upgrade rejected (origin/token check failed)");
                            res = forbidden(req);
                        } else {
                            co_await upgrade(std::move(stream), std::move(req), app, m.route);
                            co_return;
                        }
                        break;
                    case Route::Asset:
                        if (!admitted(app, req, target)) {
                            log().warn("GET /asset rejected (origin/token check failed)");
                            res = forbidden(req);
                        } else {
                            const std::string hash = decode_component(m.param, false);
                            auto wav = asset_wav(*app.assets, hash, load_engine_asset);
                            res = wav ? make_response(req, http::status::ok, "audio/wav", std::move(*wav))
                                      : make_response(req, http::status::not_found, "text/plain; charset=utf-8",
                                                      "unknown asset");
                        }
                        break;
                    case Route::NotFound: break;
                }
            }
        }
        const bool keep_alive = res->keep_alive();
        auto [wec, n] = co_await http::async_write(stream, *res, use_tuple);
        if (wec || !keep_alive) break;
    }
    error_code sec;
    stream.socket().shutdown(tcp::socket::shutdown_send, sec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerShared> shared) {
    auto& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors and the like: wait a little and go on.
            web_log().warn("accept failed: {}", ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        const auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_connection(std::move(socket), shared), asio::detached);
    }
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
    static constexpr std::string_view kProbe = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kProbe), use_tuple);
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
            log().info("port {} is served by a healthy kv-engine — deferring to it", endpoint.port());
            result.outcome = BindOutcome::HealthyPeer;
            co_return result;
        }
        if (attempt < 11) co_await sleep_for(std::chrono::milliseconds(500));
    }
    const auto pid = config.data_dir.empty() ? std::nullopt : read_engine_pid(config.data_dir);
    if (!pid) {
        log().error(
            "port {} is held by something that will not answer /health, and no engine.pid was recorded — "
            "cannot tell what to reclaim",
            endpoint.port());
        co_return result;
    }
    const auto own = process_image_path(current_process_id());
    if (!own || !kill_stale_engine(*pid, *own)) {
        log().error("pid {} is not a reclaimable kv-engine — leaving port {} alone", *pid, endpoint.port());
        co_return result;
    }
    log().warn("terminated wedged kv-engine (pid {}) — it was holding port {} unserved", *pid, endpoint.port());
    for (int retry = 0; retry < 20; ++retry) {
        co_await sleep_for(std::chrono::milliseconds(250));
        if (!try_bind(acceptor, endpoint)) co_return BindResult{BindOutcome::Bound, {}};
    }
    co_return result;
}

unsigned thread_count(const ServerConfig& config) {
    if (config.threads != 0) return config.threads;
    return std::max(1U, std::thread::hardware_concurrency());
}

tcp::endpoint endpoint_of(const ServerConfig& config, error_code& ec) {
    const auto address = asio::ip::make_address(config.host, ec);
    return tcp::endpoint(address, config.port);
}

}  // namespace

// ---- in-process instance ----------------------------------------------------

struct ServerInstance::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::shared_ptr<ServerShared> shared;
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
    impl->shared = std::make_shared<ServerShared>(ServerShared{std::move(app)});
    asio::co_spawn(impl->ioc, accept_loop(impl->acceptor, impl->shared), asio::detached);
    const unsigned n = thread_count(config);
    for (unsigned i = 0; i < n; ++i) impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
    return std::unique_ptr<ServerInstance>(new ServerInstance(std::move(impl)));
}

std::uint16_t ServerInstance::port() const { return impl_->port; }

void ServerInstance::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
}

// ---- the engine's server stage -----------------------------------------------

core::Status run_server(asio::io_context& io, ServerInputs inputs) {
    const auto extra = env_text("KV_ENGINE_EXTRA_ORIGINS");
    AssembledState assembled = assemble_app_state(std::move(inputs), parse_extra_origins(extra.value_or("")));

    start_server_publishers(io, assembled.app);

    ServerConfig config;
    config.data_dir = platform::data_dir();
    error_code ec;
    const auto endpoint = endpoint_of(config, ec);
    auto shared = std::make_shared<ServerShared>(ServerShared{assembled.app});
    auto acceptor = std::make_shared<tcp::acceptor>(io);

    // The serving task reports here when it ends; in normal operation it
    // never does and the process ends through the engine's exit task.
    std::promise<core::Error> ended;
    auto ended_future = ended.get_future();

    asio::co_spawn(
        io,
        [&config, endpoint, shared, acceptor, ended = std::move(ended)]() mutable -> asio::awaitable<void> {
            const BindResult bound = co_await bind_or_reclaim(*acceptor, endpoint, config);
            if (bound.outcome != BindOutcome::Bound) {
                log().error(
                    "Cannot bind 127.0.0.1:{} ({}) — another kv-engine is already running on this machine. "
                    "Exiting.",
                    config.port, bound.first_error);
                if (bound.outcome == BindOutcome::HealthyPeer) {
                    core::flush_logs();
                    platform::exit_process_now(0);
                }
                ended.set_value(core::Error{"Cannot bind 127.0.0.1:" + std::to_string(config.port) + " (" +
                                            bound.first_error + ")"});
                co_return;
            }
            write_engine_pid(config.data_dir, current_process_id());
            log().info("Listening on http://127.0.0.1:{} (ws auth: {})", config.port,
                       shared->app.token->empty() ? "OFF — dev only" : "on");
            co_await accept_loop(*acceptor, shared);
            ended.set_value(core::Error{"the control server stopped accepting connections"});
        },
        asio::detached);

    // `config`, `assembled` (with the two held broadcast receivers) and the
    // task's state live on this frame for as long as the server serves.
    return std::unexpected(ended_future.get());
}

}  // namespace kv::server
