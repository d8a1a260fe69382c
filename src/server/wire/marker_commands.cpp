#include "server/wire/marker_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::FieldSpec;
using core::RecordSchema;
using core::SchemaKind;
using enum core::Presence;

constexpr FieldSpec add_marker_fields[] = {
    field<&AddMarker::position>("position", Required),
    field<&AddMarker::name>("name", Optional),
    field<&AddMarker::marker_type>("marker_type", Optional),
    field<&AddMarker::end>("end", Optional),
    field<&AddMarker::marker_id>("marker_id", Optional),
    field<&AddMarker::color>("color", Optional),
};
constexpr RecordSchema add_marker_schema{SchemaKind::Variant, "AddMarker", add_marker_fields};

constexpr FieldSpec rename_marker_fields[] = {
    field<&RenameMarker::marker_id>("marker_id", Required),
    field<&RenameMarker::name>("name", Required),
};
constexpr RecordSchema rename_marker_schema{SchemaKind::Variant, "RenameMarker", rename_marker_fields};

constexpr FieldSpec delete_marker_fields[] = {field<&DeleteMarker::marker_id>("marker_id", Required)};
constexpr RecordSchema delete_marker_schema{SchemaKind::Variant, "DeleteMarker", delete_marker_fields};

constexpr FieldSpec move_marker_fields[] = {
    field<&MoveMarker::marker_id>("marker_id", Required),
    field<&MoveMarker::position>("position", Required),
    field<&MoveMarker::end>("end", Optional),
};
constexpr RecordSchema move_marker_schema{SchemaKind::Variant, "MoveMarker", move_marker_fields};

constexpr FieldSpec add_audio_region_fields[] = {
    field<&AddAudioRegion::region_id>("region_id", Required),
    field<&AddAudioRegion::asset_hash>("asset_hash", Defaulted),
    field<&AddAudioRegion::name>("name", Defaulted),
    field<&AddAudioRegion::start_sec>("start_sec", Defaulted),
    field<&AddAudioRegion::end_sec>("end_sec", Defaulted),
    field<&AddAudioRegion::color>("color", Optional),
};
constexpr RecordSchema add_audio_region_schema{SchemaKind::Variant, "AddAudioRegion", add_audio_region_fields};

constexpr FieldSpec update_audio_region_fields[] = {
    field<&UpdateAudioRegion::region_id>("region_id", Required),
    field<&UpdateAudioRegion::name>("name", Optional),
    field<&UpdateAudioRegion::start_sec>("start_sec", Optional),
    field<&UpdateAudioRegion::end_sec>("end_sec", Optional),
    field<&UpdateAudioRegion::color>("color", Optional),
};
constexpr RecordSchema update_audio_region_schema{SchemaKind::Variant, "UpdateAudioRegion",
                                                  update_audio_region_fields};

constexpr FieldSpec delete_audio_region_fields[] = {field<&DeleteAudioRegion::region_id>("region_id", Required)};
constexpr RecordSchema delete_audio_region_schema{SchemaKind::Variant, "DeleteAudioRegion",
                                                  delete_audio_region_fields};

constexpr ActionReaderEntry readers[] = {
    action_reader<AddMarker>(EngineActionKind::AddMarker, add_marker_schema),
    action_reader<RenameMarker>(EngineActionKind::RenameMarker, rename_marker_schema),
    action_reader<DeleteMarker>(EngineActionKind::DeleteMarker, delete_marker_schema),
    action_reader<MoveMarker>(EngineActionKind::MoveMarker, move_marker_schema),
    action_reader<AddAudioRegion>(EngineActionKind::AddAudioRegion, add_audio_region_schema),
    action_reader<UpdateAudioRegion>(EngineActionKind::UpdateAudioRegion, update_audio_region_schema),
    action_reader<DeleteAudioRegion>(EngineActionKind::DeleteAudioRegion, delete_audio_region_schema),
};

}  // namespace

std::span<const ActionReaderEntry> marker_action_readers() noexcept { return readers; }

}  // namespace kv::server
