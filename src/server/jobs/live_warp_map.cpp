#include "server/jobs/live_warp_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace kv::server {
namespace {

constexpr double kWarpEps = 1e-6;  // seconds between two targets, at least
// Pieces shorter than this (beats) are never split further.
constexpr double kShortestPieceBeats = 1e-6;
// Bisections of one piece, at most: far below the segment budget's depth.
constexpr int kMaxSplitDepth = 48;

// A source second pinned to a beat of the clip and to its second on the
// timeline (from the clip's start).
struct WarpPoint {
    double source = 0.0;
    double beat = 0.0;
    double target = 0.0;
};

// The clip's beats and seconds under the session's tempo map. A clip placed
// before beat 0 is timed as the audio thread times it, from beat 0.
struct ClipTimeline {
    const core::TempoMap* map = nullptr;
    double start_beat = 0.0;
    double start_secs = 0.0;

    ClipTimeline(const core::TempoMap& m, double clip_start)
        : map(&m), start_beat(std::max(clip_start, 0.0)), start_secs(core::beats_to_seconds(m, start_beat)) {}

    [[nodiscard]] double secs(double beat) const {
        return core::beats_to_seconds(*map, start_beat + beat) - start_secs;
    }
    [[nodiscard]] double beat(double secs) const {
        return core::seconds_to_beats(*map, start_secs + secs) - start_beat;
    }
};

// The source second the beats give at beat b between two points.
double source_at_beat(const WarpPoint& a, const WarpPoint& b, double beat) {
    const double span = b.beat - a.beat;
    return span > 0.0 ? a.source + (b.source - a.source) * (beat - a.beat) / span : a.source;
}

// Fills the points between the pinned ones: every tempo change inside the
// clip starts a segment, and a ramp is cut until its straight pieces stay
// within `tolerance` source seconds of the beats. Gives up (false) once the
// points would not fit a stretcher.
class Refiner {
  public:
    Refiner(const ClipTimeline& timeline, double tolerance, double last_beat, std::vector<WarpPoint>& out)
        : t_(timeline), tolerance_(tolerance), last_beat_(last_beat), out_(out) {}

    bool between(const WarpPoint& a, const WarpPoint& b, int depth = 0) {
        if (out_.size() > kMaxWarpSegments) return false;
        if (depth > kMaxSplitDepth || a.beat >= last_beat_ || !(b.beat - a.beat > kShortestPieceBeats)) return true;
        double cut = 0.0;
        if (auto change = tempo_change_inside(a.beat, b.beat)) {
            cut = *change;
        } else if (straight_enough(a, b)) {
            return true;
        } else {
            cut = 0.5 * (a.beat + b.beat);
        }
        const WarpPoint m{source_at_beat(a, b, cut), cut, t_.secs(cut)};
        // Targets must rise for the stretcher; a cut too close to either
        // end gains nothing.
        if (!(m.target > a.target + kWarpEps && m.target < b.target - kWarpEps)) return true;
        if (!between(a, m, depth + 1)) return false;
        out_.push_back(m);
        return between(m, b, depth + 1);
    }

  private:
    // The middle one of the tempo map's segment starts strictly inside
    // (a, b), in clip beats.
    [[nodiscard]] std::optional<double> tempo_change_inside(double a, double b) const {
        const std::vector<core::TempoSegment>& segs = t_.map->segments;
        const double lo = t_.start_beat + a + core::kTempoMergeBeats;
        const double hi = t_.start_beat + b - core::kTempoMergeBeats;
        auto by_start = [](const core::TempoSegment& s, double beat) { return s.start_beat < beat; };
        const auto first = std::lower_bound(segs.begin(), segs.end(), lo, by_start);
        const auto last = std::lower_bound(first, segs.end(), hi, by_start);
        if (first >= last) return std::nullopt;
        return first[(last - first) / 2].start_beat - t_.start_beat;
    }

    // Within one tempo segment: a constant tempo is straight; a ramp is
    // checked at a quarter, half and three quarters of the piece's seconds.
    [[nodiscard]] bool straight_enough(const WarpPoint& a, const WarpPoint& b) const {
        const core::TempoMap& map = *t_.map;
        if (map.segments.empty()) return true;
        const core::TempoSegment& seg =
            map.segments[core::tempo_segment_index_by_beat(map, t_.start_beat + 0.5 * (a.beat + b.beat))];
        if (std::abs(seg.bpm_end - seg.bpm_start) <= core::kTempoBpmTolerance) return true;
        for (const double f : {0.25, 0.5, 0.75}) {
            const double target = a.target + f * (b.target - a.target);
            const double straight = a.source + f * (b.source - a.source);
            if (!(std::abs(source_at_beat(a, b, t_.beat(target)) - straight) <= tolerance_)) return false;
        }
        return true;
    }

    const ClipTimeline& t_;
    double tolerance_;
    double last_beat_;
    std::vector<WarpPoint>& out_;
};

// The pinned points: the clip's start, each usable marker (its target
// forced to rise and to stay inside the clip) and the source's end at the
// clip's end; or, in "musical" mode, the source's end at the beat its
// tempo gives it. Empty when the clip has no usable map.
std::vector<WarpPoint> pinned_points(const WarpClipSource& clip, double l, const ClipTimeline& t) {
    std::vector<WarpPoint> pins;
    if (l > 0.0 && clip.warp_markers && clip.warp_markers->size() >= 2 && clip.length_beats > 0.0) {
        const double end = t.secs(clip.length_beats);
        pins.push_back({});
        for (const core::WarpMarker& m : *clip.warp_markers) {
            const double p = pins.back().target + kWarpEps;
            if (!std::isfinite(m.source_sec) || !std::isfinite(m.target_beat)) continue;
            if (m.source_sec <= kWarpEps || m.source_sec >= l - kWarpEps || p >= end - kWarpEps) continue;
            const double pinned = t.secs(m.target_beat);
            const double target = std::clamp(pinned, p, end - kWarpEps);
            pins.push_back({m.source_sec, target == pinned ? m.target_beat : t.beat(target), target});
        }
        if (end > pins.back().target + kWarpEps) pins.push_back({l, clip.length_beats, end});
    } else if (clip.warp_mode == "musical" && clip.original_bpm > 0.0 && l > 0.0) {
        const double beats = l * clip.original_bpm / 60.0;
        pins.push_back({});
        pins.push_back({l, beats, t.secs(beats)});
    }
    if (pins.size() < 2) pins.clear();
    return pins;
}

// All points for one tolerance (infinite: the pinned points and the tempo
// changes only); none when they do not fit a stretcher.
std::optional<std::vector<WarpPoint>> refined_points(const std::vector<WarpPoint>& pins, const ClipTimeline& t,
                                                     double tolerance, double last_beat) {
    std::vector<WarpPoint> out;
    out.reserve(std::min<std::size_t>(kMaxWarpSegments + 1, 4 * pins.size()));
    Refiner refine(t, tolerance, last_beat, out);
    out.push_back(pins.front());
    for (std::size_t i = 1; i < pins.size(); ++i) {
        if (!refine.between(pins[i - 1], pins[i])) return std::nullopt;
        out.push_back(pins[i]);
        if (out.size() > kMaxWarpSegments) return std::nullopt;
    }
    return out;
}

}  // namespace

std::expected<std::vector<WarpSegment>, std::string_view> live_warp_segments(const WarpClipSource& clip,
                                                                               double source_secs,
                                                                               const core::TempoMap& map,
                                                                               double sample_rate) {
    const double l = clip.original_length_secs > 0.0 ? clip.original_length_secs : source_secs;
    const ClipTimeline timeline(map, clip.start_beats);
    const std::vector<WarpPoint> pins = pinned_points(clip, l, timeline);
    if (pins.empty()) return std::vector<WarpSegment>{};
    if (pins.size() > kMaxWarpSegments) return std::unexpected(kWarpTooDense);

    // Beyond the last second the clip can ask for (its length, moved on by
    // its source offset) nothing needs following closely.
    const double last_target =
        timeline.secs(std::max(clip.length_beats, 0.0)) + std::max(clip.source_offset_sec, 0.0);
    const double last_beat = std::isfinite(last_target) ? timeline.beat(last_target) : clip.length_beats;
    auto points = refined_points(pins, timeline, std::numeric_limits<double>::infinity(), last_beat);
    if (!points) return std::unexpected(kWarpTooDense);
    for (double tolerance = kLiveWarpRampToleranceSecs; tolerance < 1e6; tolerance *= 4.0) {
        if (auto finer = refined_points(pins, timeline, tolerance, last_beat)) {
            points = std::move(finer);
            break;
        }
    }

    std::vector<WarpSegment> segments;
    segments.reserve(points->size());
    for (std::size_t i = 0; i < points->size(); ++i) {
        const WarpPoint& p = (*points)[i];
        WarpSegment s{p.target * sample_rate, p.source * sample_rate, 1.0};
        if (i + 1 < points->size()) {
            const WarpPoint& q = (*points)[i + 1];
            const double source_span = (q.source - p.source) * sample_rate;
            const double target_span = (q.target - p.target) * sample_rate;
            s.ratio = source_span > kWarpEps ? std::clamp(target_span / source_span, 1.0 / 32.0, 32.0) : 1.0;
        } else {
            s.ratio = segments.back().ratio;
        }
        segments.push_back(s);
    }
    return segments;
}

}  // namespace kv::server
