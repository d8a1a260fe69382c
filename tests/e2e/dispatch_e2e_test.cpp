// The dispatcher's main road through the real kv-engine: a track is added
// and balanced, the transport moves and stops, and SHUTDOWN over /ws ends
// the process cleanly. Each wait takes the event it wants and lets others
// pass.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

TEST(DispatchE2E, TrackFaderTransportAndShutdownOverTheSocket) {
    // The process id keeps runs that overlap in separate directories, and the removal clears what
    // an earlier process with the same id left behind.
    const auto root = std::filesystem::temp_directory_path() / ("kv-dispatch-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    EngineProcess engine({}, {{"LOCALAPPDATA", root.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine.wait_for_line("Listening on http://127.0.0.1:44322", 60s));
    {
        // This scope ends before the waits for exit below, so the client is already destroyed when
        // they start.
        test::WsClient ws(44322, "/ws", {}, 10s);
        ws.send(R"({"action":"ADD_TRACK","kind":"audio","name":"Bass","track_id":"t1"})");
        auto added = ws.wait_event("TRACK_ADDED");
        ASSERT_TRUE(added.is_object());
        EXPECT_EQ(added["track"]["name"], "Bass");

        ws.send(R"({"action":"SET_FADER","track_id":"t1","value":0.5})");
        auto patched = ws.wait_event("TRACK_PATCHED");
        ASSERT_TRUE(patched.is_object());
        // 0.5 is exact in binary, so plain equality holds even if the value passes through a
        // float.
        EXPECT_EQ(patched["patch"]["fader"], 0.5);

        ws.send(R"({"action":"SEEK","position_beats":-2})");
        auto seek = ws.wait_event("TRANSPORT_CHANGED");
        ASSERT_TRUE(seek.is_object());
        EXPECT_EQ(seek["state"]["position_beats"], -2.0);
        // Two beats before zero would be negative seconds at any tempo; the beat position keeps
        // its sign while the seconds stay at 0.
        EXPECT_EQ(seek["state"]["position_secs"], 0.0);

        ws.send(R"({"action":"PLAY"})");
        ws.send(R"({"action":"STOP"})");
        nlohmann::json stopped;
        // PLAY may report its own change first, so up to five events are read until one says
        // stopped. The is_object() test comes first because indexing a null json would turn it
        // into an object and defeat the assertion below.
        for (int i = 0; i < 5 && !(stopped.is_object() && stopped["state"]["status"] == "stopped"); ++i) {
            stopped = ws.wait_event("TRANSPORT_CHANGED");
        }
        ASSERT_TRUE(stopped.is_object());
        EXPECT_EQ(stopped["state"]["status"], "stopped");

        ws.send(R"({"action":"SHUTDOWN"})");
        // The whole object is compared, so an extra field would fail too.
        EXPECT_EQ(ws.wait_event("ENGINE_SHUTTING_DOWN"), (nlohmann::json{{"event", "ENGINE_SHUTTING_DOWN"}}));
    }
    EXPECT_TRUE(engine.wait_for_line("KV Engine exiting", 60s));
    EXPECT_EQ(engine.wait_exit(60s), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kv::e2e
