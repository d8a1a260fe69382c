// The metronome's click count at a transport position, as the event
// dispatch derives it to decide when a click starts.
#pragma once

#include <cstdint>

namespace kv::audio {

// Clicks since beat 0 at `position` (beats), the one on the position
// counted; never falls as the position rises.
[[nodiscard]] std::int64_t click_index(std::uint32_t clicks_per_beat, double position) noexcept;

}  // namespace kv::audio
