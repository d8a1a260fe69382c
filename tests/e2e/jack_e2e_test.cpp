// The audio server going away, judged from outside: the engine plays through
// a private JACK server on the dummy backend, the server is killed, and the
// engine must keep running, report the stream change and go on playing on
// the next host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "../platform/audio/jack_server.hpp"
#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kEnginePort = 44322;

class EngineClient : public test::WsClient {
  public:
    EngineClient() : WsClient(kEnginePort, "/ws", {}, 10s) {}
};

// Waits for a PLAYHEAD that is playing and ahead of the one before it: the
// stream under the transport runs.
bool playhead_moves(EngineClient& ws, std::chrono::milliseconds within) {
    double last = -1.0;
    return ws
        .wait(
            [&](const Json& e) {
                if (e.value("event", "") != "PLAYHEAD" || !e.value("playing", false)) return false;
                const double secs = e["position_secs"].get<double>();
                const bool moved = last >= 0.0 && secs > last;
                last = secs;
                return moved;
            },
            within)
        .is_object();
}

TEST(JackE2E, KilledServerWhilePlayingFallsBackAndPlaysOn) {
    // The server's environment (JACK_DEFAULT_SERVER) reaches the engine too.
    testing::JackServer jack("kv-jack-e2e");
    if (!jack.spawned()) GTEST_SKIP() << jack.failure();
    ASSERT_TRUE(jack.running()) << jack.failure();

    const auto root = std::filesystem::temp_directory_path() / ("kv-jack-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    auto engine = start_listening_engine(
        EngineEnv{{"LOCALAPPDATA", root.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine) << "the engine did not start listening";

    // Every failure says what the engine and the server printed up to then:
    // a wait that ran out on a loaded machine is told apart from a fallback
    // that never came.
    const auto said = [&] {
        std::string text = "\nengine log:\n";
        for (const std::string& line : engine->lines()) text += line + "\n";
        return text + "jackd: " + jack.output_tail();
    };
    {
        EngineClient ws;
        ws.greeting();
        ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
        ASSERT_TRUE(ws.wait_event("NATIVE_OUTPUT_OWNER_CHANGED").is_object()) << said();
        ws.send_json({{"action", "PLAY"}});
        ASSERT_TRUE(playhead_moves(ws, 90s)) << "the engine does not play" << said();
        bool on_jack = false;
        for (const std::string& line : engine->lines()) on_jack = on_jack || line.find("JACK") != std::string::npos;
        ASSERT_TRUE(on_jack) << "the engine did not open the JACK server" << said();

        jack.kill();
        const Json changed = ws.wait_event("AUDIO_STREAM_CHANGED", 90s);
        ASSERT_TRUE(changed.is_object()) << "no AUDIO_STREAM_CHANGED after the server went away" << said();
        EXPECT_TRUE(playhead_moves(ws, 90s)) << "the engine does not play on after the fallback" << said();

        const auto health = test::request(kEnginePort, test::HttpMethod::Get, "/health", {});
        EXPECT_EQ(health.status, 200U);
    }
    shut_down_engine(engine);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kv::e2e
