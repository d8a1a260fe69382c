// The control server of the real kv-engine process on 127.0.0.1:44322: the
// listening line, /health against "engine.pid", the token rules, the /ws
// greeting and replies, shutdown over HTTP, deferring to a healthy engine and
// reclaiming the port from a wedged one.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_process.hpp"

namespace kv::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 44322;

void set_receive_timeout(tcp::socket& s, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Reply {
    unsigned status = 0;
    std::string body;
};

Reply request(http::verb method, const std::string& target, const std::string& origin = {}) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort));
    set_receive_timeout(sock, 10);
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return {res.result_int(), res.body()};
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
                {"LOCALAPPDATA", data_root_.string()}, {"KV_ENGINE_TOKEN", token}, {"NO_COLOR", "1"}});
    }
    std::string pid_file() {
        std::ifstream in(data_root_ / "Korvel" / "engine.pid", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path data_root_;
};

TEST_F(ServerE2E, HealthWebSocketAndShutdown) {
    auto engine = start();
    ASSERT_TRUE(engine->wait_for_line("Listening on http://127.0.0.1:44322 (ws auth: OFF — dev only)", 20s));
    auto health = nlohmann::json::parse(request(http::verb::get, "/health").body);
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["pid"], engine->pid());
    EXPECT_EQ(pid_file(), std::to_string(engine->pid()));

    {
        asio::io_context ioc;
        websocket::stream<tcp::socket> a(ioc), b(ioc);
        for (auto* ws : {&a, &b}) {
            ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort));
            set_receive_timeout(ws->next_layer(), 10);
            ws->read_message_max(0);
            ws->handshake("127.0.0.1", "/ws");
        }
        auto read = [](websocket::stream<tcp::socket>& ws) {
            beast::flat_buffer buf;
            ws.read(buf);
            return nlohmann::json::parse(beast::buffers_to_string(buf.data()));
        };
        EXPECT_EQ(read(a)["event"], "SNAPSHOT");
        auto caps = read(a);
        EXPECT_EQ(caps["event"], "CAPABILITIES");
        EXPECT_EQ(caps["protocol_version"], 4);
        EXPECT_EQ(read(b)["event"], "SNAPSHOT");
        EXPECT_EQ(read(b)["event"], "CAPABILITIES");

        a.write(asio::buffer(std::string(R"({"action":"NOPE"})")));
        auto reply = read(a);
        EXPECT_EQ(reply["event"], "ENGINE_UNSUPPORTED_ACTION");
        EXPECT_EQ(reply["action"], "NOPE");
        EXPECT_EQ(reply["protocol_version"], 4);
        EXPECT_EQ(reply["client_id"].get<std::string>().size(), 36u);

        a.write(asio::buffer(std::string(R"({"action":"PLAY"}x)")));
        EXPECT_TRUE(engine->wait_for_line("Malformed action payload:", 5s));
        // B got neither: its next event is the one every client receives.
        EXPECT_EQ(request(http::verb::post, "/shutdown").body, R"({"ok":true})");
        EXPECT_EQ(read(b)["event"], "ENGINE_SHUTTING_DOWN");
    }
    EXPECT_TRUE(engine->wait_for_line("KV Engine exiting", 10s));
    EXPECT_EQ(engine->wait_exit(10s), 0);
}

TEST_F(ServerE2E, TokenRulesOnPanic) {
    auto engine = start("abc");
    ASSERT_TRUE(engine->wait_for_line("Listening on http://127.0.0.1:44322 (ws auth: on)", 20s));
    auto refused = request(http::verb::post, "/panic", "http://localhost:5173");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "forbidden");
    EXPECT_TRUE(engine->wait_for_line("POST /panic rejected (origin/token check failed)", 5s));
    auto ok = request(http::verb::post, "/panic?token=abc", "http://localhost:5173");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, R"({"ok":true,"released_output":false})");
    EXPECT_EQ(request(http::verb::post, "/panic?token=abc", "http://localhost:").status, 403u);
    EXPECT_EQ(request(http::verb::post, "/panic", "https://elsewhere.example").status, 403u);
    EXPECT_EQ(request(http::verb::post, "/panic?token=abc", "https://elsewhere.example").status, 403u);
    EXPECT_EQ(request(http::verb::get, "/panic").status, 405u);
    ::kill(engine->pid(), SIGINT);
    EXPECT_EQ(engine->wait_exit(10s), 0);
}

TEST_F(ServerE2E, SecondEngineDefersToAHealthyOne) {
    auto first = start();
    ASSERT_TRUE(first->wait_for_line("Listening on", 20s));
    auto second = start();
    EXPECT_TRUE(second->wait_for_line("port 44322 is served by a healthy kv-engine — deferring to it", 20s));
    EXPECT_EQ(second->wait_exit(20s), 0);
    EXPECT_EQ(pid_file(), std::to_string(first->pid()));
    ::kill(first->pid(), SIGINT);
    EXPECT_EQ(first->wait_exit(10s), 0);
}

TEST_F(ServerE2E, WedgedEngineIsReclaimed) {
    auto first = start();
    ASSERT_TRUE(first->wait_for_line("Listening on", 20s));
    ::kill(first->pid(), SIGSTOP);  // holds the port, answers nothing
    auto second = start();
    // Twelve unanswered probes take about 24 s.
    EXPECT_TRUE(second->wait_for_line("terminated wedged kv-engine (pid " + std::to_string(first->pid()) +
                                          ") — it was holding port 44322 unserved",
                                      45s));
    EXPECT_TRUE(second->wait_for_line("Listening on", 10s));
    EXPECT_EQ(pid_file(), std::to_string(second->pid()));
    EXPECT_NE(first->wait_exit(5s), 0);
    ::kill(second->pid(), SIGINT);
    EXPECT_EQ(second->wait_exit(10s), 0);
}

}  // namespace
}  // namespace kv::e2e
