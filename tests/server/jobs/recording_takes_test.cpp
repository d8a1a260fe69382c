// A take cut by the transport's jumps: where each part's audio begins and
// ends in the file, where it lies, and which parts are takes of one another.
#include "server/jobs/recording_takes.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

// Takes of parts at 100 frames a beat: the clips each part becomes (the
// frames before beat 0 left out, an older part split where newer ones
// begin and end over it) and, once the clips are grouped, every frame of
// the timeline that any part holds is heard from exactly one clip: the
// newest part's there. Parts are {first frame in the file, frames, start}.
struct PiecesCase {
    const char* name;
    std::vector<TakePart> parts;
    std::vector<TakePiece> want;  // {part, offset, frames, start}
};

TEST(RecordingTakes, AnOlderPartIsSplitWhereNewerOnesCoverItAndNothingIsHeardBeforeBeatZero) {
    constexpr double kFpb = 100.0;
    const std::vector<PiecesCase> cases{
        {"one part", {{0, 300, 1.5}}, {{0, 0, 300, 1.5}}},
        {"started at beat 0", {{0, 300, -0.25}}, {{0, 25, 275, 0.0}}},
        {"wholly before beat 0", {{0, 20, -0.5}, {20, 100, 1.0}}, {{1, 0, 100, 1.0}}},
        {"a seek forward", {{0, 300, 2.0}, {300, 400, 10.0}}, {{0, 0, 300, 2.0}, {1, 0, 400, 10.0}}},
        {"a seek back", {{0, 300, 2.0}, {300, 400, 3.0}}, {{0, 0, 100, 2.0}, {0, 100, 200, 3.0}, {1, 0, 400, 3.0}}},
        {"a newer part inside", {{0, 1000, 0.0}, {1000, 200, 4.0}},
         {{0, 0, 400, 0.0}, {0, 400, 200, 4.0}, {0, 600, 400, 6.0}, {1, 0, 200, 4.0}}},
        {"two newer parts side by side", {{0, 1000, 0.0}, {1000, 500, 0.0}, {1500, 500, 5.0}},
         {{0, 0, 500, 0.0}, {0, 500, 500, 5.0}, {1, 0, 500, 0.0}, {2, 0, 500, 5.0}}},
        // A loop 2–6 from a take started a round trip (10 frames) before 2,
        // its last pass partial: the loop's end stays heard from the pass
        // before, the round trip before 2 from the first.
        {"a loop's partial last pass", {{0, 410, 1.9}, {410, 400, 2.0}, {810, 250, 2.0}},
         {{0, 0, 10, 1.9}, {0, 10, 250, 2.0}, {0, 260, 150, 4.5}, {1, 0, 250, 2.0}, {1, 250, 150, 4.5},
          {2, 0, 250, 2.0}}},
        // Ends a fraction of a frame apart meet on the same frame.
        {"edges off the frame grid", {{0, 400, 1.9999}, {400, 100, 5.9999}}, {{0, 0, 400, 1.9999}, {1, 0, 100, 5.9999}}},
    };
    for (const PiecesCase& c : cases) {
        const std::vector<TakePiece> got = take_pieces(c.parts, kFpb);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].part, c.want[k].part) << c.name << " piece " << k;
            EXPECT_EQ(got[k].offset, c.want[k].offset) << c.name << " piece " << k;
            EXPECT_EQ(got[k].frames, c.want[k].frames) << c.name << " piece " << k;
            EXPECT_NEAR(got[k].start_beats, c.want[k].start_beats, 1e-9) << c.name << " piece " << k;
        }
        // Grouped as the take completion groups them, the heard pieces (in
        // no group, or their group's newest) tile what the parts hold from
        // beat 0 on, and each muted piece lies under its group's newest.
        std::vector<TakePart> spans;
        std::vector<double> lengths;
        for (const TakePiece& p : got) {
            spans.push_back({c.parts[p.part].first + p.offset, p.frames, p.start_beats});
            lengths.push_back(static_cast<double>(p.frames) / kFpb);
        }
        const auto groups = overlapping_take_groups(spans, lengths);
        std::vector<int> heard(2000, 0);
        std::vector<int> held(2000, 0);
        for (const TakePart& part : c.parts) {
            for (std::uint64_t f = 0; f < part.frames; ++f) {
                const auto at = std::llround(part.start_beats * kFpb) + static_cast<long long>(f);
                if (at >= 0) held[static_cast<std::size_t>(at)] = 1;
            }
        }
        for (std::size_t k = 0; k < got.size(); ++k) {
            const auto from = std::llround(got[k].start_beats * kFpb);
            if (groups[k] && *groups[k] != k) {
                const auto top = std::llround(got[*groups[k]].start_beats * kFpb);
                EXPECT_GE(from, top) << c.name << " piece " << k;
                EXPECT_LE(from + static_cast<long long>(got[k].frames),
                          top + static_cast<long long>(got[*groups[k]].frames))
                    << c.name << " piece " << k;
                continue;
            }
            for (std::uint64_t f = 0; f < got[k].frames; ++f) ++heard[static_cast<std::size_t>(from) + f];
        }
        EXPECT_EQ(heard, held) << c.name;
    }
}

}  // namespace
}  // namespace kv::server
