// A new client's snapshot is written while the rest of the server goes on:
// the session lock is held for the copy only and the connection runtimes
// never wait for the text. What changes after the copy reaches the client
// as an event behind the snapshot.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/server_client.hpp"
#include "../support/snapshot_gate.hpp"
#include "core/session/session_state.hpp"

namespace kv::server {
namespace {

using test::ServerTest;
using test::WsClient;
using Json = nlohmann::json;

using test::OpenGateOnExit;
using test::SnapshotGate;

// ServerTest::start serves connections on four runtimes, taken in turn.
constexpr unsigned kConnectionRuntimes = 4;

bool has_track(const Json& snapshot, const std::string& id) {
    for (const auto& t : snapshot["state"]["tracks"]) {
        if (t["id"] == id) return true;
    }
    return false;
}

std::string add_track(const std::string& id) {
    return R"({"action":"ADD_TRACK","kind":"audio","name":"T","track_id":")" + id + R"("})";
}

TEST_F(ServerTest, OthersAreServedWhileANewClientsSnapshotIsWritten) {
    auto gate = std::make_shared<SnapshotGate>();
    ServerLimits limits;
    limits.before_snapshot_text = [gate] { gate->pass(); };
    start({}, 512, limits);
    const OpenGateOnExit release{*gate};
    const auto greeted = std::make_pair(std::string("SNAPSHOT"), std::string("CAPABILITIES"));

    WsClient early(port());
    ASSERT_EQ(early.greeting(), greeted);
    early.send(add_track("before"));
    ASSERT_FALSE(early.wait_event("TRACK_ADDED").is_null());

    gate->arm();
    WsClient held(port());
    ASSERT_TRUE(gate->wait_held());

    // While the held snapshot waits: a command that takes the session lock
    // is applied, and clients arriving now are greeted on every connection
    // runtime, the held client's one among them (connections take the
    // runtimes in turn). Both are waited for with a limit, and the writer
    // let go whatever happened: a socket read here would wait for good.
    early.send(add_track("during"));
    const bool applied = test::wait_until([&] {
        const std::unique_lock lock(app().engine_state->mutex, std::try_to_lock);
        return lock && core::find_track(app().engine_state->state, "during") != nullptr;
    });
    auto later = std::async(std::launch::async, [&] {
        std::vector<std::pair<std::string, std::string>> greetings;
        for (unsigned i = 0; i < kConnectionRuntimes; ++i) greetings.push_back(WsClient(port()).greeting());
        return greetings;
    });
    const bool later_greeted = later.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate->open();
    EXPECT_TRUE(applied);
    EXPECT_TRUE(later_greeted);
    EXPECT_EQ(later.get(), decltype(later.get())(kConnectionRuntimes, greeted));

    const Json snapshot = held.read_json();
    ASSERT_EQ(snapshot["event"], "SNAPSHOT");
    EXPECT_TRUE(has_track(snapshot, "before"));
    EXPECT_FALSE(has_track(snapshot, "during"));  // applied after the copy
    EXPECT_EQ(held.read_json()["event"], "CAPABILITIES");
    // ... so it comes as an event, once; the track added before the copy
    // does not come again.
    app().event_tx.send(make_event_text(R"({"event":"MARKER_FOR_TEST"})"));
    std::vector<Json> before_marker;
    ASSERT_FALSE(held.wait_event("MARKER_FOR_TEST", std::chrono::seconds(30), &before_marker).is_null());
    std::vector<std::string> tracks_added;
    for (const auto& e : before_marker) {
        if (e["event"] == "TRACK_ADDED") tracks_added.push_back(e["track"]["id"].get<std::string>());
    }
    EXPECT_EQ(tracks_added, std::vector<std::string>{"during"});
}

}  // namespace
}  // namespace kv::server
