#include "server/jobs/live_warp_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "stretch/streaming/streaming_stretcher.hpp"

namespace kv::server {
namespace {

constexpr double kSampleRate = 48000.0;

using core::TempoCurve;
using core::TempoPoint;

// A stretcher following `segments` (its source is never played here).
stretch::StreamingStretcher stretcher_on(const std::vector<WarpSegment>& segments) {
    const std::vector<std::vector<float>> samples{std::vector<float>(1024, 0.0F)};
    stretch::StreamingStretcher s = stretch::new_streaming_stretcher(samples, 1, stretch::StretchConfig{});
    stretch::set_warp_segments(s, segments);
    return s;
}

// Source seconds along straight lines through the (beat, source second)
// points.
double along(const std::vector<std::pair<double, double>>& points, double beat) {
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (beat <= points[i].first || i + 1 == points.size()) {
            const auto [b0, s0] = points[i - 1];
            const auto [b1, s1] = points[i];
            return s0 + (s1 - s0) * (beat - b0) / (b1 - b0);
        }
    }
    return 0.0;
}

struct Case {
    std::string name;
    double base_bpm;
    std::vector<TempoPoint> points;
    double clip_start;
    double clip_length;
    std::vector<core::WarpMarker> markers;  // none: "musical" at `source_bpm`
    double source_bpm;
    double source_secs;
    std::function<double(double)> want;  // source second at the clip's beat
};

// At every beat of the clip the stretcher plays the source second that the
// markers or the source tempo give for that beat, the beat placed by the
// session's tempo map: constant, stepped or ramped.
TEST(LiveWarpSegments, TheSourceFollowsTheBeatsThroughTheTempoMap) {
    const std::vector<TempoPoint> step{{0.0, 120.0, TempoCurve::Step}, {8.0, 90.0, TempoCurve::Step}};
    const std::vector<TempoPoint> ramp{
        {0.0, 120.0, TempoCurve::Step}, {4.0, 120.0, TempoCurve::Linear}, {12.0, 180.0, TempoCurve::Step}};
    const std::vector<TempoPoint> steep{{0.0, 30.0, TempoCurve::Linear}, {64.0, 300.0, TempoCurve::Step}};
    const auto half_second_beats = [](double b) { return 0.5 * b; };
    const std::vector<Case> cases{
        {"at 90 bpm", 90.0, {}, 0.0, 32.0, {}, 120.0, 16.0, half_second_beats},
        {"at 180 bpm", 180.0, {}, 0.0, 32.0, {}, 120.0, 16.0, half_second_beats},
        {"a step to 90 at beat 8", 120.0, step, 0.0, 32.0, {}, 120.0, 16.0, half_second_beats},
        {"a ramp from 120 to 180 over beats 4 to 12", 120.0, ramp, 0.0, 32.0, {}, 120.0, 16.0, half_second_beats},
        {"a clip starting inside the ramp", 120.0, ramp, 6.0, 20.0, {}, 60.0, 20.0, [](double b) { return b; }},
        {"a steep ramp under a long clip", 120.0, steep, 0.0, 64.0, {}, 120.0, 40.0, half_second_beats},
        {"markers under the ramp", 120.0, ramp, 0.0, 24.0, {{0.0, 0.0}, {4.0, 6.0}, {9.0, 14.0}}, 120.0, 16.0,
         [](double b) { return along({{0.0, 0.0}, {6.0, 4.0}, {14.0, 9.0}, {24.0, 16.0}}, b); }},
        {"markers after a step", 120.0, step, 2.0, 24.0, {{0.0, 0.0}, {4.0, 6.0}, {9.0, 14.0}}, 120.0, 16.0,
         [](double b) { return along({{0.0, 0.0}, {6.0, 4.0}, {14.0, 9.0}, {24.0, 16.0}}, b); }},
    };
    for (const Case& c : cases) {
        const core::TempoMap map = core::build_tempo_map(c.points, c.base_bpm);
        WarpClipSource clip;
        clip.start_beats = c.clip_start;
        clip.length_beats = c.clip_length;
        clip.warp_mode = "musical";
        clip.original_bpm = c.source_bpm;
        if (!c.markers.empty()) clip.warp_markers = c.markers;
        const auto segments = live_warp_segments(clip, c.source_secs, map, kSampleRate);
        ASSERT_TRUE(segments.has_value()) << c.name;
        ASSERT_GE(segments->size(), 2U) << c.name;
        EXPECT_LE(segments->size(), kMaxWarpSegments) << c.name;
        const stretch::StreamingStretcher stretcher = stretcher_on(*segments);
        const double start = core::beats_to_seconds(map, c.clip_start);
        double worst = 0.0;
        double worst_beat = 0.0;
        for (double b = 0.0; b <= c.clip_length && c.want(b) < c.source_secs; b += 1.0 / 16.0) {
            const double at = core::beats_to_seconds(map, c.clip_start + b) - start;
            const double played = stretch::source_position_at(stretcher, at * kSampleRate) / kSampleRate;
            const double error = std::abs(played - c.want(b));
            if (error > worst) {
                worst = error;
                worst_beat = b;
            }
        }
        EXPECT_LE(worst, kLiveWarpRampToleranceSecs + 1e-9) << c.name << ": at beat " << worst_beat;
    }
}

// Every tempo change inside the clip starts a segment of its own; more
// changes than a stretcher holds leave the clip without a live warp. The
// same changes after the clip's end cost nothing.
TEST(LiveWarpSegments, TempoChangesInsideTheClipCountTowardTheSegmentLimit) {
    std::vector<TempoPoint> many;
    for (int i = 0; i < 600; ++i) many.push_back({i * 0.25, i % 2 == 0 ? 100.0 : 140.0, TempoCurve::Step});
    WarpClipSource clip;
    clip.warp_mode = "musical";
    clip.original_bpm = 120.0;
    clip.length_beats = 200.0;  // all 600 changes inside
    const core::TempoMap map = core::build_tempo_map(many, 120.0);
    const auto inside = live_warp_segments(clip, 100.0, map, kSampleRate);
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error(), kWarpTooDense);

    clip.start_beats = 160.0;  // after every change
    clip.length_beats = 16.0;
    const auto after = live_warp_segments(clip, 100.0, map, kSampleRate);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 2U);
}

}  // namespace
}  // namespace kv::server
