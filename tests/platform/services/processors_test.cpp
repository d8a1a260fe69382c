#include "platform/processors.hpp"

#include <optional>

#include <gtest/gtest.h>
#include <sched.h>

namespace kv::platform {
namespace {

struct UsableCase {
    unsigned affinity;
    std::optional<double> quota;
    unsigned installed;
    unsigned expected;
};

TEST(UsableProcessors, FollowTheAffinityMaskAndTheQuota) {
    const UsableCase cases[] = {
        {2, std::nullopt, 8, 2},   // taskset -c 0,1 on an 8-processor machine
        {8, std::nullopt, 8, 8},
        {8, 2.0, 8, 2},            // a container's quota of two processors
        {8, 1.5, 8, 2},            // a fractional quota keeps the next whole processor
        {2, 6.0, 8, 2},            // the mask is tighter than the quota
        {0, std::nullopt, 4, 4},   // mask unknown: the installed count
        {0, std::nullopt, 0, 1},   // nothing known: one
        {8, 0.1, 8, 1},
        {16, std::nullopt, 8, 8},  // never more than installed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_processors_from(c.affinity, c.quota, c.installed), c.expected)
            << "affinity " << c.affinity << " installed " << c.installed;
    }
}

TEST(UsableProcessors, ReadCgroupCpuMax) {
    EXPECT_EQ(parse_cpu_max("max 100000\n"), std::nullopt);
    EXPECT_EQ(parse_cpu_max("200000 100000\n"), 2.0);
    EXPECT_EQ(parse_cpu_max("150000 100000"), 1.5);
    EXPECT_EQ(parse_cpu_max("garbage"), std::nullopt);
    EXPECT_EQ(parse_cpu_max("0 100000"), std::nullopt);
    EXPECT_EQ(parse_cpu_max(""), std::nullopt);
}

TEST(UsableProcessors, TheProcessCountIsBoundByItsOwnMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
    const unsigned usable = usable_processors();
    EXPECT_GE(usable, 1U);
    EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace kv::platform
