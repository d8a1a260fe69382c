/*
 * Tests a channel with many senders, one receiver and no capacity limit. Single-threaded cases fix
 * the results for empty, disconnected and refused operations, and threaded ones check wake-ups and
 * per-producer order. Dropping the last sender is how several tests end their receiving loop, so
 * senders are moved into threads or scopes to control when they disappear. Allocation counts and
 * shared-pointer counts cover memory use and the fate of items never received.
 */
#include "core/channel/unbounded.hpp"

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

TEST(UnboundedChannel, SendFailsOnlyWithoutReceiverAndReturnsTheItem) {
    auto [tx, rx] = unbounded_channel<std::string>();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(*rx.try_recv(), std::to_string(i));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    { auto gone = std::move(rx); }
    auto refused = tx.send("late");
    ASSERT_FALSE(refused);
    // A refused send gives the item back as the error value, so the caller does not lose it.
    EXPECT_EQ(refused.error(), "late");
    EXPECT_TRUE(tx.is_disconnected());
}

TEST(UnboundedChannel, RecvBlocksUntilItemOrDisconnect) {
    auto [tx, rx] = unbounded_channel<int>();
    // The thread takes the sole sender by move. Were it captured by reference, tx would outlive
    // the thread and the third recv would have nothing to end its wait.
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        (void)tx.send(1);
        std::this_thread::sleep_for(20ms);
        (void)tx.send(2);
        auto gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv(), std::optional<int>(1));
    EXPECT_EQ(rx.recv(), std::optional<int>(2));
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv_timeout(10ms).error(), TryRecvError::Disconnected);
    sender.join();
}

TEST(UnboundedChannel, RecvTimeoutReportsEmpty) {
    auto [tx, rx] = unbounded_channel<int>();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(25ms).error(), TryRecvError::Empty);
    // Only the lower bound is checked, since a busy machine may wake the thread later than 25 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
}

// Each side sleeps in a blocking receive between hand-offs; a lost wake-up
// leaves a side asleep with the item waiting until its time-out, which fails
// the test.
TEST(UnboundedChannel, BlockingReceiveNeverMissesAWakeUp) {
    auto [ping_tx, ping_rx] = unbounded_channel<int>();
    auto [pong_tx, pong_rx] = unbounded_channel<int>();
    constexpr int kRounds = 20'000;
    std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
        // Rounds count by one here but by two on the sender side, so echo round 5 belongs to i =
        // 10.
        for (int round = 0;; ++round) {
            auto v = test::recv_woken(rx, "echo side", round);
            if (!v) {
                EXPECT_EQ(v.error(), TryRecvError::Disconnected) << "echo side missed a wake-up";
                return;
            }
            ASSERT_TRUE(tx.send(*v + 1));
            // recv_woken records a failure without leaving the function, so both loops look for
            // failures themselves and stop early.
            if (::testing::Test::HasFailure()) return;
        }
    });
    // Steps of two keep requests even and replies odd: 20,000 makes 10,000 round trips, each
    // answered by i + 1.
    for (int i = 0; i < kRounds && !::testing::Test::HasFailure(); i += 2) {
        ASSERT_TRUE(ping_tx.send(i));
        auto back = test::recv_woken(pong_rx, "sender side", i);
        ASSERT_TRUE(back) << "missed a wake-up at round " << i;
        ASSERT_EQ(*back, i + 1);
    }
    { auto done = std::move(ping_tx); }
    echo.join();
}

// Sweeps fill levels across the internal block boundaries, with uneven
// interleavings of sends and receives.
TEST(UnboundedChannel, WrapAroundSweep) {
    for (std::size_t batch : {1u, 5u, 31u, 32u, 33u, 64u, 100u}) {
        auto [tx, rx] = unbounded_channel<std::uint64_t>();
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        for (int lap = 0; lap < 30; ++lap) {
            for (std::size_t i = 0; i < batch; ++i) ASSERT_TRUE(tx.send(sent++));
            // Even laps drain the channel and odd laps take half, rounded down. With a batch of 5,
            // an odd lap takes 2 and leaves 3, so the next lap holds 8 before draining.
            const std::uint64_t take = lap % 2 == 0 ? sent - received : (sent - received) / 2;
            for (std::uint64_t i = 0; i < take; ++i) ASSERT_EQ(*rx.try_recv(), received++) << batch;
        }
        while (received < sent) ASSERT_EQ(*rx.try_recv(), received++);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    }
}

TEST(UnboundedChannel, ConcurrentProducersKeepTheirOrder) {
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kPerProducer = 50'000;
    auto [tx, rx] = unbounded_channel<std::uint64_t>();
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        // Each producer owns a copy of the sender. With the original dropped after this loop, the
        // channel disconnects when the last producer finishes.
        producers.emplace_back([p, tx = tx] {
            for (std::uint32_t i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(test::pack(p, i)));
        });
    }
    { auto dropped = std::move(tx); }
    test::OrderChecker check(kProducers);
    // Poll with try_recv, as the audio thread does.
    for (;;) {
        auto r = rx.try_recv();
        if (!r) {
            // Disconnected ends the loop, while an empty channel just yields. The final
            // completeness check relies on queued items coming out before Disconnected is
            // reported.
            if (r.error() == TryRecvError::Disconnected) break;
            std::this_thread::yield();
            continue;
        }
        check.see(*r);
        // An ASSERT inside see returns from see alone, so the loop has to ask whether it failed.
        if (::testing::Test::HasFatalFailure()) break;
    }
    for (auto& t : producers) t.join();
    check.expect_complete(kPerProducer);
}

// The receiving side hands emptied blocks back instead of freeing them, so
// a real-time consumer never touches the heap, even across many blocks.
TEST(UnboundedChannel, ReceiveTouchesNoHeap) {
    auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
    std::vector<int*> raw;
    for (int i = 0; i < 200; ++i) {
        auto box = std::make_unique<int>(i);
        raw.push_back(box.get());
        ASSERT_TRUE(tx.send(std::move(box)));
    }
    std::vector<std::unique_ptr<int>> got;
    // Reserving up front keeps push_back from allocating while the probe is counting.
    got.reserve(200);
    {
        test::AllocProbe probe;
        for (int i = 0; i < 200; ++i) {
            auto r = rx.try_recv();
            ASSERT_TRUE(r);
            got.push_back(std::move(*r));
        }
        // The receive that finds the channel empty is measured too.
        EXPECT_FALSE(rx.try_recv());
        EXPECT_EQ(probe.allocations(), 0u);
        EXPECT_EQ(probe.frees(), 0u);
    }
    // Equal addresses show that the boxes were moved through the channel in order, not recreated.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].get(), raw[static_cast<std::size_t>(i)]);
    // Blocks handed back are reused by later sends.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(tx.send(std::make_unique<int>(i)));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(**rx.try_recv(), i);
}

TEST(UnboundedChannel, ItemsLeftAreDestroyedWithTheChannel) {
    auto counter = std::make_shared<int>(0);
    {
        auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
        for (int i = 0; i < 70; ++i) ASSERT_TRUE(tx.send(counter));
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(rx.try_recv());
        // Of 70 copies sent, 40 were received and dropped at once, leaving 30 in the channel plus
        // the local counter: 31.
        EXPECT_EQ(counter.use_count(), 31);
    }
    // Destroying both ends releases the 30 items still queued.
    EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace kv::core
