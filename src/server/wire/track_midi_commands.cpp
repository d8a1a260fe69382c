/*
 * Declares, at compile time, which record members each track instrument, output and MIDI command
 * fills, and publishes the schemas as one table. Values pass through as sent; limits and the
 * meaning of empty ids are left to the dispatcher. Missing values show up in two ways: an optional
 * member can be without a value, while a Defaulted one falls back to its initial value.
 */
#include "server/wire/track_midi_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// Both maps are optional, so no map and an empty map stay different. That matters for voice, which
// replaces the track's settings when present.
constexpr auto set_track_instrument_preset = action_schema<K::SetTrackInstrumentPreset>(
    field<&SetTrackInstrumentPreset::track_id>(), field<&SetTrackInstrumentPreset::preset>(),
    field<&SetTrackInstrumentPreset::params>(), field<&SetTrackInstrumentPreset::voice>());
constexpr auto set_track_instrument_plugin = action_schema<K::SetTrackInstrumentPlugin>(
    field<&SetTrackInstrumentPlugin::track_id>(), field<&SetTrackInstrumentPlugin::path>(),
    field<&SetTrackInstrumentPlugin::plugin_id>(), field<&SetTrackInstrumentPlugin::format>());
// Clearing has its own command with just the track, so set_track_instrument_plugin needs no empty
// path to mean removal.
constexpr auto clear_track_instrument_plugin =
    action_schema<K::ClearTrackInstrumentPlugin>(field<&ClearTrackInstrumentPlugin::track_id>());
constexpr auto set_track_output = action_schema<K::SetTrackOutput>(
    field<&SetTrackOutput::track_id>(), field<&SetTrackOutput::output_id>());
constexpr auto set_track_midi_output = action_schema<K::SetTrackMidiOutput>(
    field<&SetTrackMidiOutput::track_id>(), field<&SetTrackMidiOutput::output_id>());
// A missing target list becomes an empty one, so the two look the same to the consumer, unlike the
// optional output_id above.
constexpr auto set_track_midi_out_tracks = action_schema<K::SetTrackMidiOutTracks>(
    field<&SetTrackMidiOutTracks::track_id>(),
    field<&SetTrackMidiOutTracks::target_track_ids>(Defaulted));
// The message stays base64 text here: six bytes take eight characters. Decoding happens at
// sending, so reading the command does not show whether the text is valid.
constexpr auto send_midi_sysex = action_schema<K::SendMidiSysex>(field<&SendMidiSysex::track_id>(),
                                                                 field<&SendMidiSysex::data_b64>());
constexpr auto set_chord_target_track = action_schema<K::SetChordTargetTrack>(
    field<&SetChordTargetTrack::track_id>(), field<&SetChordTargetTrack::target_track_id>());
// Signed, so a shift down is a negative number: -12 is one octave lower.
constexpr auto set_track_midi_transpose = action_schema<K::SetTrackMidiTranspose>(
    field<&SetTrackMidiTranspose::track_id>(), field<&SetTrackMidiTranspose::semitones>());
// The member starts at 0, not at the neutral 1, so marking scale Defaulted would make a missing
// value 0.
constexpr auto set_track_midi_velocity_scale = action_schema<K::SetTrackMidiVelocityScale>(
    field<&SetTrackMidiVelocityScale::track_id>(), field<&SetTrackMidiVelocityScale::scale>());
constexpr auto set_track_midi_velocity_offset = action_schema<K::SetTrackMidiVelocityOffset>(
    field<&SetTrackMidiVelocityOffset::track_id>(), field<&SetTrackMidiVelocityOffset::offset>());
// The member's type alone allows 0 to 255; the limit of 16 comes later, in the dispatcher.
constexpr auto set_track_midi_channel = action_schema<K::SetTrackMidiChannel>(
    field<&SetTrackMidiChannel::track_id>(), field<&SetTrackMidiChannel::channel>());

constexpr auto track_midi_commands_readers = action_reader_group<ActionReaderGroup::TrackMidi>(
    set_track_instrument_preset, set_track_instrument_plugin, clear_track_instrument_plugin,
    set_track_output, set_track_midi_output, set_track_midi_out_tracks, send_midi_sysex,
    set_chord_target_track, set_track_midi_transpose, set_track_midi_velocity_scale,
    set_track_midi_velocity_offset, set_track_midi_channel);

}  // namespace

std::span<const ActionReaderEntry> track_midi_action_readers() noexcept { return track_midi_commands_readers; }

}  // namespace kv::server
