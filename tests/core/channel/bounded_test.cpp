/*
 * Exercises the bounded channel from single-threaded rules up to contention between threads. The
 * first tests fix what a refused send or an empty receive reports and how disconnection ranks
 * against full and empty. Later ones sweep the ring's wrap-around, run several producers against
 * one receiver and bounce a token to expose lost wake-ups. The last ones check heap use,
 * destruction of leftover items and the position counters. Dropping an end is written as a move
 * into a local of an inner scope, which destroys it at a known point.
 */
#include "core/channel/bounded.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_probe.hpp"
#include "order_check.hpp"
#include "wake_check.hpp"

namespace kv::core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, FullSendRefusesAndHandsTheItemBack) {
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
    // The item type is move-only, so the error is the sole way for the caller to get the third
    // item back.
    auto refused = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendError::Full);
    ASSERT_NE(refused.error().value, nullptr);
    EXPECT_EQ(*refused.error().value, 3);
    EXPECT_EQ(tx.len(), 2u);
    EXPECT_EQ(tx.capacity(), 2u);

    EXPECT_EQ(**rx.try_recv(), 1);
    // One slot has just been freed, so the recovered pointer fits and must come out behind item 2.
    ASSERT_TRUE(tx.try_send(std::move(refused.error().value)));
    EXPECT_EQ(**rx.try_recv(), 2);
    EXPECT_EQ(**rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(BoundedChannel, ReceiverGoneIsDisconnectedNotFull) {
    auto [tx, rx] = bounded_channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("kept"));
    { auto gone = std::move(rx); }
    // The single slot is still occupied, so both refusal reasons apply here; the missing receiver
    // must win, as retrying could not succeed.
    auto refused = tx.try_send("late");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendError::Disconnected);
    EXPECT_EQ(refused.error().value, "late");
    EXPECT_TRUE(tx.is_disconnected());
}

TEST(BoundedChannel, ReceiverDrainsBeforeReportingDisconnected) {
    auto [tx, rx] = bounded_channel<int>(4);
    // A copied sender keeps the channel connected after the first one goes, so Disconnected may
    // appear only once both are gone and item 2 has been read.
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(*rx.try_recv(), 1);
    { auto gone = std::move(tx2); }
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(50ms).error(), TryRecvError::Disconnected);
}

TEST(BoundedChannel, RecvTimeoutTimesOutWakesOnSendAndOnDisconnect) {
    auto [tx, rx] = bounded_channel<int>(4);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(30ms).error(), TryRecvError::Empty);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

    // The thread gets a copy, and the original sender stays alive, so this wake-up can come only
    // from the item and not from a disconnect.
    std::thread sender([tx = tx] {
        std::this_thread::sleep_for(20ms);
        (void)tx.try_send(7);
    });
    auto got = rx.recv_timeout(10s);
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);

    // The last sender moves into the thread; its destruction after the sleep is what has to end
    // the wait.
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(tx);
    });
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(10s).error(), TryRecvError::Disconnected);
    // The limit is far below the 10s time-out, so waking late by time-out cannot pass for waking
    // on disconnect.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
    dropper.join();
}

// Fill to the brim, check the refusal, drain, for many laps at every small
// capacity, and with uneven fill levels so positions cross the ring's end
// at every offset.
TEST(BoundedChannel, WrapAroundSweep) {
    for (std::size_t cap = 1; cap <= 17; ++cap) {
        auto [tx, rx] = bounded_channel<std::uint64_t>(cap);
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        for (int lap = 0; lap < 40; ++lap) {
            const std::size_t room = cap - static_cast<std::size_t>(sent - received);
            // Every third lap fills all the room, the others a varying part of it. With capacity
            // 3, laps 0 to 3 send 3, 2, 2 and 3 items and take 3, 1, 3 and 1. At capacity 1 a lap
            // can start with no room and send nothing.
            const std::size_t fill = lap % 3 == 0 ? room : std::min(room, static_cast<std::size_t>(lap) % cap + 1);
            for (std::size_t i = 0; i < fill; ++i) ASSERT_TRUE(tx.try_send(sent++)) << cap;
            const auto held = static_cast<std::size_t>(sent - received);
            if (held == cap) {
                auto refused = tx.try_send(999'999);
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().reason, TrySendError::Full);
                EXPECT_EQ(refused.error().value, 999'999u);
            }
            EXPECT_EQ(rx.len(), held);
            // Odd laps leave at least half the items behind, so the next lap starts on a ring that
            // is not empty.
            const std::size_t take = lap % 2 == 0 ? held : held / 2;
            for (std::size_t i = 0; i < take; ++i) ASSERT_EQ(*rx.try_recv(), received++) << cap;
        }
        while (received < sent) ASSERT_EQ(*rx.try_recv(), received++);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    }
}

TEST(BoundedChannel, ConcurrentProducersKeepTheirOrder) {
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPerProducer = 50'000;
    // Capacity 1 makes the producers contend for a single slot; the larger ones let items of
    // several producers queue together.
    for (std::size_t cap : {1u, 7u, 64u}) {
        auto [tx, rx] = bounded_channel<std::uint64_t>(cap);
        std::vector<std::thread> producers;
        for (std::uint32_t p = 0; p < kProducers; ++p) {
            producers.emplace_back([p, tx = tx] {
                for (std::uint32_t i = 0; i < kPerProducer; ++i) {
                    std::uint64_t item = test::pack(p, i);
                    // A full ring is expected here, so the producer retries the same item until it
                    // is accepted. Moving on instead would leave a gap in its sequence.
                    for (;;) {
                        auto r = tx.try_send(item);
                        if (r) break;
                        ASSERT_EQ(r.error().reason, TrySendError::Full);
                        ASSERT_EQ(r.error().value, item);
                        std::this_thread::yield();
                    }
                }
            });
        }
        { auto dropped = std::move(tx); }
        // Only the producers' own copies of the sender remain by now, so Disconnected marks the
        // point where all have finished and the ring is drained.
        test::OrderChecker check(kProducers);
        for (;;) {
            auto r = rx.recv_timeout(10s);
            if (!r) {
                ASSERT_EQ(r.error(), TryRecvError::Disconnected);
                break;
            }
            check.see(*r);
            // A fatal assertion inside a called function leaves only that function, so the loop
            // has to look for it itself.
            if (::testing::Test::HasFatalFailure()) break;
        }
        for (auto& t : producers) t.join();
        check.expect_complete(kPerProducer);
    }
}

// Two threads bounce a token through two channels, each side sleeping in a
// blocking receive between hand-offs. A lost wake-up leaves a side asleep
// with the item waiting until its time-out, which fails the test.
TEST(BoundedChannel, BlockingReceiveNeverMissesAWakeUp) {
    // One slot per direction is enough, because each side sends again only after receiving the
    // other's answer.
    auto [ping_tx, ping_rx] = bounded_channel<int>(1);
    auto [pong_tx, pong_rx] = bounded_channel<int>(1);
    constexpr int kRounds = 20'000;
    // The echo thread owns its two ends, so returning early destroys them and the main thread's
    // receive sees a disconnect.
    std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
        for (int round = 0;; ++round) {
            auto v = test::recv_woken(rx, "echo side", round);
            if (!v) {
                // Disconnected is the normal way out, reached when the main thread drops its
                // sender after the last round; any other error means the wait ran out.
                EXPECT_EQ(v.error(), TryRecvError::Disconnected) << "echo side missed a wake-up";
                return;
            }
            ASSERT_TRUE(tx.try_send(*v + 1));
            if (::testing::Test::HasFailure()) return;
        }
    });
    // The token grows by one on each hop, so i advances by two: 0 comes back as 1, then 2 goes
    // out. That makes 10,000 round trips.
    for (int i = 0; i < kRounds && !::testing::Test::HasFailure(); i += 2) {
        ASSERT_TRUE(ping_tx.try_send(i));
        auto back = test::recv_woken(pong_rx, "sender side", i);
        ASSERT_TRUE(back) << "missed a wake-up at round " << i;
        ASSERT_EQ(*back, i + 1);
    }
    { auto done = std::move(ping_tx); }
    echo.join();
}

TEST(BoundedChannel, SendAndReceiveTouchNoHeap) {
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(8);
    auto box = std::make_unique<int>(5);
    int* raw = box.get();
    // Starts after the channel and the boxed item exist, so their set-up allocations are not
    // counted. Twenty laps over eight slots also take the ring past its end.
    test::AllocProbe probe;
    for (int lap = 0; lap < 20; ++lap) {
        ASSERT_TRUE(tx.try_send(std::move(box)));
        auto got = rx.try_recv();
        ASSERT_TRUE(got);
        // The box was emptied by the send, so this assignment has no old object to free and the
        // same allocation circulates through every lap.
        box = std::move(*got);
    }
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(probe.allocations(), 0u);
    EXPECT_EQ(probe.frees(), 0u);
    EXPECT_EQ(box.get(), raw);
}

TEST(BoundedChannel, ItemsLeftInTheRingAreDestroyedWithIt) {
    auto counter = std::make_shared<int>(0);
    {
        auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(4);
        ASSERT_TRUE(tx.try_send(counter));
        ASSERT_TRUE(tx.try_send(counter));
        // One reference is the local and two are the copies waiting in the ring; nobody receives
        // them, so destroying the channel must release both.
        EXPECT_EQ(counter.use_count(), 3);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(BoundedChannel, TakenPositionReachesASentPositionOnlyOnceEveryEarlierItemIsTaken) {
    auto [tx, rx] = bounded_channel<int>(4);
    EXPECT_EQ(tx.sent_position(), 0u);
    // Refused sends claim no position; positions keep counting across laps.
    for (int lap = 0; lap < 3; ++lap) {
        ASSERT_TRUE(tx.try_send(1));
        ASSERT_TRUE(tx.try_send(2));
        ASSERT_TRUE(tx.try_send(3));
        // Each lap sends and takes four items, so the third send of laps 0, 1 and 2 ends at
        // position 3, 7 and 11. After two receives the taken position is one short of the fence;
        // the third receive reaches it even though the fourth item still waits.
        const std::uint64_t fence = tx.sent_position();
        EXPECT_EQ(fence, static_cast<std::uint64_t>(4 * lap + 3));
        ASSERT_TRUE(rx.try_recv());
        ASSERT_TRUE(rx.try_recv());
        EXPECT_LT(tx.taken_position(), fence);
        ASSERT_TRUE(tx.try_send(4));  // sent after the reading: not waited for
        ASSERT_TRUE(rx.try_recv());
        EXPECT_GE(tx.taken_position(), fence);
        ASSERT_TRUE(rx.try_recv());
    }
    while (tx.try_send(9)) {
    }
    // The ring was empty at position 12, so four sends fit and the refused fifth must leave the
    // sent position at 16.
    EXPECT_EQ(tx.sent_position(), tx.taken_position() + tx.capacity());
    // A default-constructed sender belongs to no channel and must still answer both queries with
    // zero.
    BoundedSender<int> unconnected;
    EXPECT_EQ(unconnected.sent_position(), 0u);
    EXPECT_EQ(unconnected.taken_position(), 0u);
}

}  // namespace
}  // namespace kv::core
