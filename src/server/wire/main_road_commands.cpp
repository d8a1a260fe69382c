/*
 * Maps the keys of the transport, track, mixer and audio-device commands to record members. Each
 * command has an array of field specs, which gives the key text, the member and the presence, and
 * a schema built from that array. The table at the end joins a command kind, its record type and
 * its schema into one reader entry, and the accessor function hands that table out. All of it is
 * constexpr data without mutable state. A new command here needs all three pieces: the fields, the
 * schema and the table row.
 */
#include "server/wire/main_road_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::field_with;
using core::FieldSpec;
using core::RecordSchema;
using core::SchemaKind;
using enum core::Presence;

// The string is the key in the frame and the template argument is the member it fills. The two are
// independent, so renaming the member leaves the protocol alone, while changing the string changes
// what the front end has to send.
constexpr FieldSpec set_bpm_fields[] = {
    field<&SetBpm::bpm>("bpm", Required),
};
// The variant name is typed by hand; keep it equal to the enumerator used in the table row below,
// so that texts quoting it name the right command. The field array sits at namespace scope and so
// lives as long as the schema built from it.
constexpr RecordSchema set_bpm_schema{SchemaKind::Variant, "SetBpm", set_bpm_fields};

// Defaulted, so a frame without points is not refused for that; code applying the command has to
// cope with the default value as well as with a list that was sent.
constexpr FieldSpec set_tempo_map_fields[] = {
    field<&SetTempoMap::points>("points", Defaulted),
};
constexpr RecordSchema set_tempo_map_schema{SchemaKind::Variant, "SetTempoMap", set_tempo_map_fields};

// Neither half can be changed alone: going from 4/4 to 7/4 still sends both 7 and 4.
constexpr FieldSpec set_time_signature_fields[] = {
    field<&SetTimeSignature::numerator>("numerator", Required),
    field<&SetTimeSignature::denominator>("denominator", Required),
};
constexpr RecordSchema set_time_signature_schema{SchemaKind::Variant, "SetTimeSignature", set_time_signature_fields};

// Switching the metronome on or off has to repeat the volume, since just subdiv may be left out.
constexpr FieldSpec set_metronome_fields[] = {
    field<&SetMetronome::enabled>("enabled", Required),
    field<&SetMetronome::volume>("volume", Required),
    field<&SetMetronome::subdiv>("subdiv", Optional),
};
constexpr RecordSchema set_metronome_schema{SchemaKind::Variant, "SetMetronome", set_metronome_fields};

// The order of the entries matters, because the array form has no keys and can tell values apart
// only by position: 0, 16, true after the tag is a loop from beat 0 to beat 16, switched on.
// Turning looping off still needs both bounds. No entry compares start with end.
constexpr FieldSpec set_looping_fields[] = {
    field<&SetLooping::loop_start_beats>("loop_start_beats", Required),
    field<&SetLooping::loop_end_beats>("loop_end_beats", Required),
    field<&SetLooping::enabled>("enabled", Required),
};
constexpr RecordSchema set_looping_schema{SchemaKind::Variant, "SetLooping", set_looping_fields};

// The two fields that may be missing come last, so a short array form can drop them without
// shifting the required ones. A bounce of beats 8 to 16 without tail_beats is accepted and takes
// the default tail.
constexpr FieldSpec bounce_track_fields[] = {
    field<&BounceTrack::request_id>("request_id", Required),
    field<&BounceTrack::track_id>("track_id", Required),
    field<&BounceTrack::start_beats>("start_beats", Required),
    field<&BounceTrack::end_beats>("end_beats", Required),
    field<&BounceTrack::tail_beats>("tail_beats", Defaulted),
    field<&BounceTrack::with_fx>("with_fx", Defaulted),
};
constexpr RecordSchema bounce_track_schema{SchemaKind::Variant, "BounceTrack", bounce_track_fields};

// Here track_id is Optional, while the commands that act on an existing track require it. Add
// further optional fields at the end: an insertion in the middle would shift the positions of
// those after it in the array form.
constexpr FieldSpec add_track_fields[] = {
    field<&AddTrack::kind>("kind", Required),
    field<&AddTrack::name>("name", Required),
    field<&AddTrack::track_id>("track_id", Optional),
    field<&AddTrack::input_id>("input_id", Optional),
    field<&AddTrack::output_id>("output_id", Optional),
    field<&AddTrack::channel_mode>("channel_mode", Optional),
    field<&AddTrack::owner>("owner", Optional),
};
constexpr RecordSchema add_track_schema{SchemaKind::Variant, "AddTrack", add_track_fields};

// The optional fields are not in the order of add_track: color stands before track_id here, so
// positional values cannot be carried over from one command to the other.
constexpr FieldSpec add_return_track_fields[] = {
    field<&AddReturnTrack::name>("name", Required),
    field<&AddReturnTrack::color>("color", Optional),
    field<&AddReturnTrack::track_id>("track_id", Optional),
};
constexpr RecordSchema add_return_track_schema{SchemaKind::Variant, "AddReturnTrack", add_return_track_fields};

// track_id names the source and must be given; new_track_id may be left out, so code applying the
// command must handle a copy whose id was not chosen by the sender.
constexpr FieldSpec duplicate_track_fields[] = {
    field<&DuplicateTrack::track_id>("track_id", Required),
    field<&DuplicateTrack::new_track_id>("new_track_id", Optional),
};
constexpr RecordSchema duplicate_track_schema{SchemaKind::Variant, "DuplicateTrack", duplicate_track_fields};

constexpr FieldSpec remove_track_fields[] = {
    field<&RemoveTrack::track_id>("track_id", Required),
};
constexpr RecordSchema remove_track_schema{SchemaKind::Variant, "RemoveTrack", remove_track_fields};

constexpr FieldSpec rename_track_fields[] = {
    field<&RenameTrack::track_id>("track_id", Required),
    field<&RenameTrack::name>("name", Required),
};
constexpr RecordSchema rename_track_schema{SchemaKind::Variant, "RenameTrack", rename_track_fields};

// field_with names the reading function itself instead of leaving the choice to field, so
// new_index goes through core::read_usize_into. Whether the index lies within the track list
// cannot be known here and is left to the code that applies it.
constexpr FieldSpec reorder_track_fields[] = {
    field<&ReorderTrack::track_id>("track_id", Required),
    field_with<&ReorderTrack::new_index, &core::read_usize_into>("new_index", Required),
};
constexpr RecordSchema reorder_track_schema{SchemaKind::Variant, "ReorderTrack", reorder_track_fields};

// Frames that leave out live stay valid because it is Defaulted; the same holds for the master
// fader and pan.
constexpr FieldSpec set_fader_fields[] = {
    field<&SetFader::track_id>("track_id", Required),
    field<&SetFader::value>("value", Required),
    field<&SetFader::live>("live", Defaulted),
};
constexpr RecordSchema set_fader_schema{SchemaKind::Variant, "SetFader", set_fader_fields};

// There is no track_id, so value is the first field here but the second in set_fader.
constexpr FieldSpec set_master_fader_fields[] = {
    field<&SetMasterFader::value>("value", Required),
    field<&SetMasterFader::live>("live", Defaulted),
};
constexpr RecordSchema set_master_fader_schema{SchemaKind::Variant, "SetMasterFader", set_master_fader_fields};

// Same keys, order and presences as set_fader. Nothing in the fields tells the two commands apart,
// just the kind and the record type do.
constexpr FieldSpec set_pan_fields[] = {
    field<&SetPan::track_id>("track_id", Required),
    field<&SetPan::value>("value", Required),
    field<&SetPan::live>("live", Defaulted),
};
constexpr RecordSchema set_pan_schema{SchemaKind::Variant, "SetPan", set_pan_fields};

// The frame carries the wanted state and not a toggle, so reading the same frame twice gives the
// same record.
constexpr FieldSpec set_solo_fields[] = {
    field<&SetSolo::track_id>("track_id", Required),
    field<&SetSolo::soloed>("soloed", Required),
};
constexpr RecordSchema set_solo_schema{SchemaKind::Variant, "SetSolo", set_solo_fields};

constexpr FieldSpec set_solo_safe_fields[] = {
    field<&SetSoloSafe::track_id>("track_id", Required),
    field<&SetSoloSafe::safe>("safe", Required),
};
constexpr RecordSchema set_solo_safe_schema{SchemaKind::Variant, "SetSoloSafe", set_solo_safe_fields};

constexpr FieldSpec set_track_phase_invert_fields[] = {
    field<&SetTrackPhaseInvert::track_id>("track_id", Required),
    field<&SetTrackPhaseInvert::inverted>("inverted", Required),
};
constexpr RecordSchema set_track_phase_invert_schema{SchemaKind::Variant, "SetTrackPhaseInvert", set_track_phase_invert_fields};

// The key is "mode" here, whereas add_track calls its own field "channel_mode".
constexpr FieldSpec set_track_channel_mode_fields[] = {
    field<&SetTrackChannelMode::track_id>("track_id", Required),
    field<&SetTrackChannelMode::mode>("mode", Required),
};
constexpr RecordSchema set_track_channel_mode_schema{SchemaKind::Variant, "SetTrackChannelMode", set_track_channel_mode_fields};

constexpr FieldSpec arm_track_fields[] = {
    field<&ArmTrack::track_id>("track_id", Required),
    field<&ArmTrack::armed>("armed", Required),
};
constexpr RecordSchema arm_track_schema{SchemaKind::Variant, "ArmTrack", arm_track_fields};

constexpr FieldSpec set_track_color_fields[] = {
    field<&SetTrackColor::track_id>("track_id", Required),
    field<&SetTrackColor::color>("color", Required),
};
constexpr RecordSchema set_track_color_schema{SchemaKind::Variant, "SetTrackColor", set_track_color_fields};

// input_id is Required, although add_track lets a track be created without one.
constexpr FieldSpec set_track_input_fields[] = {
    field<&SetTrackInput::track_id>("track_id", Required),
    field<&SetTrackInput::input_id>("input_id", Required),
};
constexpr RecordSchema set_track_input_schema{SchemaKind::Variant, "SetTrackInput", set_track_input_fields};

constexpr FieldSpec set_audio_device_fields[] = {
    field<&SetAudioDevice::device_id>("device_id", Required),
};
constexpr RecordSchema set_audio_device_schema{SchemaKind::Variant, "SetAudioDevice", set_audio_device_fields};

// Has the same single key as set_audio_device; the command kind alone decides whether the id means
// the input device.
constexpr FieldSpec set_audio_input_device_fields[] = {
    field<&SetAudioInputDevice::device_id>("device_id", Required),
};
constexpr RecordSchema set_audio_input_device_schema{SchemaKind::Variant, "SetAudioInputDevice", set_audio_input_device_fields};

// device_id may be missing, so a host can be chosen without naming a device on it.
constexpr FieldSpec set_audio_host_fields[] = {
    field<&SetAudioHost::host_id>("host_id", Required),
    field<&SetAudioHost::device_id>("device_id", Optional),
};
constexpr RecordSchema set_audio_host_schema{SchemaKind::Variant, "SetAudioHost", set_audio_host_fields};

constexpr FieldSpec set_buffer_size_fields[] = {
    field<&SetBufferSize::buffer_size>("buffer_size", Required),
};
constexpr RecordSchema set_buffer_size_schema{SchemaKind::Variant, "SetBufferSize", set_buffer_size_fields};

constexpr FieldSpec set_lookahead_guard_fields[] = {
    field<&SetLookaheadGuard::enabled>("enabled", Required),
};
constexpr RecordSchema set_lookahead_guard_schema{SchemaKind::Variant, "SetLookaheadGuard", set_lookahead_guard_fields};

// Disabling an output needs its device_id too, as both fields are Required.
constexpr FieldSpec set_midi_output_fields[] = {
    field<&SetMidiOutput::device_id>("device_id", Required),
    field<&SetMidiOutput::enabled>("enabled", Required),
};
constexpr RecordSchema set_midi_output_schema{SchemaKind::Variant, "SetMidiOutput", set_midi_output_fields};

constexpr FieldSpec set_native_output_fields[] = {
    field<&SetNativeOutput::enabled>("enabled", Required),
};
constexpr RecordSchema set_native_output_schema{SchemaKind::Variant, "SetNativeOutput", set_native_output_fields};

// In each row the record type, the kind and the schema must belong to the same command.
// EngineAction::get<R>() compares the held record type and gives nullptr on a mismatch, so a row
// with the wrong type would make handlers miss their record. The enum is scoped, so SetBpm alone
// means the record and EngineActionKind::SetBpm the kind.
constexpr ActionReaderEntry readers[] = {
    action_reader<SetBpm>(EngineActionKind::SetBpm, set_bpm_schema),
    action_reader<SetTempoMap>(EngineActionKind::SetTempoMap, set_tempo_map_schema),
    action_reader<SetTimeSignature>(EngineActionKind::SetTimeSignature, set_time_signature_schema),
    action_reader<SetMetronome>(EngineActionKind::SetMetronome, set_metronome_schema),
    action_reader<SetLooping>(EngineActionKind::SetLooping, set_looping_schema),
    action_reader<BounceTrack>(EngineActionKind::BounceTrack, bounce_track_schema),
    action_reader<AddTrack>(EngineActionKind::AddTrack, add_track_schema),
    action_reader<AddReturnTrack>(EngineActionKind::AddReturnTrack, add_return_track_schema),
    action_reader<DuplicateTrack>(EngineActionKind::DuplicateTrack, duplicate_track_schema),
    action_reader<RemoveTrack>(EngineActionKind::RemoveTrack, remove_track_schema),
    action_reader<RenameTrack>(EngineActionKind::RenameTrack, rename_track_schema),
    action_reader<ReorderTrack>(EngineActionKind::ReorderTrack, reorder_track_schema),
    action_reader<SetFader>(EngineActionKind::SetFader, set_fader_schema),
    action_reader<SetMasterFader>(EngineActionKind::SetMasterFader, set_master_fader_schema),
    action_reader<SetPan>(EngineActionKind::SetPan, set_pan_schema),
    action_reader<SetSolo>(EngineActionKind::SetSolo, set_solo_schema),
    action_reader<SetSoloSafe>(EngineActionKind::SetSoloSafe, set_solo_safe_schema),
    action_reader<SetTrackPhaseInvert>(EngineActionKind::SetTrackPhaseInvert, set_track_phase_invert_schema),
    action_reader<SetTrackChannelMode>(EngineActionKind::SetTrackChannelMode, set_track_channel_mode_schema),
    action_reader<ArmTrack>(EngineActionKind::ArmTrack, arm_track_schema),
    action_reader<SetTrackColor>(EngineActionKind::SetTrackColor, set_track_color_schema),
    action_reader<SetTrackInput>(EngineActionKind::SetTrackInput, set_track_input_schema),
    action_reader<SetAudioDevice>(EngineActionKind::SetAudioDevice, set_audio_device_schema),
    action_reader<SetAudioInputDevice>(EngineActionKind::SetAudioInputDevice, set_audio_input_device_schema),
    action_reader<SetAudioHost>(EngineActionKind::SetAudioHost, set_audio_host_schema),
    action_reader<SetBufferSize>(EngineActionKind::SetBufferSize, set_buffer_size_schema),
    action_reader<SetLookaheadGuard>(EngineActionKind::SetLookaheadGuard, set_lookahead_guard_schema),
    action_reader<SetMidiOutput>(EngineActionKind::SetMidiOutput, set_midi_output_schema),
    action_reader<SetNativeOutput>(EngineActionKind::SetNativeOutput, set_native_output_schema),
};

}  // namespace

// The span views a constexpr table at namespace scope: it stays valid for the whole run, costs no
// allocation and can be read from several threads at once.
std::span<const ActionReaderEntry> main_road_action_readers() noexcept { return readers; }

}  // namespace kv::server
