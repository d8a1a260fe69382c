// Clients for tests that drive the server over real loopback sockets: one
// HTTP request, a WebSocket client, a polling wait and a fixture that runs a
// server in this process on a free port.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "server/http/server.hpp"
#include "test_app.hpp"

namespace kv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using server::AppState;
using server::ServerConfig;
using server::ServerInstance;

inline void set_receive_timeout(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct HttpReply {
    unsigned status = 0;
    std::string body;
    http::response<http::string_body> raw;
};

inline HttpReply request(std::uint16_t port, http::verb method, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    set_receive_timeout(sock, 10);
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    http::write(sock, req);
    beast::flat_buffer buf;
    HttpReply reply;
    http::read(sock, buf, reply.raw);
    reply.status = reply.raw.result_int();
    reply.body = reply.raw.body();
    return reply;
}

class WsClient {
  public:
    WsClient(std::uint16_t port, const std::string& target = "/ws",
             std::vector<std::pair<std::string, std::string>> headers = {})
        : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        set_receive_timeout(ws_.next_layer(), 20);
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (auto& [k, v] : headers) req.set(k, v);
        }));
        ws_.read_message_max(0);
        ws_.handshake("127.0.0.1", target);
    }

    std::string read() {
        beast::flat_buffer buf;
        ws_.read(buf);
        return beast::buffers_to_string(buf.data());
    }
    nlohmann::json read_json() { return nlohmann::json::parse(read()); }
    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    void close() { ws_.close(websocket::close_code::normal); }
    // Drops the connection without a Close frame.
    void drop() {
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
    }
    // Reads the two greeting frames; returns their event names.
    std::pair<std::string, std::string> greeting() {
        auto a = read_json();
        auto b = read_json();
        last_caps_ = b;
        return {a["event"].get<std::string>(), b["event"].get<std::string>()};
    }
    nlohmann::json last_caps_;

  private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class ServerTest : public ::testing::Test {
  protected:
    void start(std::string token = {}, std::size_t event_capacity = 512,
               server::ServerLimits limits = {}) {
        // Captures made later hook in without touching a logger the
        // server's threads are using.
        for (const auto target : {core::LogTarget::ServerRoutes, core::LogTarget::Web}) LogCapture{target};
        app_ = make_test_app(std::move(token), {"https://studio.example"}, event_capacity);
        ServerConfig config;
        config.port = 0;
        config.threads = 4;
        config.limits = limits;
        auto server = ServerInstance::start(app_->app(), config);
        ASSERT_TRUE(server.has_value()) << server.error().message;
        server_ = std::move(*server);
    }
    void TearDown() override {
        if (server_) server_->stop();
    }
    std::uint16_t port() const { return server_->port(); }
    AppState& app() { return app_->app(); }

    std::unique_ptr<TestApp> app_;
    std::unique_ptr<ServerInstance> server_;
};

}  // namespace kv::test
