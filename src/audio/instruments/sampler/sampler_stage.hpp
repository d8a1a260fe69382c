// The render context's samplers: installing a track's sampler
// (AudioCommand::MountSamplerPatch), linking every sampler to its strip,
// routing notes to them, releasing them, and one frame of every track
// sampler and drum-pad sampler inside the frame loop.
//
// Audio thread; nothing here allocates or frees (replaced instruments and
// patches stay in the command for its retirement, sample references go to
// the collector).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/engine/audio_command.hpp"
#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/mixer/clips/strip_access.hpp"

namespace kv::audio {

struct RenderContext;

// Track samplers a render context holds at most.
inline constexpr std::size_t kTrackSamplers = 64;

// MountSamplerPatch: an installed sampler of the track takes the newcomer's
// patch and the newcomer leaves with the old one (sounding voices and
// round-robin counters stay); otherwise the newcomer is appended while
// there is room; without an instrument the track's sampler is removed (the
// last one takes its place). What is given up stays in the command. Then
// every sampler is relinked. False for every other command.
bool apply_sampler_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// Every track sampler to the strip of its track id (-1: none); a sampler
// whose track had a strip and has none now is brought to rest (its voices
// stop).
void relink_samplers_rt(RenderContext& ctx) noexcept;

// The transport's and live notes' sampler target: true when a sampler of
// the track took the note.
bool sampler_note_target_rt(void* owner, std::string_view track_id, std::uint8_t note, std::uint8_t velocity,
                            bool on) noexcept;

// Every voice of every track sampler and drum-pad sampler released.
void release_samplers_rt(RenderContext& ctx) noexcept;

// One frame of every track sampler in list order, then of every drum pad's
// sampler.
void render_samplers_frame_rt(RenderContext& ctx, const StripInputs& strips, std::size_t frame) noexcept;

// The MIDI velocity a drum hit of velocity `v` (0..1, NaN as 0) plays a
// sample pad with: round(127 × v), halves away from zero, within 1..127.
[[nodiscard]] std::uint8_t drum_sample_velocity(float v) noexcept;

// A hit on pad `slot`: when the pad holds a sampler, it plays `note` with
// the hit's velocity, gain and gate (kSamplerNoGate: none) and nothing else
// happens (no choke); true then. False for a synthesized pad or a slot
// beyond the kit.
bool trigger_drum_sample_rt(RenderContext& ctx, std::size_t slot, float velocity, float gain,
                            std::uint32_t gate_frames, std::uint8_t note) noexcept;

// Where the context's voices hand the sample references they let go of.
[[nodiscard]] SampleRetirer sample_retirer_of(RenderContext& ctx) noexcept;

}  // namespace kv::audio
