// The record of the notes that are sounding and what started them: which
// instrument took each note-on, on which track, at which pitch, and for the
// built-in synth which voice. A note-off goes where its note-on went,
// whatever happened to the track's instrument, transpose or row in
// between, and a new note schedule ends at once every note it no longer
// ends.
//
// Two records: the scheduled notes (keyed by track, pitch, channel and
// section, an open-addressing table at most half full) and the live notes
// (a short list; people play few keys at once). Both are fixed arrays set
// up off the audio thread; every function here runs on the audio thread
// without allocating.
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

// One built-in synth voice as a note-on left it: its index and the stamp of
// the note that took it.
struct SynthVoiceRef {
  std::uint32_t index = std::numeric_limits<std::uint32_t>::max();  // max: no voice
  std::uint64_t stamp = 0;
};

struct StartedNote {
  std::uint64_t serial = 0;  // order of the note-ons; 0: a free slot
  std::uint64_t track_key = 0;
  SynthVoiceRef voice;
  std::uint32_t event = 0;  // an event of the note's track in the installed schedule
  std::uint32_t ahead = 0;  // during an install: its note-off in the new schedule
  std::uint16_t port = 0;   // MIDI output port
  std::uint8_t pitch = 0;
  std::uint8_t channel = 0;
  std::uint8_t section = 0;
  NoteTaker taker = NoteTaker::Synth;
  bool ending = false;  // during an install: the new schedule does not end it
};

inline constexpr std::size_t kStartedNoteSlots = 1024;
// Beyond this many sounding scheduled notes a note-on is not recorded: its
// note-off then takes the ordinary way.
inline constexpr std::size_t kStartedNotesMax = kStartedNoteSlots / 2;

struct StartedNotes {
  std::array<StartedNote, kStartedNoteSlots> slots{};
  std::size_t count = 0;
  std::uint64_t next_serial = 1;
  std::uint64_t unrecorded = 0;  // note-ons past the limit
};

inline constexpr std::size_t kNoStartedNote = std::numeric_limits<std::size_t>::max();

// Records a note-on (its serial assigned here); false when the record is
// full.
bool record_started_note_rt(StartedNotes& notes, StartedNote note) noexcept;

// The oldest sounding note of the key whose track is `track_id` (the
// record's `event` read in `schedule`), of those marked `ending` when
// `only_ending`; kNoStartedNote when none.
[[nodiscard]] std::size_t find_started_note_rt(const StartedNotes& notes, std::span<const NoteEvent> schedule,
                                               std::string_view track_id, std::uint8_t pitch, std::uint8_t channel,
                                               std::uint8_t section, bool only_ending = false) noexcept;

// Frees a slot; the notes probed past it move back, so a slot visited in a
// walk over the table must be looked at again after its erase.
void erase_started_note_rt(StartedNotes& notes, std::size_t slot) noexcept;

void clear_started_notes_rt(StartedNotes& notes) noexcept;

// A live note and what took it.
struct LiveStartedNote {
  std::uint64_t serial = 0;
  InlineStr64 track;  // empty: the synth bus
  SynthVoiceRef voice;
  std::uint8_t pitch = 0;
  NoteTaker taker = NoteTaker::Synth;
};

inline constexpr std::size_t kLiveStartedNotes = 128;

struct LiveStartedNotes {
  std::array<LiveStartedNote, kLiveStartedNotes> notes{};
  std::size_t count = 0;
  std::uint64_t next_serial = 1;
};

// Records a live note-on; when the list is full the oldest entry gives way.
void record_live_note_rt(LiveStartedNotes& notes, LiveStartedNote note) noexcept;

// Takes the oldest live note of the track and pitch out of the list; false
// when none is there.
bool take_live_note_rt(LiveStartedNotes& notes, std::string_view track, std::uint8_t pitch,
                       LiveStartedNote& out) noexcept;

void clear_live_notes_rt(LiveStartedNotes& notes) noexcept;

}  // namespace kv::audio
