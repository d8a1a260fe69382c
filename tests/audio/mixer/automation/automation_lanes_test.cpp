/*
 * Feeds JSON text, or a value built in memory, to the lane parser and checks which lanes survive
 * and what they hold. The tests separate two levels of tolerance: a malformed field drops its
 * whole lane, while a non-finite point drops only that point. They also cover defaults, the array
 * forms of lanes and points, the order of points, and the value range tied to each target kind.
 */
#include "audio/mixer/automation/automation_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/reader/json_scanner.hpp"

namespace kv::audio {
namespace {

// Scans and parses in one step. The scan has its own expectation, so a typo in a test's JSON is
// reported with its text and is not mistaken for a lane the parser rejected.
std::vector<AutomationLane> parse(const std::string& text) {
  auto value = core::scan_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return parse_automation_lanes(*value);
}

// A valid lane, placed on both sides of each invalid one so that an early stop or a full rejection
// changes the count.
constexpr const char* kPan = R"({"target":{"kind":"trackPan","trackId":"t1"},"points":[{"beat":0,"value":-1}]})";

TEST(AutomationLanes, TheTwoExampleLanes) {
  const auto lanes = parse(
      R"([{"target":{"kind":"trackPan","trackId":"t1"},"points":[{"beat":0,"value":-1},{"beat":4,"value":1,"bend":0.5}]},)"
      R"({"target":{"kind":"masterFx","param":"preampDrive"},"mode":"step","read":false,"trimOffset":0.1}])");
  ASSERT_EQ(lanes.size(), 2U);
  EXPECT_EQ(lanes[0].target.kind, AutomationTargetKind::TrackPan);
  EXPECT_EQ(lanes[0].target.track_id, "t1");
  EXPECT_EQ(lanes[0].mode, AutomationMode::Linear);
  EXPECT_TRUE(lanes[0].read);
  ASSERT_EQ(lanes[0].points.size(), 2U);
  // A missing bend stays an empty optional and is not turned into 0, so callers can tell the two
  // apart.
  EXPECT_FALSE(lanes[0].points[0].bend.has_value());
  EXPECT_EQ(lanes[0].points[1].bend, 0.5);
  EXPECT_EQ(lanes[1].target.kind, AutomationTargetKind::MasterFx);
  EXPECT_EQ(lanes[1].target.param, "preampDrive");
  EXPECT_EQ(lanes[1].mode, AutomationMode::Step);
  EXPECT_FALSE(lanes[1].read);
  EXPECT_DOUBLE_EQ(lanes[1].trim_offset, 0.1);
  EXPECT_TRUE(lanes[1].points.empty());
}

// Each invalid lane is dropped alone: it sits between two valid ones.
TEST(AutomationLanes, InvalidLanesAreDroppedAlone) {
  // The cases cover wrong types, unknown or wrongly cased names, missing ids, repeated keys and
  // explicit nulls. Null is not the same as absent here: a lane without "mode" becomes Linear, but
  // "mode":null drops the lane. Numbers in quotes are not converted either.
  const std::vector<std::string> invalid = {
      R"({"target":{"kind":"trackPan","trackId":"t1"},"points":[{"beat":"1","value":0}]})",
      R"({"target":{"kind":"trackGain"}})",
      R"({"target":{"kind":"TrackGain","trackId":"a"}})",
      R"({"target":{"kind":"volume","trackId":"a"}})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"mode":"Linear"})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"trimOffset":"3"})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"mode":null})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"points":null})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"read":null})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"trimOffset":null})",
      R"({"target":{"kind":7,"trackId":"a"}})",
      R"({"target":{"trackId":"a"}})",
      R"({"target":{"kind":"trackGain","trackId":5}})",
      R"({"target":{"kind":"trackGain","trackId":"a","trackId":"b"}})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"read":true,"read":false})",
      R"({"target":{"kind":"trackGain","trackId":"a"},"points":[{"beat":1}]})",
      R"({"target":{"kind":"trackSend","trackId":"a"}})",
      R"({"mode":"step"})",
      R"([["trackGain","a"],"linear",[],true,0,1])",
      R"(["trackGain"])",
      R"(7)",
  };
  for (const std::string& lane : invalid) {
    const auto lanes = parse(std::string("[") + kPan + "," + lane + "," + kPan + "]");
    // Two lanes must remain: one would mean a neighbour was lost, three that the invalid lane was
    // accepted.
    EXPECT_EQ(lanes.size(), 2U) << lane;
  }
}

TEST(AutomationLanes, DefaultsExtrasAndOtherForms) {
  // The first lane has unknown keys and its trackId ahead of its kind, so neither extras nor key
  // order matter. The second writes its mode as an object with one key and mixes object points
  // with array points. The third is an array holding target and mode, with its later fields left
  // out.
  const auto lanes = parse(
      R"([{"target":{"id":9,"trackId":"a","kind":"trackGain","param":1},"color":"red"},)"
      R"({"target":{"kind":"trackSend","trackId":"a","sendId":"s"},"mode":{"step":null},"trimOffset":3,)"
      R"("points":[{"beat":1,"value":2,"bend":null,"id":"x"},[0,1],[2,3,-0.5]]},)"
      R"([["trackFx","a","eqLow"],"step"]])");
  ASSERT_EQ(lanes.size(), 3U);
  EXPECT_EQ(lanes[0].target.track_id, "a");
  EXPECT_TRUE(lanes[0].points.empty());
  EXPECT_DOUBLE_EQ(lanes[0].trim_offset, 0.0);
  EXPECT_EQ(lanes[1].mode, AutomationMode::Step);
  EXPECT_EQ(lanes[1].target.send_id, "s");
  EXPECT_DOUBLE_EQ(lanes[1].trim_offset, 3.0);
  // All three points count, so a null bend is accepted, unlike a null in the lane's own fields.
  ASSERT_EQ(lanes[1].points.size(), 3U);
  // An array point is beat, value and an optional bend: [0,1] has none, [2,3,-0.5] bends by -0.5.
  EXPECT_FALSE(lanes[1].points[1].bend.has_value());
  EXPECT_EQ(lanes[1].points[2].bend, -0.5);
  EXPECT_EQ(lanes[2].target.kind, AutomationTargetKind::TrackFx);
  EXPECT_EQ(lanes[2].target.param, "eqLow");
  EXPECT_EQ(lanes[2].mode, AutomationMode::Step);
}

TEST(AutomationLanes, PointsAreSortedStablyAfterDroppingNonFinite) {
  auto value = core::scan_json(
      R"([{"target":{"kind":"trackMute","trackId":"a"},)"
      R"("points":[{"beat":4,"value":4},{"beat":2,"value":1},{"beat":0,"value":0},{"beat":2,"value":2}]}])");
  ASSERT_TRUE(value.has_value());
  // JSON text cannot hold infinities; a value built in memory can.
  auto point = [](double beat, double v) {
    // The keys are borrowed, not owned; string literals outlive the value that refers to them.
    core::BufferedValue::Members m;
    m.push_back({core::BufferedString::borrowed("beat"), core::BufferedValue(beat)});
    m.push_back({core::BufferedString::borrowed("value"), core::BufferedValue(v)});
    return core::BufferedValue(std::move(m));
  };
  // Member 1 is "points" because it is written second in the text above. Reordering that JSON
  // would make this index wrong.
  auto& points = value->as_list()[0].as_members()[1].value.as_list();
  // One point has a bad beat and the other a bad value, so both fields must be tested for being
  // finite.
  points.push_back(point(std::numeric_limits<double>::infinity(), 9));
  points.push_back(point(3, std::nan("")));
  const auto lanes = parse_automation_lanes(*value);
  ASSERT_EQ(lanes.size(), 1U);
  std::vector<double> beats, values;
  for (const auto& p : lanes[0].points) {
    beats.push_back(p.beat);
    values.push_back(p.value);
  }
  // Beats 4, 2, 0, 2 become 0, 2, 2, 4. The two points at beat 2 keep their text order, value 1
  // before 2; an unstable sort could swap them.
  EXPECT_EQ(beats, (std::vector<double>{0, 2, 2, 4}));
  EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 4}));
}

TEST(AutomationLanes, NonArrayValuesGiveNoLanes) {
  for (const char* text : {"null", "{}", "3", "\"lanes\""}) EXPECT_TRUE(parse(text).empty()) << text;
  EXPECT_TRUE(parse_automation_lanes(core::BufferedValue{}).empty());
}

TEST(AutomationLanes, TrimmedRanges) {
  EXPECT_EQ(trimmed_range(AutomationTargetKind::TrackGain), (std::pair{-48.0, 6.0}));
  EXPECT_EQ(trimmed_range(AutomationTargetKind::TrackPan), (std::pair{-1.0, 1.0}));
  EXPECT_EQ(trimmed_range(AutomationTargetKind::TrackSend), (std::pair{0.0, 1.0}));
  // A kind without a range gives an empty optional, which callers must check before using the
  // pair.
  EXPECT_FALSE(trimmed_range(AutomationTargetKind::TrackInstrument).has_value());
}

}  // namespace
}  // namespace kv::audio
