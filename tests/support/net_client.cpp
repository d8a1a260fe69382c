/*
 * Gives tests blocking HTTP, WebSocket and raw TCP clients that talk to a server on the local
 * machine. request opens a connection for one exchange and returns the reply whatever its status.
 * WsClient connects and shakes hands in its constructor, and its reading methods all go through
 * one shared buffer, handing out copies of each message. RawConnection sends bytes exactly as
 * given, for input a proper HTTP client would not produce.
 */
#include "net_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>

namespace kv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

http::verb verb_of(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return http::verb::get;
        case HttpMethod::Post: return http::verb::post;
        case HttpMethod::Options: return http::verb::options;
    }
    // Reached only by a value outside the enumerators.
    return http::verb::get;
}

bool same_name(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

}  // namespace

// Returns the first match, ignoring case as HTTP names require. A missing header and an empty one
// both give an empty string.
std::string HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return v;
    }
    return {};
}

void set_receive_timeout(int fd, std::chrono::seconds limit) {
    // Whole seconds only, and a limit of zero means no time-out at all to the socket.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HttpReply request(std::uint16_t port, HttpMethod method, const std::string& target, const HeaderList& headers) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(loopback(port));
    set_receive_timeout(sock.native_handle(), std::chrono::seconds(10));
    http::request<http::empty_body> req{verb_of(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    // set replaces an existing field, so a caller can override Host, and of two entries with the
    // same name the last is sent.
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body limit, which would make large replies fail.
    parser.body_limit(boost::none);
    http::read(sock, buf, parser);
    auto res = parser.release();
    HttpReply reply;
    reply.status = res.result_int();
    for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = std::move(res.body());
    return reply;
}

bool connection_refused(std::uint16_t port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(loopback(port), ec);
    // Only an active refusal counts; a successful connection or another error gives false.
    return ec == asio::error::connection_refused;
}

struct WsClient::Impl {
    asio::io_context ioc;
    // Built on ioc, so it must be declared after it; members are destroyed in reverse, which ends
    // the stream first.
    websocket::stream<tcp::socket> ws{ioc};
    // One read buffer for every message: a fresh one grew in steps (each a
    // reallocation and a copy) and was mapped anew for every large binary
    // frame, which cost more processor time than the engine's own work in
    // tests that read hundreds of megabytes of job results.
    beast::flat_buffer buffer;

    // The next message; false on a read error (or the receive time-out).
    bool read_next(WsMessage& out, beast::error_code& ec) {
        // ws.read appends to the buffer, so leftovers would become the start of the next message.
        buffer.clear();
        ws.read(buffer, ec);
        if (ec) return false;
        out.text = ws.got_text();
        out.data = beast::buffers_to_string(buffer.data());
        buffer.clear();
        return true;
    }
};

WsClient::WsClient(std::uint16_t port, const std::string& target, const HeaderList& headers,
                   std::chrono::seconds read_timeout)
    : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    ws.next_layer().connect(loopback(port));
    set_receive_timeout(ws.next_layer().native_handle(), read_timeout);
    // Captures the headers by value because the stream keeps the decorator beyond this statement.
    // It must be set before the handshake, whose request it fills in.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // Zero removes the limit on message size.
    ws.read_message_max(0);
    ws.handshake("127.0.0.1", target);
}

WsClient::~WsClient() = default;

WsMessage WsClient::read_message() {
    WsMessage m;
    beast::error_code ec;
    if (!impl_->read_next(m, ec)) throw beast::system_error(ec);
    return m;
}

std::string WsClient::read() { return read_message().data; }

nlohmann::json WsClient::read_json() { return nlohmann::json::parse(read()); }

void WsClient::send(std::string_view text) {
    // The stream keeps its text or binary mode between writes, so both send methods set it each
    // time.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text.data(), text.size()));
}

void WsClient::send_binary(std::span<const std::uint8_t> bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes.data(), bytes.size()));
}

void WsClient::close() { impl_->ws.close(websocket::close_code::normal); }

// Ends the TCP connection without a WebSocket close frame, unlike close. Errors are ignored, since
// the peer may already be gone.
void WsClient::drop() {
    beast::error_code ec;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
}

// Consumes exactly two messages, so call it before other reads. The second one is kept in
// last_caps_.
std::pair<std::string, std::string> WsClient::greeting() {
    auto a = read_json();
    auto b = read_json();
    last_caps_ = b;
    return {a["event"].get<std::string>(), b["event"].get<std::string>()};
}

std::optional<WsMessage> WsClient::read_until(const std::function<bool(const WsMessage&)>& want,
                                              std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    // The deadline is checked only between messages, so a read that blocks can overrun it.
    // Messages that do not match are discarded.
    while (Clock::now() < end) {
        WsMessage m;
        beast::error_code ec;
        if (!impl_->read_next(m, ec)) return std::nullopt;
        if (want(m)) return m;
    }
    return std::nullopt;
}

nlohmann::json WsClient::wait(const std::function<bool(const nlohmann::json&)>& want,
                              std::chrono::milliseconds within, std::vector<nlohmann::json>* skipped) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
        WsMessage m;
        beast::error_code ec;
        if (!impl_->read_next(m, ec)) return nullptr;
        if (!m.text) continue;
        // Parsing without exceptions yields a discarded value for bad JSON, which the object check
        // then passes over.
        auto ev = nlohmann::json::parse(m.data, nullptr, false);
        if (!ev.is_object()) continue;
        if (want(ev)) return ev;
        // Collects only JSON objects that did not match, in order of arrival; binary and malformed
        // messages are not recorded.
        if (skipped != nullptr) skipped->push_back(std::move(ev));
    }
    return nullptr;
}

nlohmann::json WsClient::wait_event(std::string_view name, std::chrono::milliseconds within,
                                    std::vector<nlohmann::json>* skipped) {
    return wait([name](const nlohmann::json& e) { return e.value("event", "") == name; }, within, skipped);
}

namespace {

// One context for every raw connection: each context holds descriptors of
// its own, and tests open a thousand raw connections at once. Its sockets
// are only used synchronously, so it never runs.
asio::io_context& raw_context() {
    static asio::io_context context;
    return context;
}

}  // namespace

struct RawConnection::Impl {
    tcp::socket sock{raw_context()};
    // Kept across calls because a read may take in bytes of the following response, which the next
    // read_status then needs.
    beast::flat_buffer buffer;
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->sock.connect(loopback(port));
    set_receive_timeout(impl_->sock.native_handle(), std::chrono::seconds(10));
}

RawConnection::~RawConnection() = default;

bool RawConnection::send(std::string_view data) {
    while (!data.empty()) {
        // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that would end the test process.
        const auto n = ::send(impl_->sock.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

unsigned RawConnection::read_status() {
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(impl_->sock, impl_->buffer, res, ec);
    // Marks the test as failed but lets it go on, with 0 as the status.
    if (ec) ADD_FAILURE() << "reading the response: " << ec.message();
    return ec ? 0U : res.result_int();
}

bool RawConnection::closed_by_server() {
    char c = 0;
    const auto n = ::recv(impl_->sock.native_handle(), &c, 1, 0);
    // Zero is an orderly close, and errors such as a reset count as closed too. EAGAIN means the
    // receive time-out passed with the connection still open. A byte that does arrive is consumed
    // and gives false.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace kv::test
