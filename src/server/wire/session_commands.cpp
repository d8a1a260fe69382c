/*
 * Describes how the transport, track, mixer and audio device commands are read into records. Each
 * schema pairs one action kind with the members it fills and marks those that may fall back to the
 * record's initial value. The schemas are compile-time constants, joined in one group that the
 * accessor returns as a span. Applying the commands, and checking one value against another or
 * against the session, is left to the consumer.
 */
#include "server/wire/session_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::field_with;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_bpm = action_schema<K::SetBpm>(field<&SetBpm::bpm>());
// With `points` marked Defaulted, a command without them still gives a record, holding the
// member's initial value; the consumer must cope with that case.
constexpr auto set_tempo_map =
    action_schema<K::SetTempoMap>(field<&SetTempoMap::points>(Defaulted));
constexpr auto set_time_signature = action_schema<K::SetTimeSignature>(
    field<&SetTimeSignature::numerator>(), field<&SetTimeSignature::denominator>());
// Only `volume` is marked Defaulted. When omitted it takes the record's initial value, not the
// volume in use, so a sender that wants to keep the volume has to send it again.
constexpr auto set_metronome =
    action_schema<K::SetMetronome>(field<&SetMetronome::enabled>(), field<&SetMetronome::volume>(Defaulted),
                                   field<&SetMetronome::subdiv>());
// The start and end are read independently of each other and of `enabled`; their order is not
// checked here.
constexpr auto set_looping = action_schema<K::SetLooping>(field<&SetLooping::enabled>(),
                                                          field<&SetLooping::loop_start_beats>(),
                                                          field<&SetLooping::loop_end_beats>());
// The range has to come from the sender, whereas `with_fx` and `tail_beats` fall back to their
// initial values. `request_id` travels in the record beside the track, so it is available to
// whoever handles the bounce.
constexpr auto bounce_track = action_schema<K::BounceTrack>(
    field<&BounceTrack::request_id>(), field<&BounceTrack::track_id>(),
    field<&BounceTrack::start_beats>(), field<&BounceTrack::end_beats>(),
    field<&BounceTrack::with_fx>(Defaulted), field<&BounceTrack::tail_beats>(Defaulted));
// None of these members is marked Defaulted, so whether one may be missing rests on its declared
// type in the record, not on a mark here.
constexpr auto add_track = action_schema<K::AddTrack>(
    field<&AddTrack::kind>(), field<&AddTrack::name>(), field<&AddTrack::track_id>(),
    field<&AddTrack::input_id>(), field<&AddTrack::output_id>(), field<&AddTrack::channel_mode>(),
    field<&AddTrack::owner>());
// Return tracks have their own action kind and record; a field added to add_track does not appear
// here by itself.
constexpr auto add_return_track = action_schema<K::AddReturnTrack>(
    field<&AddReturnTrack::name>(), field<&AddReturnTrack::color>(),
    field<&AddReturnTrack::track_id>());
// `track_id` is the source and `new_track_id` the copy; swapping the two would name the wrong
// track as the original.
constexpr auto duplicate_track = action_schema<K::DuplicateTrack>(
    field<&DuplicateTrack::track_id>(), field<&DuplicateTrack::new_track_id>());
constexpr auto remove_track = action_schema<K::RemoveTrack>(field<&RemoveTrack::track_id>());
constexpr auto rename_track =
    action_schema<K::RenameTrack>(field<&RenameTrack::track_id>(), field<&RenameTrack::name>());
// read_usize_into replaces the reader of a plain field, as it does for the scene order. The index
// is not compared with the number of tracks here.
constexpr auto reorder_track = action_schema<K::ReorderTrack>(
    field<&ReorderTrack::track_id>(), field_with<&ReorderTrack::new_index, &core::read_usize_into>());
// `live` is Defaulted here, for the master fader and for pan, so a sender may leave it out of all
// three. Keep them alike when changing one.
constexpr auto set_fader = action_schema<K::SetFader>(
    field<&SetFader::track_id>(), field<&SetFader::value>(), field<&SetFader::live>(Defaulted));
// The master has no `track_id`, which is why it needs a schema apart from set_fader.
constexpr auto set_master_fader = action_schema<K::SetMasterFader>(
    field<&SetMasterFader::value>(), field<&SetMasterFader::live>(Defaulted));
constexpr auto set_pan = action_schema<K::SetPan>(
    field<&SetPan::track_id>(), field<&SetPan::value>(), field<&SetPan::live>(Defaulted));
constexpr auto set_solo =
    action_schema<K::SetSolo>(field<&SetSolo::track_id>(), field<&SetSolo::soloed>());
// Solo safe has a kind and a member of its own, so reading it does not touch the `soloed` value of
// set_solo.
constexpr auto set_solo_safe =
    action_schema<K::SetSoloSafe>(field<&SetSoloSafe::track_id>(), field<&SetSoloSafe::safe>());
constexpr auto set_track_phase_invert = action_schema<K::SetTrackPhaseInvert>(
    field<&SetTrackPhaseInvert::track_id>(), field<&SetTrackPhaseInvert::inverted>());
constexpr auto set_track_channel_mode = action_schema<K::SetTrackChannelMode>(
    field<&SetTrackChannelMode::track_id>(), field<&SetTrackChannelMode::mode>());
constexpr auto arm_track =
    action_schema<K::ArmTrack>(field<&ArmTrack::track_id>(), field<&ArmTrack::armed>());
constexpr auto set_track_color = action_schema<K::SetTrackColor>(field<&SetTrackColor::track_id>(),
                                                                 field<&SetTrackColor::color>());
constexpr auto set_track_input = action_schema<K::SetTrackInput>(field<&SetTrackInput::track_id>(),
                                                                 field<&SetTrackInput::input_id>());
constexpr auto set_audio_device =
    action_schema<K::SetAudioDevice>(field<&SetAudioDevice::device_id>());
// The member has the same name as in set_audio_device; only the action kind tells the input choice
// from the output choice, so the two schemas must not be merged.
constexpr auto set_audio_input_device =
    action_schema<K::SetAudioInputDevice>(field<&SetAudioInputDevice::device_id>());
// `device_id` has a presence kind used nowhere else in this table. Replacing it with Defaulted, or
// dropping it to match the device commands above, would change how a command that names just the
// host is read.
constexpr auto set_audio_host = action_schema<K::SetAudioHost>(field<&SetAudioHost::host_id>(),
                                                               field<&SetAudioHost::device_id>(OptionalNoPositionalDefault));
constexpr auto set_buffer_size =
    action_schema<K::SetBufferSize>(field<&SetBufferSize::buffer_size>());
constexpr auto set_lookahead_guard =
    action_schema<K::SetLookaheadGuard>(field<&SetLookaheadGuard::enabled>());
// The switch applies to the one output named by `device_id`, while the native output below is
// switched without naming a device.
constexpr auto set_midi_output = action_schema<K::SetMidiOutput>(field<&SetMidiOutput::device_id>(),
                                                                 field<&SetMidiOutput::enabled>());
constexpr auto set_native_output =
    action_schema<K::SetNativeOutput>(field<&SetNativeOutput::enabled>());

// Keep this list in step with the schemas above; a command that is defined but not listed is
// absent from the span.
constexpr auto session_commands_readers = action_reader_group<ActionReaderGroup::Session>(
    set_bpm, set_tempo_map, set_time_signature, set_metronome, set_looping, bounce_track, add_track,
    add_return_track, duplicate_track, remove_track, rename_track, reorder_track, set_fader,
    set_master_fader, set_pan, set_solo, set_solo_safe, set_track_phase_invert,
    set_track_channel_mode, arm_track, set_track_color, set_track_input, set_audio_device,
    set_audio_input_device, set_audio_host, set_buffer_size, set_lookahead_guard, set_midi_output,
    set_native_output);

}  // namespace

// Returns a view without building or copying anything, so it can be called at any time and as
// often as needed.
std::span<const ActionReaderEntry> session_action_readers() noexcept { return session_commands_readers; }

}  // namespace kv::server
