// The records of the transport's event schedules: what the schedule builder
// flattens the arrangement's MIDI content into (notes, controllers, drum
// hits, each list sorted by beat) and the map of tracks routed to MIDI
// output ports. Built off the audio thread, installed whole by engine
// commands and read there without allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/instruments/synth_patch.hpp"

namespace kv::audio {

// One note-on or note-off for one destination track.
struct NoteEvent {
  std::string track_id;
  double beat = 0.0;
  double pitch_offset = 0.0;          // semitones
  std::uint32_t strip_generation = 0;  // topology generation strip_index was resolved for (0: none)
  std::uint32_t strip_index = 0;
  std::optional<SynthPatch> patch;     // note-ons of built-in synth tracks; timbre 5 is the kick
  std::uint8_t note_on = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::uint8_t channel = 0;
  std::uint8_t section = 0;  // orchestra section
};

inline constexpr std::uint16_t kControllerPitchBend = 128;
inline constexpr std::uint16_t kControllerChannelPressure = 129;

struct ControllerEvent {
  std::string track_id;
  double beat = 0.0;
  double hold_until = 0.0;  // beats; the value counts for chasing up to here
  std::int32_t value = 0;   // signed bend (-8192..8191) for pitch bend
  std::uint16_t controller = 0;  // 0..127 control change, 128 pitch bend, 129 channel pressure
  std::uint8_t channel = 0;
};

struct DrumParamOverride {
  std::uint16_t param_index = 0;  // above 69: ignored by the drum kit
  float value = 0.0F;
};

inline constexpr std::size_t kDrumHitOverrides = 8;

struct DrumHit {
  double beat = 0.0;
  std::uint8_t slot = 0;
  float velocity = 0.0F;  // 0..1
  float gain = 1.0F;      // sampled slot's voice gain
  float length = 0.0F;    // seconds; not above 0 means none
  std::uint8_t note = 0;
  std::uint8_t override_count = 0;  // above 8 counts as 8
  std::array<DrumParamOverride, kDrumHitOverrides> overrides{};
};

// What the note chase needs to find the notes sounding at any position
// without walking the schedule: built with the schedule, off the audio
// thread, by build_note_chase_index.
struct NoteChaseIndex {
  // Per event: for a note-on, the beat of its note's end (its first note-off
  // of the same track, note and channel later in the list; +inf without
  // one); for a note-off, -inf.
  std::vector<double> ends;
  // Every `stride` events a checkpoint: checkpoint c lists, in list order,
  // the note-ons before event c × stride whose end lies at or after it
  // (held[first[c]] up to held[first[c + 1]]).
  std::size_t stride = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> held;
};

// A track id's 64-bit FNV-1a hash: how the record of sounding notes keys a
// track without holding its id.
[[nodiscard]] constexpr std::uint64_t note_track_key(std::string_view track_id) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : track_id) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct NoteSchedule {
  std::vector<NoteEvent> events;  // sorted by beat
  NoteChaseIndex chase;           // for `events`; empty means nothing is chased
};

// Off the audio thread, after the events are sorted: the chase index. The
// stride starts at 256 events and doubles while the checkpoints would hold
// more than four entries per event (a schedule of notes that never end).
void build_note_chase_index(NoteSchedule& schedule);
// What the controller chase needs to walk only the events that can be
// chased: every `stride` events a checkpoint listing, newest first, the
// events before it that no later event of the same track and controller
// (before it) outlasts, i.e. none with a hold at least as long. An event so
// outlasted is never the one chased, so the chase walks the events from the
// checkpoint on and then this list instead of the whole schedule.
struct ControllerChaseIndex {
  std::size_t stride = 0;
  std::vector<std::uint32_t> first;  // checkpoint c: held[first[c]] up to held[first[c + 1]]
  std::vector<std::uint32_t> held;
};

struct ControllerSchedule {
  std::vector<ControllerEvent> events;  // sorted by beat
  ControllerChaseIndex chase;           // for `events`; empty means nothing is chased
};

// Off the audio thread, after the events are sorted: the chase index, with
// the stride doubled from 256 while the checkpoints would hold more than
// four entries per event.
void build_controller_chase_index(ControllerSchedule& schedule);
struct DrumSchedule {
  std::vector<DrumHit> hits;  // sorted by beat
};

// The note dispatch table: track id to MIDI output port, sorted by id so the
// audio thread finds a track by binary search over views. Immutable once
// built; shared with the audio thread.
struct NoteDispatchTable {
  std::vector<std::pair<std::string, std::uint16_t>> routes;
};

// Off the audio thread: the table from (track id, port) pairs; a track named
// twice keeps its last port.
[[nodiscard]] NoteDispatchTable make_note_dispatch_table(std::vector<std::pair<std::string, std::uint16_t>> routes);

// The port of a track, if it is routed. Audio thread.
[[nodiscard]] std::optional<std::uint16_t> midi_out_port_of(const NoteDispatchTable& map,
                                                            std::string_view track_id) noexcept;

// Stable sorts by beat (the builder's last step; equal beats keep their
// order). The note and controller schedules' chase indexes are built
// afterwards.
void sort_schedule(NoteSchedule& schedule);
void sort_schedule(ControllerSchedule& schedule);
void sort_schedule(DrumSchedule& schedule);

}  // namespace kv::audio
