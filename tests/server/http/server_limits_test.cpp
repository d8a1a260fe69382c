// The server's bounds on untrusted input, over real loopback sockets: request
// bodies, slow and half-sent requests, the connection cap, the Host header,
// the listener on shutdown and oversized or numerous WebSocket frames.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.hpp"
#include "../support/server_client.hpp"

namespace kv::server {
namespace {

using namespace std::chrono_literals;
using test::request;
using test::ServerTest;
using test::wait_until;
using test::WsClient;
using Method = test::HttpMethod;
using RawClient = test::RawConnection;

std::string head(std::uint16_t port, std::string_view request_line, std::string_view extra = {}) {
    return std::string(request_line) + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           std::string(extra) + "\r\n";
}

TEST_F(ServerTest, ForeignPostStreamingABodyIsRefusedBeforeTheBody) {
    start();
    RawClient c(port());
    ASSERT_TRUE(c.send(head(port(), "POST /shutdown HTTP/1.1",
                            "Origin: https://evil.example\r\nContent-Length: 1073741824\r\n")));
    // The refusal comes on the header alone: not one body byte was sent.
    EXPECT_EQ(c.read_status(), 403u);
    // The body is never taken in: the connection closes after at most a
    // short drain, long before 1 GiB.
    const std::string chunk(1U << 20, 'x');
    std::size_t sent = 0;
    while (sent < (256U << 20) && c.send(chunk)) sent += chunk.size();
    EXPECT_LT(sent, 64U << 20);
    EXPECT_FALSE(app().shutdown_notifier->is_raised());
}

TEST_F(ServerTest, BodiesAreDroppedWhenSmallAndRefusedOtherwise) {
    start();
    {
        // A small declared body is read and dropped; the connection stays.
        RawClient c(port());
        ASSERT_TRUE(
            c.send(head(port(), "POST /panic HTTP/1.1", "Content-Length: 5\r\n") + "hello"));
        EXPECT_EQ(c.read_status(), 200u);
        ASSERT_TRUE(c.send(head(port(), "GET /health HTTP/1.1")));
        EXPECT_EQ(c.read_status(), 200u);
    }
    struct Case {
        const char* what;
        std::string extra;
    };
    const Case refused[] = {
        {"large declared body", "Content-Length: 1000000\r\n"},
        {"chunked body", "Transfer-Encoding: chunked\r\n"},
    };
    for (const auto& r : refused) {
        // Admitted, but the route runs only without a large body.
        RawClient c(port());
        ASSERT_TRUE(c.send(head(port(), "POST /shutdown HTTP/1.1", r.extra)));
        EXPECT_EQ(c.read_status(), 413u) << r.what;
        EXPECT_TRUE(c.closed_by_server()) << r.what;
        EXPECT_FALSE(app().shutdown_notifier->is_raised()) << r.what;
    }
}

TEST_F(ServerTest, HalfSentRequestsTimeOutAndTheCapKeepsTheServerAnswering) {
    ServerLimits limits;
    limits.header_timeout = 300ms;
    limits.max_connections = 16;
    start({}, 512, limits);
    test::LogCapture web(core::LogTarget::Web);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port()));
        (void)stalled.back()->send("GET /health HTTP/1.1\r\nHo");
    }
    EXPECT_TRUE(
        wait_until([&] { return web.count_starting_with("connection limit of 16 reached") >= 1; }));
    // Once the header time-out has passed, the half-sent ones are gone and a
    // complete request is answered again.
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                return request(port(), Method::Get, "/health").status == 200u;
            } catch (const std::exception&) {
                return false;
            }
        },
        5000ms));
    for (auto& s : stalled) EXPECT_TRUE(s->closed_by_server());
}

TEST_F(ServerTest, TheHeaderTimeOutEndsAtTheWebSocketUpgrade) {
    ServerLimits limits;
    limits.header_timeout = 200ms;
    start({}, 512, limits);
    WsClient a(port());
    a.greeting();
    std::this_thread::sleep_for(600ms);
    a.send(R"({"action":"STILL_HERE"})");
    EXPECT_EQ(a.read_json()["action"], "STILL_HERE");
}

TEST_F(ServerTest, OnlyLoopbackHostNamesWithThisPortAreServed) {
    start();
    test::LogCapture web(core::LogTarget::Web);
    const std::string p = std::to_string(port());
    struct Case {
        std::string host;
        unsigned status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + p, 200},       {"localhost:" + p, 200}, {"[::1]:" + p, 200},
        {"rebound.example:" + p, 403}, {"127.0.0.1:1", 403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(port(), Method::Get, "/asset/abc", {{"Host", c.host}}).status,
                  c.status == 200 ? 404u : c.status)
            << c.host;
    }
    // The refused name is logged escaped.
    RawClient raw(port());
    ASSERT_TRUE(raw.send("GET /health HTTP/1.1\r\nHost: evil\t.example\r\n\r\n"));
    EXPECT_EQ(raw.read_status(), 403u);
    EXPECT_TRUE(wait_until([&] { return web.count_starting_with("Host 'evil\\t.example'") == 1; }));
}

TEST_F(ServerTest, ShutdownClosesTheListener) {
    start();
    EXPECT_EQ(request(port(), Method::Post, "/shutdown").status, 200u);
    EXPECT_TRUE(wait_until([&] { return test::connection_refused(port()); }));
}

TEST_F(ServerTest, AHugeUnknownActionIsLoggedShortAndAnsweredOnce) {
    start();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    WsClient a(port());
    a.greeting();
    // 64 MiB of action name, then one with a line feed that must not forge a
    // log line.
    std::string name(64U << 20, 'N');
    a.send(R"({"action":")" + name + R"("})");
    a.send(R"({"action":"A\nINFO forged"})");
    // The engine keeps answering while it handles the frame.
    EXPECT_EQ(request(port(), Method::Get, "/health").status, 200u);
    const std::string reply = a.read();
    EXPECT_GT(reply.size(), name.size());
    EXPECT_EQ(reply.find(R"({"action":"NNNN)"), 0u);
    EXPECT_EQ(a.read_json()["action"], "A\nINFO forged");
    for (const auto& line : logs.lines()) {
        EXPECT_LT(line.size(), 400u);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_EQ(logs.count_starting_with("Unsupported action 'A\\nINFO forged'"), 1u);
}

TEST_F(ServerTest, TinyInboundBudgetsStillHandleEveryFrameInOrder) {
    // Either budget makes the readers pause after every frame; pausing and
    // resuming loses nothing and keeps the order, for every client.
    struct Case {
        const char* what;
        std::size_t session;
        std::size_t process;
    };
    const Case cases[] = {
        {"per connection", 1, ServerLimits{}.process_inbound_bytes},
        {"process-wide", ServerLimits{}.session_inbound_bytes, 1},
    };
    for (const auto& c : cases) {
        ServerLimits limits;
        limits.session_inbound_bytes = c.session;
        limits.process_inbound_bytes = c.process;
        start({}, 512, limits);
        WsClient a(port());
        WsClient b(port());
        a.greeting();
        b.greeting();
        constexpr int kCount = 60;
        const std::string pad(4096, 'p');
        for (int i = 0; i < kCount; ++i) {
            a.send(R"({"action":"A_)" + std::to_string(i) + R"(","pad":")" + pad + R"("})");
            b.send(R"({"action":"B_)" + std::to_string(i) + R"(","pad":")" + pad + R"("})");
        }
        for (int i = 0; i < kCount; ++i) {
            EXPECT_EQ(a.read_json()["action"], "A_" + std::to_string(i)) << c.what;
            EXPECT_EQ(b.read_json()["action"], "B_" + std::to_string(i)) << c.what;
        }
        server_->stop();
    }
}

}  // namespace
}  // namespace kv::server
