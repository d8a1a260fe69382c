// What a /ws session keeps once its client has gone: nothing.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/server_client.hpp"
#include "server/context/event_text.hpp"

namespace kv::server {
namespace {

using test::ServerTest;
using test::wait_until;
using test::WsClient;

using SentEvents = std::vector<std::weak_ptr<const EventBody>>;

std::size_t alive(const SentEvents& sent) {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [](const auto& w) { return !w.expired(); }));
}

// Until the events alive (kept by the broadcast for the session, queued,
// being written) stop changing: the session then takes nothing more. A
// session that is only slow looks the same for a while; the client then
// goes earlier, which the session must survive just as well.
void wait_until_the_session_stops_taking(const SentEvents& sent) {
    std::size_t last = alive(sent);
    int unchanged = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (unchanged < 10 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t now = alive(sent);
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
}

// A client that stops reading fills its socket, then its session's outgoing
// queue (by count: the byte budget is set out of reach), and the session
// waits for room. When the connection then fails under the writer, the
// session must still leave: the client is no longer counted, and no event
// stays alive for it (the broadcast would otherwise keep every later event
// for a reader that never reads again, and the queue its messages).
TEST_F(ServerTest, ASessionWaitingForRoomInItsQueueLeavesWhenItsClientGoes) {
    server::ServerLimits limits;
    limits.session_outgoing_bytes = std::size_t{1} << 30;
    start({}, /*event_capacity=*/16384, limits);
    auto a = std::make_unique<WsClient>(port());
    a->greeting();
    ASSERT_TRUE(wait_until([&] { return app().ws_clients->load() == 1; }));

    // 128 MiB: more than the loopback connection's buffers (up to 32 MiB of
    // receive buffer where the machine allows it) and the queue's 512
    // messages can take together.
    const std::string pad(std::size_t{16} << 10, 'x');
    SentEvents sent;
    for (int i = 0; i < 8192; ++i) {
        EventText text =
            make_event_text(R"({"event":"BULK","i":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("})");
        sent.push_back(text.body());
        app().event_tx.send(std::move(text));
    }
    wait_until_the_session_stops_taking(sent);
    ASSERT_GT(alive(sent), 512U);

    // Unread bytes on the client's side: the close resets the connection.
    a->drop();
    // The limits only bound a failing run: 64 MiB of events to let go
    // under a sanitizer on a loaded machine.
    constexpr std::chrono::seconds kLimit{120};
    EXPECT_TRUE(wait_until([&] { return app().ws_clients->load() == 0; }, kLimit));
    EXPECT_TRUE(wait_until([&] { return alive(sent) == 0; }, kLimit)) << alive(sent) << " events still alive";
    a.reset();
}

}  // namespace
}  // namespace kv::server
