/*
 * Checks how a clip's controller points become a series of timed samples. Most tests build a state
 * with one clip on one track, run the schedule builder on it and compare sample counts, values and
 * channels; curve shapes are checked on the interpolation function directly. No rig, lock or queue
 * is involved, because the builder takes the state as a plain argument.
 */
#include "server/jobs/controller_schedule.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kv::server {
namespace {

core::MidiCcEvent point(double beat, double value, std::optional<double> curve = {}, std::uint16_t cc = 1) {
    core::MidiCcEvent p;
    p.cc = cc;
    p.beat = beat;
    p.value = value;
    p.curve = curve;
    return p;
}

core::EngineState session(double bpm, std::vector<core::MidiCcEvent> points, double start = 0.0, double length = 1.0,
                          std::string kind = "midi") {
    core::EngineState s;
    s.transport.bpm = bpm;
    core::Clip c;
    c.track_id = "t";
    c.kind = std::move(kind);
    c.start_beats = start;
    c.length_beats = length;
    c.midi_cc = std::move(points);
    s.clips.push_back(c);
    core::Track t;
    t.id = "t";
    s.tracks.push_back(t);
    return s;
}

// At 120 bpm 20 ms is 0.04 beats, so one beat holds 25 samples, from 0 to 0.96; the clip's end
// itself is not sampled. Sample 1 is 127 * 0.04 = 5.08, stored as 5, and sample 3 is 15.24, stored
// as 15.
TEST(ControllerSchedule, LinearRampOnTheTwentyMillisecondGrid) {
    const auto out = build_controller_schedule(session(120, {point(0, 0), point(1, 127)}));
    ASSERT_EQ(out.size(), 25U);
    EXPECT_EQ(out[0].value, 0);
    EXPECT_EQ(out[1].value, 5);
    EXPECT_EQ(out[3].value, 15);
    EXPECT_NEAR(out[24].beat, 0.96, 1e-9);
    EXPECT_EQ(out[24].clip_end, 1.0);
    EXPECT_EQ(out[0].track_id, "t");
}

TEST(ControllerSchedule, CurvesStepsAndPointsOutsideTheClip) {
    // Curve 1.0 means exponent 0.25, a fast rise that reaches about 84 halfway.
    const std::vector<core::MidiCcEvent> fast = {point(0, 0, 1.0), point(1, 100)};
    EXPECT_NEAR(controller_value_at(fast, 0.5), 100 * std::pow(0.5, 0.25), 1e-9);
    // Curve -5.0 gives exponent 4, a slow rise that reaches 6.25 halfway.
    const std::vector<core::MidiCcEvent> slow = {point(0, 0, -5.0), point(1, 100)};
    EXPECT_NEAR(controller_value_at(slow, 0.5), 100 * std::pow(0.5, 4.0), 1e-9);
    // Two points on the same beat form a step, and the later one in the list wins: 90, not 20.
    const std::vector<core::MidiCcEvent> step = {point(0, 10), point(1, 20), point(1, 90), point(2, 90)};
    EXPECT_EQ(controller_value_at(step, 1.0), 90.0);
    // A point before the clip shapes it; after the last point the value holds.
    const auto out = build_controller_schedule(session(60, {point(-1, 0), point(1, 100)}, 0.0, 2.0));
    // Beat 0 lies halfway between the points at -1 and 1, hence 50.
    EXPECT_EQ(out.front().value, 50);
    EXPECT_EQ(out.back().value, 100);
    EXPECT_EQ(out.size(), 100U);  // 0.02-beat grid at 60 bpm; the point at 1 lies on the grid
}

TEST(ControllerSchedule, OnlyUnmutedMidiClipsAndTheChannelRule) {
    EXPECT_TRUE(build_controller_schedule(session(120, {point(0, 1)}, 0, 1, "audio")).empty());
    auto muted = session(120, {point(0, 1)});
    muted.clips[0].muted = true;
    EXPECT_TRUE(build_controller_schedule(muted).empty());
    // Channel 40 is out of range and ends up at the highest zero-based channel, 15.
    auto channel_40 = session(120, {point(0, 1)});
    channel_40.tracks[0].midi_channel = 40;
    EXPECT_EQ(build_controller_schedule(channel_40).front().channel, 15);
    auto channel_3 = session(120, {point(0, 1)});
    channel_3.tracks[0].midi_channel = 3;
    EXPECT_EQ(build_controller_schedule(channel_3).front().channel, 2);
    EXPECT_EQ(build_controller_schedule(session(120, {point(0, 1)})).front().channel, 0);
}

// With steps of 0.04 beats, 1e12 beats would need 2.5e13 samples. The cap bounds that, and a
// stored tempo of 0 must still yield samples.
TEST(ControllerSchedule, HugeClipsAreSampledWithinTheCap) {
    const auto out = build_controller_schedule(session(0, {point(0, 1)}, 0.0, 1e12));
    EXPECT_EQ(out.size(), kMaxControllerSamplesPerLane);
}

}  // namespace
}  // namespace kv::server
