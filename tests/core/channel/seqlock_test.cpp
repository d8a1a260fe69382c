/*
 * Checks that a SeqLock hands out whole records while a writer keeps replacing them. block_of
 * derives every field from one number and consistent verifies that relation, so a copy mixing two
 * writes gives itself away. The concurrent test runs readers in a loop against two million writes,
 * also requiring that values never go backwards and that writing allocates nothing.
 */
#include "core/channel/seqlock.hpp"

#include <atomic>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_probe.hpp"

namespace kv::core {
namespace {

// Larger than a cache line and of mixed field types, like the transport
// block: a torn copy shows as fields that disagree.
struct Block {
    std::uint64_t a = 0;
    double b = 0;
    std::uint32_t c = 0;
    std::uint64_t d[12] = {};
    std::uint32_t e = 0;
};

Block block_of(std::uint64_t v) {
    Block x;
    x.a = v;
    // The conversions lose nothing for the values used here: 2,000,000 fits both a double and 32
    // bits exactly.
    x.b = static_cast<double>(v);
    x.c = static_cast<std::uint32_t>(v);
    for (auto& w : x.d) w = v;
    x.e = static_cast<std::uint32_t>(v);
    return x;
}

bool consistent(const Block& x) {
    if (x.b != static_cast<double>(x.a) || x.c != static_cast<std::uint32_t>(x.a) ||
        x.e != static_cast<std::uint32_t>(x.a))
        return false;
    for (auto w : x.d) {
        if (w != x.a) return false;
    }
    return true;
}

TEST(SeqLock, ReadsBackWhatWasWrittenAndCountsWrites) {
    SeqLock<Block> lock(block_of(3));
    EXPECT_EQ(lock.read().a, 3u);
    EXPECT_EQ(lock.sequence(), 0u);
    lock.write(block_of(8));
    // One write advances the sequence by two, from 0 to 2.
    EXPECT_EQ(lock.sequence(), 2u);
    const Block got = lock.read();
    EXPECT_TRUE(consistent(got));
    EXPECT_EQ(got.a, 8u);
    Block once;
    ASSERT_TRUE(lock.try_read(once));
    EXPECT_EQ(once.a, 8u);
}

// The writer waits half-way until every reader has read, so that reads
// overlap the writing however the threads are scheduled.
TEST(SeqLock, ReadersNeverSeeATornRecord) {
    constexpr int kReaders = 3;
    SeqLock<Block> lock(block_of(0));
    std::atomic<bool> done{false};
    std::latch reading(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            bool first = true;
            std::uint64_t last = 0;
            while (!done.load(std::memory_order_relaxed)) {
                const Block x = lock.read();
                // exchange yields true on the first pass only, so each reader counts down once and
                // the latch of 3 is not overrun. This comes before the assertions, so a reader
                // that fails them has already released the writer.
                if (std::exchange(first, false)) reading.count_down();
                ASSERT_TRUE(consistent(x)) << "torn read at " << x.a;
                ASSERT_GE(x.a, last) << "went backwards";
                last = x.a;
            }
        });
    }
    {
        // The readers and their vector are set up before the probe starts, which keeps their
        // allocations out of the count.
        test::AllocProbe probe;
        for (std::uint64_t v = 1; v <= 2'000'000; ++v) {
            if (v == 1'000'000) reading.wait();
            lock.write(block_of(v));
        }
        EXPECT_EQ(probe.allocations(), 0u);
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(lock.read().a, 2'000'000u);
}

}  // namespace
}  // namespace kv::core
