// The controller pass of the clip job: the controller lanes of unmuted MIDI
// clips sampled on a 20 ms grid (plus every point inside the clip) into one
// list of timed controller values, sorted by beat, for the audio thread's
// controller schedule.
//
// Threads: the caller holds the session lock.
#pragma once

#include <cstdint>
#include <functional>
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

// The MIDI channel (1..16, 0 for none) the track's MIDI modifiers name.
using MidiChannelOf = std::function<std::uint32_t(const core::Track&)>;

// The 0..15 channel index of a modifiers' channel: 0 stays 0, above 16
// gives 15.
[[nodiscard]] std::uint8_t midi_channel_index(std::uint32_t modifier_channel) noexcept;

// The value of a lane at `beat`; `points` sorted by beat.
[[nodiscard]] double controller_value_at(const std::vector<core::MidiCcEvent>& points, double beat) noexcept;

[[nodiscard]] std::vector<ScheduledController> build_controller_schedule(const core::EngineState& state,
                                                                         const MidiChannelOf& channel_of);

}  // namespace kv::server
