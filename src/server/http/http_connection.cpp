// One connection of the control server: the request's parts, the router,
// the CORS layer, the screening of each request, the plain routes' HTTP
// form, the asset download and the upgrade to a WebSocket session.
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/engine_clock.hpp"
#include "platform/process_exit.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/caps/capabilities.hpp"
#include "server/context/log_excerpt.hpp"
#include "server/http/host_check.hpp"
#include "server/http/origin_check.hpp"
#include "server/http/routes.hpp"
#include "server/http/server_shared.hpp"
#include "server/reclaim/stale_process.hpp"

namespace kv::server::httpd {
namespace {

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
}  // namespace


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

}  // namespace kv::server::httpd
