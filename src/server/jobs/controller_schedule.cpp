/*
 * Samples the controller lanes of MIDI clips into timed integer values. build_controller_schedule
 * groups each clip's points by controller number, sorts them, collects the sample times and asks
 * controller_value_at for the value at each, which round_value then turns into an integer. The
 * lanes must be sorted before they are evaluated, because the lookup is a binary search.
 */
#include "server/jobs/controller_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/instruments/midi_modifiers.hpp"
#include "core/session/session_state.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::server {
namespace {

// Halves round away from zero: 63.5 becomes 64. NaN and values beyond the range are handled first,
// because casting them to an integer is undefined.
std::int32_t round_value(double v) noexcept {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

}  // namespace

double controller_value_at(const std::vector<core::MidiCcEvent>& points, double t) noexcept {
    if (points.empty()) return 0.0;
    // The ends hold their values outward. Past these two returns t lies strictly between the first
    // and last beat, so the search below finds a point that has a predecessor.
    if (t <= points.front().beat) return points.front().value;
    if (t >= points.back().beat) return points.back().value;
    // First point after t; its predecessor starts the segment.
    const auto b = std::upper_bound(points.begin(), points.end(), t,
                                    [](double x, const core::MidiCcEvent& p) { return x < p.beat; });
    const auto a = b - 1;
    // Points at practically the same beat form a jump, and the division below would blow up on
    // their distance.
    if (b->beat - a->beat <= 1e-9) return b->value;
    double frac = (t - a->beat) / (b->beat - a->beat);
    const double c = std::clamp(a->curve.value_or(0.0), -1.0, 1.0);
    // The curve bends the fraction by an exponent. Halfway through a segment, curve 1 gives
    // 0.5^(1/4), about 0.84, a fast start; curve -1 gives 0.5^4, about 0.06, a slow one; 0 is a
    // straight line.
    if (c > 0.0) {
        frac = std::pow(frac, 1.0 / (3.0 * c + 1.0));
    } else if (c < 0.0) {
        frac = std::pow(frac, 1.0 - 3.0 * c);
    }
    return a->value + (b->value - a->value) * frac;
}

std::vector<ScheduledController> build_controller_schedule(const core::EngineState& state) {
    const double tempo = core::played_tempo_bpm(state.transport.bpm);
    // 20 ms in beats: 0.04 at 120 BPM.
    const double step = tempo / 60.0 * 0.02;
    std::vector<ScheduledController> out;
    for (const core::Clip& clip : state.clips) {
        if (clip.kind != "midi" || clip.muted || clip.midi_cc.empty()) continue;
        const core::Track* track = core::find_track(state, clip.track_id);
        const std::uint8_t channel =
            track != nullptr ? core::midi_channel_index(core::read_midi_modifiers(*track).midi_channel) : 0;
        const double clip_end = clip.start_beats + clip.length_beats;
        std::map<std::uint16_t, std::vector<core::MidiCcEvent>> lanes;
        for (const core::MidiCcEvent& p : clip.midi_cc) lanes[p.cc].push_back(p);
        for (auto& [cc, points] : lanes) {
            std::ranges::stable_sort(points, {}, &core::MidiCcEvent::beat);
            std::vector<double> times;
            // The cap counts grid times; the clip's own points are added after it.
            for (double t = clip.start_beats; t < clip_end && times.size() < kMaxControllerSamplesPerLane; t += step) {
                times.push_back(t);
            }
            for (const core::MidiCcEvent& p : points) {
                if (p.beat >= clip.start_beats && p.beat < clip_end) times.push_back(p.beat);
            }
            std::ranges::sort(times);
            double last = -std::numeric_limits<double>::infinity();
            for (const double t : times) {
                // A point that falls on a grid time, give or take rounding, yields one value
                // instead of two. Starting from minus infinity lets the first time through.
                if (t - last <= 1e-9) continue;
                last = t;
                out.push_back({clip.track_id, t, clip_end, round_value(controller_value_at(points, t)), cc, channel});
            }
        }
    }
    // Clips and lanes were appended one after another, so the list is sorted as a whole; values at
    // one beat keep their build order.
    std::ranges::stable_sort(out, {}, &ScheduledController::beat);
    return out;
}

}  // namespace kv::server
