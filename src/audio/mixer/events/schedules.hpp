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

struct NoteSchedule {
  std::vector<NoteEvent> events;  // sorted by beat
};
struct ControllerSchedule {
  std::vector<ControllerEvent> events;  // sorted by beat
};
struct DrumSchedule {
  std::vector<DrumHit> hits;  // sorted by beat
};

// Track id to MIDI output port, sorted by id so the audio thread finds a
// track by binary search over views.
struct MidiOutRouteMap {
  std::vector<std::pair<std::string, std::uint16_t>> routes;
};

// Off the audio thread: the map from (track id, port) pairs; a track named
// twice keeps its last port.
[[nodiscard]] MidiOutRouteMap make_midi_out_route_map(std::vector<std::pair<std::string, std::uint16_t>> routes);

// The port of a track, if it is routed. Audio thread.
[[nodiscard]] std::optional<std::uint16_t> midi_out_port_of(const MidiOutRouteMap& map,
                                                            std::string_view track_id) noexcept;

// Stable sorts by beat (the builder's last step; equal beats keep their
// order).
void sort_schedule(NoteSchedule& schedule);
void sort_schedule(ControllerSchedule& schedule);
void sort_schedule(DrumSchedule& schedule);

}  // namespace kv::audio
