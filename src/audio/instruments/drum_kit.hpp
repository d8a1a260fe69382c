// The drum kit on the audio thread: a hit on one of its 16 slots
// (trigger_drum_slot_rt) chokes the other slots of its group and starts one
// of the slot's two synthesized voices with the slot's parameters and the
// hit's overrides; every frame the sounding voices are summed into the kit's
// output strip (render_drum_kit_frame_rt). Audio thread; never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/instruments/builtin_instruments.hpp"
#include "audio/mixer/clips/strip_access.hpp"
#include "audio/mixer/events/schedules.hpp"

namespace kv::audio {

// A hit's length: none.
inline constexpr std::uint32_t kDrumNoDuration = 0xFFFFFFFFU;

// Hits of the schedule fired in one frame at most: two voices per slot
// cannot sound more; the rest count as dropped instrument events.
inline constexpr std::uint32_t kDrumHitsPerFrame = 64;

// The choke fade's step per sample: a linear fade over 6 ms.
[[nodiscard]] float drum_choke_step(float sample_rate) noexcept;

// One hit. A slot index not below the kit's size does nothing; a slot that
// holds a sampler is left to the sampler. `velocity` is clamped to 0..1 (NaN
// is 0); overrides whose index is 70 or more are ignored, later ones win.
void trigger_drum_slot_rt(DrumKit& kit, std::size_t slot, float velocity, std::span<const DrumParamOverride> overrides,
                          float gain, std::uint32_t duration_samples, std::uint8_t note, float sample_rate) noexcept;

// Every slot's two synthesized voices back to rest as a new stream builds
// them, and the slots' alternation restarted; parameters and choke groups
// stay. A slot's sampler is the sampler's to rest.
void rest_drum_kit_voices_rt(DrumKit& kit) noexcept;

// One frame of every active synthesized voice, slots in order and voice 0
// before voice 1; a non-zero sum is added to both inputs of `output_strip`
// (-1: `fallback_row`) at `frame`. Ends the frame for the per-frame hit
// limit.
void render_drum_kit_frame_rt(DrumKit& kit, const StripInputs& strips, std::int32_t output_strip,
                              std::size_t fallback_row, std::size_t frame) noexcept;

}  // namespace kv::audio
