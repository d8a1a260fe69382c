#include "core/tempo/tempo_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv::core {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

[[nodiscard]] bool is_constant(double bpm_start, double bpm_end) noexcept {
    return std::abs(bpm_end - bpm_start) < kTempoBpmTolerance;
}

// Seconds a segment lasts between its start and end beat.
[[nodiscard]] double segment_duration(const TempoSegment& s) noexcept {
    const double span = s.end_beat - s.start_beat;
    if (!(span > 0.0)) return 0.0;
    if (is_constant(s.bpm_start, s.bpm_end)) return span * 60.0 / s.bpm_start;
    const double k = (s.bpm_end - s.bpm_start) / span;  // bpm per beat
    return (60.0 / k) * std::log(s.bpm_end / s.bpm_start);
}

double start_beat_of(const TempoSegment& s) noexcept { return s.start_beat; }
double start_secs_of(const TempoSegment& s) noexcept { return s.start_secs; }

// Count of segments whose start minus the tolerance is not above `pos`,
// less one (0 when none). Starts never decrease, so the predicate holds for
// a prefix and a binary search finds its end.
template <double (*Start)(const TempoSegment&) noexcept>
[[nodiscard]] std::size_t search_all(std::span<const TempoSegment> segs, double pos) noexcept {
    std::size_t lo = 0;
    std::size_t hi = segs.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (Start(segs[mid]) - kTempoPositionTolerance <= pos) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo == 0 ? 0 : lo - 1;
}

// Tries the cursor's segment and the one after it before falling back to a
// search of the whole map; every path returns the index search_all would.
template <double (*Start)(const TempoSegment&) noexcept>
[[nodiscard]] std::size_t search_from(std::span<const TempoSegment> segs, double pos,
                                      std::size_t cursor) noexcept {
    const std::size_t last = segs.size() - 1;
    const std::size_t i = std::min(cursor, last);
    const auto below_start = [&](std::size_t j) {
        return pos < Start(segs[j]) - kTempoPositionTolerance;
    };
    if (!below_start(i)) {
        if (i == last || below_start(i + 1)) return i;
        if (i + 1 == last || below_start(i + 2)) return i + 1;
    }
    return search_all<Start>(segs, pos);
}

[[nodiscard]] double beats_in_segment_to_secs(const TempoSegment& s, double beat) noexcept {
    const double dt = beat - s.start_beat;
    if (!(dt > 0.0)) return s.start_secs;
    if (is_constant(s.bpm_start, s.bpm_end) || !std::isfinite(s.end_beat)) {
        return s.start_secs + dt * 60.0 / s.bpm_start;
    }
    const double k = (s.bpm_end - s.bpm_start) / (s.end_beat - s.start_beat);
    return s.start_secs + (60.0 / k) * std::log((dt * k + s.bpm_start) / s.bpm_start);
}

// Whether seconds convert to beats at the segment's start tempo throughout.
[[nodiscard]] bool is_constant_segment(const TempoSegment& s) noexcept {
    return is_constant(s.bpm_start, s.bpm_end) || !std::isfinite(s.end_beat);
}

[[nodiscard]] double secs_in_constant_segment_to_beats(const TempoSegment& s, double secs) noexcept {
    const double dt = secs - s.start_secs;
    if (!(dt > 0.0)) return s.start_beat;
    return s.start_beat + dt * s.bpm_start / 60.0;
}

[[nodiscard]] double secs_in_segment_to_beats(const TempoSegment& s, double secs) noexcept {
    if (is_constant_segment(s)) return secs_in_constant_segment_to_beats(s, secs);
    const double dt = secs - s.start_secs;
    if (!(dt > 0.0)) return s.start_beat;
    const double k = (s.bpm_end - s.bpm_start) / (s.end_beat - s.start_beat);
    return s.start_beat + (s.bpm_start * std::exp(dt * k / 60.0) - s.bpm_start) / k;
}

// What a map without segments (only a default-constructed one; every compiled
// map has at least one) is read as: the map of a session without points.
constexpr TempoSegment kDefaultSegment{0.0, kInf, kDefaultTempoBpm, kDefaultTempoBpm, 0.0};

}  // namespace

double played_tempo_bpm(double stored_bpm) noexcept {
    if (!std::isfinite(stored_bpm) || !(stored_bpm > 0.0)) return kDefaultTempoBpm;
    return std::max(stored_bpm, kMinPlayedTempoBpm);
}

TempoMap build_tempo_map(std::span<const TempoPoint> points, double base_bpm) {
    const double default_bpm = played_tempo_bpm(base_bpm);

    std::vector<TempoPoint> kept;
    kept.reserve(points.size() + 1);
    for (const auto& p : points) {
        // An infinite tempo would turn every later segment's start time into
        // NaN (0 × inf in the ramp formula), so only finite tempos count.
        if (!std::isfinite(p.beat) || p.beat < 0.0) continue;
        if (!(p.bpm > 0.0) || !std::isfinite(p.bpm)) continue;
        TempoPoint q = p;
        if (q.beat == 0.0) q.beat = 0.0;  // -0 is beat 0
        kept.push_back(q);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TempoPoint& a, const TempoPoint& b) { return a.beat < b.beat; });

    // Near-duplicates collapse into the later point; comparing with the last
    // kept point makes a run of close points collapse into its last one.
    std::vector<TempoPoint> merged;
    merged.reserve(kept.size() + 1);
    for (const auto& p : kept) {
        if (!merged.empty() && p.beat - merged.back().beat < kTempoMergeBeats) {
            merged.back() = p;
        } else {
            merged.push_back(p);
        }
    }

    if (merged.empty() || merged.front().beat > 0.0) {
        merged.insert(merged.begin(), TempoPoint{0.0, default_bpm, TempoCurve::Step});
    }

    TempoMap map;
    map.segments.reserve(merged.size());
    double running_secs = 0.0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const TempoPoint& p = merged[i];
        const bool has_next = i + 1 < merged.size();
        TempoSegment s;
        s.start_beat = p.beat;
        s.end_beat = has_next ? merged[i + 1].beat : kInf;
        s.bpm_start = p.bpm;
        s.bpm_end = (p.curve == TempoCurve::Linear && has_next) ? merged[i + 1].bpm : p.bpm;
        s.start_secs = running_secs;
        if (has_next) running_secs += segment_duration(s);
        map.segments.push_back(s);
    }
    return map;
}

std::size_t tempo_segment_index_by_beat(const TempoMap& map, double beat) noexcept {
    const std::span<const TempoSegment> segs = map.segments;
    // Most maps have one or two segments: try those before searching.
    if (segs.size() <= 1) return 0;
    if (beat < segs[1].start_beat - kTempoPositionTolerance) return 0;
    if (segs.size() == 2 || beat < segs[2].start_beat - kTempoPositionTolerance) return 1;
    return search_all<start_beat_of>(segs, beat);
}

std::size_t tempo_segment_index_by_secs(const TempoMap& map, double secs) noexcept {
    return search_all<start_secs_of>(map.segments, secs);
}

double beats_to_seconds(const TempoMap& map, double beat) noexcept {
    if (!(beat > 0.0)) return 0.0;
    if (map.segments.empty()) return beats_in_segment_to_secs(kDefaultSegment, beat);
    return beats_in_segment_to_secs(map.segments[tempo_segment_index_by_beat(map, beat)], beat);
}

double beats_to_seconds_cached(const TempoMap& map, double beat, TempoCursor& cursor) noexcept {
    if (!(beat > 0.0)) return 0.0;
    if (map.segments.empty()) return beats_in_segment_to_secs(kDefaultSegment, beat);
    const std::size_t i = search_from<start_beat_of>(map.segments, beat, cursor.beat_index);
    cursor.beat_index = i;
    return beats_in_segment_to_secs(map.segments[i], beat);
}

double seconds_to_beats_cached(const TempoMap& map, double secs, TempoCursor& cursor) noexcept {
    if (!(secs > 0.0)) return 0.0;
    if (map.segments.empty()) return secs_in_segment_to_beats(kDefaultSegment, secs);
    const std::size_t i = search_from<start_secs_of>(map.segments, secs, cursor.secs_index);
    cursor.secs_index = i;
    return secs_in_segment_to_beats(map.segments[i], secs);
}

void seconds_to_beats_cached(const TempoMap& map, std::span<const double> secs, std::span<double> beats,
                             TempoCursor& cursor) noexcept {
    const std::size_t n = std::min(secs.size(), beats.size());
    const std::span<const TempoSegment> segs = map.segments;
    std::size_t i = 0;
    while (i < n) {
        if (segs.empty() || !(secs[i] > 0.0)) {
            beats[i] = seconds_to_beats_cached(map, secs[i], cursor);
            ++i;
            continue;
        }
        const std::size_t k = search_from<start_secs_of>(segs, secs[i], cursor.secs_index);
        cursor.secs_index = k;
        const TempoSegment s = segs[k];  // a copy: the results written are doubles too
        // The times every search places in segment k: not below its start
        // less the tolerance and below the next one's.
        const double from = s.start_secs - kTempoPositionTolerance;
        const double below = k + 1 < segs.size() ? segs[k + 1].start_secs - kTempoPositionTolerance : kInf;
        auto inside = [&](std::size_t j) { return j < n && secs[j] > 0.0 && secs[j] >= from && secs[j] < below; };
        if (is_constant_segment(s)) {
            do {
                beats[i] = secs_in_constant_segment_to_beats(s, secs[i]);
            } while (inside(++i));
        } else {
            do {
                beats[i] = secs_in_segment_to_beats(s, secs[i]);
            } while (inside(++i));
        }
    }
}

double seconds_to_beats(const TempoMap& map, double secs) noexcept {
    if (!(secs > 0.0)) return 0.0;
    if (map.segments.empty()) return secs_in_segment_to_beats(kDefaultSegment, secs);
    return secs_in_segment_to_beats(map.segments[tempo_segment_index_by_secs(map, secs)], secs);
}

namespace {

// The tempo the timeline plays at beat 0.
double opening_bpm(const TempoMap& map) noexcept {
    return map.segments.empty() ? kDefaultTempoBpm : map.segments.front().bpm_start;
}

}  // namespace

double timeline_beats_to_seconds(const TempoMap& map, double beat) noexcept {
    return beat < 0.0 ? beat * 60.0 / opening_bpm(map) : beats_to_seconds(map, beat);
}

double timeline_seconds_to_beats(const TempoMap& map, double secs) noexcept {
    return secs < 0.0 ? secs * opening_bpm(map) / 60.0 : seconds_to_beats(map, secs);
}

double timeline_seconds_to_beats_cached(const TempoMap& map, double secs, TempoCursor& cursor) noexcept {
    return secs < 0.0 ? secs * opening_bpm(map) / 60.0 : seconds_to_beats_cached(map, secs, cursor);
}

std::string_view tempo_curve_text(TempoCurve curve) noexcept {
    switch (curve) {
        case TempoCurve::Step:
            return "step";
        case TempoCurve::Linear:
            return "linear";
    }
    return "step";
}

std::vector<NamedTempoPoint> tempo_curve_name(std::span<const TempoPoint> points) {
    std::vector<NamedTempoPoint> out;
    out.reserve(points.size());
    for (const auto& p : points) {
        out.push_back(NamedTempoPoint{p.beat, p.bpm, std::string(tempo_curve_text(p.curve))});
    }
    return out;
}

}  // namespace kv::core
