// The drum-hit schedule the transport plays, built from the front end's
// drum events: velocities held to 0..1 (NaN 0), gains to 0..4 (not finite:
// 1), lengths kept only when finite and above 0, the first 8 overrides, and
// the hits stably sorted by beat. Off the audio thread; allocates.
#pragma once

#include <span>

#include "audio/engine/owned.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "core/instruments/drum_event_wire.hpp"

namespace kv::server {

[[nodiscard]] audio::DrumHit drum_hit_from_wire(const core::DrumEventWire& wire) noexcept;

[[nodiscard]] audio::Owned<audio::DrumSchedule> build_drum_schedule(std::span<const core::DrumEventWire> events);

// A trigger's velocity as the engine receives it: 0..1, NaN 0.
[[nodiscard]] float trigger_velocity(float velocity) noexcept;

}  // namespace kv::server
