#include "server/wire/clip_commands.hpp"

#include "core/session/record_readers.hpp"
#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::FieldSpec;
using core::RecordSchema;
using core::SchemaKind;
using enum core::Presence;

constexpr FieldSpec add_clip_fields[] = {
    field<&AddClip::track_id>("track_id", Required),
    field<&AddClip::start_beats>("start_beats", Required),
    field<&AddClip::length_beats>("length_beats", Required),
    field<&AddClip::name>("name", Required),
    field<&AddClip::midi_notes>("midi_notes", Optional),
    field<&AddClip::clip_id>("clip_id", Optional),
    field<&AddClip::asset_hash>("asset_hash", Optional),
    field<&AddClip::kind>("kind", Optional),
    field<&AddClip::color>("color", Optional),
    field<&AddClip::gain>("gain", Optional),
    field<&AddClip::fade_in>("fade_in", Optional),
    field<&AddClip::fade_out>("fade_out", Optional),
    field<&AddClip::fade_in_bend>("fade_in_bend", Optional),
    field<&AddClip::fade_out_bend>("fade_out_bend", Optional),
    field<&AddClip::gain_envelope>("gain_envelope", Optional),
    field<&AddClip::sequencer_config>("sequencer_config", Optional),
    field<&AddClip::source_offset>("source_offset", Optional),
    field<&AddClip::source_offset_sec>("source_offset_sec", Optional),
    field<&AddClip::clip_duration_sec>("clip_duration_sec", Optional),
    field<&AddClip::crossfade_beats>("crossfade_beats", Optional),
};
constexpr RecordSchema add_clip_schema{SchemaKind::Variant, "AddClip", add_clip_fields};

constexpr FieldSpec remove_clip_fields[] = {field<&RemoveClip::clip_id>("clip_id", Required)};
constexpr RecordSchema remove_clip_schema{SchemaKind::Variant, "RemoveClip", remove_clip_fields};

constexpr FieldSpec move_clip_fields[] = {
    field<&MoveClip::clip_id>("clip_id", Required),
    field<&MoveClip::new_start_beats>("new_start_beats", Required),
    // Optional, but the array form must still carry its element (null: none).
    field<&MoveClip::new_track_id>("new_track_id", OptionalNoPositionalDefault),
};
constexpr RecordSchema move_clip_schema{SchemaKind::Variant, "MoveClip", move_clip_fields};

constexpr FieldSpec resize_clip_fields[] = {
    field<&ResizeClip::clip_id>("clip_id", Required),
    field<&ResizeClip::new_length_beats>("new_length_beats", Required),
};
constexpr RecordSchema resize_clip_schema{SchemaKind::Variant, "ResizeClip", resize_clip_fields};

constexpr FieldSpec rename_clip_fields[] = {
    field<&RenameClip::clip_id>("clip_id", Required),
    field<&RenameClip::name>("name", Required),
};
constexpr RecordSchema rename_clip_schema{SchemaKind::Variant, "RenameClip", rename_clip_fields};

constexpr FieldSpec set_clip_mute_fields[] = {
    field<&SetClipMute::clip_id>("clip_id", Required),
    field<&SetClipMute::muted>("muted", Required),
};
constexpr RecordSchema set_clip_mute_schema{SchemaKind::Variant, "SetClipMute", set_clip_mute_fields};

constexpr FieldSpec set_clip_color_fields[] = {
    field<&SetClipColor::clip_id>("clip_id", Required),
    field<&SetClipColor::color>("color", Required),
};
constexpr RecordSchema set_clip_color_schema{SchemaKind::Variant, "SetClipColor", set_clip_color_fields};

constexpr FieldSpec trim_clip_left_fields[] = {
    field<&TrimClipLeft::clip_id>("clip_id", Required),
    field<&TrimClipLeft::new_start_beats>("new_start_beats", Required),
};
constexpr RecordSchema trim_clip_left_schema{SchemaKind::Variant, "TrimClipLeft", trim_clip_left_fields};

constexpr FieldSpec slip_clip_fields[] = {
    field<&SlipClip::clip_id>("clip_id", Required),
    field<&SlipClip::source_offset>("source_offset", Required),
};
constexpr RecordSchema slip_clip_schema{SchemaKind::Variant, "SlipClip", slip_clip_fields};

constexpr FieldSpec set_clip_asset_fields[] = {
    field<&SetClipAsset::clip_id>("clip_id", Required),
    field<&SetClipAsset::asset_hash>("asset_hash", Required),
    field<&SetClipAsset::length_secs>("length_secs", Optional),
    field<&SetClipAsset::source_offset_sec>("source_offset_sec", Optional),
};
constexpr RecordSchema set_clip_asset_schema{SchemaKind::Variant, "SetClipAsset", set_clip_asset_fields};

constexpr FieldSpec relink_clip_asset_fields[] = {
    field<&RelinkClipAsset::clip_id>("clip_id", Optional),
    field<&RelinkClipAsset::from_hash>("from_hash", Required),
    field<&RelinkClipAsset::to_hash>("to_hash", Required),
};
constexpr RecordSchema relink_clip_asset_schema{SchemaKind::Variant, "RelinkClipAsset", relink_clip_asset_fields};

constexpr FieldSpec group_clips_as_takes_fields[] = {
    field<&GroupClipsAsTakes::clip_ids>("clip_ids", Required),
    field<&GroupClipsAsTakes::take_id>("take_id", Required),
};
constexpr RecordSchema group_clips_as_takes_schema{SchemaKind::Variant, "GroupClipsAsTakes",
                                                   group_clips_as_takes_fields};

constexpr FieldSpec set_active_take_fields[] = {
    field<&SetActiveTake::take_id>("take_id", Required),
    field<&SetActiveTake::clip_id>("clip_id", Required),
};
constexpr RecordSchema set_active_take_schema{SchemaKind::Variant, "SetActiveTake", set_active_take_fields};

constexpr FieldSpec set_clip_midi_notes_fields[] = {
    field<&SetClipMidiNotes::clip_id>("clip_id", Required),
    field<&SetClipMidiNotes::notes>("notes", Required),
};
constexpr RecordSchema set_clip_midi_notes_schema{SchemaKind::Variant, "SetClipMidiNotes",
                                                  set_clip_midi_notes_fields};

constexpr FieldSpec set_clip_midi_cc_fields[] = {
    field<&SetClipMidiCc::clip_id>("clip_id", Required),
    field<&SetClipMidiCc::cc_events>("cc_events", Required),
};
constexpr RecordSchema set_clip_midi_cc_schema{SchemaKind::Variant, "SetClipMidiCc", set_clip_midi_cc_fields};

constexpr FieldSpec set_clip_gain_fields[] = {
    field<&SetClipGain::clip_id>("clip_id", Required),
    field<&SetClipGain::gain>("gain", Required),
};
constexpr RecordSchema set_clip_gain_schema{SchemaKind::Variant, "SetClipGain", set_clip_gain_fields};

constexpr FieldSpec set_clip_fade_fields[] = {
    field<&SetClipFade::clip_id>("clip_id", Required),
    field<&SetClipFade::fade_in>("fade_in", Required),
    field<&SetClipFade::fade_out>("fade_out", Required),
    field<&SetClipFade::fade_in_bend>("fade_in_bend", Optional),
    field<&SetClipFade::fade_out_bend>("fade_out_bend", Optional),
};
constexpr RecordSchema set_clip_fade_schema{SchemaKind::Variant, "SetClipFade", set_clip_fade_fields};

constexpr FieldSpec set_crossfade_fields[] = {
    field<&SetCrossfade::clip_id>("clip_id", Required),
    field<&SetCrossfade::crossfade_beats>("crossfade_beats", Required),
    field<&SetCrossfade::crossfade_bend>("crossfade_bend", Optional),
};
constexpr RecordSchema set_crossfade_schema{SchemaKind::Variant, "SetCrossfade", set_crossfade_fields};

constexpr FieldSpec set_clip_gain_envelope_fields[] = {
    field<&SetClipGainEnvelope::clip_id>("clip_id", Required),
    field<&SetClipGainEnvelope::gain_envelope>("gain_envelope", Defaulted),
};
constexpr RecordSchema set_clip_gain_envelope_schema{SchemaKind::Variant, "SetClipGainEnvelope",
                                                     set_clip_gain_envelope_fields};

constexpr FieldSpec set_clip_fx_fields[] = {
    field<&SetClipFx::clip_id>("clip_id", Required),
    field<&SetClipFx::clip_fx>("clip_fx", Defaulted),
};
constexpr RecordSchema set_clip_fx_schema{SchemaKind::Variant, "SetClipFx", set_clip_fx_fields};

constexpr FieldSpec set_pitch_edits_fields[] = {
    field<&SetPitchEdits::clip_id>("clip_id", Required),
    field<&SetPitchEdits::pitch_edits>("pitch_edits", Defaulted),
};
constexpr RecordSchema set_pitch_edits_schema{SchemaKind::Variant, "SetPitchEdits", set_pitch_edits_fields};

constexpr FieldSpec set_clip_notation_fields[] = {
    field<&SetClipNotation::clip_id>("clip_id", Required),
    field<&SetClipNotation::notation>("notation", Defaulted),
};
constexpr RecordSchema set_clip_notation_schema{SchemaKind::Variant, "SetClipNotation", set_clip_notation_fields};

constexpr FieldSpec set_sequencer_config_fields[] = {
    field<&SetSequencerConfig::clip_id>("clip_id", Required),
    field<&SetSequencerConfig::config>("config", Defaulted),
};
constexpr RecordSchema set_sequencer_config_schema{SchemaKind::Variant, "SetSequencerConfig",
                                                   set_sequencer_config_fields};

constexpr FieldSpec set_sequencer_step_fields[] = {
    field<&SetSequencerStep::clip_id>("clip_id", Required),
    field<&SetSequencerStep::row_id>("row_id", Required),
    field<&SetSequencerStep::step>("step", Required),
    field<&SetSequencerStep::patch>("patch", Defaulted),
};
constexpr RecordSchema set_sequencer_step_schema{SchemaKind::Variant, "SetSequencerStep",
                                                 set_sequencer_step_fields};

constexpr FieldSpec set_sequencer_row_fields[] = {
    field<&SetSequencerRow::clip_id>("clip_id", Required),
    field<&SetSequencerRow::row_id>("row_id", Required),
    field<&SetSequencerRow::patch>("patch", Defaulted),
};
constexpr RecordSchema set_sequencer_row_schema{SchemaKind::Variant, "SetSequencerRow", set_sequencer_row_fields};

constexpr ActionReaderEntry readers[] = {
    action_reader<AddClip>(EngineActionKind::AddClip, add_clip_schema),
    action_reader<RemoveClip>(EngineActionKind::RemoveClip, remove_clip_schema),
    action_reader<MoveClip>(EngineActionKind::MoveClip, move_clip_schema),
    action_reader<ResizeClip>(EngineActionKind::ResizeClip, resize_clip_schema),
    action_reader<RenameClip>(EngineActionKind::RenameClip, rename_clip_schema),
    action_reader<SetClipMute>(EngineActionKind::SetClipMute, set_clip_mute_schema),
    action_reader<SetClipColor>(EngineActionKind::SetClipColor, set_clip_color_schema),
    action_reader<SetClipMidiNotes>(EngineActionKind::SetClipMidiNotes, set_clip_midi_notes_schema),
    action_reader<SetClipMidiCc>(EngineActionKind::SetClipMidiCc, set_clip_midi_cc_schema),
    action_reader<SetClipGain>(EngineActionKind::SetClipGain, set_clip_gain_schema),
    action_reader<SetClipFade>(EngineActionKind::SetClipFade, set_clip_fade_schema),
    action_reader<SetClipAsset>(EngineActionKind::SetClipAsset, set_clip_asset_schema),
    action_reader<TrimClipLeft>(EngineActionKind::TrimClipLeft, trim_clip_left_schema),
    action_reader<SlipClip>(EngineActionKind::SlipClip, slip_clip_schema),
    action_reader<SetCrossfade>(EngineActionKind::SetCrossfade, set_crossfade_schema),
    action_reader<SetClipGainEnvelope>(EngineActionKind::SetClipGainEnvelope, set_clip_gain_envelope_schema),
    action_reader<SetClipFx>(EngineActionKind::SetClipFx, set_clip_fx_schema),
    action_reader<SetPitchEdits>(EngineActionKind::SetPitchEdits, set_pitch_edits_schema),
    action_reader<SetClipNotation>(EngineActionKind::SetClipNotation, set_clip_notation_schema),
    action_reader<SetSequencerConfig>(EngineActionKind::SetSequencerConfig, set_sequencer_config_schema),
    action_reader<SetSequencerStep>(EngineActionKind::SetSequencerStep, set_sequencer_step_schema),
    action_reader<SetSequencerRow>(EngineActionKind::SetSequencerRow, set_sequencer_row_schema),
    action_reader<GroupClipsAsTakes>(EngineActionKind::GroupClipsAsTakes, group_clips_as_takes_schema),
    action_reader<SetActiveTake>(EngineActionKind::SetActiveTake, set_active_take_schema),
    action_reader<RelinkClipAsset>(EngineActionKind::RelinkClipAsset, relink_clip_asset_schema),
};

}  // namespace

std::span<const ActionReaderEntry> clip_action_readers() noexcept { return readers; }

}  // namespace kv::server
