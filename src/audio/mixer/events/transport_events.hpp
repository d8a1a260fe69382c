// The audio thread's transport events: per frame, every scheduled note,
// controller and drum hit whose beat has been reached goes to its
// destination at that frame's offset, and metronome clicks start. After a
// start, a seek or a loop wrap the cursors move by binary search and the
// notes and controller values that span the position are sent again
// (chased); stop, seek and wrap release every sounding voice.
//
// The instruments the events reach belong to other subsystems; they plug in
// through `EventTargets`, a table of callbacks the render entry fills from
// its render state. Every function here runs on the audio thread and never
// allocates, locks or logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/engine/inline_str64.hpp"
#include "audio/engine/owned.hpp"
#include "audio/instruments/midi_out.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "audio/mixer/events/started_notes.hpp"
#include "core/channel/bounded.hpp"

namespace kv::audio {

struct KickVoice;

inline constexpr double kBeatTolerance = 1e-9;
inline constexpr std::size_t kControllerChaseSlots = 65;
inline constexpr std::size_t kControllerChaseKeys = 64;
// Note-ons of one frame beyond this many are dropped and counted (a clip can
// hold tens of thousands of notes on one beat); note-offs always pass.
inline constexpr std::uint32_t kMaxNoteOnsPerFrame = 256;

struct ControllerChaseCache {
  std::uint64_t generation = 0;
  double position = 0.0;
  bool valid = false;
  std::uint8_t count = 0;
  std::array<std::uint32_t, kControllerChaseSlots> indices{};
};

// The one metronome click sound.
struct ClickVoice {
  float phase = 0.0F;  // cycles
  float frequency = 0.0F;
  float envelope = 0.0F;
  float decay = 0.0F;  // factor per sample
  float amplitude = 0.0F;
  bool active = false;
};

struct TransportEvents {
  Owned<NoteSchedule> notes;
  std::uint64_t note_cursor = 0;
  std::uint64_t note_generation = 0;
  std::uint64_t note_ons_dropped = 0;  // collected into the dropped-instrument-event counter
  // What started each sounding note: scheduled and live. Released voices
  // leave both records empty.
  StartedNotes started;
  LiveStartedNotes live_started;

  Owned<ControllerSchedule> controllers;
  std::uint64_t controller_cursor = 0;
  std::uint64_t controller_generation = 0;
  ControllerChaseCache controller_cache;

  Owned<DrumSchedule> drums;
  std::uint64_t drum_cursor = 0;
  // The drum kit's track and the kick's track: the id a schedule, trigger or
  // note named last (empty: none), and its row in the current mixer (-1: the
  // id is empty or no strip has it), resolved again at every mixer install.
  InlineStr64 drum_track;
  std::int32_t drum_track_strip = -1;

  bool metronome_enabled = false;
  double beats_per_bar = 4.0;
  std::uint32_t clicks_per_beat = 1;  // 0 read as 1
  float metronome_volume = 0.0F;
  std::int64_t click_counter = 0;
  ClickVoice click;

  InlineStr64 kick_track;
  std::int32_t kick_owner_strip = -1;

  std::shared_ptr<const NoteDispatchTable> midi_routes;  // none: no track is routed
  const core::BoundedSender<MidiOutMessage>* midi_out = nullptr;  // none: routed events are dropped
};

// A note on its way to a hosted plug-in instrument.
struct PluginNote {
  std::uint32_t frame_offset = 0;
  double tuning_cents = 0.0;  // 100 × pitch offset on note-on, else 0
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::uint8_t channel = 0;
  bool note_on = false;
};

// Where events go besides MIDI outputs and the kick voice. A null callback
// means that kind of destination does not exist.
struct EventTargets {
  void* owner = nullptr;
  float sample_rate = 48000.0F;
  KickVoice* kick = nullptr;

  // The installed topology, for resolving a note's strip.
  std::uint32_t topology_generation = 0;
  std::size_t strip_count = 0;
  std::int32_t (*strip_of)(void* owner, std::string_view track_id) noexcept = nullptr;  // -1: none

  // Offers a note to the strip's instrument plug-in queue; true when taken.
  bool (*plugin_note)(void* owner, std::size_t strip, const PluginNote& note) noexcept = nullptr;
  // True when a sampler belongs to the track (it took the note).
  bool (*sampler_note)(void* owner, std::string_view track_id, std::uint8_t note, std::uint8_t velocity,
                       bool note_on) noexcept = nullptr;
  // True when a synth-engine instrument belongs to the track (it queued the
  // note, or dropped it on a full queue).
  bool (*synth_engine_note)(void* owner, std::string_view track_id, bool note_off, std::uint8_t note,
                            float velocity) noexcept = nullptr;
  // True when an orchestra instrument belongs to the track.
  bool (*orchestra_note)(void* owner, std::string_view track_id, std::uint8_t section, std::uint8_t note,
                         float velocity, bool note_on) noexcept = nullptr;
  // Built-in synth voices that `track`'s notes started playing `note` enter
  // their release stage, whatever row they are on.
  void (*synth_note_off)(void* owner, std::uint8_t note, const InlineStr64& track) noexcept = nullptr;
  // A voice for `track` on its strip row `owner_strip` (-1: the synth bus)
  // playing `patch` (null: the synth's own patch); the voice the note-on
  // took.
  SynthVoiceRef (*synth_note_on)(void* owner, std::uint8_t note, std::uint8_t velocity, const SynthPatch* patch,
                                 const InlineStr64& track, std::int32_t owner_strip, double pitch_offset) noexcept = nullptr;
  // The voice a note-on took enters its release, when it still plays that
  // note (retriggered by the same key or not) and no later note took it.
  void (*synth_voice_off)(void* owner, SynthVoiceRef voice, std::uint8_t note) noexcept = nullptr;
  // The drum kit's trigger; `length_samples` 4294967295 means no length.
  void (*drum_hit)(void* owner, const DrumHit& hit, std::uint8_t override_count, std::uint32_t length_samples,
                   float sample_rate) noexcept = nullptr;
  // Releases every voice of the instruments, in this order: built-in synth
  // voices into release; per strip the MPE table cleared and the plug-in
  // told all-notes-off (or a guarded instrument's resync requested);
  // sampler voices released; synth engines and orchestras reset.
  void (*release_instruments)(void* owner) noexcept = nullptr;
};

// Dispatches every event due by `position` (beats, within 1e-9) at
// `frame_offset`, notes before controllers before drum hits, and starts the
// metronome clicks due.
void dispatch_due_events_rt(TransportEvents& ev, const EventTargets& targets, double position,
                            std::uint32_t frame_offset) noexcept;

// All three cursors to the first event at or after the position; the click
// counter re-derived.
void seek_event_cursors_rt(TransportEvents& ev, double position) noexcept;

// Notes spanning the position sent again, found through the schedule's
// chase index (no walk of the schedule), then chase_controllers_at_rt.
void chase_notes_at_rt(TransportEvents& ev, const EventTargets& targets, double position,
                       std::uint32_t frame_offset) noexcept;
// Each (track, controller)'s latest value still held at the position,
// found through the schedule's chase index (no walk of the schedule).
void chase_controllers_at_rt(TransportEvents& ev, const EventTargets& targets, double position) noexcept;

// Every voice released and every routed MIDI output told all notes off;
// the records of started notes emptied. The kick, the synthesized drum
// voices and the click ring out.
void release_all_voices_rt(TransportEvents& ev, const EventTargets& targets) noexcept;

// One note event to its destination (offer_note_rt). A note-on is recorded
// with what took it when `index` is its place in the installed schedule; a
// note-off goes where the oldest recorded note-on of its track, pitch,
// channel and section went, and takes the ordinary way when none is
// recorded.
void route_note_event_rt(TransportEvents& ev, const EventTargets& targets, const NoteEvent& event,
                         std::uint32_t frame_offset, std::size_t index = kNoStartedNote) noexcept;
void send_controller_event_rt(const TransportEvents& ev, const ControllerEvent& event) noexcept;

// The MIDI bytes of a controller event (pitch bend clamped to 14 bits,
// values to 0..127).
[[nodiscard]] MidiOutMessage controller_message(std::uint16_t port, const ControllerEvent& event) noexcept;

// Drum hit length in samples: trunc(rate × length), or 4294967295 (none)
// for a length not above 0 or a product past 4294967040.
[[nodiscard]] std::uint32_t drum_length_samples(float sample_rate, float length) noexcept;

// Engine-command steps. Each install returns the replaced record for the
// collector.
void on_play_rt(TransportEvents& ev, const EventTargets& targets, double position) noexcept;
void on_stop_rt(TransportEvents& ev, const EventTargets& targets) noexcept;
void on_seek_rt(TransportEvents& ev, const EventTargets& targets, double position, bool playing) noexcept;
// A new note schedule: every note the old one started that the new one no
// longer ends (no note-off of its track, pitch, channel and section at or
// after the position) is ended at once through what took it; the others
// sound on and wait for the new schedule's note-off.
[[nodiscard]] Owned<NoteSchedule> install_note_schedule_rt(TransportEvents& ev, const EventTargets& targets,
                                                           Owned<NoteSchedule> schedule, double position) noexcept;
[[nodiscard]] Owned<ControllerSchedule> install_controller_schedule_rt(TransportEvents& ev,
                                                                       const EventTargets& targets,
                                                                       Owned<ControllerSchedule> schedule,
                                                                       double position, bool playing) noexcept;
[[nodiscard]] Owned<DrumSchedule> install_drum_schedule_rt(TransportEvents& ev, const EventTargets& targets,
                                                           Owned<DrumSchedule> schedule, double position,
                                                           const InlineStr64& drum_track) noexcept;
// The drum kit's or the kick's track becomes `track`, its row looked up in
// the current mixer (-1 for an empty id or one no strip has).
void link_drum_track_rt(TransportEvents& ev, const EventTargets& targets, const InlineStr64& track) noexcept;
void link_kick_track_rt(TransportEvents& ev, const EventTargets& targets, const InlineStr64& track) noexcept;
// Which of the drum kit's and the kick's tracks had a row and has none
// after a mixer install (the track was removed).
struct LostEventTracks {
  bool drum = false;
  bool kick = false;
};
// After a mixer install: the drum and kick rows again from their ids. The
// kick voice of a lost track stops at once; the drum kit's voices are the
// caller's to stop.
[[nodiscard]] LostEventTracks relink_event_tracks_rt(TransportEvents& ev, const EventTargets& targets) noexcept;
// Installs the note dispatch table (none clears it); the previous one comes
// back for the collector.
[[nodiscard]] std::shared_ptr<const NoteDispatchTable> install_note_dispatch_table_rt(
    TransportEvents& ev, std::shared_ptr<const NoteDispatchTable> table) noexcept;
void set_metronome_rt(TransportEvents& ev, double beats_per_bar, std::uint32_t clicks_per_beat, float volume,
                      bool enabled, double position) noexcept;
void set_time_signature_rt(TransportEvents& ev, std::uint16_t numerator, std::uint16_t denominator,
                           double position) noexcept;

// One sample of the click voice (0 when idle), advancing it.
[[nodiscard]] float render_click_sample_rt(ClickVoice& click, float sample_rate) noexcept;

}  // namespace kv::audio
