// Shared checks for the queue tests: items carry (producer, sequence) so a
// single consumer can prove that every producer's order is kept and that
// nothing is lost or duplicated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kv::test {

struct Tagged {
    std::uint32_t producer = 0;
    std::uint32_t seq = 0;
};

inline std::uint64_t pack(std::uint32_t producer, std::uint32_t seq) {
    return (static_cast<std::uint64_t>(producer) << 32) | seq;
}

// Feed items in arrival order; finish() says whether each producer's
// items arrived exactly once each, in order.
class OrderChecker {
public:
    explicit OrderChecker(std::size_t producers) : next_(producers, 0) {}

    void see(std::uint32_t producer, std::uint32_t seq) {
        ASSERT_LT(producer, next_.size());
        ASSERT_EQ(seq, next_[producer]) << "producer " << producer << " out of order, lost or duplicated";
        ++next_[producer];
        ++total_;
    }
    void see(std::uint64_t packed) {
        see(static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed));
    }

    void expect_complete(std::uint32_t per_producer) const {
        for (std::size_t p = 0; p < next_.size(); ++p) EXPECT_EQ(next_[p], per_producer) << "producer " << p;
    }
    [[nodiscard]] std::size_t total() const { return total_; }

private:
    std::vector<std::uint32_t> next_;
    std::size_t total_ = 0;
};

}  // namespace kv::test
