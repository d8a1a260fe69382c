// A take cut by the transport's jumps: where each part's audio begins and
// ends in the file, where its pieces lie under the tempo map, and which
// pieces are takes of one another.
#include "server/jobs/recording_takes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/tempo/tempo_map.hpp"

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

// Takes of parts at 100 frames a second: the clips each part becomes (the
// frames before beat 0 left out, an older part split where newer ones
// begin and end over it), each with its length through the tempo map, and
// the take groups: every piece under a newer part joins the group of that
// part's piece there, which is the one heard; a piece no other lies under
// is in no group. Parts are {first frame in the file, frames, start}.
struct PiecesCase {
    const char* name;
    std::vector<TakePart> parts;
    std::vector<TakePiece> want;  // {part, offset, frames, start, (length: checked through the map), group}
    std::vector<core::TempoPoint> points{};  // the tempo map over 60 bpm (100 frames a beat)
};

constexpr std::optional<std::size_t> kAlone = std::nullopt;

TEST(RecordingTakes, PiecesAreSplitGroupedAndHeardOnceUnderAnyTempoMap) {
    constexpr std::uint32_t kRate = 100;
    using core::TempoCurve;
    const std::vector<PiecesCase> cases{
        {"one part", {{0, 300, 1.5}}, {{0, 0, 300, 1.5, 0, kAlone}}},
        {"started at beat 0", {{0, 300, -0.25}}, {{0, 25, 275, 0.0, 0, kAlone}}},
        {"wholly before beat 0", {{0, 20, -0.5}, {20, 100, 1.0}}, {{1, 0, 100, 1.0, 0, kAlone}}},
        {"a seek forward", {{0, 300, 2.0}, {300, 400, 10.0}}, {{0, 0, 300, 2.0, 0, kAlone}, {1, 0, 400, 10.0, 0, kAlone}}},
        {"a seek back", {{0, 300, 2.0}, {300, 400, 3.0}},
         {{0, 0, 100, 2.0, 0, kAlone}, {0, 100, 200, 3.0, 0, 2}, {1, 0, 400, 3.0, 0, 2}}},
        {"a newer part inside", {{0, 1000, 0.0}, {1000, 200, 4.0}},
         {{0, 0, 400, 0.0, 0, kAlone}, {0, 400, 200, 4.0, 0, 3}, {0, 600, 400, 6.0, 0, kAlone}, {1, 0, 200, 4.0, 0, 3}}},
        {"two newer parts side by side", {{0, 1000, 0.0}, {1000, 500, 0.0}, {1500, 500, 5.0}},
         {{0, 0, 500, 0.0, 0, 2}, {0, 500, 500, 5.0, 0, 3}, {1, 0, 500, 0.0, 0, 2}, {2, 0, 500, 5.0, 0, 3}}},
        // A seek forward, a seek back into the first part, then a pass over
        // the second: two stretches, each its own group.
        {"two seeks back", {{0, 300, 2.0}, {300, 200, 10.0}, {500, 100, 3.0}, {600, 400, 10.5}},
         {{0, 0, 100, 2.0, 0, kAlone}, {0, 100, 100, 3.0, 0, 5}, {0, 200, 100, 4.0, 0, kAlone},
          {1, 0, 50, 10.0, 0, kAlone}, {1, 50, 150, 10.5, 0, 6}, {2, 0, 100, 3.0, 0, 5}, {3, 0, 400, 10.5, 0, 6}}},
        // A loop 2–6 from a take started a round trip (10 frames) before 2,
        // its last pass partial: the loop's end stays heard from the pass
        // before, the round trip before 2 from the first.
        {"a loop's partial last pass", {{0, 410, 1.9}, {410, 400, 2.0}, {810, 250, 2.0}},
         {{0, 0, 10, 1.9, 0, kAlone}, {0, 10, 250, 2.0, 0, 5}, {0, 260, 150, 4.5, 0, 4}, {1, 0, 250, 2.0, 0, 5},
          {1, 250, 150, 4.5, 0, 4}, {2, 0, 250, 2.0, 0, 5}}},
        // A loop 2–4 over three wraps, stopped in the fourth pass: two
        // stretches of the loop, each with its newest pass heard; the round
        // trip before 2 in no group.
        {"a loop's three wraps", {{0, 202, 1.98}, {202, 200, 2.0}, {402, 200, 2.0}, {602, 58, 2.0}},
         {{0, 0, 2, 1.98, 0, kAlone}, {0, 2, 58, 2.0, 0, 7}, {0, 60, 142, 2.58, 0, 6}, {1, 0, 58, 2.0, 0, 7},
          {1, 58, 142, 2.58, 0, 6}, {2, 0, 58, 2.0, 0, 7}, {2, 58, 142, 2.58, 0, 6}, {3, 0, 58, 2.0, 0, 7}}},
        // Ends a fraction of a frame apart meet on the same frame.
        {"edges off the frame grid", {{0, 400, 1.9999}, {400, 100, 5.9999}},
         {{0, 0, 400, 1.9999, 0, kAlone}, {1, 0, 100, 5.9999, 0, kAlone}}},
        // A part beginning 3.3e-6 beats before the older one ends (a
        // thirtieth of a frame): they meet, and neither is a take of the other.
        {"an overlap of a sliver of a frame", {{0, 400, 1.0}, {400, 300, 5.0 - 3.3e-6}},
         {{0, 0, 400, 1.0, 0, kAlone}, {1, 0, 300, 5.0 - 3.3e-6, 0, kAlone}}},
        // 240 bpm: 25 frames a beat.
        {"a seek back under 240 bpm", {{0, 100, 2.0}, {100, 100, 3.0}},
         {{0, 0, 25, 2.0, 0, kAlone}, {0, 25, 75, 3.0, 0, 2}, {1, 0, 100, 3.0, 0, 2}},
         {{0.0, 240.0, TempoCurve::Step}}},
        // 60 bpm up to beat 4, 120 after: 2 s there hold 2 beats, 4 s after
        // it 8; a pass from beat 6 (5 s) covers the rest of the first.
        {"across a tempo step", {{0, 600, 2.0}, {600, 300, 6.0}},
         {{0, 0, 300, 2.0, 0, kAlone}, {0, 300, 300, 6.0, 0, 2}, {1, 0, 300, 6.0, 0, 2}},
         {{4.0, 120.0, TempoCurve::Step}}},
        // A ramp 60 → 120 over beats 0–4: beat 2 lies at 4·ln(1.5) s.
        {"along a ramp", {{0, 300, 2.0}}, {{0, 0, 300, 2.0, 0, kAlone}},
         {{0.0, 60.0, TempoCurve::Linear}, {4.0, 120.0, TempoCurve::Step}}},
    };
    for (const PiecesCase& c : cases) {
        const core::TempoMap map = core::build_tempo_map(c.points, 60.0);
        const std::vector<TakePiece> got = take_pieces(c.parts, map, kRate);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].part, c.want[k].part) << c.name << " piece " << k;
            EXPECT_EQ(got[k].offset, c.want[k].offset) << c.name << " piece " << k;
            EXPECT_EQ(got[k].frames, c.want[k].frames) << c.name << " piece " << k;
            EXPECT_NEAR(got[k].start_beats, c.want[k].start_beats, 1e-9) << c.name << " piece " << k;
            EXPECT_EQ(got[k].group, c.want[k].group) << c.name << " piece " << k;
            // Its length is the beats its frames are played over, from the
            // second its first one lies at (within half a frame where it was
            // trimmed at beat 0).
            const double secs = core::beats_to_seconds(map, got[k].start_beats + got[k].length_beats) -
                                core::beats_to_seconds(map, got[k].start_beats);
            EXPECT_NEAR(secs * kRate, static_cast<double>(got[k].frames), got[k].start_beats == 0.0 ? 0.5 : 1e-6)
                << c.name << " piece " << k;
        }
        // The heard pieces (in no group, or their group's active one) tile
        // what the parts hold from beat 0 on, and each muted piece lies
        // under its group's active one.
        const auto frame_of = [&](double beats) {
            return std::llround(core::timeline_beats_to_seconds(map, beats) * kRate);
        };
        std::vector<int> heard(2000, 0);
        std::vector<int> held(2000, 0);
        for (const TakePart& part : c.parts) {
            for (std::uint64_t f = 0; f < part.frames; ++f) {
                const auto at = frame_of(part.start_beats) + static_cast<long long>(f);
                if (at >= 0) held[static_cast<std::size_t>(at)] = 1;
            }
        }
        for (std::size_t k = 0; k < got.size(); ++k) {
            const auto from = frame_of(got[k].start_beats);
            if (got[k].group && *got[k].group != k) {
                const TakePiece& top = got[*got[k].group];
                EXPECT_EQ(top.group, got[k].group) << c.name << " piece " << k;
                EXPECT_GE(from, frame_of(top.start_beats)) << c.name << " piece " << k;
                EXPECT_LE(from + static_cast<long long>(got[k].frames),
                          frame_of(top.start_beats) + static_cast<long long>(top.frames))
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
