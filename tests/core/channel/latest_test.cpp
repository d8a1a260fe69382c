/*
 * Tests a channel that keeps one current value rather than a queue: publish replaces it, and each
 * receiver has its own mark of what it has borrowed. The tests follow that mark through copying,
 * borrowing and waiting, then check how the channel reacts when receivers or the sender go away.
 * Wakers and a fast writer cover notification and ordering across threads.
 */
#include "core/channel/latest.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

using namespace std::chrono_literals;

TEST(LatestChannel, ReadersSeeOnlyTheNewestValueAndTrackWhatTheyBorrowed) {
    auto [tx, rx] = latest_channel<std::string>("silent");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), "silent");

    EXPECT_TRUE(tx.publish("one"));
    EXPECT_TRUE(tx.publish("two"));
    auto copy = rx;  // a second reader starts from the first one's mark
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), "two");
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(copy.borrow(), "two");
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(LatestChannel, PublishWithoutReadersIsRefused) {
    auto [tx, rx] = latest_channel<int>(0);
    {
        auto gone = std::move(rx);
        // Moving a receiver hands over its registration, so the count stays at 1 although two
        // variables exist; it drops to 0 when gone is destroyed.
        EXPECT_EQ(tx.receiver_count(), 1u);
    }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.publish(5));
}

TEST(LatestChannel, WaitChangedWakesTimesOutAndStopsWhenSenderGone) {
    auto [tx, rx] = latest_channel<int>(0);
    EXPECT_FALSE(rx.wait_changed(20ms));
    std::thread publisher([&tx] {
        std::this_thread::sleep_for(20ms);
        tx.publish(3);
    });
    EXPECT_TRUE(rx.wait_changed(10s));
    publisher.join();
    EXPECT_TRUE(rx.wait_changed(0ms)) << "unborrowed value still counts as changed";
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(rx.wait_changed(0ms));

    { auto gone = std::move(tx); }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.wait_changed(10s));
    // The wait allows 10 s, so returning in under 5 s shows that the missing sender ended it, not
    // the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(LatestChannel, WakersRunForEveryReader) {
    auto [tx, rx] = latest_channel<int>(0);
    auto rx2 = rx;
    std::atomic<int> wakes{0};
    rx.set_waker([&] { ++wakes; });
    rx2.set_waker([&] {
        (void)rx2.borrow();  // outside the channel's lock: no deadlock
        ++wakes;
    });
    tx.publish(1);
    EXPECT_EQ(wakes.load(), 2);
    // An empty function removes the waker, so the second publish reaches rx2 alone: 2 + 1 = 3.
    rx.set_waker({});
    tx.publish(2);
    EXPECT_EQ(wakes.load(), 3);
}

// Readers never see a value older than one they saw before, while a
// writer publishes as fast as it can.
TEST(LatestChannel, ValuesNeverGoBackwardsUnderConcurrency) {
    auto [tx, rx] = latest_channel<int>(0);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // Every thread captures its own copy of rx and so has its own mark; mutable lets the
        // captured receiver be used as non-const.
        readers.emplace_back([rx = rx, &done]() mutable {
            int last = 0;
            while (!done.load()) {
                (void)rx.wait_changed(1ms);
                const int v = rx.borrow();
                ASSERT_GE(v, last);
                last = v;
            }
        });
    }
    for (int i = 1; i <= 20'000; ++i) tx.publish(i);
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(rx.borrow(), 20'000);
}

}  // namespace
}  // namespace kv::core
