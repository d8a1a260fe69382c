/*
 * Turns automation lanes into the values they hold at one beat. Evaluation of a set visits the
 * lanes in order, asks each for its trimmed value, which starts from the raw curve between two
 * points, and files the result under the lane's target. A lane without a value is passed over.
 */
#include "server/automation/lane_values.hpp"

#include <algorithm>
#include <cmath>

#include "core/fxparams/legacy_names.hpp"

namespace kv::server {
namespace {

// A segment must be wider than this to be interpolated, which keeps the division by its width
// sound.
constexpr double kMinSegmentBeats = 0.000001;
constexpr double kMinCurve = 0.000001;

// Needs a non-empty lane with points sorted by beat. Outside the points the nearest end value
// holds. Where inner points share a beat, the last of them applies from that beat on.
double raw_value_at(const audio::AutomationLane& lane, double t) noexcept {
    const auto& pts = lane.points;
    if (t <= pts.front().beat) return pts.front().value;
    if (t >= pts.back().beat) return pts.back().value;
    // The first point after t; the one before it starts the segment.
    const auto hi = std::ranges::upper_bound(pts, t, {}, &audio::AutomationPoint::beat);
    const auto lo = hi - 1;
    if (lane.mode != audio::AutomationMode::Linear || !(hi->beat - lo->beat > kMinSegmentBeats)) return lo->value;
    double k = 0.0;
    if (lo->bend && std::isfinite(*lo->bend)) k = std::clamp(8.0 * *lo->bend, -8.0, 8.0);
    double s = (t - lo->beat) / (hi->beat - lo->beat);
    // Exponential ease that still runs from 0 to 1. A bend of 0.25 gives k = 2, so halfway s
    // becomes about 0.27 and a 0 to 10 segment reads 2.7. Near k = 0 the quotient tends to 0/0, so
    // s stays linear.
    if (std::abs(k) >= kMinCurve) s = (std::exp(k * s) - 1.0) / (std::exp(k) - 1.0);
    return lo->value + (hi->value - lo->value) * s;
}

}  // namespace

std::optional<double> lane_value_at(const audio::AutomationLane& lane, double t) noexcept {
    if (!lane.read || lane.points.empty()) return std::nullopt;
    double value = raw_value_at(lane, t);
    if (lane.trim_offset != 0.0) {
        // Only a trimmed value is limited here; with a zero trim the curve passes through as
        // drawn.
        if (const auto range = audio::trimmed_range(lane.target.kind)) {
            value = std::min(range->second, std::max(range->first, value + lane.trim_offset));
        } else {
            value += lane.trim_offset;
        }
    }
    // Tested last, so a sum that overflows in the unranged branch is dropped too.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

LaneValues evaluate_lanes(std::span<const audio::AutomationLane> lanes, double t) {
    using Kind = audio::AutomationTargetKind;
    LaneValues out;
    for (const auto& lane : lanes) {
        const auto v = lane_value_at(lane, t);
        // Skipping leaves an earlier lane's value for the same target in place.
        if (!v) continue;
        const auto& target = lane.target;
        switch (target.kind) {
            case Kind::TrackGain: out.gain_db[target.track_id] = *v; break;
            case Kind::TrackPan: out.pan[target.track_id] = std::clamp(*v, -1.0, 1.0); break;
            case Kind::TrackMute: out.mute[target.track_id] = *v >= 0.5; break;
            case Kind::TrackSend: out.send[{target.track_id, target.send_id}] = std::clamp(*v, 0.0, 1.0); break;
            case Kind::MasterFx:
                if (const auto key = core::dotted_key_for_camel_name(target.param)) out.master[std::string(*key)] = *v;
                break;
            case Kind::TrackFx:
                // The key is looked up before the track's map is touched, so an unknown name
                // leaves no empty entry that would make empty() false.
                if (const auto key = core::dotted_key_for_camel_name(target.param)) {
                    out.track[target.track_id][std::string(*key)] = *v;
                }
                break;
            case Kind::TrackInstrument: out.instrument[target.track_id][target.param] = *v; break;
        }
    }
    return out;
}

}  // namespace kv::server
