// A take cut by the transport's jumps: where each part's audio begins and
// ends in the file, where it lies, and which parts are takes of one another.
#include "server/jobs/recording_takes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv::server {
namespace {

using audio::TakeCut;

struct PartsCase {
    const char* name;
    std::uint64_t frames;
    std::uint64_t latency;
    std::vector<TakeCut> cuts;
    std::vector<TakePart> want;
};

TEST(RecordingTakes, PartsBeginOneRoundTripAfterTheirJumpAndHoldEveryFrame) {
    const std::vector<PartsCase> cases{
        {"no jump", 1000, 30, {}, {{0, 1000, 1.5}}},
        {"a seek", 1000, 30, {{400, 0, 10.0}}, {{0, 430, 1.5}, {430, 570, 10.0}}},
        {"two wraps", 1000, 30, {{300, 0, 2.0}, {600, 0, 2.0}}, {{0, 330, 1.5}, {330, 300, 2.0}, {630, 370, 2.0}}},
        // A jump less than a round trip before the end: its part is empty.
        {"jump at the end", 1000, 30, {{990, 0, 7.0}}, {{0, 1000, 1.5}}},
        // Jumps closer together than a round trip: each part still begins
        // one round trip after its own jump.
        {"close jumps", 1000, 30, {{400, 0, 5.0}, {410, 0, 9.0}}, {{0, 430, 1.5}, {430, 10, 5.0}, {440, 560, 9.0}}},
        {"no latency", 1000, 0, {{400, 0, 10.0}}, {{0, 400, 1.5}, {400, 600, 10.0}}},
    };
    for (const PartsCase& c : cases) {
        const std::vector<TakePart> got = take_parts(c.frames, 1.5, c.latency, c.cuts);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        std::uint64_t next = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].first, c.want[k].first) << c.name << " part " << k;
            EXPECT_EQ(got[k].frames, c.want[k].frames) << c.name << " part " << k;
            EXPECT_DOUBLE_EQ(got[k].start_beats, c.want[k].start_beats) << c.name << " part " << k;
            EXPECT_EQ(got[k].first, next) << c.name << ": a frame lost or doubled before part " << k;
            next = got[k].first + got[k].frames;
        }
        EXPECT_EQ(next, c.frames) << c.name;
    }
}

TEST(RecordingTakes, OverlappingPartsAreGroupedUnderTheirNewest) {
    // A seek forward, then a seek back into the first part, then a loop's
    // pass over the second: parts 0 and 2 overlap, 1 and 3 overlap.
    const std::vector<TakePart> parts{{0, 0, 2.0}, {0, 0, 10.0}, {0, 0, 3.0}, {0, 0, 10.5}};
    const std::vector<double> lengths{3.0, 2.0, 1.0, 4.0};
    const auto groups = overlapping_take_groups(parts, lengths);
    ASSERT_EQ(groups.size(), 4U);
    EXPECT_EQ(groups[0], std::optional<std::size_t>(2));
    EXPECT_EQ(groups[2], std::optional<std::size_t>(2));
    EXPECT_EQ(groups[1], std::optional<std::size_t>(3));
    EXPECT_EQ(groups[3], std::optional<std::size_t>(3));
    // Parts that only touch stay apart.
    const std::vector<TakePart> touching{{0, 0, 2.0}, {0, 0, 5.0}};
    const auto apart = overlapping_take_groups(touching, std::vector<double>{3.0, 1.0});
    EXPECT_FALSE(apart[0]);
    EXPECT_FALSE(apart[1]);
}

}  // namespace
}  // namespace kv::server
