// Job results over /ws: a pitch bake's 0xB9 frame reaches each client before
// the bake's "PITCH_BAKE_COMPLETE", and a client that stopped reading is
// told "PITCH_BAKE_FAILED" for every bake whose frame it could not be given,
// never a completion without its frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace job_result_order_e2e {
namespace {

using namespace std::chrono_literals;

// What one client saw of one bake, in arrival order.
struct BakeSeen {
    bool frame = false;
    bool complete = false;
    bool complete_before_frame = false;
    bool failed = false;
    std::string failure;
};

// Looks at one message: the frame or the outcome of a bake.
void note_bake_message(const test::WsMessage& m, std::map<std::uint32_t, BakeSeen>& seen) {
    if (!m.text) {
        if (m.data.size() < 16 || static_cast<std::uint8_t>(m.data[0]) != 0xB9) return;
        std::uint32_t id = 0;
        std::memcpy(&id, m.data.data() + 4, 4);
        seen[id].frame = true;
        return;
    }
    const Json e = Json::parse(m.data, nullptr, false);
    if (!e.is_object()) return;
    const std::string name = e.value("event", "");
    if (name != "PITCH_BAKE_COMPLETE" && name != "PITCH_BAKE_FAILED") return;
    BakeSeen& s = seen[e.value("request_id", 0U)];
    if (name == "PITCH_BAKE_COMPLETE") {
        s.complete = true;
        s.complete_before_frame = !s.frame;
    } else {
        s.failed = true;
        s.failure = e.value("error", "");
    }
}

void send_bake(Client& ws, const std::string& hash, std::uint32_t id) {
    ws.send_json({{"action", "PITCH_BAKE"},
                  {"request_id", id},
                  {"source_hash", hash},
                  {"notes", Json::array()},
                  {"preserve_formants", false}});
}

// Bakes `count` times, one after the other, each read until its outcome;
// the number of completions that came before their frame.
int bakes_with_complete_before_frame(Client& ws, const std::string& hash, std::uint32_t first_id, int count,
                                     std::size_t frame_bytes, EngineProcess* engine) {
    int early = 0;
    for (int i = 0; i < count; ++i) {
        const auto id = first_id + static_cast<std::uint32_t>(i);
        std::map<std::uint32_t, BakeSeen> seen;
        send_bake(ws, hash, id);
        const auto done = ws.read_until(
            [&](const test::WsMessage& m) {
                if (!m.text && m.data.size() >= 16 && static_cast<std::uint8_t>(m.data[0]) == 0xB9) {
                    EXPECT_EQ(m.data.size(), frame_bytes);
                }
                note_bake_message(m, seen);
                return seen[id].complete || seen[id].failed;
            },
            60s);
        if (!done) {
            std::string log;
            if (engine != nullptr) {
                for (const std::string& line : engine->lines()) log += line + "\n";
            }
            ADD_FAILURE() << "bake " << id << " had no outcome; the engine's output:\n" << log;
            return early;
        }
        EXPECT_FALSE(seen[id].failed) << seen[id].failure;
        if (seen[id].complete_before_frame) ++early;
    }
    return early;
}

class JobResultOrderE2E : public EngineTest {};

TEST_F(JobResultOrderE2E, EveryBakeCompletesAfterItsFrame) {
    Client ws;
    const Asset short_one = make_asset(
        "order-1s", 1.0, [](std::size_t k) { return tone(440.0, 0.3, k); },
        [](std::size_t k) { return tone(330.0, 0.3, k); });
    upload(ws, short_one);
    const int early_short = bakes_with_complete_before_frame(ws, short_one.hash, 1, 100, 16 + 4 * 2 * 48000, engine_.get());
    EXPECT_EQ(early_short, 0) << early_short << " of 100 bakes of 1 s completed before their frame";

    const Asset long_one = make_asset(
        "order-30s", 30.0, [](std::size_t k) { return tone(220.0, 0.3, k); },
        [](std::size_t k) { return tone(110.0, 0.3, k); });
    upload(ws, long_one);
    const int early_long = bakes_with_complete_before_frame(ws, long_one.hash, 1000, 20, 16 + 4 * 2 * 30 * 48000,
                                                          engine_.get());
    EXPECT_EQ(early_long, 0) << early_long << " of 20 bakes of 30 s completed before their frame";
}

// The most bytes the loopback connection can hold between the engine and a
// client that does not read: both ends' largest buffers.
std::size_t loopback_buffer_bound() {
    std::size_t total = 0;
    for (const char* file : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        std::ifstream in(file);
        std::size_t lo = 0, mid = 0, hi = 0;
        if (in >> lo >> mid >> hi) {
            total += hi;
        } else {
            total += 32U << 20;
        }
    }
    return total;
}

// One client stops reading while another bakes on and on: its connection
// fills, then its queue, then the event stream laps it. When it reads again
// every bake has an outcome for it: the frame and then the completion, or
// the bake's failure event; at least one bake is a failure.
TEST_F(JobResultOrderE2E, AClientThatStopsReadingGetsFailuresNotCompletionsWithoutFrames) {
    Client stalled;
    Client worker;
    const Asset a = make_asset(
        "order-2s", 2.0, [](std::size_t k) { return tone(440.0, 0.3, k); },
        [](std::size_t k) { return tone(550.0, 0.3, k); });
    upload(worker, a);

    // Past the bytes the connection can hold, the stalled client's queue
    // (512 messages) and the event stream (512 events) each fill; the worker
    // sees every event and frame the stalled client is sent, so its counts
    // bound what the stalled client is behind.
    const std::size_t bytes_bound = 2 * loopback_buffer_bound() + (8U << 20);
    constexpr std::size_t kMessagesPast = 3 * 512 + 256;
    std::size_t bytes = 0;
    std::size_t messages_past = 0;
    std::vector<std::uint32_t> ids;
    // Every bake adds at least its completion to what the worker counts, so
    // the loop ends by count; a bound on bakes (not on time: a loaded
    // machine bakes slowly, and each bake's own outcome is waited for below)
    // catches a worker that stops seeing anything.
    constexpr std::uint32_t kMaxBakes = 20000;
    for (std::uint32_t id = 1; bytes < bytes_bound || messages_past < kMessagesPast; ++id) {
        ASSERT_LE(id, kMaxBakes) << "the worker saw " << bytes << " bytes and " << messages_past
                                 << " messages past them";
        std::map<std::uint32_t, BakeSeen> seen;
        send_bake(worker, a.hash, id);
        ids.push_back(id);
        ASSERT_TRUE(worker
                        .read_until(
                            [&](const test::WsMessage& m) {
                                if (bytes < bytes_bound) {
                                    bytes += m.data.size();
                                } else {
                                    ++messages_past;
                                }
                                note_bake_message(m, seen);
                                return seen[id].complete || seen[id].failed;
                            },
                            60s)
                        .has_value())
            << "bake " << id << " had no outcome for the worker";
        ASSERT_TRUE(seen[id].complete && !seen[id].complete_before_frame) << "bake " << id;
    }

    // The stalled client reads again.
    std::map<std::uint32_t, BakeSeen> seen;
    const auto all_outcomes = [&] {
        for (const std::uint32_t id : ids) {
            if (!seen[id].complete && !seen[id].failed) return false;
        }
        return true;
    };
    const auto done = stalled.read_until(
        [&](const test::WsMessage& m) {
            note_bake_message(m, seen);
            return all_outcomes();
        },
        120s);
    int failed = 0;
    int completed = 0;
    for (const std::uint32_t id : ids) {
        const BakeSeen& s = seen[id];
        EXPECT_FALSE(s.complete_before_frame) << "bake " << id << " completed before its frame";
        EXPECT_FALSE(s.complete && s.failed) << "bake " << id << " both completed and failed";
        if (s.failed) {
            ++failed;
            EXPECT_EQ(s.failure, "the result could not be delivered: this client fell too far behind");
        }
        if (s.complete) ++completed;
    }
    ASSERT_TRUE(done.has_value()) << "the stalled client got outcomes for " << failed + completed << " of "
                                  << ids.size() << " bakes";
    EXPECT_GE(failed, 1) << completed << " of " << ids.size() << " bakes completed, none failed";
}

}  // namespace
}  // namespace job_result_order_e2e
}  // namespace kv::e2e
