// The built-in synth's notes: voice choice (retrigger, a free voice, the
// newest releasing voice, the newest voice), voice start from the voice's
// own patch, note-off and release of every voice.
//
// Audio thread only (the transport events, the live-note path); bounded and
// allocation-free: at most three passes over the 32 voices and one refill of
// a pluck line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "audio/instruments/builtin_instruments.hpp"

namespace kv::audio {

// Pitch offsets beyond this many semitones either way are limited to it.
inline constexpr double kSynthMaxPitchOffset = 48.0;

// The voice's cached keys (the envelope stage's, the detune's) set to this
// match no value, so the multiplier they cache is computed anew.
inline constexpr float kUncachedKey = std::numeric_limits<float>::quiet_NaN();

// 440 × 2^((note − 69) / 12), times 2^(offset / 12) for a non-zero offset
// (not finite: 0; limited to ±48 semitones). Single precision.
[[nodiscard]] float synth_note_frequency(std::uint8_t note, double pitch_offset) noexcept;

// Chooses and initialises a voice for the note (starting it when it is a new
// one); the voice plays the global patch (has_patch 0). Never fails.
std::size_t synth_allocate_voice(SynthInstrument& synth, std::uint8_t note, std::uint8_t velocity,
                                 const SynthOwner& owner, double pitch_offset) noexcept;

// Resets a voice's sound state and derives its constants from its patch.
void synth_start_voice(SynthInstrument& synth, std::size_t index) noexcept;

// A note with its own patch: allocation, patch copy, start. Notes above 127
// are not played (returns kSynthVoices).
std::size_t synth_note_on(SynthInstrument& synth, std::uint8_t note, std::uint8_t velocity,
                          const SynthPatch& patch, const SynthOwner& owner, double pitch_offset) noexcept;

// Every active voice of this note started by this track (empty: by no
// track) that has not ended enters its release, whatever row it is on.
void synth_release_note(SynthInstrument& synth, std::uint8_t note, const InlineStr64& track) noexcept;

// Every voice's row again from its track id (`row_of` gives -1 for an id no
// strip has); voices of no track stay on the synth bus, and a sounding
// voice whose track had a row and has none now (the track was removed)
// stops at once. After a mixer install; 32 look-ups, no allocation.
void synth_relink_voices(SynthInstrument& synth, void* owner,
                         std::int32_t (*row_of)(void* owner, std::string_view track_id) noexcept) noexcept;

// The voice a note-on took (its index and the stamp it had then) enters its
// release, when it still plays `note` and no later note took it over; a
// retrigger of the same key keeps the voice the note's. Owner rows play no
// part.
void synth_release_voice(SynthInstrument& synth, std::size_t index, std::uint8_t note, std::uint64_t stamp) noexcept;

// Every sounding voice enters its release (transport stop, seek, loop wrap).
void synth_release_all(SynthInstrument& synth) noexcept;

// The synth back to rest, as a new stream builds it: every voice idle with
// its pluck line zeroed, the LFO at phase 0, the note counter at 0. The
// global patch and the tables stay. Clears 32 pluck lines: a render's
// start only.
void synth_rest_rt(SynthInstrument& synth) noexcept;

// The voice's next xorshift32 state.
std::uint32_t synth_next_random(std::uint32_t& state) noexcept;

}  // namespace kv::audio
