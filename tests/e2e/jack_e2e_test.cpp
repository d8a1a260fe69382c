// The audio server going away, judged from outside: the engine plays through
// a private JACK server on the dummy backend, the server is killed, and the
// engine must keep running, report the stream change and go on playing on
// the next host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <set>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "../platform/audio/jack_server.hpp"
#include "../support/net_client.hpp"
#include "engine_process.hpp"
#include "jack_e2e_support.hpp"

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

// Greets the engine, takes its output and plays: whether the transport
// then moves within `within`.
bool claim_and_play(EngineClient& ws, std::chrono::milliseconds within) {
    ws.greeting();
    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    if (!ws.wait_event("NATIVE_OUTPUT_OWNER_CHANGED").is_object()) return false;
    ws.send_json({{"action", "PLAY"}});
    return playhead_moves(ws, within);
}

// The events up to and including the first of each name in `names`
// (those seen first included): what a client has been told by then.
std::vector<Json> events_until(EngineClient& ws, std::set<std::string> names, std::chrono::milliseconds within) {
    std::vector<Json> seen;
    (void)ws.wait(
        [&](const Json& e) {
            seen.push_back(e);
            names.erase(e.value("event", ""));
            return names.empty();
        },
        within);
    return seen;
}

Json first_named(const std::vector<Json>& events, std::string_view name) {
    for (const Json& e : events) {
        if (e.value("event", "") == name) return e;
    }
    return nullptr;
}

std::size_t count_named(const std::vector<Json>& events, std::string_view name) {
    return static_cast<std::size_t>(
        std::ranges::count_if(events, [&](const Json& e) { return e.value("event", "") == name; }));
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
        ASSERT_TRUE(claim_and_play(ws, 90s)) << "the engine does not play" << said();
        bool on_jack = false;
        for (const std::string& line : engine->lines()) on_jack = on_jack || line.find("JACK") != std::string::npos;
        ASSERT_TRUE(on_jack) << "the engine did not open the JACK server" << said();

        jack.kill();
        // The client hears why the stream went and where it plays now.
        const std::vector<Json> told = events_until(ws, {"AUDIO_STREAM_CHANGED", "AUDIO_HOST_CHANGED"}, 90s);
        const Json changed = first_named(told, "AUDIO_STREAM_CHANGED");
        ASSERT_TRUE(changed.is_object()) << "no AUDIO_STREAM_CHANGED after the server went away" << said();
        EXPECT_NE(changed["buffer_size"], 0) << changed.dump();
        const Json host = first_named(told, "AUDIO_HOST_CHANGED");
        ASSERT_TRUE(host.is_object()) << "no AUDIO_HOST_CHANGED after the server went away" << said();
        EXPECT_EQ(host["host_id"], "ALSA");
        const Json error = first_named(told, "AUDIO_ENGINE_ERROR");
        ASSERT_TRUE(error.is_object()) << "the lost server was not told to the client" << said();
        EXPECT_TRUE(error["message"].get<std::string>().starts_with("Audio output stream error: the JACK server "))
            << error.dump();
        EXPECT_TRUE(playhead_moves(ws, 90s)) << "the engine does not play on after the fallback" << said();

        const auto health = test::request(kEnginePort, test::HttpMethod::Get, "/health", {});
        EXPECT_EQ(health.status, 200U);
    }
    shut_down_engine(engine);
    std::filesystem::remove_all(root);
}

// The events while the transport plays on for `secs` seconds more.
std::vector<Json> events_while_playing(EngineClient& ws, double secs) {
    std::vector<Json> seen;
    double until = -1.0;
    (void)ws.wait(
        [&](const Json& e) {
            seen.push_back(e);
            if (e.value("event", "") != "PLAYHEAD" || !e.value("playing", false)) return false;
            const double at = e["position_secs"].get<double>();
            if (until < 0.0) until = at + secs;
            return at >= until;
        },
        90s);
    return seen;
}

Json snapshot_state(EngineClient& ws) {
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    const Json snap = ws.wait_event("SNAPSHOT", 60s);
    return snap.contains("state") ? snap["state"] : snap;
}

// A host asked for by name that the machine does not have: the engine
// plays on the system host and says so, everywhere a client looks.
TEST(JackE2E, AHostThatIsNotThereIsNotAnnouncedAsTaken) {
    const auto root = std::filesystem::temp_directory_path() / ("kv-jack-absent-e2e-" + std::to_string(::getpid()));
    EngineEnv env = own_folder_env(root);
    env["JACK_DEFAULT_SERVER"] = "kv-jack-absent-e2e";  // no server of that name runs
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "tmp");
    auto engine = start_listening_engine(env);
    ASSERT_TRUE(engine) << "the engine did not start listening";
    {
        EngineClient ws;
        ASSERT_TRUE(claim_and_play(ws, 90s)) << "the engine does not play";

        ws.send_json({{"action", "SET_AUDIO_HOST"}, {"host_id", "JACK"}});
        std::vector<Json> told = events_until(ws, {"AUDIO_HOST_CHANGED", "AUDIO_ENGINE_ERROR"}, 90s);
        const std::vector<Json> after = events_while_playing(ws, 1.0);
        told.insert(told.end(), after.begin(), after.end());
        ASSERT_EQ(count_named(told, "AUDIO_HOST_CHANGED"), 1U);
        EXPECT_EQ(first_named(told, "AUDIO_HOST_CHANGED")["host_id"], "ALSA");
        const Json error = first_named(told, "AUDIO_ENGINE_ERROR");
        ASSERT_TRUE(error.is_object()) << "the client was not told why JACK was not taken";
        EXPECT_EQ(error["message"], "Requested audio host 'JACK' not available — playing on 'ALSA'");
        EXPECT_EQ(error["requested_host_id"], "JACK");

        EXPECT_EQ(snapshot_state(ws)["audio_host_id"], "ALSA");
        ws.send_json({{"action", "LIST_AUDIO_HOSTS"}});
        const Json hosts = ws.wait_event("AUDIO_HOSTS", 60s);
        ASSERT_TRUE(hosts.is_object());
        EXPECT_EQ(hosts["current_host_id"], "ALSA");
    }
    shut_down_engine(engine);
    std::filesystem::remove_all(root);
}

class JackHostE2E : public JackEngineTest {
  protected:
    JackHostE2E() : JackEngineTest("kv-jack-host-e2e", 256) {}
};

// One stream start, one announcement with the figures it runs at; what
// the server owns is refused with a word and not taken up later; a host
// switch is announced once, with the host taken.
TEST_F(JackHostE2E, OneAnnouncementPerStartAndRefusedSettingsStayRefused) {
    if (!engine_) return;
    EngineClient ws;
    ASSERT_TRUE(claim_and_play(ws, 90s)) << "the engine does not play" << output();

    // A rebuild on the same server. The first stream's own announcement may
    // still be on its way: one rebuild and a second of playing let it pass.
    ws.send_json({{"action", "SET_AUDIO_DEVICE"}, {"device_id", ""}});
    ASSERT_TRUE(ws.wait_event("AUDIO_STREAM_CHANGED", 90s).is_object()) << output();
    (void)events_while_playing(ws, 1.0);
    ws.send_json({{"action", "SET_AUDIO_DEVICE"}, {"device_id", ""}});
    std::vector<Json> told = events_until(ws, {"AUDIO_STREAM_CHANGED"}, 90s);
    const std::vector<Json> after = events_while_playing(ws, 1.5);
    told.insert(told.end(), after.begin(), after.end());
    ASSERT_EQ(count_named(told, "AUDIO_STREAM_CHANGED"), 1U) << output();
    const Json changed = first_named(told, "AUDIO_STREAM_CHANGED");
    EXPECT_EQ(changed["sample_rate"], 48000);
    EXPECT_EQ(changed["buffer_size"], 256);
    EXPECT_EQ(count_named(told, "AUDIO_HOST_CHANGED"), 0U);

    // The server runs at 48 kHz with 256-frame periods: neither is the
    // engine's to change.
    ws.send_json({{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 96000}});
    const Json rate_refused = ws.wait_event("ERROR", 60s);
    ASSERT_TRUE(rate_refused.is_object()) << "SET_SAMPLE_RATE under JACK was not refused";
    EXPECT_EQ(rate_refused["message"],
              "JACK owns the sample rate — it runs at 48000 Hz; 96000 Hz is not used. Change the rate on the audio "
              "server.");
    ws.send_json({{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 1024}});
    const Json size_refused = ws.wait_event("ERROR", 60s);
    ASSERT_TRUE(size_refused.is_object());
    EXPECT_EQ(size_refused["message"], "ASIO owns the buffer size — change it in the driver's control panel.");

    // On the system host neither refused value comes back.
    ws.send_json({{"action", "SET_AUDIO_HOST"}, {"host_id", "ALSA"}});
    told = events_until(ws, {"AUDIO_STREAM_CHANGED", "AUDIO_HOST_CHANGED"}, 90s);
    const std::vector<Json> later = events_while_playing(ws, 1.5);
    told.insert(told.end(), later.begin(), later.end());
    ASSERT_EQ(count_named(told, "AUDIO_HOST_CHANGED"), 1U) << output();
    EXPECT_EQ(first_named(told, "AUDIO_HOST_CHANGED")["host_id"], "ALSA");
    ASSERT_EQ(count_named(told, "AUDIO_STREAM_CHANGED"), 1U) << output();
    const Json on_alsa = first_named(told, "AUDIO_STREAM_CHANGED");
    EXPECT_EQ(on_alsa["sample_rate"], 48000);
    EXPECT_NE(on_alsa["buffer_size"], 1024);
    EXPECT_NE(on_alsa["buffer_size"], 0);
}

class JackLateJoinE2E : public JackEngineTest {
  protected:
    // The first join is held back past the 10 s a call to the server may
    // take.
    JackLateJoinE2E() : JackEngineTest("kv-jack-join-e2e", 256, {{"KV_TEST_JACK_JOIN_DELAY_MS", "14000"}}) {}
};

// A join the server does not answer in time is given up and asked again,
// with the reason in the log and to the clients, and the engine then plays
// on the server.
TEST_F(JackLateJoinE2E, AJoinHeldBackPastItsTimeOutIsGivenUpAndAskedAgain) {
    if (!engine_) return;
    EngineClient ws;
    ASSERT_TRUE(claim_and_play(ws, 120s)) << "the engine never joined the server" << output();

    const std::vector<std::string> lines = engine_->lines();
    const auto at = [&](std::string_view text) {
        return std::ranges::find_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const auto given_up = at("(the JACK server did not answer the engine within 10 s)");
    ASSERT_NE(given_up, lines.end()) << "the held-back join was not given up" << output();
    EXPECT_NE(at("Reporting audio engine error to clients: the JACK server is running but has not let the engine in "
                 "yet; asking again (the JACK server did not answer the engine within 10 s)"),
              lines.end())
        << output();
    const auto started = std::find_if(given_up, lines.end(),
                                      [](const std::string& l) { return l.find("Audio stream started") != std::string::npos; });
    ASSERT_NE(started, lines.end()) << "no stream started after the join was given up" << output();
    const auto host = std::find_if(given_up, started,
                                   [](const std::string& l) { return l.find("Audio host: JACK") != std::string::npos; });
    EXPECT_NE(host, started) << "the stream after the retry is not on the JACK server" << output();
}

}  // namespace
}  // namespace kv::e2e
