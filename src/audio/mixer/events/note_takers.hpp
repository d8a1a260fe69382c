// The one way a note reaches an instrument, for scheduled and live notes
// alike. A note-on goes to the first taker: the track's MIDI output (for
// scheduled notes), the strip's plug-in instrument, the track's sampler,
// synth engine or orchestra, then the built-in synth (or the kick voice for
// a kick patch); a note-off goes to the taker of its note-on only.
//
// Audio thread; no allocation.
#pragma once

#include <cstdint>
#include <string_view>

#include "audio/mixer/events/started_notes.hpp"
#include "audio/mixer/events/transport_events.hpp"

namespace kv::audio {

// A note on its way in.
struct TakerNote {
  std::string_view track;  // empty: no track
  InlineStr64 track_id;    // the same id, as the built-in synth keeps it
  std::int32_t strip = -1;  // the track's row; -1: none (the synth bus)
  // The built-in synth's patch for a note-on; null plays the synth's own
  // patch, and only for a note of no track (a track's note that none of
  // its instruments took stays silent).
  const SynthPatch* patch = nullptr;
  double pitch_offset = 0.0;  // semitones
  std::uint32_t frame_offset = 0;
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;  // a note-off's too (MIDI outputs get 0)
  std::uint8_t channel = 0;
  std::uint8_t section = 0;  // orchestra section
  bool on = false;
  bool midi_outputs = false;  // whether the track's MIDI output route counts
};

// What took a note-on, as its note-off needs it.
struct NoteTaken {
  bool followed = false;  // a note-off has to find this taker
  NoteTaker taker = NoteTaker::Synth;
  std::uint16_t port = 0;
  SynthVoiceRef voice;
};

// The event to its first taker. A note-off that reaches the built-in synth
// releases the voices of its track and pitch.
NoteTaken offer_note_rt(TransportEvents& ev, const EventTargets& targets, const TakerNote& note) noexcept;

// A note-off for the taker of its note-on only: a taker that is gone (no
// plug-in on the strip any more, the sampler removed) takes nothing, and no
// other instrument of the track gets it. `strip` -1 looks the track's row
// up.
struct NoteEnd {
  NoteTaker taker = NoteTaker::Synth;
  std::string_view track;
  std::int32_t strip = -1;
  SynthVoiceRef voice;
  std::uint32_t frame_offset = 0;
  std::uint16_t port = 0;
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;
  std::uint8_t channel = 0;
  std::uint8_t section = 0;
};
void end_note_at_taker_rt(const TransportEvents& ev, const EventTargets& targets, const NoteEnd& note) noexcept;

}  // namespace kv::audio
