#include "core/tempo/tempo_map.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace kv::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_segment(const TempoSegment& s, double start_beat, double end_beat, double bpm_start,
                    double bpm_end, double start_secs) {
    EXPECT_EQ(s.start_beat, start_beat);
    EXPECT_EQ(s.end_beat, end_beat);
    EXPECT_EQ(s.bpm_start, bpm_start);
    EXPECT_EQ(s.bpm_end, bpm_end);
    EXPECT_DOUBLE_EQ(s.start_secs, start_secs);
}

TempoMap ramp_then_step() {
    const TempoPoint pts[] = {{0.0, 120.0, TempoCurve::Linear}, {4.0, 60.0, TempoCurve::Step}};
    return build_tempo_map(pts, 120.0);
}

TEST(TempoMap, RampThenStepWorkedExample) {
    const TempoMap map = ramp_then_step();
    ASSERT_EQ(map.segments.size(), 2u);
    expect_segment(map.segments[0], 0.0, 4.0, 120.0, 60.0, 0.0);
    expect_segment(map.segments[1], 4.0, kInf, 60.0, 60.0, 2.772588722239781);
    EXPECT_EQ(beats_to_seconds(map, 2.0), 1.1507282898071236);
    EXPECT_EQ(beats_to_seconds(map, 8.0), 6.772588722239782);
    EXPECT_EQ(seconds_to_beats(map, 1.1507282898071236), 2.0);
    TempoCursor cursor;
    EXPECT_EQ(seconds_to_beats_cached(map, 1.1507282898071236, cursor), 2.0);

    const TempoPoint steps[] = {{0.0, 120.0, TempoCurve::Step}, {4.0, 60.0, TempoCurve::Step}};
    EXPECT_EQ(beats_to_seconds(build_tempo_map(steps, 0.0), 4.0), 2.0);
}

TEST(TempoMap, DefaultTempoWithoutPoints) {
    for (double base : {0.0, -10.0, kNaN}) {
        const TempoMap map = build_tempo_map({}, base);
        ASSERT_EQ(map.segments.size(), 1u);
        expect_segment(map.segments[0], 0.0, kInf, 120.0, 120.0, 0.0);
        EXPECT_EQ(beats_to_seconds(map, 1.0), 0.5);
    }
}

// What a stored tempo plays: as stored from 1 bpm up, 1 bpm for a positive
// tempo below it, 120 for one that is no tempo (0, negative, NaN, infinite). A map
// compiled over the stored tempo plays the same, so a conversion made with
// it (a render's length, a seek's seconds) matches the audio thread.
TEST(TempoMap, StoredTempoPlaysAsStoredFromOneBpmFlooredAtOneOrTheDefault) {
    struct Case {
        double stored;
        double played;
    };
    const Case cases[] = {
        {0.0, 120.0},  {-0.0, 120.0},  {-120.0, 120.0}, {1e-9, 1.0},   {0.5, 1.0}, {0.999, 1.0},
        {kNaN, 120.0}, {kInf, 120.0},  {-kInf, 120.0},  {1.0, 1.0},    {60.0, 60.0},
        {120.0, 120.0}, {999.5, 999.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(played_tempo_bpm(c.stored), c.played);
        const TempoMap map = build_tempo_map({}, c.stored);
        ASSERT_EQ(map.segments.size(), 1u);
        EXPECT_EQ(map.segments[0].bpm_start, c.played);
        EXPECT_DOUBLE_EQ(beats_to_seconds(map, 8.0), 8.0 * 60.0 / c.played);
        // Before a first point the base plays the same way.
        const TempoPoint later[] = {{16.0, 90.0, TempoCurve::Step}};
        EXPECT_DOUBLE_EQ(beats_to_seconds(build_tempo_map(later, c.stored), 8.0), 8.0 * 60.0 / c.played);
    }
}

// Only a default-constructed map is empty; lookups read it as 120 bpm
// instead of indexing past its end.
TEST(TempoMap, EmptyMapReadsAsDefaultTempo) {
    const TempoMap empty;
    TempoCursor cursor{3, 5};
    EXPECT_EQ(beats_to_seconds(empty, 1.0), 0.5);
    EXPECT_EQ(seconds_to_beats(empty, 0.5), 1.0);
    EXPECT_EQ(beats_to_seconds_cached(empty, 1.0, cursor), 0.5);
    EXPECT_EQ(seconds_to_beats_cached(empty, 0.5, cursor), 1.0);
    EXPECT_EQ(tempo_segment_index_by_beat(empty, 3.0), 0u);
    EXPECT_EQ(tempo_segment_index_by_secs(empty, 3.0), 0u);
}

TEST(TempoMap, LeadingPointAtBaseTempo) {
    const TempoPoint pts[] = {{8.0, 90.0, TempoCurve::Step}};
    const TempoMap map = build_tempo_map(pts, 120.0);
    ASSERT_EQ(map.segments.size(), 2u);
    expect_segment(map.segments[0], 0.0, 8.0, 120.0, 120.0, 0.0);
    expect_segment(map.segments[1], 8.0, kInf, 90.0, 90.0, 4.0);
}

TEST(TempoMap, InvalidPointsDropped) {
    const TempoPoint pts[] = {{-1.0, 100.0, TempoCurve::Step}, {kInf, 100.0, TempoCurve::Step},
                              {kNaN, 100.0, TempoCurve::Step}, {2.0, 0.0, TempoCurve::Step},
                              {3.0, -60.0, TempoCurve::Step},  {4.0, kNaN, TempoCurve::Step},
                              {5.0, kInf, TempoCurve::Linear}};
    const TempoMap map = build_tempo_map(pts, 100.0);
    ASSERT_EQ(map.segments.size(), 1u);
    expect_segment(map.segments[0], 0.0, kInf, 100.0, 100.0, 0.0);
}

TEST(TempoMap, NearDuplicatesKeepTheLaterPoint) {
    const TempoPoint close[] = {{2.0, 100.0, TempoCurve::Linear},
                                {2.0 + 5e-10, 80.0, TempoCurve::Step}};
    TempoMap map = build_tempo_map(close, 120.0);
    ASSERT_EQ(map.segments.size(), 2u);
    expect_segment(map.segments[1], 2.0 + 5e-10, kInf, 80.0, 80.0, 1.0 + 5e-10 * 0.5);

    const TempoPoint same[] = {{2.0, 100.0, TempoCurve::Step}, {2.0, 80.0, TempoCurve::Step}};
    map = build_tempo_map(same, 120.0);
    ASSERT_EQ(map.segments.size(), 2u);
    EXPECT_EQ(map.segments[1].bpm_start, 80.0);

    // A run of points each closer than the tolerance collapses into its last.
    const TempoPoint run[] = {{1.0, 70.0, TempoCurve::Step},
                              {1.0 + 6e-10, 71.0, TempoCurve::Step},
                              {1.0 + 12e-10, 72.0, TempoCurve::Step}};
    map = build_tempo_map(run, 120.0);
    ASSERT_EQ(map.segments.size(), 2u);
    EXPECT_EQ(map.segments[1].bpm_start, 72.0);
}

TEST(TempoMap, UnsortedInputAndLastLinearIsConstant) {
    const TempoPoint pts[] = {{4.0, 60.0, TempoCurve::Linear}, {0.0, 120.0, TempoCurve::Linear}};
    const TempoMap map = build_tempo_map(pts, 10.0);
    ASSERT_EQ(map.segments.size(), 2u);
    expect_segment(map.segments[0], 0.0, 4.0, 120.0, 60.0, 0.0);
    expect_segment(map.segments[1], 4.0, kInf, 60.0, 60.0, 2.772588722239781);
}

TEST(TempoMap, EdgesOfLookups) {
    const TempoMap map = ramp_then_step();
    EXPECT_EQ(beats_to_seconds(map, 0.0), 0.0);
    EXPECT_EQ(beats_to_seconds(map, -3.0), 0.0);
    EXPECT_EQ(seconds_to_beats(map, 0.0), 0.0);
    EXPECT_EQ(seconds_to_beats(map, -1.0), 0.0);
    // Just before a segment's start counts as that segment's start.
    EXPECT_EQ(beats_to_seconds(map, 4.0 - 5e-10), map.segments[1].start_secs);

    // A ramp whose tempos differ by less than the tolerance is constant.
    const TempoPoint flat[] = {{0.0, 100.0, TempoCurve::Linear},
                               {4.0, 100.0 + 5e-10, TempoCurve::Step}};
    const TempoMap m2 = build_tempo_map(flat, 100.0);
    EXPECT_DOUBLE_EQ(m2.segments[1].start_secs, 2.4);
    EXPECT_DOUBLE_EQ(beats_to_seconds(m2, 2.0), 1.2);
}

TEST(TempoMap, CurveNames) {
    const TempoPoint pts[] = {{4.0, 60.0, TempoCurve::Linear}, {0.0, 120.0, TempoCurve::Step}};
    const auto named = tempo_curve_name(pts);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].beat, 4.0);
    EXPECT_EQ(named[0].bpm, 60.0);
    EXPECT_EQ(named[0].curve, "linear");
    EXPECT_EQ(named[1].curve, "step");
}

// Round trip through both directions over many segments.
TEST(TempoMap, SecondsAndBeatsAreInverse) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> bpm(40.0, 200.0);
    std::vector<TempoPoint> pts;
    for (int i = 0; i < 12; ++i) {
        pts.push_back({i * 3.0, bpm(rng), i % 2 ? TempoCurve::Step : TempoCurve::Linear});
    }
    const TempoMap map = build_tempo_map(pts, 120.0);
    for (double beat = 0.01; beat < 50.0; beat += 0.37) {
        EXPECT_NEAR(seconds_to_beats(map, beats_to_seconds(map, beat)), beat, 1e-9) << beat;
    }
}

// The cursor picks the segment the fresh search picks, whatever the path; the
// same segment then gives bit-identical answers. (Comparing times alone would
// pass a neighbouring segment chosen right at a boundary.)
void expect_cursor_agrees(const TempoMap& map, TempoCursor& cursor, double secs) {
    const double beat = seconds_to_beats_cached(map, secs, cursor);
    if (secs > 0.0) {
        ASSERT_EQ(cursor.secs_index, tempo_segment_index_by_secs(map, secs)) << secs;
    }
    ASSERT_EQ(beat, seconds_to_beats(map, secs)) << secs;
    const double back = beats_to_seconds_cached(map, beat, cursor);
    if (beat > 0.0) {
        ASSERT_EQ(cursor.beat_index, tempo_segment_index_by_beat(map, beat)) << beat;
    }
    ASSERT_EQ(back, beats_to_seconds(map, beat)) << beat;
}

TEST(TempoCursor, AgreesWithFreshLookupsAcrossJumpsAndSwaps) {
    const TempoPoint pts[] = {{0.0, 90.0, TempoCurve::Linear},
                              {2.0, 150.0, TempoCurve::Linear},
                              {6.0, 70.0, TempoCurve::Step},
                              {7.0, 100.0, TempoCurve::Linear},
                              {12.0, 130.0, TempoCurve::Step}};
    const TempoMap map = build_tempo_map(pts, 120.0);
    ASSERT_EQ(map.segments.size(), 5u);
    TempoCursor cursor;

    // Forward, sample by sample at 48 kHz, over the ramps and into the last segment.
    const double dt = 1.0 / 48000.0;
    const std::size_t samples = static_cast<std::size_t>(9.0 / dt);
    for (std::size_t n = 0; n < samples; ++n)
        expect_cursor_agrees(map, cursor, static_cast<double>(n) * dt);
    EXPECT_EQ(cursor.secs_index, 4u);

    // Backwards jumps: a loop wrap and a seek to the start.
    for (double secs : {1.25, 0.3, 6.5, 0.0, 2e-10, 3.0}) expect_cursor_agrees(map, cursor, secs);

    // Right at and around every segment start, reached from both sides.
    for (const auto& segment : map.segments) {
        for (double offset : {-1e-9, -5e-10, -1e-12, 0.0, 1e-12, 5e-10, 1e-9}) {
            const double secs = segment.start_secs + offset;
            expect_cursor_agrees(map, cursor, secs);
            expect_cursor_agrees(map, cursor, 0.1);
            expect_cursor_agrees(map, cursor, secs);
            expect_cursor_agrees(map, cursor, 100.0);
            expect_cursor_agrees(map, cursor, secs);
        }
    }

    // The map replaced by a shorter one: the cursor's index is past its end.
    cursor.secs_index = cursor.beat_index = 4;
    const TempoMap shorter = ramp_then_step();
    for (double secs : {5.0, 0.5, 2.7725887, 2.7725888, 10.0})
        expect_cursor_agrees(shorter, cursor, secs);

    // And back to the longer map from wherever the cursor was left.
    for (std::size_t n = 0; n < 48000; ++n)
        expect_cursor_agrees(map, cursor, 4.0 + static_cast<double>(n) * dt);
}

// The lookup over a run of times against the single lookup for each in
// turn: the same bits and the same cursor, over maps with steps and ramps,
// times that rise through segment starts (and land right at them), fall
// back, stand still, are 0, negative, infinite or not numbers, from cursors
// anywhere (past the end of the map too).
TEST(TempoCursor, RunLookupsMatchTheSingleLookupsBitForBit) {
    const TempoPoint pts[] = {{0.0, 90.0, TempoCurve::Linear},
                              {2.0, 150.0, TempoCurve::Linear},
                              {6.0, 70.0, TempoCurve::Step},
                              {7.0, 100.0, TempoCurve::Linear},
                              {12.0, 130.0, TempoCurve::Step}};
    const TempoMap maps[] = {build_tempo_map(pts, 120.0), ramp_then_step(), build_tempo_map({}, 97.0), TempoMap{}};
    const double dt = 1.0 / 48000.0;
    for (const TempoMap& map : maps) {
        std::vector<std::vector<double>> runs;
        // Blocks of a second's sample times from every segment start, and
        // from just before each (within and beyond the tolerance).
        for (const TempoSegment& segment : map.segments) {
            for (double lead : {0.0, 2e-10, 5e-10, 1e-9, 2e-9, 300.0 * dt}) {
                std::vector<double> run;
                for (int k = 0; k < 512; ++k) run.push_back(segment.start_secs - lead + k * dt);
                runs.push_back(run);
            }
            // Stepping onto and off the edges of the stretch a segment
            // holds, rising and falling.
            const double at = segment.start_secs;
            runs.push_back({at - 3e-9, at - 2e-9, at - 1e-9, at - 5e-10, at, at + 1e-9});
            runs.push_back({at + 1e-9, at, at - 5e-10, at - 1e-9, at - 1.5e-9, at - 3e-9});
        }
        // A loop wrap, still times and every special value.
        runs.push_back({1.0, 1.5, 2.9, 0.2, 0.2, 0.2, 3.1, 8.0, 8.0 + dt});
        runs.push_back({0.0, -1.0, 1e-12, kNaN, 2.0, kInf, -kInf, 2.0, 0.0, 3.0, kNaN});
        runs.push_back({});
        for (const std::vector<double>& run : runs) {
            for (std::size_t start_index : {0U, 1U, 3U, 9U}) {
                TempoCursor single{start_index, 5};
                std::vector<double> expected;
                for (double secs : run) expected.push_back(seconds_to_beats_cached(map, secs, single));
                TempoCursor batch{start_index, 5};
                std::vector<double> got(run.size(), -7.0);
                seconds_to_beats_cached(map, run, got, batch);
                ASSERT_EQ(batch.secs_index, single.secs_index);
                EXPECT_EQ(batch.beat_index, 5U);
                for (std::size_t i = 0; i < run.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(expected[i]))
                        << "time " << run[i] << " at " << i << " from cursor " << start_index;
                }
            }
        }
    }
    // Only as many results as both spans hold.
    const TempoMap map = ramp_then_step();
    TempoCursor cursor;
    const double times[] = {1.0, 2.0, 3.0};
    double beats[2] = {-1.0, -1.0};
    seconds_to_beats_cached(map, times, beats, cursor);
    EXPECT_EQ(beats[1], seconds_to_beats(map, 2.0));
}

TEST(TempoCursor, ReturnsZeroBeforeTouchingTheCursor) {
    const TempoMap map = ramp_then_step();
    TempoCursor cursor{7, 9};
    EXPECT_EQ(seconds_to_beats_cached(map, -1.0, cursor), 0.0);
    EXPECT_EQ(beats_to_seconds_cached(map, 0.0, cursor), 0.0);
    EXPECT_EQ(cursor.secs_index, 7u);
    EXPECT_EQ(cursor.beat_index, 9u);
}

}  // namespace
}  // namespace kv::core
