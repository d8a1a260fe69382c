// The /viz socket over real loopback sockets: the newest visualisation frame
// per client, client messages ignored, Close ends the session.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "../../support/net_client.hpp"
#include "../support/test_app.hpp"
#include "server/http/server.hpp"

namespace kv::server {
namespace {

// A /viz client that expects binary frames.
class VizClient {
public:
    explicit VizClient(std::uint16_t port) : ws_(port, "/viz", {}, std::chrono::seconds(10)) {}
    VizFrameBytes read() {
        const auto m = ws_.read_message();
        EXPECT_FALSE(m.text);
        return VizFrameBytes(m.data.begin(), m.data.end());
    }
    test::WsClient& ws() { return ws_; }

private:
    test::WsClient ws_;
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
        config.viz_readers = viz_readers_;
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
    std::shared_ptr<std::atomic<std::uint32_t>> viz_readers_;  // none: not counted
};

TEST_F(VizSocket, NewFramesReachTheClientAndItsMessagesAreIgnored) {
    VizClient client(server_->port());
    ASSERT_TRUE(wait_for_readers(2));
    // Nothing was published since start-up: the client waits for a frame.
    tx_.publish(VizFrameBytes{0xA5, 1});
    EXPECT_EQ(client.read(), (VizFrameBytes{0xA5, 1}));
    client.ws().send(R"({"action":"PLAY"})");
    client.ws().send_binary(std::vector<std::uint8_t>{0x01, 0x02});
    tx_.publish(VizFrameBytes{0xA5, 2});
    EXPECT_EQ(client.read(), (VizFrameBytes{0xA5, 2}));

    // Close ends the session and its reader leaves the channel.
    client.ws().close();
    EXPECT_TRUE(wait_for_readers(1));
}

TEST_F(VizSocket, ALateClientGetsTheNewestFrameAtOnce) {
    tx_.publish(VizFrameBytes{0xA5, 3});
    tx_.publish(VizFrameBytes{0xA5, 4});
    VizClient client(server_->port());
    EXPECT_EQ(client.read(), (VizFrameBytes{0xA5, 4}));
}

// With the audio side's reader count wired, sessions count themselves, and
// the first reader after a time without any skips the frame the channel held
// (built before the audio side stopped building) and gets the next one.
class VizSocketCounted : public VizSocket {
protected:
    void SetUp() override {
        viz_readers_ = readers_;
        VizSocket::SetUp();
    }
    bool wait_for_count(std::uint32_t n) {
        for (int i = 0; i < 400; ++i) {
            if (readers_->load() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::shared_ptr<std::atomic<std::uint32_t>> readers_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

TEST_F(VizSocketCounted, TheFirstReaderWaitsForAFreshFrameAndLaterOnesGetTheNewestAtOnce) {
    tx_.publish(VizFrameBytes{0xA5, 5});  // from before anyone read: stale
    auto first = std::make_unique<VizClient>(server_->port());
    ASSERT_TRUE(wait_for_count(1));
    ASSERT_TRUE(wait_for_readers(2));
    tx_.publish(VizFrameBytes{0xA5, 6});
    EXPECT_EQ(first->read(), (VizFrameBytes{0xA5, 6}));

    // A second reader joins while frames flow: the newest is current.
    VizClient second(server_->port());
    EXPECT_EQ(second.read(), (VizFrameBytes{0xA5, 6}));
    EXPECT_TRUE(wait_for_count(2));

    // Every leave is counted, so the audio side stops when the last one goes.
    first->ws().close();
    EXPECT_TRUE(wait_for_count(1));
    second.ws().close();
    EXPECT_TRUE(wait_for_count(0));
    EXPECT_TRUE(wait_for_readers(1));
}

}  // namespace
}  // namespace kv::server
