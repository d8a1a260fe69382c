// The controller pass of the clip job: the controller lanes of unmuted MIDI
// clips sampled on a 20 ms grid (plus every point inside the clip) into one
// list of timed controller values, sorted by beat, for the audio thread's
// controller schedule.
//
// Threads: the caller holds the session lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session/records.hpp"

namespace kv::server {

struct ScheduledController {
    std::string track_id;
    double beat = 0.0;
    double clip_end = 0.0;
    std::int32_t value = 0;
    std::uint16_t controller = 0;
    std::uint8_t channel = 0;  // 0..15
};

// A lane of a very long clip is sampled at most this many times; the
// values past it are left out.
inline constexpr std::size_t kMaxControllerSamplesPerLane = 1U << 20U;

// The value of a lane at `beat`; `points` sorted by beat.
[[nodiscard]] double controller_value_at(const std::vector<core::MidiCcEvent>& points, double beat) noexcept;

// Values go to the clip's own track on the channel its MIDI modifiers name
// (0 when the track does not exist).
[[nodiscard]] std::vector<ScheduledController> build_controller_schedule(const core::EngineState& state);

}  // namespace kv::server
