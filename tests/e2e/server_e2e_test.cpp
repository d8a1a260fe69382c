// The control server of the real kv-engine process on 127.0.0.1:44322: the
// listening line, /health against "engine.pid", the token rules, the /ws
// greeting and replies, shutdown over HTTP, deferring to a healthy engine and
// reclaiming the port from a wedged one.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;
using test::HttpMethod;
using test::WsClient;

constexpr std::uint16_t kServerPort = 44322;
const std::string kHost = "127.0.0.1:" + std::to_string(kServerPort);

struct ServerReply {
    unsigned status = 0;
    std::string body;
};

ServerReply request(HttpMethod method, const std::string& target, const std::string& origin = {}) {
    test::HeaderList headers{{"Host", kHost}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    auto res = test::request(kServerPort, method, target, headers);
    return {res.status, std::move(res.body)};
}

class ServerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        data_root_ = std::filesystem::temp_directory_path() /
                     ("kv-server-e2e-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(data_root_);
        std::filesystem::create_directories(data_root_);
    }
    void TearDown() override { std::filesystem::remove_all(data_root_); }

    std::unique_ptr<EngineProcess> start(std::optional<std::string> token = std::nullopt) {
        return std::make_unique<EngineProcess>(
            std::vector<std::string>{},
            std::map<std::string, std::optional<std::string>>{
                {"LOCALAPPDATA", data_root_.string()},
                {"KV_ENGINE_TOKEN", token},
                {"KV_STEM_GPU", std::nullopt},
                {"NO_COLOR", "1"}});
    }
    std::string pid_file() {
        std::ifstream in(data_root_ / "Korvel" / "engine.pid", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path data_root_;
};

TEST_F(ServerE2E, HealthWebSocketAndShutdown) {
    auto engine = start();
    ASSERT_TRUE(engine->wait_for_line("Listening on http://127.0.0.1:44322 (ws auth: OFF — dev only)", 60s));
    auto health = nlohmann::json::parse(request(HttpMethod::Get, "/health").body);
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["pid"], engine->pid());
    EXPECT_EQ(pid_file(), std::to_string(engine->pid()));

    {
        WsClient a(kServerPort, "/ws", {{"Host", kHost}}, 10s);
        WsClient b(kServerPort, "/ws", {{"Host", kHost}}, 10s);
        // The greeting is the first two frames of every session.
        EXPECT_EQ(a.read_json()["event"], "SNAPSHOT");
        auto caps = a.read_json();
        EXPECT_EQ(caps["event"], "CAPABILITIES");
        EXPECT_EQ(caps["protocol_version"], 4);
        // No verdict on file, no override, and a runtime without a GPU
        // provider: no GPU stem separation is advertised.
        EXPECT_TRUE(caps["stem_gpu"].is_null()) << caps.dump();
        EXPECT_EQ(b.read_json()["event"], "SNAPSHOT");
        EXPECT_EQ(b.read_json()["event"], "CAPABILITIES");

        a.send(R"({"action":"NOPE"})");
        auto reply = a.wait_event("ENGINE_UNSUPPORTED_ACTION");
        EXPECT_EQ(reply["action"], "NOPE");
        EXPECT_EQ(reply["protocol_version"], 4);
        EXPECT_EQ(reply["client_id"].get<std::string>().size(), 36u);

        a.send(R"({"action":"PLAY"}x)");
        EXPECT_TRUE(engine->wait_for_line("Malformed action payload:", 60s));
        // B got neither the reply to A nor anything for the malformed frame
        // before the event every client receives.
        EXPECT_EQ(request(HttpMethod::Post, "/shutdown").body, R"({"ok":true})");
        std::vector<nlohmann::json> before;
        EXPECT_TRUE(b.wait_event("ENGINE_SHUTTING_DOWN", 10s, &before).is_object());
        for (const auto& ev : before) EXPECT_NE(ev.value("event", ""), "ENGINE_UNSUPPORTED_ACTION") << ev.dump();
    }
    EXPECT_TRUE(engine->wait_for_line("KV Engine exiting", 60s));
    EXPECT_EQ(engine->wait_exit(60s), 0);
}

TEST_F(ServerE2E, TokenRulesOnPanic) {
    auto engine = start("abc");
    ASSERT_TRUE(engine->wait_for_line("Listening on http://127.0.0.1:44322 (ws auth: on)", 60s));
    auto refused = request(HttpMethod::Post, "/panic", "http://localhost:5173");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "forbidden");
    EXPECT_TRUE(engine->wait_for_line("POST /panic rejected (origin/token check failed)", 60s));
    auto ok = request(HttpMethod::Post, "/panic?token=abc", "http://localhost:5173");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"ok":true,"released_output":false})");
    EXPECT_EQ(request(HttpMethod::Post, "/panic?token=abc", "http://localhost:").status, 403u);
    EXPECT_EQ(request(HttpMethod::Post, "/panic", "https://elsewhere.example").status, 403u);
    EXPECT_EQ(request(HttpMethod::Post, "/panic?token=abc", "https://elsewhere.example").status, 403u);
    EXPECT_EQ(request(HttpMethod::Get, "/panic").status, 405u);
    ::kill(engine->pid(), SIGINT);
    EXPECT_EQ(engine->wait_exit(60s), 0);
}

// POST /panic stops a rolling transport and every client hears of it; an
// already stopped one is announced as paused too.
TEST_F(ServerE2E, PanicPausesTheTransportAndAnnouncesIt) {
    auto engine = start();
    ASSERT_TRUE(engine->wait_for_line("Listening on http://127.0.0.1:44322", 60s));
    {
        WsClient ws(kServerPort, "/ws", {{"Host", kHost}}, 10s);
        ws.send(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})");
        ws.send(R"({"action":"PLAY"})");
        ASSERT_TRUE(ws.wait([](const nlohmann::json& e) {
                          return e.value("event", "") == "TRANSPORT_CHANGED" &&
                                 e["state"].value("status", "") == "playing";
                      }).is_object());
        for (int round = 0; round < 2; ++round) {
            const auto reply = request(HttpMethod::Post, "/panic");
            EXPECT_EQ(reply.status, 200u);
            EXPECT_EQ(reply.body, round == 0 ? R"({"ok":true,"released_output":true})"
                                             : R"({"ok":true,"released_output":false})");
            EXPECT_TRUE(ws.wait([](const nlohmann::json& e) {
                              return e.value("event", "") == "TRANSPORT_CHANGED" &&
                                     e["state"].value("status", "") == "paused";
                          }).is_object())
                << "round " << round;
        }
        auto health = nlohmann::json::parse(request(HttpMethod::Get, "/health").body);
        EXPECT_EQ(health["audio"]["playing"], false);
    }
    EXPECT_EQ(request(HttpMethod::Post, "/shutdown").body, R"({"ok":true})");
    EXPECT_EQ(engine->wait_exit(60s), 0);
}

TEST_F(ServerE2E, SecondEngineDefersToAHealthyOne) {
    auto first = start();
    ASSERT_TRUE(first->wait_for_line("Listening on", 60s));
    auto second = start();
    EXPECT_TRUE(second->wait_for_line("port 44322 is served by a healthy kv-engine — deferring to it", 60s));
    EXPECT_EQ(second->wait_exit(60s), 0);
    EXPECT_EQ(pid_file(), std::to_string(first->pid()));
    ::kill(first->pid(), SIGINT);
    EXPECT_EQ(first->wait_exit(60s), 0);
}

TEST_F(ServerE2E, WedgedEngineIsReclaimed) {
    auto first = start();
    ASSERT_TRUE(first->wait_for_line("Listening on", 60s));
    ::kill(first->pid(), SIGSTOP);  // holds the port, answers nothing
    auto second = start();
    // Twelve unanswered probes take about 24 s.
    EXPECT_TRUE(second->wait_for_line("terminated wedged kv-engine (pid " + std::to_string(first->pid()) +
                                          ") — it was holding port 44322 unserved",
                                      60s));
    EXPECT_TRUE(second->wait_for_line("Listening on", 60s));
    EXPECT_EQ(pid_file(), std::to_string(second->pid()));
    EXPECT_NE(first->wait_exit(5s), 0);
    ::kill(second->pid(), SIGINT);
    EXPECT_EQ(second->wait_exit(60s), 0);
}

// The peak resident size of process `pid` in bytes (VmHWM), or 0.
std::uint64_t peak_memory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST_F(ServerE2E, AHugeTextFrameLeavesTheEngineAnswering) {
    auto engine = start();
    ASSERT_TRUE(engine->wait_for_line("Listening on", 60s));
    // The frame and its echo are each read, checked, parsed and written
    // whole; with sixteen sanitizer engines side by side that took 39 s.
    // How long is the machine's business: the answer is waited for well
    // inside the test's own time-out.
    WsClient a(kServerPort, "/ws", {{"Host", kHost}}, 240s);
    // 64 MiB of action name: answered once, logged short.
    const std::string name(64U << 20, 'N');
    a.send(R"({"action":")" + name + R"("})");
    EXPECT_EQ(nlohmann::json::parse(request(HttpMethod::Get, "/health").body)["ok"], true);
    // The answer is read as text: a JSON parse of its 64 MiB would cost the
    // test more processor time than the engine spends on the frame. The
    // name must come back whole, byte for byte.
    const auto unsupported = a.read_until(
        [](const test::WsMessage& m) {
            return m.text && m.data.find(R"("event":"ENGINE_UNSUPPORTED_ACTION")") != std::string::npos;
        },
        240s);
    ASSERT_TRUE(unsupported.has_value());
    const std::string& answer = unsupported->data;
    const std::string key = R"("action":")";
    const std::size_t at = answer.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::size_t from = at + key.size();
    ASSERT_GT(answer.size(), from + name.size());
    EXPECT_EQ(answer.compare(from, name.size(), name), 0) << "the name did not come back as sent";
    EXPECT_EQ(answer[from + name.size()], '"') << "the name came back longer than sent";
    EXPECT_TRUE(engine->wait_for_line("Unsupported action 'NNNN", 60s));
    for (const auto& line : engine->lines()) EXPECT_LT(line.size(), 1000u);
    EXPECT_LT(peak_memory(engine->pid()), std::uint64_t{1} << 30);
    ::kill(engine->pid(), SIGINT);
    EXPECT_EQ(engine->wait_exit(60s), 0);
}

TEST_F(ServerE2E, HalfSentRequestsLeaveHealthAnsweringAfterTheTimeOut) {
    // This test holds more sockets than the usual soft limit allows.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, 1200u);

    auto engine = start();
    ASSERT_TRUE(engine->wait_for_line("Listening on", 60s));
    std::vector<std::unique_ptr<test::RawConnection>> stalled;
    for (int i = 0; i < 1100; ++i) {
        std::unique_ptr<test::RawConnection> s;
        try {
            s = std::make_unique<test::RawConnection>(kServerPort);
        } catch (const std::exception&) {
            continue;  // the backlog may refuse some: that is the point
        }
        (void)s->send("GET /health HTTP/1.1\r\nHost: 127.0");
        stalled.push_back(std::move(s));
    }
    // Within the header time-out (10 s) and some slack, /health is answered.
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        try {
            answered = request(HttpMethod::Get, "/health").status == 200u;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_TRUE(answered);
    stalled.clear();
    ::kill(engine->pid(), SIGINT);
    EXPECT_EQ(engine->wait_exit(60s), 0);
}

}  // namespace
}  // namespace kv::e2e
