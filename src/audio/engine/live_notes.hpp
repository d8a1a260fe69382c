// Notes played live (front-end keyboard, MIDI input): the 128-event queue
// that delays each note by 6 ms after its stamped arrival, the per-block
// service that places the due ones at their frame, and play_live_note,
// which hands one event to the first instrument that takes it (plug-in,
// sampler, synth engine, orchestra, then the built-in synth: the same
// chain as scheduled notes, offer_note_rt).
//
// Audio thread only; fixed arrays, no allocation.
#pragma once

#include <cstdint>

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

// Milliseconds between a note's arrival and its sound.
inline constexpr double kLiveNoteDelayMs = 6.0;
// Events due further ahead than this are played at once.
inline constexpr double kLiveNoteHorizonMs = 60.0;

// Queues one event (a note-on never behind the later release of its key, a
// note-off never before its note-on); an arrival that is not >= 0 plays at
// once, a full queue is played at once and the event waits alone.
void queue_live_note_rt(RenderContext& ctx, const LiveNoteEvent& event) noexcept;

// The block's service: events due within it are placed at their frame
// (played by play_due_live_notes_rt), those due within 60 ms wait.
void run_live_note_queue_rt(RenderContext& ctx, double now_ms, std::uint32_t frames) noexcept;

// Whether a placed event falls due at or before `frame`. Frame loop.
[[nodiscard]] bool live_note_due_rt(const RenderContext& ctx, std::uint64_t frame) noexcept;

// The placed events of this frame, played. Frame loop.
void play_due_live_notes_rt(RenderContext& ctx, std::uint64_t frame) noexcept;

// One event to its instrument now.
void play_live_note_rt(RenderContext& ctx, const LiveNoteEvent& event, std::uint32_t frame_offset) noexcept;

// LiveNoteOn, LiveNoteOff and SetSynthPatch; false for any other command.
bool apply_live_note_cmd_rt(RenderContext& ctx, const AudioCommand& command) noexcept;

}  // namespace kv::audio
