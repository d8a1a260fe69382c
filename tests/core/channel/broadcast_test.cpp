#include "core/channel/broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "order_check.hpp"

namespace kv::core {
namespace {

using namespace std::chrono_literals;

TEST(BroadcastChannel, EveryReceiverSeesItemsSentAfterItSubscribed) {
    auto [tx, rx1] = broadcast_channel<std::string>(8);
    EXPECT_EQ(tx.send("a"), 1u);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send("b"), 2u);

    EXPECT_EQ(*rx1.try_recv(), "a");
    EXPECT_EQ(*rx1.try_recv(), "b");
    EXPECT_EQ(*rx2.try_recv(), "b");
    EXPECT_EQ(rx1.try_recv().error().kind, BroadcastError::Empty);
    EXPECT_EQ(rx2.try_recv().error().kind, BroadcastError::Empty);
}

TEST(BroadcastChannel, SendWithoutReceiversDropsTheItem) {
    auto [tx, rx] = broadcast_channel<int>(4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(1), 0u);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().error().kind, BroadcastError::Empty);
    EXPECT_EQ(tx.send(2), 1u);
    EXPECT_EQ(*late.try_recv(), 2);
}

// A receiver that falls behind by more than the capacity loses the oldest
// items, is told how many once, then continues with the oldest kept item;
// a receiver that kept up loses nothing.
TEST(BroadcastChannel, SlowReceiverIsToldHowManyItemsItLost) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t lost;
    };
    for (const Case c : {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 11, 7}, Case{1, 3, 2}, Case{512, 600, 88}}) {
        auto [tx, slow] = broadcast_channel<int>(c.capacity);
        auto fast = tx.subscribe();
        for (int i = 0; i < c.sent; ++i) {
            tx.send(i);
            ASSERT_EQ(*fast.try_recv(), i);
        }
        int next = 0;
        if (c.lost > 0) {
            auto r = slow.try_recv();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, BroadcastError::Lagged);
            EXPECT_EQ(r.error().lagged, c.lost) << c.capacity << "/" << c.sent;
            next = static_cast<int>(c.lost);
        }
        for (; next < c.sent; ++next) ASSERT_EQ(*slow.try_recv(), next);
        EXPECT_EQ(slow.try_recv().error().kind, BroadcastError::Empty);
    }
}

// Sweeps capacities and uneven send batches so positions wrap the ring at
// every offset; a reader that keeps up loses nothing, one that reads every
// third batch is told exactly what it lost and then resumes in order.
// Numbered sends count every item taken in sending order; a lag names the
// first item lost, so a receiver can tell which numbered items it missed.
TEST(BroadcastChannel, NumberedSendsAndTheFirstItemALagLost) {
    auto [tx, rx] = broadcast_channel<int>(4);
    EXPECT_EQ(tx.send_numbered(10), std::optional<std::uint64_t>(0));
    EXPECT_EQ(tx.send(11), 1u);
    EXPECT_EQ(tx.send_numbered(12), std::optional<std::uint64_t>(2));
    EXPECT_EQ(*rx.try_recv(), 10);  // read up to number 1
    EXPECT_EQ(*rx.try_recv(), 11);
    for (int i = 13; i < 20; ++i) (void)tx.send(i);  // numbers 3..9; 6..9 are kept
    const auto lag = rx.try_recv();
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(lag.error().kind, BroadcastError::Lagged);
    EXPECT_EQ(lag.error().first_lost, 2u);
    EXPECT_EQ(lag.error().lagged, 4u);  // numbers 2..5
    EXPECT_EQ(*rx.try_recv(), 16);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send_numbered(1), std::nullopt);
}

// What a reader of the numbers relies on: the sender's next number counts
// the items sent, and a receiver's next number is the item it reads next,
// the oldest kept one once a lag has been reported.
TEST(BroadcastChannel, NextSequenceNumbersOfSenderAndReceiver) {
    auto [tx, rx] = broadcast_channel<int>(4);
    EXPECT_EQ(tx.next_sequence(), 0u);
    EXPECT_EQ(rx.next_sequence(), 0u);
    for (int i = 0; i < 3; ++i) (void)tx.send(i);
    EXPECT_EQ(tx.next_sequence(), 3u);
    EXPECT_EQ(*rx.try_recv(), 0);
    EXPECT_EQ(rx.next_sequence(), 1u);
    const auto late = tx.subscribe();
    EXPECT_EQ(late.next_sequence(), 3u);
    for (int i = 3; i < 10; ++i) (void)tx.send(i);  // 6..9 are kept
    EXPECT_EQ(rx.next_sequence(), 1u);              // not told yet
    ASSERT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(rx.next_sequence(), 6u);
    EXPECT_EQ(*rx.try_recv(), 6);
    EXPECT_EQ(rx.next_sequence(), 7u);
    EXPECT_EQ(tx.next_sequence(), 10u);
}

TEST(BroadcastChannel, WrapAroundSweep) {
    for (std::size_t cap = 1; cap <= 9; ++cap) {
        auto [tx, eager] = broadcast_channel<std::uint64_t>(cap);
        auto lazy = tx.subscribe();
        std::uint64_t sent = 0;
        std::uint64_t eager_next = 0;
        std::uint64_t lazy_next = 0;
        for (int lap = 0; lap < 30; ++lap) {
            const std::size_t batch = static_cast<std::size_t>(lap) % (2 * cap) + 1;
            for (std::size_t i = 0; i < batch; ++i) ASSERT_EQ(tx.send(sent++), 2u);
            for (;;) {
                auto r = eager.try_recv();
                if (!r) {
                    const std::uint64_t lost = sent - eager_next > cap ? sent - eager_next - cap : 0;
                    if (lost > 0) {
                        ASSERT_EQ(r.error().kind, BroadcastError::Lagged) << cap << "/" << lap;
                        ASSERT_EQ(r.error().lagged, lost);
                        eager_next += lost;
                        continue;
                    }
                    ASSERT_EQ(r.error().kind, BroadcastError::Empty);
                    break;
                }
                ASSERT_EQ(*r, eager_next++) << cap << "/" << lap;
            }
            if (lap % 3 != 2) continue;
            const std::uint64_t lost = sent - lazy_next > cap ? sent - lazy_next - cap : 0;
            if (lost > 0) {
                auto r = lazy.try_recv();
                ASSERT_FALSE(r);
                ASSERT_EQ(r.error().kind, BroadcastError::Lagged);
                ASSERT_EQ(r.error().lagged, lost) << cap << "/" << lap;
                lazy_next += lost;
            }
            while (auto r = lazy.try_recv()) ASSERT_EQ(*r, lazy_next++);
            ASSERT_EQ(lazy_next, sent);
        }
    }
}

// Large events (whole-session snapshots) travel through this channel: an
// item must be let go as soon as every receiver has read it, not kept until
// `capacity` newer items overwrite it. Each step checks which items are
// still alive against the model: kept (not overwritten) and not yet read by
// some receiver. A receiver that leaves releases what was kept for it.
TEST(BroadcastChannel, AnItemLivesOnlyUntilEveryReceiverHasReadIt) {
    for (std::size_t cap = 1; cap <= 6; ++cap) {
        auto [tx, eager] = broadcast_channel<std::shared_ptr<const int>>(cap);
        std::optional<BroadcastReceiver<std::shared_ptr<const int>>> lazy = tx.subscribe();
        std::vector<std::weak_ptr<const int>> sent;
        std::uint64_t eager_next = 0;
        std::uint64_t lazy_next = 0;
        const auto expect_alive = [&](const char* step, int lap) {
            const std::uint64_t kept_from = sent.size() > cap ? sent.size() - cap : 0;
            const std::uint64_t unread_from = lazy ? std::min(eager_next, lazy_next) : eager_next;
            for (std::uint64_t i = 0; i < sent.size(); ++i) {
                const bool want = i >= kept_from && i >= unread_from;
                ASSERT_EQ(!sent[i].expired(), want) << "capacity " << cap << ", lap " << lap << ", " << step
                                                    << ": item " << i << " of " << sent.size();
            }
        };
        const auto drain = [&](BroadcastReceiver<std::shared_ptr<const int>>& rx, std::uint64_t& next) {
            for (;;) {
                auto r = rx.try_recv();
                if (!r && r.error().kind == BroadcastError::Lagged) {
                    next += r.error().lagged;
                    continue;
                }
                if (!r) break;
                ASSERT_EQ(**r, static_cast<int>(next));
                ++next;
            }
        };
        for (int lap = 0; lap < 24; ++lap) {
            const std::size_t batch = static_cast<std::size_t>(lap) % (2 * cap) + 1;
            for (std::size_t i = 0; i < batch; ++i) {
                auto item = std::make_shared<const int>(static_cast<int>(sent.size()));
                sent.push_back(item);
                ASSERT_GE(tx.send(std::move(item)), 1u);
            }
            expect_alive("sent", lap);
            drain(eager, eager_next);
            expect_alive("eager read", lap);
            if (lazy && lap % 3 == 2) {
                drain(*lazy, lazy_next);
                expect_alive("lazy read", lap);
            }
            if (lap == 16) {
                lazy.reset();
                expect_alive("lazy left", lap);
            }
        }
    }
}

// One slow reader must not keep hundreds of megabytes of events alive: with
// a byte bound, the oldest kept items are dropped (and reported lost) once
// the unread ones weigh more than it; the newest is always kept. Each case
// sends items of the given sizes to one reader that reads nothing until the
// end, then checks which items are still alive and what the reader gets.
using WeighedText = std::shared_ptr<const std::string>;

std::size_t weighed_text_bytes(const WeighedText& t) { return t ? t->size() : 0; }

TEST(BroadcastChannel, UnreadItemsNeverWeighMoreThanTheByteBound) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t bound;
        std::vector<std::size_t> sizes;
        std::uint64_t lost;                 // reported once, from item 0
        std::vector<std::size_t> received;  // indices, in order; also the items alive before the read
    };
    const Case cases[] = {
        {"within the bound", 8, 10, {5, 5}, 0, {0, 1}},
        {"one over drops the oldest", 8, 10, {4, 4, 4}, 1, {1, 2}},
        {"a heavy item drops all before it", 8, 10, {3, 2, 20}, 2, {2}},
        {"drops only as many as needed", 8, 10, {2, 9, 1}, 1, {1, 2}},
        {"a heavy newest item is kept", 8, 10, {30}, 0, {0}},
        {"capacity still counts", 2, 100, {1, 1, 1, 1}, 2, {2, 3}},
        {"overwritten items leave the weight", 3, 6, {4, 1, 1, 1, 4}, 2, {2, 3, 4}},
        {"no bound", 8, 0, {100, 100, 100}, 0, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        auto [tx, rx] = broadcast_channel<WeighedText>(
            c.capacity, BroadcastByteBound<WeighedText>{c.bound, &weighed_text_bytes});
        std::vector<std::weak_ptr<const std::string>> sent;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            auto item = std::make_shared<const std::string>(c.sizes[i], static_cast<char>('a' + i));
            sent.push_back(item);
            ASSERT_EQ(tx.send(std::move(item)), 1u) << c.name;
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const bool kept = std::ranges::find(c.received, i) != c.received.end();
            EXPECT_EQ(!sent[i].expired(), kept) << c.name << ": item " << i;
        }
        std::vector<std::size_t> got;
        std::uint64_t lost = 0;
        for (;;) {
            auto r = rx.try_recv();
            if (!r && r.error().kind == BroadcastError::Lagged) {
                EXPECT_EQ(lost, 0u) << c.name << ": told of a lag twice";
                EXPECT_EQ(r.error().first_lost, 0u) << c.name;
                lost = r.error().lagged;
                continue;
            }
            if (!r) break;
            got.push_back(static_cast<std::size_t>((**r)[0] - 'a'));
        }
        EXPECT_EQ(lost, c.lost) << c.name;
        EXPECT_EQ(got, c.received) << c.name;
    }
}

// What a reader has already read no longer counts toward the bound: a
// reader that keeps up never loses anything to the weight of the past, and
// a reader that joins later has the whole bound for itself.
TEST(BroadcastChannel, ReadItemsLeaveTheByteBound) {
    auto [tx, eager] =
        broadcast_channel<WeighedText>(16, BroadcastByteBound<WeighedText>{10, &weighed_text_bytes});
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(tx.send(std::make_shared<const std::string>(6, 'x')), 1u);
        auto r = eager.try_recv();
        ASSERT_TRUE(r) << "item " << i << " lost to items already read";
    }
    auto late = tx.subscribe();
    ASSERT_EQ(tx.send(std::make_shared<const std::string>(5, 'y')), 2u);
    ASSERT_EQ(tx.send(std::make_shared<const std::string>(5, 'z')), 2u);
    for (auto* rx : {&eager, &late}) {
        auto first = rx->try_recv();
        ASSERT_TRUE(first) << "a reader lost an item the bound had room for";
        EXPECT_EQ(**first, "yyyyy");
        auto second = rx->try_recv();
        ASSERT_TRUE(second);
        EXPECT_EQ(**second, "zzzzz");
        EXPECT_EQ(rx->try_recv().error().kind, BroadcastError::Empty);
    }
}

TEST(BroadcastChannel, ClosedAfterLastSenderOnceDrained) {
    auto [tx, rx] = broadcast_channel<int>(4);
    auto tx2 = tx;
    tx.send(1);
    { auto gone = std::move(tx); }
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::Empty);
    tx2.send(2);
    { auto gone = std::move(tx2); }
    EXPECT_EQ(*rx.recv_timeout(10ms), 2);
    EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::Closed);
    EXPECT_EQ(rx.recv_timeout(1s).error().kind, BroadcastError::Closed);
}

TEST(BroadcastChannel, WakerRunsAfterEachSendAndOnClose) {
    auto [tx, rx] = broadcast_channel<int>(4);
    std::atomic<int> wakes{0};
    rx.set_waker([&] {
        // Runs outside the channel's lock: receiving from the waker must not deadlock.
        (void)rx.try_recv();
        ++wakes;
    });
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(wakes.load(), 2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(wakes.load(), 3);
}

// The wakers a send runs follow the receivers: one set after the others,
// one replaced, one removed, a filter added later and a receiver that left.
TEST(BroadcastChannel, SendsRunTheWakersTheReceiversHaveNow) {
    auto [tx, a] = broadcast_channel<int>(8);
    auto b = tx.subscribe();
    std::optional<BroadcastReceiver<int>> c = tx.subscribe();
    std::vector<std::string> woken;
    const auto wake = [&](std::string name) { return [&woken, name] { woken.push_back(name); }; };
    const auto send = [&](int v) {
        woken.clear();
        tx.send(v);
        std::ranges::sort(woken);
        return woken;
    };
    EXPECT_TRUE(send(0).empty());
    a.set_waker(wake("a"));
    EXPECT_EQ(send(1), (std::vector<std::string>{"a"}));
    b.set_waker(wake("b"));
    c->set_waker(wake("c"));
    EXPECT_EQ(send(2), (std::vector<std::string>{"a", "b", "c"}));
    a.set_waker(wake("a2"));
    b.set_waker(nullptr);
    EXPECT_EQ(send(3), (std::vector<std::string>{"a2", "c"}));
    c->set_wake_filter([](int v) { return v % 2 == 0; });
    EXPECT_EQ(send(5), (std::vector<std::string>{"a2"}));
    EXPECT_EQ(send(6), (std::vector<std::string>{"a2", "c"}));
    c.reset();
    EXPECT_EQ(send(8), (std::vector<std::string>{"a2"}));
}

// A passing read takes the first item its predicate declines and leaves the
// accepted ones behind it unread and uncopied, as if read; a loss is
// reported before any item is looked at, and the passed items are let go
// like read ones.
TEST(BroadcastChannel, APassingReadLeavesTheAcceptedItemsBehindIt) {
    using Item = std::shared_ptr<const int>;
    auto [tx, rx] = broadcast_channel<Item>(4);
    std::vector<std::weak_ptr<const int>> sent;
    const auto send = [&](int v) {
        auto item = std::make_shared<const int>(v);
        sent.push_back(item);
        tx.send(std::move(item));
    };
    int looked_at = 0;
    const auto odd = [&](const Item& i) {
        ++looked_at;
        return *i % 2 != 0;
    };
    // 1 and 3 passed, 4 taken; then 5 passed and nothing left.
    for (int v : {1, 3, 4, 5}) send(v);
    auto r = rx.try_recv_passing(odd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, 4);
    EXPECT_EQ(looked_at, 3);
    r = rx.try_recv_passing(odd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BroadcastError::Empty);
    for (const auto& w : sent) EXPECT_TRUE(w.expired());
    // Six more into four places: two lost, reported first, then 9 passed and
    // 10 taken, and the plain read goes on after it.
    looked_at = 0;
    for (int v : {6, 7, 8, 9, 10, 12}) send(v);
    r = rx.try_recv_passing(odd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BroadcastError::Lagged);
    EXPECT_EQ(r.error().lagged, 2u);
    EXPECT_EQ(looked_at, 0);
    r = rx.try_recv_passing(odd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, 8);
    r = rx.try_recv_passing(odd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, 10);
    r = rx.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, 12);
    // Once every sender is gone, passing the rest ends in Closed.
    send(13);
    { auto gone = std::move(tx); }
    r = rx.try_recv_passing(odd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BroadcastError::Closed);
}

TEST(BroadcastChannel, RecvTimeoutWakesOnSend) {
    auto [tx, rx] = broadcast_channel<int>(4);
    EXPECT_EQ(rx.recv_timeout(20ms).error().kind, BroadcastError::Empty);
    std::thread sender([tx = tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(9);
    });
    EXPECT_EQ(*rx.recv_timeout(10s), 9);
    sender.join();
}

TEST(BroadcastChannel, ConcurrentSendersKeepTheirOrderForEveryReceiver) {
    constexpr std::uint32_t kSenders = 4;
    constexpr std::uint32_t kPerSender = 5'000;
    auto [tx, rx1] = broadcast_channel<std::uint64_t>(kSenders * kPerSender);
    auto rx2 = tx.subscribe();
    std::vector<std::thread> senders;
    for (std::uint32_t p = 0; p < kSenders; ++p) {
        senders.emplace_back([p, tx = tx] {
            for (std::uint32_t i = 0; i < kPerSender; ++i) tx.send(test::pack(p, i));
        });
    }
    { auto dropped = std::move(tx); }
    for (auto* rx : {&rx1, &rx2}) {
        test::OrderChecker check(kSenders);
        for (;;) {
            auto r = rx->recv_timeout(10s);
            if (!r) {
                ASSERT_EQ(r.error().kind, BroadcastError::Closed);
                break;
            }
            check.see(*r);
            if (::testing::Test::HasFatalFailure()) break;
        }
        check.expect_complete(kPerSender);
    }
    for (auto& t : senders) t.join();
}

}  // namespace
}  // namespace kv::core
