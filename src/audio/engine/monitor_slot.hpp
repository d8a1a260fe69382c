// The monitor path's processor slot (MonitorSlot, render_context.hpp): a
// new room-correction processor is swapped in with a 40 ms crossfade when
// it adds the same latency as the playing one, or with a 40 ms fade out and
// a 40 ms fade in when the latencies differ (crossfading two paths whose
// delays differ would sum two copies of the signal a few ms apart). It also
// meters the excursion model of the processor in use and publishes the
// peaks. Everything here runs on the audio thread and allocates nothing; a
// processor that leaves the slot is handed back for retirement, never freed
// here.
#pragma once

#include <cstdint>

#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"

namespace kv::core {
struct ObserverState;
}

namespace kv::audio {

struct MonitorSlot;

// Puts `incoming` (or none: remove the processor) into the slot's second
// place and returns the processor it displaces: in a crossfade or fade out
// the one that was playing (the processor that was coming in plays at once),
// otherwise one that had already left. The fade restarts: steady when
// neither the playing nor the new processor exists, a crossfade when both
// add the same latency, otherwise fade out and in (no processor counts as
// latency 0).
[[nodiscard]] Owned<dsp::MonitorProcessor> swap_preview_slot(MonitorSlot& slot,
                                                             Owned<dsp::MonitorProcessor> incoming) noexcept;

// Once per block before the frames: the fade step for a 40 ms transition at
// `sample_rate`, and, when the slot is steady, the processor left in its
// second place taken out for the caller to retire.
[[nodiscard]] Owned<dsp::MonitorProcessor> begin_monitor_slot_block_rt(MonitorSlot& slot,
                                                                       float sample_rate) noexcept;

// One monitor frame through the slot (the fade position is the one before
// this frame's step).
void run_monitor_slot_rt(MonitorSlot& slot, float& left, float& right) noexcept;

// One frame of the delayed monitor mains through the excursion model of the
// processor in use (the playing one, or the incoming one during a
// transition with nothing playing); finite results raise the slot's peaks.
void meter_monitor_excursion_rt(MonitorSlot& slot, float left, float right) noexcept;

// Steady, and the processor in use (if any) holds only silence: a frame of
// silent input then leaves the slot as it found it, apart from positions
// that skip_quiet_monitor_frames_rt moves.
[[nodiscard]] bool monitor_slot_at_rest(const MonitorSlot& slot) noexcept;
void skip_quiet_monitor_frames_rt(MonitorSlot& slot, std::uint64_t frames) noexcept;

// After the output and measurement stages: the excursion flag, the peaks
// raised to the slot's (a compare-and-swap maximum on their bit patterns,
// valid for non-negative floats), and the slot's peaks back to 0. With no
// processor the flag is cleared.
void publish_monitor_excursion_rt(MonitorSlot& slot, core::ObserverState& observer) noexcept;

}  // namespace kv::audio
