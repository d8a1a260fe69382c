#include "audio/engine/processor_topology.hpp"

#include <gtest/gtest.h>

namespace kv::audio {
namespace {

TEST(ProcessorTopology, WorkersFromTheSmtLevel) {
    struct Case {
        std::uint64_t logical;
        Leaf11 leaf;
        std::uint64_t physical;
        std::uint64_t workers;
    };
    constexpr std::uint32_t kSmt = 1U << 8;
    const Case cases[] = {
        {4, {11, 2, kSmt}, 2, 0},         // two threads per core
        {12, {22, 2, kSmt}, 6, 4},        // 6 cores, 12 logical
        {8, {11, 1, kSmt}, 8, 6},         // no SMT
        {8, {10, 2, kSmt}, 8, 6},         // leaf 11 unavailable
        {8, {11, 2, 2U << 8}, 8, 6},      // sub-leaf 0 is not the SMT level
        {8, {11, 0, kSmt}, 8, 6},         // zero count at the SMT level
        {1, {11, 2, kSmt}, 1, 0},         // at least one core
        {0, {}, 1, 0},                    // at least one processor
    };
    for (const Case& c : cases) {
        const ProcessorTopology t = topology_from(c.logical, c.leaf);
        EXPECT_EQ(t.physical_cores, c.physical) << c.logical;
        EXPECT_EQ(t.mix_workers, c.workers) << c.logical;
    }
    const ProcessorTopology here = count_physical_cores();
    EXPECT_GE(here.logical_processors, here.physical_cores);
    EXPECT_GE(here.physical_cores, 1U);
}

}  // namespace
}  // namespace kv::audio
