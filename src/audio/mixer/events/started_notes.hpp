// The record of the notes that are sounding and what started them: which
// instrument took each note-on, on which track, at which pitch, and for the
// built-in synth which voice. A note-off goes where its note-on went,
// whatever happened to the track's instrument, transpose or row in
// between, and a new note schedule ends at once every note it no longer
// ends.
//
// Two records: the scheduled notes (keyed by track, pitch, channel and
// section, an open-addressing table at most half full) and the live notes
// (a short list). An entry stands for every sounding
// note of one key that one taker took (for the built-in synth, on one take
// of one voice), with their number: notes piled on one key cost no room, so the
// records hold as many keys as every sampler's voices together, and the
// number of notes sounding is never what fills them. Both are fixed arrays
// set up off the audio thread; every function here runs on the audio
// thread without allocating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "audio/engine/inline_str64.hpp"
#include "audio/mixer/events/schedules.hpp"

namespace kv::audio {

// Who took a note-on.
enum class NoteTaker : std::uint8_t { MidiOut, Plugin, Sampler, SynthEngine, Orchestra, Synth };

// One built-in synth voice as a note-on left it: its index, the stamp of
// the note that took it and the stamp of the note that took the voice
// afresh (a retrigger of the same key keeps it).
struct SynthVoiceRef {
  std::uint32_t index = std::numeric_limits<std::uint32_t>::max();  // max: no voice
  std::uint64_t stamp = 0;
  std::uint64_t taken_at = 0;
};

struct StartedNote {
  std::uint64_t serial = 0;  // order of the entry's first note-on; 0: a free slot
  std::uint64_t track_key = 0;
  SynthVoiceRef voice;       // the newest note's
  std::uint32_t event = 0;   // an event of the note's track in the installed schedule
  std::uint32_t ahead = 0;   // during an install: a note of its key in the new schedule
  std::uint32_t count = 0;   // sounding notes of this key and taker
  std::uint32_t kept = 0;    // during an install: how many of them the new schedule ends
  std::uint16_t port = 0;    // MIDI output port
  std::uint8_t pitch = 0;
  std::uint8_t channel = 0;
  std::uint8_t section = 0;
  NoteTaker taker = NoteTaker::Synth;
};

inline constexpr std::size_t kStartedNoteSlots = 8192;
// Keys (with their taker) the record follows at once; a note-on of a key
// beyond them is not recorded, is counted, and its note-off takes the
// ordinary way.
inline constexpr std::size_t kStartedNotesMax = kStartedNoteSlots / 2;

struct StartedNotes {
  std::array<StartedNote, kStartedNoteSlots> slots{};
  std::size_t count = 0;  // entries
  std::uint64_t next_serial = 1;
  std::uint64_t unrecorded = 0;  // note-ons not followed, for the diagnostics
};

inline constexpr std::size_t kNoStartedNote = std::numeric_limits<std::size_t>::max();

// Records a note-on whose `event` is its place in `schedule`: one more note
// on the entry of its track, key, taker and port (and synth voice) when
// there is one, which then names the newest note's voice, else a new entry
// (its serial assigned here). False when the record is full.
bool record_started_note_rt(StartedNotes& notes, std::span<const NoteEvent> schedule, StartedNote note) noexcept;

// The oldest entry of the key whose track is `track_id` (the record's
// `event` read in `schedule`), of those with notes the new schedule does
// not end yet (`kept` below `count`) when `only_unkept`; kNoStartedNote
// when none.
[[nodiscard]] std::size_t find_started_note_rt(const StartedNotes& notes, std::span<const NoteEvent> schedule,
                                               std::string_view track_id, std::uint8_t pitch, std::uint8_t channel,
                                               std::uint8_t section, bool only_unkept = false) noexcept;

// One note of the entry ended: the entry as it was (its count the notes it
// stood for); the slot freed with its last note.
StartedNote take_started_note_rt(StartedNotes& notes, std::size_t slot) noexcept;

// Frees a slot; the notes probed past it move back, so a slot visited in a
// walk over the table must be looked at again after its erase.
void erase_started_note_rt(StartedNotes& notes, std::size_t slot) noexcept;

void clear_started_notes_rt(StartedNotes& notes) noexcept;

// Live notes of a track and pitch that one taker took (for the built-in
// synth, on one voice).
struct LiveStartedNote {
  std::uint64_t serial = 0;  // order of the entry's first note-on
  std::uint64_t track_key = 0;
  InlineStr64 track;  // empty: the synth bus
  SynthVoiceRef voice;  // the newest note's
  std::uint32_t count = 0;
  std::uint8_t pitch = 0;
  NoteTaker taker = NoteTaker::Synth;
};

// Eight tracks' whole keyboards.
inline constexpr std::size_t kLiveStartedNotes = 1024;

struct LiveStartedNotes {
  std::array<LiveStartedNote, kLiveStartedNotes> notes{};
  std::size_t count = 0;
  std::uint64_t next_serial = 1;
  std::uint64_t dropped = 0;  // entries given way, for the diagnostics
};

// Records a live note-on: one more note on the entry of its track, pitch,
// taker (and synth voice) when there is one, else a new entry; when the
// list is full the oldest entry gives way (counted in `dropped`).
void record_live_note_rt(LiveStartedNotes& notes, LiveStartedNote note) noexcept;

// One note of the oldest entry of the track and pitch taken out (the entry
// as it was into `out`); false when none is there.
bool take_live_note_rt(LiveStartedNotes& notes, std::string_view track, std::uint8_t pitch,
                       LiveStartedNote& out) noexcept;

void clear_live_notes_rt(LiveStartedNotes& notes) noexcept;

}  // namespace kv::audio
