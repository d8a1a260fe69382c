/*
 * Tests a fixed-capacity ring between one producer and one consumer, through both its single-item
 * and its bulk calls. Items are consecutive numbers, so comparing each received item with a
 * running counter exposes loss, duplication and reordering at once. A single-threaded sweep covers
 * the positions around the end of storage, and a two-thread run repeats the check under
 * contention.
 */
#include "core/channel/spsc_ring.hpp"

#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_probe.hpp"

namespace kv::core {
namespace {

// A request of 0 still gives one slot, exact powers stay as they are, and one above a power
// doubles: 262,145 becomes 524,288.
TEST(SpscRing, CapacityRoundsUpToAPowerOfTwo) {
    struct Case {
        std::size_t asked, got;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 4}, Case{4, 4}, Case{262'144, 262'144}, Case{262'145, 524'288}}) {
        EXPECT_EQ(SpscRing<float>(c.asked).capacity(), c.got) << c.asked;
    }
}

TEST(SpscRing, FullPushFailsWithoutOverwriting) {
    SpscRing<int> ring(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.try_push(i));
    EXPECT_FALSE(ring.try_push(99));
    // All four slots hold items; none is given up to tell a full ring from an empty one.
    EXPECT_EQ(ring.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.try_pop(), std::optional<int>(i));
    EXPECT_EQ(ring.try_pop(), std::nullopt);
}

// Every capacity, every bulk size: positions cross the end of the storage
// at every offset and the bulk calls take exactly what fits.
TEST(SpscRing, WrapAroundSweepSingleAndBulk) {
    for (std::size_t cap : {1u, 2u, 4u, 8u, 16u}) {
        // Chunks run up to three more than the capacity, so bulk pushes larger than the whole ring
        // must be cut short.
        for (std::size_t chunk = 1; chunk <= cap + 3; ++chunk) {
            SpscRing<std::uint32_t> ring(cap);
            std::uint32_t sent = 0;
            std::uint32_t received = 0;
            std::vector<std::uint32_t> in(chunk), out(chunk);
            for (int lap = 0; lap < 3 * static_cast<int>(cap) + 5; ++lap) {
                // Refilled from sent on every lap, because a push may accept just a prefix; the
                // rest of the numbers are offered again.
                std::iota(in.begin(), in.end(), sent);
                const std::size_t room = cap - ring.size();
                const std::size_t pushed = ring.push(in);
                ASSERT_EQ(pushed, std::min(room, chunk));
                sent += static_cast<std::uint32_t>(pushed);
                if (ring.size() < cap) {
                    ASSERT_TRUE(ring.try_push(sent++));
                }
                // Uneven amounts shift the read position against the write position: a chunk of 5
                // asks for 5 on even laps and 3 on odd ones.
                const std::size_t take = lap % 2 == 0 ? chunk : chunk / 2 + 1;
                std::span<std::uint32_t> dest(out.data(), std::min(take, out.size()));
                const std::size_t popped = ring.pop(dest);
                for (std::size_t i = 0; i < popped; ++i) ASSERT_EQ(dest[i], received++);
                if (auto one = ring.try_pop()) {
                    ASSERT_EQ(*one, received++);
                }
            }
            while (auto v = ring.try_pop()) ASSERT_EQ(*v, received++);
            EXPECT_EQ(received, sent);
        }
    }
}

TEST(SpscRing, ConcurrentProducerAndConsumerKeepOrder) {
    constexpr std::uint32_t kItems = 2'000'000;
    SpscRing<std::uint32_t> ring(1024);
    std::thread producer([&] {
        std::uint32_t buf[37];
        std::uint32_t next = 0;
        while (next < kItems) {
            // The remainder mixes the two calls: 0 goes singly, then from 1 a bulk push offers up
            // to 37 items. A push that takes nothing leaves next unchanged and is retried.
            if (next % 3 == 0) {
                if (ring.try_push(next)) ++next;
                continue;
            }
            const std::uint32_t n = std::min<std::uint32_t>(37, kItems - next);
            std::iota(buf, buf + n, next);
            next += static_cast<std::uint32_t>(ring.push(std::span<const std::uint32_t>(buf, n)));
        }
    });
    std::uint32_t expected = 0;
    std::uint32_t buf[53];
    test::AllocProbe probe;
    while (expected < kItems) {
        if (expected % 2 == 0) {
            if (auto v = ring.try_pop()) {
                ASSERT_EQ(*v, expected++);
            }
            continue;
        }
        const std::size_t n = ring.pop(buf);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], expected++);
    }
    EXPECT_EQ(probe.allocations(), 0u);
    producer.join();
    EXPECT_EQ(ring.try_pop(), std::nullopt);
}

}  // namespace
}  // namespace kv::core
