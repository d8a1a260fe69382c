// A reply meant for one client costs only that client: its routing is read
// once, where the reply is made, and every other session drops it by the
// address it carries without looking at its bytes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/server_client.hpp"
#include "server/context/event_routing.hpp"
#include "server/context/event_text.hpp"
#include "server/http/ws_doorbell.hpp"

namespace kv::server {
namespace {

using test::ServerTest;
using test::WsClient;

TEST_F(ServerTest, AReplyIsReadForItsRoutingOnceHoweverManyClientsListen) {
    start();
    WsClient asker(port());
    asker.greeting();
    std::vector<std::unique_ptr<WsClient>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<WsClient>(port()));
        others.back()->greeting();
    }
    ASSERT_TRUE(test::wait_until([&] { return app().ws_clients->load() == 5; }));

    const std::uint64_t before = event_routing_reads();
    asker.send(R"({"action":"NOT_A_COMMAND"})");
    ASSERT_FALSE(asker.wait_event("ENGINE_UNSUPPORTED_ACTION").is_null());
    // Sent behind the reply: a session that has forwarded the marker has
    // taken the reply off the broadcast before it.
    app().event_tx.send(make_event_text(R"({"event":"MARKER_FOR_TEST"})"));
    for (auto& other : others) {
        std::vector<nlohmann::json> passed;
        ASSERT_FALSE(other->wait_event("MARKER_FOR_TEST", std::chrono::seconds(30), &passed).is_null());
        for (const auto& e : passed) EXPECT_NE(e.value("event", ""), "ENGINE_UNSUPPORTED_ACTION");
    }
    // The reply and the marker, each read once where it was made: not once
    // more by any of the five sessions, nor by their wake filters.
    EXPECT_EQ(event_routing_reads() - before, 2U);
}

// A reply is made on its client's connection thread: the session is woken
// there without its doorbell's descriptor, which is for other threads.
TEST_F(ServerTest, ARepliesOwnSessionIsWokenWithoutItsDoorbell) {
    start();
    WsClient asker(port());
    asker.greeting();
    ASSERT_TRUE(test::wait_until([&] { return app().ws_clients->load() == 1; }));
    constexpr std::uint64_t kCommands = 40;
    const std::uint64_t before = net::ws::ThreadRing::writes();
    for (std::uint64_t i = 0; i < kCommands; ++i) {
        asker.send(R"({"action":"NOT_A_COMMAND"})");
        ASSERT_FALSE(asker.wait_event("ENGINE_UNSUPPORTED_ACTION").is_null());
    }
    // Other threads' events may ring it now and then; one ring per reply is
    // what the descriptor cost before.
    EXPECT_LT(net::ws::ThreadRing::writes() - before, kCommands / 2);
}

}  // namespace
}  // namespace kv::server
