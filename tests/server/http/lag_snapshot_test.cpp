// Clients that fell behind the event stream are resynchronised with a
// snapshot written once for all of them, off the connection runtimes: while
// it is being written, a new client is still accepted and greeted, and after
// it every lagged client goes on with the events sent later.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/server_client.hpp"
#include "../support/snapshot_gate.hpp"
#include "server/context/event_text.hpp"

namespace kv::server {
namespace {

using namespace std::chrono_literals;
using test::ServerTest;
using test::WsClient;

using test::OpenGateOnExit;
using test::SnapshotGate;

bool is_event(const test::WsMessage& m, std::string_view name) {
    const std::string prefix = R"({"event":")" + std::string(name) + "\"";
    return m.text && std::string_view(m.data).starts_with(prefix);
}

TEST_F(ServerTest, LaggedClientsShareOneSnapshotWhileANewClientIsGreeted) {
    auto gate = std::make_shared<SnapshotGate>();
    ServerLimits limits;
    limits.before_snapshot_text = [gate] { gate->pass(); };
    // A session takes no event while a large one waits to be written.
    limits.session_outgoing_bytes = std::size_t{256} << 10;
    start({}, /*event_capacity=*/16, limits);
    const OpenGateOnExit release{*gate};
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    const std::size_t other_receivers = app().event_tx.send(make_event_text(R"({"event":"PROBE"})"));

    constexpr std::size_t kLagging = 8;
    std::vector<std::unique_ptr<WsClient>> lagging;
    for (std::size_t i = 0; i < kLagging; ++i) {
        lagging.push_back(std::make_unique<WsClient>(port(), "/ws", test::HeaderList{}, 120s));
        lagging.back()->greeting();
    }
    // More than the loopback connection's buffers hold: every session takes
    // it, and then nothing more until its client reads.
    const EventText stopper =
        make_event_text(R"({"event":"STOPPER","pad":")" + std::string(std::size_t{32} << 20, 'x') + R"("})");
    const std::weak_ptr<const EventBody> stopper_alive = stopper.body();
    ASSERT_EQ(app().event_tx.send(stopper), kLagging + other_receivers);
    const long held_by_sessions = static_cast<long>(kLagging) + (other_receivers > 0 ? 1 : 0);
    ASSERT_TRUE(test::wait_until([&] { return stopper_alive.use_count() == held_by_sessions + 1; }, 60s));

    // Every session falls behind by more than the broadcast keeps, and is
    // resynchronised once its client reads again.
    gate->arm();
    for (int i = 0; i < 64; ++i) {
        app().event_tx.send(make_event_text(R"({"event":"BULK","i":)" + std::to_string(i) + "}"));
    }
    std::vector<std::future<bool>> resynced;
    for (auto& client : lagging) {
        resynced.push_back(std::async(std::launch::async, [&c = *client] {
            return c.read_until([](const test::WsMessage& m) { return is_event(m, "SNAPSHOT"); }, 120s)
                .has_value();
        }));
    }
    ASSERT_TRUE(gate->wait_held());
    const bool all_asked = test::wait_until(
        [&] { return logs.count_starting_with("resynchronizing with a full snapshot") == kLagging; }, 60s);

    // While that one text is held, a new client is accepted and greeted.
    auto newcomer = std::async(std::launch::async, [&] { return WsClient(port()).greeting(); });
    const bool greeted = newcomer.wait_for(60s) == std::future_status::ready;
    gate->open();
    EXPECT_TRUE(all_asked) << logs.count_starting_with("resynchronizing with a full snapshot");
    ASSERT_TRUE(greeted);
    EXPECT_EQ(newcomer.get(), std::make_pair(std::string("SNAPSHOT"), std::string("CAPABILITIES")));
    for (auto& r : resynced) EXPECT_TRUE(r.get());
    // One text for the eight lagged clients, one for the new client.
    EXPECT_EQ(gate->passes(), 2U);

    // Behind its snapshot each lagged client gets what is sent later.
    app().event_tx.send(make_event_text(R"({"event":"MARKER_FOR_TEST"})"));
    for (auto& client : lagging) {
        EXPECT_TRUE(client->read_until([](const test::WsMessage& m) { return is_event(m, "MARKER_FOR_TEST"); }, 60s)
                        .has_value());
    }
}

}  // namespace
}  // namespace kv::server
