/*
 * Turns wire events into hits one by one, bounding their numbers on the way, then sorts the
 * finished list, so events may arrive in any beat order.
 */
#include "server/dispatch/drum_schedule.hpp"

#include <algorithm>
#include <cmath>

namespace kv::server {

// NaN is tested first because std::clamp would hand it back unchanged; infinity clamps to 1.
float trigger_velocity(float v) noexcept { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

audio::DrumHit drum_hit_from_wire(const core::DrumEventWire& w) noexcept {
    audio::DrumHit h;
    h.beat = w.beat;
    h.slot = w.slot;
    h.velocity = trigger_velocity(w.velocity);
    // An infinite gain becomes 1, not the upper bound 4.
    h.gain = std::isfinite(w.gain) ? std::clamp(w.gain, 0.0f, 4.0f) : 1.0f;
    h.length = std::isfinite(w.dur_secs) && w.dur_secs > 0.0f ? w.dur_secs : 0.0f;
    h.note = w.note;
    // Bounds the copy to the hit's array; later overrides are dropped.
    const std::size_t kept = std::min(w.overrides.size(), audio::kDrumHitOverrides);
    for (std::size_t i = 0; i < kept; ++i) h.overrides[i] = {w.overrides[i].index, w.overrides[i].value};
    h.override_count = static_cast<std::uint8_t>(kept);
    return h;
}

audio::Owned<audio::DrumSchedule> build_drum_schedule(std::span<const core::DrumEventWire> events) {
    auto schedule = audio::make_owned<audio::DrumSchedule>();
    schedule->hits.reserve(events.size());
    for (const core::DrumEventWire& e : events) schedule->hits.push_back(drum_hit_from_wire(e));
    audio::sort_schedule(*schedule);
    return schedule;
}

}  // namespace kv::server
