// SOLVE_COUNTERPOINT answers later, on solver threads of its own, with one
// COUNTERPOINT_SOLVED event; refusals keep "solution" empty and say why.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/base64.hpp"
#include "counterpoint/solver/counterpoint_wire.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/counterpoint_job.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using test_support::eventually;
using CounterpointArm = DispatchTest;

// A gate the blocking test jobs wait on.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Stays true once set, so a job that reaches the gate after the release passes straight
    // through.
    bool open = false;
    void wait() {
        std::unique_lock lock(m);
        // The condition is tested under the lock before sleeping and after each wakeup, which
        // covers spurious wakeups and a release that came first.
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            // Changing the flag under the mutex keeps it from slipping in between a waiter's test
            // and its sleep, where the wakeup would be lost.
            std::lock_guard lock(m);
            open = true;
        }
        // More than one job may be waiting, so all are woken. The lock is already free, so they
        // need not block on it again.
        cv.notify_all();
    }
};

// Two jobs hold the workers at the gate and sixteen fill the queue, so eighteen are accepted and
// the nineteenth is refused.
TEST(CounterpointWorkers, TwoRunSixteenWaitInOrderTheRestAreRefused) {
    Gate gate;
    std::atomic<int> started{0};
    std::mutex order_mutex;
    std::vector<int> order;
    {
        // Declared after the gate, the counter and the list, and in a block of its own, so the
        // workers are gone before anything their jobs refer to and before the list is read without
        // its lock.
        CounterpointWorkers workers(2, 16);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(workers.submit([&] {
                ++started;
                gate.wait();
            }));
        }
        // Both jobs must have left the queue first. One still waiting would take up one of the
        // sixteen places, and a later submit would be refused.
        ASSERT_TRUE(test_support::eventually([&] { return started.load() == 2; }));
        for (int i = 0; i < 16; ++i) {
            // The index is captured by value because the job runs after the loop has moved on.
            ASSERT_TRUE(workers.submit([&, i] {
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            })) << i;
        }
        EXPECT_FALSE(workers.submit([] {}));
        gate.release();
        // The workers may still be appending, so the size is read under the same mutex.
        ASSERT_TRUE(test_support::eventually([&] {
            std::lock_guard lock(order_mutex);
            return order.size() == 16;
        }));
    }
    // Every waiting job ran once (their order is checked with one worker below).
    std::sort(order.begin(), order.end());
    // There are sixteen entries, so after sorting, slot i holds i only if no job was lost or run
    // twice.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));
}

// A single worker runs one job at a time, so the list needs no mutex. It is read after the block,
// which relies on the destructor finishing all ten jobs, queued ones included.
TEST(CounterpointWorkers, OneWorkerRunsInArrivalOrder) {
    std::vector<int> order;
    {
        CounterpointWorkers workers(1, 16);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(workers.submit([&order, i] { order.push_back(i); }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// One voice over two positions of a C chord, effort 0.
std::string small_request() {
    // 108 bytes: a header of 32, then 12 for the voice, then two positions of 32 bytes each,
    // starting at 44 and 76. Bytes not written below stay zero.
    std::vector<std::uint8_t> b(32 + 12 + 64, 0);
    const char magic[] = "RPQC";
    // Copies the four letters only; the terminating zero of the literal is left out.
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(magic[i]);
    b[4] = 1;   // version
    b[8] = 1;   // V
    b[10] = 2;  // P
    // Writes the low byte first: 0x91 becomes 0x91, 0x00.
    const auto put16 = [&](std::size_t at, int v) {
        b[at] = static_cast<std::uint8_t>(v & 0xFF);
        b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    };
    put16(36, 60);
    put16(38, 72);
    put16(40, 62);
    put16(42, 70);
    for (std::size_t p = 0; p < 2; ++p) {
        const std::size_t at = 44 + 32 * p;
        // The highest byte of the float is enough, since its other three are already zero.
        b[at + 19] = 0x3F;  // metric weight 0.5f, little-endian 0x3F000000
        // 0x91 is binary 10010001, with bits 0, 4 and 7 set: one bit per semitone above C.
        put16(at + 20, 0x91);  // C E G
        b[at + 31] = 255;
    }
    return counterpoint::encode_base64(b);
}

// The answer comes from a solver thread, so the test polls for up to ten seconds instead of
// reading once after send.
TEST_F(CounterpointArm, SolvesAndAnswersEveryClient) {
    send(R"({"action":"SOLVE_COUNTERPOINT","token":"t-1","request":")" + small_request() + R"("})");
    std::vector<nlohmann::json> seen;
    nlohmann::json found;
    ASSERT_TRUE(eventually(
        [&] {
            // Each call to events() takes what has arrived, so the events are gathered across
            // polls.
            for (auto& e : events()) seen.push_back(e);
            for (auto& e : seen) {
                if (e.value("event", "") == "COUNTERPOINT_SOLVED") found = e;
            }
            return !found.is_null();
        },
        std::chrono::milliseconds(10000)));
    EXPECT_EQ(found["token"], "t-1");
    EXPECT_FALSE(found.contains("error"));
    EXPECT_FALSE(found.contains("client_id"));
    const auto bytes = core::decode_base64_strict(found["solution"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), 48U);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "RPSC");
    // One voice over two positions gives two notes.
    EXPECT_EQ((*bytes)[8], 2);  // two notes
}

// The cases fail at different stages: decoding, length and header. Each has its own token, by
// which its answer is picked out.
TEST_F(CounterpointArm, RefusalsCarryTokenAndReason) {
    struct Case {
        std::string request;
        const char* error;
    };
    std::string short_request = small_request();
    {
        // Drops one byte, 108 to 107, and encodes again, so the text is still valid base64 and
        // only the length check can object.
        auto b = *core::decode_base64_strict(short_request);
        b.pop_back();
        short_request = counterpoint::encode_base64(b);
    }
    const std::vector<Case> cases = {
        {"AAAA\n", "bad base64"},
        {short_request, "short data"},
        {counterpoint::encode_base64(std::vector<std::uint8_t>(32, 0)), "bad magic or version"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string token = "r" + std::to_string(i);
        // Building the frame as JSON escapes the line break in the first request. Pasted into a
        // raw string, it would make the frame itself invalid.
        nlohmann::json frame{{"action", "SOLVE_COUNTERPOINT"}, {"token", token}, {"request", cases[i].request}};
        send(frame.dump());
        nlohmann::json found;
        ASSERT_TRUE(eventually([&] {
            for (auto& e : events()) {
                if (e.value("token", "") == token) found = e;
            }
            return !found.is_null();
        })) << token;
        EXPECT_EQ(found["event"], "COUNTERPOINT_SOLVED");
        EXPECT_EQ(found["solution"], "");
        EXPECT_EQ(found["error"], cases[i].error);
    }
}

TEST_F(CounterpointArm, FullQueueRefusesAtOnce) {
    CounterpointWorkers workers(0, 1);  // nothing runs: one waits, the next is refused
    start_counterpoint_job(small_request(), "queued", job_end_sender(app()), &workers);
    // This refusal is sent before the call returns, so the events can be read at once without
    // polling.
    start_counterpoint_job(small_request(), "over", job_end_sender(app()), &workers);
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0]["token"], "over");
    EXPECT_EQ(seen[0]["solution"], "");
    EXPECT_EQ(seen[0]["error"], "too many requests");
}

// The text is compared exactly, keys in alphabetical order. Without a reason the "error" key is
// left out, not set to null.
TEST(CounterpointEvent, KeysAndText) {
    EXPECT_EQ(counterpoint_event_text("QUJD", "x", std::nullopt),
              R"({"event":"COUNTERPOINT_SOLVED","solution":"QUJD","token":"x"})");
    EXPECT_EQ(counterpoint_event_text("", "x", "short data"),
              R"({"error":"short data","event":"COUNTERPOINT_SOLVED","solution":"","token":"x"})");
}

}  // namespace
}  // namespace kv::server
