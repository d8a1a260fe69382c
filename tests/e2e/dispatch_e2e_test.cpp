// The dispatcher's main road through the real kv-engine: a track is added
// and balanced, the transport moves and stops, and SHUTDOWN over /ws ends
// the process cleanly. Each wait takes the event it wants and lets others
// pass.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_process.hpp"

namespace kv::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Socket = websocket::stream<tcp::socket>;

// The next event named `name` (up to 200 events; each read times out after
// 10 s), or null.
nlohmann::json wait_event(Socket& ws, std::string_view name) {
    for (int i = 0; i < 200; ++i) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) return nullptr;
        auto ev = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
        if (ev.is_object() && ev.value("event", "") == name) return ev;
    }
    return nullptr;
}

TEST(DispatchE2E, TrackFaderTransportAndShutdownOverTheSocket) {
    const auto root = std::filesystem::temp_directory_path() / ("kv-dispatch-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    EngineProcess engine({}, {{"LOCALAPPDATA", root.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine.wait_for_line("Listening on http://127.0.0.1:44322", 20s));
    {
        asio::io_context ioc;
        Socket ws(ioc);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 44322));
        timeval tv{10, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws.read_message_max(0);
        ws.handshake("127.0.0.1", "/ws");
        auto send = [&](const std::string& text) { ws.write(asio::buffer(text)); };

        send(R"({"action":"ADD_TRACK","kind":"audio","name":"Bass","track_id":"t1"})");
        auto added = wait_event(ws, "TRACK_ADDED");
        ASSERT_TRUE(added.is_object());
        EXPECT_EQ(added["track"]["name"], "Bass");

        send(R"({"action":"SET_FADER","track_id":"t1","value":0.5})");
        auto patched = wait_event(ws, "TRACK_PATCHED");
        ASSERT_TRUE(patched.is_object());
        EXPECT_EQ(patched["patch"]["fader"], 0.5);

        send(R"({"action":"SEEK","position_beats":-2})");
        auto seek = wait_event(ws, "TRANSPORT_CHANGED");
        ASSERT_TRUE(seek.is_object());
        EXPECT_EQ(seek["state"]["position_beats"], -2.0);
        EXPECT_EQ(seek["state"]["position_secs"], 0.0);

        send(R"({"action":"PLAY"})");
        send(R"({"action":"STOP"})");
        nlohmann::json stopped;
        for (int i = 0; i < 5 && !(stopped.is_object() && stopped["state"]["status"] == "stopped"); ++i) {
            stopped = wait_event(ws, "TRANSPORT_CHANGED");
        }
        ASSERT_TRUE(stopped.is_object());
        EXPECT_EQ(stopped["state"]["status"], "stopped");

        send(R"({"action":"SHUTDOWN"})");
        EXPECT_EQ(wait_event(ws, "ENGINE_SHUTTING_DOWN"), (nlohmann::json{{"event", "ENGINE_SHUTTING_DOWN"}}));
    }
    EXPECT_TRUE(engine.wait_for_line("KV Engine exiting", 10s));
    EXPECT_EQ(engine.wait_exit(10s), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kv::e2e
