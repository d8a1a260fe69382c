// The server over real loopback sockets, in this process, on a free port.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/log_capture.hpp"
#include "../support/server_client.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/jobs/output_watchdog.hpp"

namespace kv::server {
namespace {

using test::request;
using test::ServerTest;
using test::wait_until;
using test::WsClient;
using Method = test::HttpMethod;

TEST_F(ServerTest, HealthNotFoundMethodMismatchAndCors) {
    start();
    auto health = request(port(), Method::Get, "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "*");
    auto body = nlohmann::json::parse(health.body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["pid"], ::getpid());
    EXPECT_EQ(body["origin_ok"], true);

    auto foreign = request(port(), Method::Get, "/health", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(foreign.body)["origin_ok"], false);

    EXPECT_EQ(request(port(), Method::Get, "/nope").status, 404u);
    EXPECT_EQ(request(port(), Method::Get, "/panic").status, 405u);
    EXPECT_EQ(request(port(), Method::Post, "/health").status, 405u);

    auto pre = request(port(), Method::Options, "/shutdown",
                       {{"Origin", "https://evil.example"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(pre.status, 200u);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_FALSE(app().shutdown_notifier->is_raised());  // the preflight ran no handler

    // An asset that was never uploaded.
    auto asset = request(port(), Method::Get, "/asset/abc");
    EXPECT_EQ(asset.status, 404u);
    EXPECT_EQ(asset.body, "unknown asset");
}

TEST_F(ServerTest, TokenAndOriginRules) {
    start("abc");
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    auto local = request(port(), Method::Post, "/panic", {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(local.status, 403u);
    EXPECT_EQ(local.body, "forbidden");
    EXPECT_EQ(local.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(logs.count_starting_with("POST /panic rejected (origin/token check failed)"), 1u);

    auto with_token = request(port(), Method::Post, "/panic?token=abc", {{"Origin", "http://localhost:5173"}});
    EXPECT_EQ(with_token.status, 200u);
    EXPECT_EQ(with_token.body, R"({"ok":true,"released_output":false})");

    EXPECT_EQ(request(port(), Method::Post, "/panic?token=abc", {{"Origin", "http://localhost:"}}).status, 403u);
    EXPECT_EQ(request(port(), Method::Post, "/panic", {{"Origin", "https://evil.example"}}).status, 403u);
    EXPECT_EQ(request(port(), Method::Post, "/panic?token=abc", {{"Origin", "https://evil.example"}}).status,
              403u);
    EXPECT_EQ(request(port(), Method::Post, "/panic", {{"Origin", "https://studio.example"}}).status, 200u);
    // A percent-encoded token is decoded before the comparison.
    EXPECT_EQ(request(port(), Method::Post, "/panic?token=%61bc").status, 200u);

    // Not an upgrade at all: answered before the check, even from a foreign origin.
    EXPECT_EQ(request(port(), Method::Get, "/ws", {{"Origin", "https://evil.example"}}).status, 400u);
    EXPECT_THROW(WsClient(port(), "/ws", {{"Origin", "https://evil.example"}}), boost::system::system_error);
    EXPECT_TRUE(wait_until([&] { return logs.count_starting_with("WS /ws upgrade rejected") == 1; }));
    EXPECT_THROW(WsClient(port(), "/viz"), boost::system::system_error);  // no token
    WsClient viz(port(), "/viz?token=abc");
    EXPECT_FALSE(app().shutdown_notifier->is_raised());
    EXPECT_EQ(request(port(), Method::Post, "/shutdown", {{"Origin", "https://evil.example"}}).status, 403u);
    EXPECT_FALSE(app().shutdown_notifier->is_raised());
    EXPECT_EQ(request(port(), Method::Post, "/shutdown?token=abc").body, R"({"ok":true})");
    EXPECT_TRUE(app().shutdown_notifier->is_raised());
}

TEST_F(ServerTest, GreetingRepliesAndFiltering) {
    start();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    WsClient a(port());
    WsClient b(port());
    EXPECT_EQ(a.greeting(), std::make_pair(std::string("SNAPSHOT"), std::string("CAPABILITIES")));
    EXPECT_EQ(a.last_caps_["protocol_version"], 4);
    EXPECT_EQ(b.greeting(), std::make_pair(std::string("SNAPSHOT"), std::string("CAPABILITIES")));
    EXPECT_TRUE(wait_until([&] { return app().ws_clients->load() == 2; }));

    a.send(R"({"action":"NOPE"})");
    const auto reply = a.read_json();
    EXPECT_EQ(reply["event"], "ENGINE_UNSUPPORTED_ACTION");
    EXPECT_EQ(reply["action"], "NOPE");
    EXPECT_EQ(reply["protocol_version"], 4);
    const std::string a_id = reply["client_id"].get<std::string>();
    EXPECT_EQ(a_id.size(), 36u);
    EXPECT_EQ(a_id[14], '4');

    a.send(R"({"action":"PLAY"}x)");
    EXPECT_TRUE(wait_until([&] { return logs.count_starting_with("Malformed action payload:") == 1; }));

    // B saw neither the reply to A nor anything for the malformed frame: its
    // next message is the marker sent after both.
    app().event_tx.send(make_event_text(R"({"event":"MARKER_FOR_TEST"})"));
    EXPECT_EQ(b.read_json()["event"], "MARKER_FOR_TEST");
    EXPECT_EQ(a.read_json()["event"], "MARKER_FOR_TEST");

    // An event addressed to B is dropped for A.
    b.send(R"({"action":"NOPE_B"})");
    EXPECT_EQ(b.read_json()["action"], "NOPE_B");
    app().event_tx.send(make_event_text(R"({"event":"MARKER_2"})"));
    EXPECT_EQ(a.read_json()["event"], "MARKER_2");

    // A connection that just drops ends its session too.
    b.drop();
    EXPECT_TRUE(wait_until([&] { return app().ws_clients->load() == 1; }));
}

TEST_F(ServerTest, OrdinaryCommandsRunInArrivalOrder) {
    start();
    WsClient a(port());
    a.greeting();
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) a.send(R"({"action":"NOPE_)" + std::to_string(i) + R"("})");
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(a.read_json()["action"], "NOPE_" + std::to_string(i));
    }
}

// Commands that run on the connection's strand and commands sent to the
// blocking pool, interleaved: still handled one after another, in order.
TEST_F(ServerTest, InlineAndPoolCommandsKeepArrivalOrder) {
    start();
    WsClient a(port());
    a.greeting();
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; ++i) {
        // A blank export path fails on the pool; the unknown kind answers inline.
        a.send(R"({"action":"EXPORT_MIX","request_id":)" + std::to_string(i) +
               R"(,"start_beats":0,"end_beats":4,"path":" "})");
        a.send(R"({"action":"NOPE_)" + std::to_string(i) + R"("})");
    }
    for (int i = 0; i < kCount; ++i) {
        const auto failed = a.read_json();
        EXPECT_EQ(failed["event"], "EXPORT_FAILED");
        EXPECT_EQ(failed["request_id"], i);
        EXPECT_EQ(a.read_json()["action"], "NOPE_" + std::to_string(i));
    }
}

// A note sent right behind its track's synth-engine document: the document
// is built on the blocking pool, the note would take the fast path; it waits
// for the build instead and follows the install on the same channel, so the
// audio thread applies it to the new engine. A note for another track is
// not held back.
TEST_F(ServerTest, NoteBehindItsTracksDocumentFollowsTheInstall) {
    start();
    WsClient a(port());
    a.greeting();
    a.send(R"({"action":"SET_HYPER_DOC","track_id":"h","params":[]})");
    a.send(R"({"action":"HYPER_NOTE_ON","track_id":"h","channel":0,"note":69,"velocity":100})");
    a.send(R"({"action":"HYPER_NOTE_ON","track_id":"x","channel":0,"note":70,"velocity":100})");
    a.send(R"({"action":"HYPER_NOTE_OFF","track_id":"h","channel":0,"note":69})");
    std::vector<std::string> general;
    std::vector<std::string> priority;
    const auto name = [](const audio::AudioCommand& c) {
        if (const auto* on = std::get_if<audio::AudioCommand::HyperNoteOn>(&c.payload)) {
            return "on " + std::string(on->track_id.value.view());
        }
        if (const auto* off = std::get_if<audio::AudioCommand::HyperNoteOff>(&c.payload)) {
            return "off " + std::string(off->track_id.value.view());
        }
        if (std::holds_alternative<audio::AudioCommand::InstallHyperEngine>(c.payload)) return std::string("install");
        return std::string("other");
    };
    ASSERT_TRUE(wait_until([&] {
        while (auto c = app_->command_rx.priority.try_recv()) priority.push_back(name(*c));
        while (auto c = app_->command_rx.general.try_recv()) general.push_back(name(*c));
        return general.size() + priority.size() >= 4;
    }));
    std::erase(general, "on x");  // fast; on either channel, depending on when the build ended
    std::erase(priority, "on x");
    EXPECT_EQ(general, (std::vector<std::string>{"install", "on h", "off h"}));
    EXPECT_TRUE(priority.empty());
}

TEST_F(ServerTest, LeavingWaitsForQueuedCommandsThenReleasesClaims) {
    start();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    WsClient a(port());
    a.greeting();
    a.send(R"({"action":"WHO_AM_I"})");
    const std::string id_text = a.read_json()["client_id"].get<std::string>();
    {
        // Give A the native output, keyed by its id.
        ClientId id;
        for (std::size_t i = 0, j = 0; i < id_text.size(); ++i) {
            if (id_text[i] == '-') continue;
            id.bytes[j++] = static_cast<std::uint8_t>(std::stoi(id_text.substr(i, 2), nullptr, 16));
            ++i;
        }
        std::lock_guard lock(app().output_owner->mutex);
        app().output_owner->value = OwnerClaim{true, id};
    }
    app().clients->output_claimed.store(1);

    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i) a.send(R"({"action":"LATE_)" + std::to_string(i) + R"("})");
    a.close();

    ASSERT_TRUE(wait_until([&] { return logs.count_starting_with("WS client disconnected: " + id_text) == 1; }));
    const auto lines = logs.lines();
    std::size_t handled_before_leave = 0;
    for (const auto& l : lines) {
        if (l.find("WS client disconnected") != std::string::npos) break;
        if (l.find("Unsupported action 'LATE_") != std::string::npos) ++handled_before_leave;
    }
    EXPECT_EQ(handled_before_leave, static_cast<std::size_t>(kCount));
    EXPECT_TRUE(wait_until([&] { return app().ws_clients->load() == 0; }));
    std::lock_guard lock(app().output_owner->mutex);
    EXPECT_FALSE(app().output_owner->value.claimed);
    EXPECT_EQ(app().clients->output_claimed.load(), 0);
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

audio::SharedDecodedAudio ramp_asset(std::size_t samples, std::uint16_t channels) {
    std::vector<float> s(samples);
    for (std::size_t i = 0; i < samples; ++i) s[i] = static_cast<float>(i % 65536) / 65536.0F - 0.5F;
    return audio::make_decoded_audio(std::move(s), 44100, channels);
}

// A served asset is the same WAV file the encoder builds, also when it
// spans many pieces, and the connection serves the next request after it.
TEST_F(ServerTest, AssetIsServedAsAWholeWavFile) {
    start();
    const auto audio = ramp_asset(700'001, 2);  // an odd count: a partial last frame
    insert_asset(*app().assets, "ramp", audio);
    const auto reply = request(port(), Method::Get, "/asset/ramp");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "audio/wav");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.body, encode_wav_f32(audio->samples, 44100, 2));
    const auto empty = audio::make_decoded_audio({}, 48000, 1);
    insert_asset(*app().assets, "empty", empty);
    EXPECT_EQ(request(port(), Method::Get, "/asset/empty").body, encode_wav_f32({}, 48000, 1));
}

// Clients that ask for a large asset and read slowly hold no copy of it:
// the response is sent from the shared samples piece by piece.
TEST_F(ServerTest, ConcurrentAssetRequestsHoldNoCopies) {
    start();
    constexpr std::size_t kSamples = 8U << 20;  // 32 MB of samples
    insert_asset(*app().assets, "big", ramp_asset(kSamples, 2));
    const std::size_t before = resident_bytes();
    constexpr int kClients = 16;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        test::set_receive_timeout(fd, std::chrono::seconds(10));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        const std::string get = "GET /asset/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    }
    // Every response has begun; then nobody reads any more.
    for (const int fd : fds) {
        char head[512];
        ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
    }
    const std::size_t during = resident_bytes();
    for (const int fd : fds) ::close(fd);
    // A whole file per request would be 16 × 32 MB.
    EXPECT_LT(during, before + (128U << 20)) << "before " << before << " during " << during;
}

int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Clients that come and go leave nothing behind: no thread per leave (the
// output watchdog's checks share one timer), no client still counted.
TEST_F(ServerTest, ComingAndGoingCostsNoThreads) {
    start();
    {
        WsClient warm(port());  // the server's own threads are all up
        warm.greeting();
        warm.close();
    }
    ASSERT_TRUE(wait_until([&] { return app().ws_clients->load() == 0; }));
    const int before = process_threads();
    constexpr int kCycles = 60;
    for (int i = 0; i < kCycles; ++i) {
        WsClient c(port());
        c.greeting();
        c.close();
    }
    ASSERT_TRUE(wait_until([&] { return app().ws_clients->load() == 0; }));
    EXPECT_LT(process_threads(), before + kCycles / 2);
    std::lock_guard lock(app().output_watch->mutex);
    EXPECT_GE(app().output_watch->due.size(), 1U);  // each leave armed a check
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Sessions that come and go keep no descriptor open (each holds its
// socket and the doorbell the publishing threads ring).
TEST_F(ServerTest, ComingAndGoingLeavesNoDescriptorOpen) {
    start();
    // Each connection runtime opens its own reactor descriptors on first
    // use: warm every one of them (connections go round robin).
    for (int i = 0; i < 16; ++i) {
        WsClient warm(port());
        warm.greeting();
        warm.close();
    }
    ASSERT_TRUE(wait_until([&] { return app().ws_clients->load() == 0; }));
    const int before = open_descriptors();
    for (int i = 0; i < 40; ++i) {
        WsClient c(port());
        c.greeting();
        app().event_tx.send(make_event_text(R"({"event":"RUNG"})"));  // a ring that may outlive the session
        c.close();
    }
    ASSERT_TRUE(wait_until([&] { return app().ws_clients->load() == 0; }));
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before; })) << open_descriptors() << " vs " << before;
}

// Events sent from another thread wake an idle session every time, in
// order: one at a time (the session falls idle between them, so every
// event needs its own wake) and in bursts (wakes fold together).
TEST_F(ServerTest, EventsFromAnotherThreadEachWakeTheSessionInOrder) {
    start();
    WsClient a(port());
    a.greeting();
    for (int i = 0; i < 200; ++i) {
        std::thread([&, i] {
            app().event_tx.send(make_event_text(R"({"event":"ONE","n":)" + std::to_string(i) + "}"));
        }).join();
        const auto got = a.read_json();
        ASSERT_EQ(got["event"], "ONE");
        ASSERT_EQ(got["n"], i);
    }
    std::thread burst([&] {
        for (int i = 0; i < 100; ++i) {
            app().event_tx.send(make_event_text(R"({"event":"BURST","n":)" + std::to_string(i) + "}"));
            if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 100; ++i) {
        const auto got = a.read_json();
        ASSERT_EQ(got["event"], "BURST");
        ASSERT_EQ(got["n"], i);
    }
    burst.join();
}

// A binary frame broadcast before an event reaches the client before it
// (a measurement's capture frame precedes its result), however the session
// happens to find the two pending.
TEST_F(ServerTest, ABinaryFrameSentBeforeAnEventArrivesBeforeIt) {
    start();
    WsClient a(port());
    a.greeting();
    constexpr int kBursts = 20;
    constexpr int kPairs = 10;  // well inside the binary channel's capacity
    for (int burst = 0; burst < kBursts; ++burst) {
        std::thread([&, burst] {
            for (int i = 0; i < kPairs; ++i) {
                const int n = burst * kPairs + i;
                (void)app().binary_frame_tx.send(std::make_shared<const std::vector<std::uint8_t>>(
                    std::vector<std::uint8_t>{0xEE, static_cast<std::uint8_t>(n)}));
                app().event_tx.send(make_event_text(R"({"event":"AFTER_FRAME","n":)" + std::to_string(n) + "}"));
            }
        }).join();
        int frames_seen = burst * kPairs;
        for (int events = 0; events < kPairs;) {
            const test::WsMessage m = a.read_message();
            if (!m.text) {
                ASSERT_EQ(m.data.size(), 2U);
                ASSERT_EQ(static_cast<std::uint8_t>(m.data[1]), static_cast<std::uint8_t>(frames_seen));
                ++frames_seen;
                continue;
            }
            const auto e = nlohmann::json::parse(m.data);
            if (e.value("event", "") != "AFTER_FRAME") continue;
            const int n = e["n"].get<int>();
            ASSERT_LT(n, frames_seen) << "event " << n << " arrived before its frame";
            ++events;
        }
        ASSERT_EQ(frames_seen, (burst + 1) * kPairs);
    }
}

TEST_F(ServerTest, BinaryMetersSwitchMovesTheCounters) {
    start();
    WsClient a(port());
    a.greeting();
    auto& c = *app().clients;
    EXPECT_EQ(c.json_meter_clients.load(), 1u);
    a.send(R"({"action":"SET_BINARY_METERS"})");  // no "enabled": on
    EXPECT_TRUE(wait_until([&] { return c.binary_meter_clients.load() == 1 && c.json_meter_clients.load() == 0; }));
    a.send(R"({"action":"SET_BINARY_METERS","enabled":true})");  // repeat: no change
    a.send(R"({"action":"NOPE"})");
    EXPECT_EQ(a.read_json()["action"], "NOPE");  // the switch itself is never answered
    EXPECT_EQ(c.binary_meter_clients.load(), 1u);

    // JSON meters stop, binary meter frames flow.
    app().event_tx.send(make_event_text(R"({"event":"METERS","tracks":[]})"));
    app().meter_frame_tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xA5, 1}));
    app().event_tx.send(make_event_text(R"({"event":"AFTER"})"));
    std::vector<std::string> got;
    got.push_back(a.read());
    got.push_back(a.read());
    EXPECT_NE(std::find(got.begin(), got.end(), std::string("\xA5\x01", 2)), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), std::string(R"({"event":"AFTER"})")), got.end());

    a.close();
    EXPECT_TRUE(wait_until([&] { return c.binary_meter_clients.load() == 0 && c.json_meter_clients.load() == 0; }));
}

TEST_F(ServerTest, LaggingClientIsResynchronisedWithASnapshot) {
    start({}, /*event_capacity=*/16);
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    WsClient a(port());
    a.greeting();
    // A stops reading; its queue and socket fill up, the session stalls and
    // the broadcast overwrites what it has not taken yet.
    const std::string pad(16 * 1024, 'x');
    for (int i = 0; i < 3000; ++i) {
        app().event_tx.send(
            make_event_text(R"({"event":"BULK","i":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("})"));
    }
    app().event_tx.send(make_event_text(R"({"event":"END"})"));
    bool snapshot_seen = false;
    for (;;) {
        const auto ev = a.read_json();
        if (ev["event"] == "SNAPSHOT") snapshot_seen = true;
        if (ev["event"] == "END") break;
    }
    EXPECT_TRUE(snapshot_seen);
    EXPECT_GE(logs.count_starting_with("lagged"), 1u);
    const auto lines = logs.lines();
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("lagged") != std::string::npos; });
    ASSERT_NE(it, lines.end());
    EXPECT_TRUE(it->starts_with("warning WS client ")) << *it;
    EXPECT_TRUE(it->ends_with(" event(s) — resynchronizing with a full snapshot")) << *it;
}

// A client that keeps falling behind while it reads slowly is sent one
// snapshot per interval, however often it laps the broadcast meanwhile.
TEST_F(ServerTest, LagSnapshotsAreRateLimitedPerClient) {
    server::ServerLimits limits;
    limits.resync_interval = std::chrono::milliseconds(60'000);
    start({}, /*event_capacity=*/16, limits);
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    WsClient a(port());
    a.greeting();
    const std::string pad(4 * 1024, 'x');
    std::thread producer([&] {
        for (int burst = 0; burst < 60; ++burst) {
            for (int i = 0; i < 200; ++i) {
                app().event_tx.send(make_event_text(R"({"event":"BULK","pad":")" + pad + R"("})"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        app().event_tx.send(make_event_text(R"({"event":"END"})"));
    });
    int snapshots = 0;
    int read = 0;
    for (;;) {
        const std::string text = a.read();
        if (text.find(R"("event":"SNAPSHOT")") != std::string::npos) ++snapshots;
        if (text == R"({"event":"END"})") break;
        if (++read % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    producer.join();
    EXPECT_EQ(snapshots, 1);
    EXPECT_EQ(logs.count_starting_with("lagged"), 1u);
}

// A client that stops reading holds no more of the event stream than its
// queue's byte budget: its session stops taking events once the queue is
// full, the broadcast keeps the rest within its own byte bound and drops
// the oldest, and the client, reading again, is sent a snapshot in their
// place. Checked after every send: the events still alive anywhere (the
// broadcast, the session's queue, the writer) fit the two budgets.
TEST_F(ServerTest, AClientThatStopsReadingHoldsNoMoreThanItsQueueBudget) {
    constexpr std::size_t kBudget = 1U << 20;
    constexpr std::size_t kItemBytes = 64U << 10;
    server::ServerLimits limits;
    limits.session_outgoing_bytes = kBudget;
    start({}, /*event_capacity=*/4096, limits, /*event_bytes=*/kBudget);
    WsClient a(port());
    a.greeting();
    const std::string pad(kItemBytes, 'x');
    std::vector<std::weak_ptr<const EventBody>> sent;
    std::size_t most_alive = 0;
    for (int i = 0; i < 1000; ++i) {
        EventText text = make_event_text(R"({"event":"BULK","i":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("})");
        sent.push_back(text.body());
        app().event_tx.send(std::move(text));
        const auto alive = static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [](const auto& w) { return !w.expired(); }));
        most_alive = std::max(most_alive, alive);
    }
    // Each budget's worth, one item queued past the queue's budget, one in
    // the session's hands.
    EXPECT_LE(most_alive, 2 * (kBudget / kItemBytes) + 2);
    app().event_tx.send(make_event_text(R"({"event":"END"})"));
    bool snapshot_seen = false;
    for (;;) {
        const std::string text = a.read();
        if (text.find(R"("event":"SNAPSHOT")") != std::string::npos) snapshot_seen = true;
        if (text == R"({"event":"END"})") break;
    }
    EXPECT_TRUE(snapshot_seen);
}

}  // namespace
}  // namespace kv::server
