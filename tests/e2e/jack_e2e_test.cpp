// The real engine on a private JACK server (dummy backend) that is killed
// while the transport plays: the engine keeps running and answering,
// reports the stream change, and plays on in the system host's virtual
// output. Run it through kv-isolated: the server lives in this test's own
// /dev/shm.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../platform/audio/jack_server.hpp"
#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 44322;
const std::string kHost = "127.0.0.1:" + std::to_string(kPort);

Json health() {
    auto res = test::request(kPort, test::HttpMethod::Get, "/health", {{"Host", kHost}});
    return res.status == 200 ? Json::parse(res.body, nullptr, false) : Json();
}

std::size_t count_lines(EngineProcess& engine, const std::string& needle) {
    std::size_t n = 0;
    for (const std::string& line : engine.lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

bool wait_for_more_lines(EngineProcess& engine, const std::string& needle, std::size_t than,
                         std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (count_lines(engine, needle) > than) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The audio side answers and renders: a fresh heartbeat while playing.
bool playing_with_fresh_heartbeat(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const Json h = health();
        if (h.is_object() && h["audio"]["ready"] == true && h["audio"]["playing"] == true &&
            h["audio"]["heartbeat_age_ms"].is_number() && h["audio"]["heartbeat_age_ms"].get<double>() < 200.0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(JackE2E, EnginePlaysOnWhenItsJackServerIsKilled) {
    kv::testing::JackServer server("kv-e2e-jack");
    if (!server.running()) GTEST_SKIP() << "jackd could not start a dummy-backend server on this machine";
    const auto root = std::filesystem::temp_directory_path() / ("kv-jack-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // The engine inherits JACK_DEFAULT_SERVER from this process.
    auto engine = start_listening_engine(
        EngineEnv{{"LOCALAPPDATA", root.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine) << "the engine did not start listening";

    {
        test::WsClient ws(kPort, "/ws", {{"Host", kHost}}, 10s);
        ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
        ws.send_json({{"action", "SET_AUDIO_HOST"}, {"host_id", "JACK"}});
        // The engine may have chosen the server at start already; the log
        // says where the stream runs either way.
        ASSERT_TRUE(engine->wait_for_line("Audio host: JACK", 15s));
        ws.send_json({{"action", "PLAY"}});
        ASSERT_TRUE(ws.wait([](const Json& e) {
                          return e.value("event", "") == "TRANSPORT_CHANGED" &&
                                 e["state"].value("status", "") == "playing";
                      })
                        .is_object());
        ASSERT_TRUE(playing_with_fresh_heartbeat(5s)) << health().dump();

        const std::string virtual_out = "| device: Virtual Output |";
        const std::size_t virtual_before = count_lines(*engine, virtual_out);
        server.kill();

        // The loss is seen, the streams are rebuilt on the next host, and
        // the clients hear of it.
        ASSERT_TRUE(ws.wait([](const Json& e) {
                          return e.value("event", "") == "AUDIO_HOST_CHANGED" && e.value("host_id", "") != "JACK";
                      },
                      15s)
                        .is_object());
        EXPECT_TRUE(ws.wait_event("AUDIO_STREAM_CHANGED", 10s).is_object());
        EXPECT_TRUE(engine->wait_for_line("Audio output stream error: the JACK server shut down", 5s));
        EXPECT_TRUE(wait_for_more_lines(*engine, virtual_out, virtual_before, 10s));
        // Still alive, still playing, the virtual device's callback running.
        EXPECT_TRUE(playing_with_fresh_heartbeat(10s)) << health().dump();
        ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
        EXPECT_TRUE(ws.wait_event("SNAPSHOT", 10s).is_object());
    }
    for (const std::string& line : engine->lines()) {
        EXPECT_EQ(line.find("AddressSanitizer"), std::string::npos) << line;
    }
    shut_down_engine(engine);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kv::e2e
