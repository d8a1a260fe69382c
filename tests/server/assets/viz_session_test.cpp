// The /viz socket over real loopback sockets: the newest visualisation frame
// per client, client messages ignored, Close ends the session.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "../support/test_app.hpp"
#include "server/http/server.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class VizClient {
public:
    explicit VizClient(std::uint16_t port) : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{10, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1", "/viz");
    }
    VizFrameBytes read() {
        beast::flat_buffer buf;
        ws_.read(buf);
        EXPECT_TRUE(ws_.got_binary());
        const auto data = beast::buffers_to_string(buf.data());
        return VizFrameBytes(data.begin(), data.end());
    }
    websocket::stream<tcp::socket>& ws() { return ws_; }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
};

class VizSocket : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = core::latest_channel<VizFrameBytes>(VizFrameBytes{0xA5, 0});
        tx_ = std::move(tx);
        t_->app().viz_rx->value = std::move(rx);
        ServerConfig config;
        config.port = 0;
        config.threads = 2;
        auto started = ServerInstance::start(t_->app(), config);
        ASSERT_TRUE(started.has_value());
        server_ = std::move(*started);
    }
    void TearDown() override { server_->stop(); }

    // Waits until the channel has `n` readers (the template plus sessions).
    bool wait_for_readers(std::size_t n) {
        for (int i = 0; i < 400; ++i) {
            if (tx_.receiver_count() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::unique_ptr<test::TestApp> t_ = test::make_test_app();
    core::LatestSender<VizFrameBytes> tx_;
    std::unique_ptr<ServerInstance> server_;
};

TEST_F(VizSocket, NewFramesReachTheClientAndItsMessagesAreIgnored) {
    VizClient client(server_->port());
    ASSERT_TRUE(wait_for_readers(2));
    // Nothing was published since start-up: the client waits for a frame.
    tx_.publish(VizFrameBytes{0xA5, 1});
    EXPECT_EQ(client.read(), (VizFrameBytes{0xA5, 1}));
    client.ws().text(true);
    client.ws().write(asio::buffer(std::string(R"({"action":"PLAY"})")));
    client.ws().binary(true);
    client.ws().write(asio::buffer(std::string("\x01\x02", 2)));
    tx_.publish(VizFrameBytes{0xA5, 2});
    EXPECT_EQ(client.read(), (VizFrameBytes{0xA5, 2}));

    // Close ends the session and its reader leaves the channel.
    client.ws().close(websocket::close_code::normal);
    EXPECT_TRUE(wait_for_readers(1));
}

TEST_F(VizSocket, ALateClientGetsTheNewestFrameAtOnce) {
    tx_.publish(VizFrameBytes{0xA5, 3});
    tx_.publish(VizFrameBytes{0xA5, 4});
    VizClient client(server_->port());
    EXPECT_EQ(client.read(), (VizFrameBytes{0xA5, 4}));
}

}  // namespace
}  // namespace kv::server
