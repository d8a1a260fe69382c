// A burst of SOLVE_COUNTERPOINT at maximum effort runs on the solver threads:
// another connection's STOP and SET_BPM are still answered at once, and the
// requests beyond the two running and sixteen waiting are refused with
// their token and a reason.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/net_client.hpp"
#include "counterpoint/solver/counterpoint_wire.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

// 4 voices over 32 positions of C, F, G, C; effort 0xFFFFFFFF (the capped budget).
std::string heavy_request() {
    std::vector<std::uint8_t> b;
    const auto u8 = [&](unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); };
    const auto u16 = [&](unsigned v) {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    };
    for (char c : std::string("RPQC")) u8(static_cast<unsigned char>(c));
    u16(1);   // version
    u16(1);   // style
    u16(4);   // V
    u16(32);  // P
    u16(0);
    u16(0);
    u16(0xFFFF);
    u16(0xFFFF);  // search_effort
    for (int i = 0; i < 12; ++i) u8(0);
    for (int v = 0; v < 4; ++v) {
        const unsigned lo = 62 - 12 * v;
        u8(0);
        u8(v == 3 ? 3 : 0);
        u8(0);
        u8(0);
        u16(lo);
        u16(lo + 19);
        u16(lo + 3);
        u16(lo + 16);
    }
    const unsigned chords[4][3] = {{0x91, 0, 1}, {0x221, 5, 0}, {0x884, 7, 2}, {0x91, 0, 1}};
    for (int p = 0; p < 32; ++p) {
        for (int i = 0; i < 16; ++i) u8(0);
        u16(0);
        u16(p % 2 == 0 ? 0x3F80 : 0x3F00);  // 1.0f or 0.5f
        u16(chords[p % 4][0]);
        u16(0);
        u16(0);
        u16(0);
        u8(chords[p % 4][2]);
        u8(p == 31 ? 1 : 0);
        u8(chords[p % 4][1]);
        u8(255);
    }
    return counterpoint::encode_base64(b);
}

TEST(CounterpointE2E, BurstOfSolvesLeavesTransportResponsive) {
    const auto root = std::filesystem::temp_directory_path() / ("kv-counterpoint-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    EngineProcess engine({}, {{"LOCALAPPDATA", root.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine.wait_for_line("Listening on http://127.0.0.1:44322", 60s));
    {
        test::WsClient solver(44322, "/ws", {}, 10s);
        test::WsClient transport(44322, "/ws", {}, 10s);
        const std::string request = heavy_request();
        for (int i = 0; i < 20; ++i) {
            solver.send(nlohmann::json{{"action", "SOLVE_COUNTERPOINT"}, {"token", "s" + std::to_string(i)},
                                       {"request", request}}
                            .dump());
        }
        // The last two find two solving and sixteen waiting: refused at once, each with its token.
        std::set<std::string> refused;
        for (int i = 0; i < 2; ++i) {
            const auto e = solver.wait_event("COUNTERPOINT_SOLVED", 60s);
            ASSERT_TRUE(e.is_object());
            EXPECT_EQ(e["solution"], "");
            EXPECT_EQ(e["error"], "too many requests");
            refused.insert(e["token"].get<std::string>());
        }
        EXPECT_EQ(refused, (std::set<std::string>{"s18", "s19"}));

        for (const char* frame : {R"({"action":"SET_BPM","bpm":97})", R"({"action":"STOP"})"}) {
            const auto sent = std::chrono::steady_clock::now();
            transport.send(frame);
            const auto e = transport.wait_event("TRANSPORT_CHANGED", 2s);
            const auto took = std::chrono::steady_clock::now() - sent;
            ASSERT_TRUE(e.is_object()) << frame;
            EXPECT_LT(took, 200ms) << frame;
        }

        transport.send(R"({"action":"SHUTDOWN"})");
        EXPECT_TRUE(transport.wait_event("ENGINE_SHUTTING_DOWN").is_object());
    }
    EXPECT_TRUE(engine.wait_for_line("KV Engine exiting", 60s));
    EXPECT_EQ(engine.wait_exit(60s), 0);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kv::e2e
