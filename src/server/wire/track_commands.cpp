#include "server/wire/track_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::FieldSpec;
using core::RecordSchema;
using core::SchemaKind;
using enum core::Presence;

constexpr FieldSpec set_active_track_version_fields[] = {
    field<&SetActiveTrackVersion::track_id>("track_id", Required),
    field<&SetActiveTrackVersion::version_id>("version_id", Required),
};
constexpr RecordSchema set_active_track_version_schema{SchemaKind::Variant, "SetActiveTrackVersion",
                                                       set_active_track_version_fields};

constexpr FieldSpec rename_track_version_fields[] = {
    field<&RenameTrackVersion::track_id>("track_id", Required),
    field<&RenameTrackVersion::version_id>("version_id", Required),
    field<&RenameTrackVersion::name>("name", Required),
};
constexpr RecordSchema rename_track_version_schema{SchemaKind::Variant, "RenameTrackVersion",
                                                   rename_track_version_fields};

constexpr FieldSpec create_track_version_fields[] = {
    field<&CreateTrackVersion::track_id>("track_id", Required),
    field<&CreateTrackVersion::name>("name", Required),
};
constexpr RecordSchema create_track_version_schema{SchemaKind::Variant, "CreateTrackVersion",
                                                   create_track_version_fields};

constexpr FieldSpec delete_track_version_fields[] = {
    field<&DeleteTrackVersion::track_id>("track_id", Required),
    field<&DeleteTrackVersion::version_id>("version_id", Required),
};
constexpr RecordSchema delete_track_version_schema{SchemaKind::Variant, "DeleteTrackVersion",
                                                   delete_track_version_fields};

constexpr FieldSpec set_track_role_fields[] = {
    field<&SetTrackRole::track_id>("track_id", Required),
    field<&SetTrackRole::role>("role", Defaulted),
};
constexpr RecordSchema set_track_role_schema{SchemaKind::Variant, "SetTrackRole", set_track_role_fields};

constexpr FieldSpec set_track_icon_fields[] = {
    field<&SetTrackIcon::track_id>("track_id", Required),
    field<&SetTrackIcon::icon>("icon", Defaulted),
};
constexpr RecordSchema set_track_icon_schema{SchemaKind::Variant, "SetTrackIcon", set_track_icon_fields};

constexpr FieldSpec set_track_time_base_fields[] = {
    field<&SetTrackTimeBase::track_id>("track_id", Required),
    field<&SetTrackTimeBase::time_base>("time_base", Defaulted),
};
constexpr RecordSchema set_track_time_base_schema{SchemaKind::Variant, "SetTrackTimeBase",
                                                  set_track_time_base_fields};

constexpr FieldSpec set_track_drum_q_fields[] = {
    field<&SetTrackDrumQ::track_id>("track_id", Required),
    field<&SetTrackDrumQ::lanes>("lanes", Defaulted),
};
constexpr RecordSchema set_track_drum_q_schema{SchemaKind::Variant, "SetTrackDrumQ", set_track_drum_q_fields};

constexpr FieldSpec set_track_tag_group_fields[] = {
    field<&SetTrackTagGroup::track_id>("track_id", Required),
    field<&SetTrackTagGroup::group>("group", Defaulted),
};
constexpr RecordSchema set_track_tag_group_schema{SchemaKind::Variant, "SetTrackTagGroup",
                                                  set_track_tag_group_fields};

constexpr FieldSpec set_folder_group_edit_fields[] = {
    field<&SetFolderGroupEdit::track_id>("track_id", Required),
    field<&SetFolderGroupEdit::group_edit>("group_edit", Defaulted),
};
constexpr RecordSchema set_folder_group_edit_schema{SchemaKind::Variant, "SetFolderGroupEdit",
                                                    set_folder_group_edit_fields};

constexpr FieldSpec set_track_ab_fields[] = {
    field<&SetTrackAb::track_id>("track_id", Required),
    field<&SetTrackAb::ab>("ab", Defaulted),
};
constexpr RecordSchema set_track_ab_schema{SchemaKind::Variant, "SetTrackAb", set_track_ab_fields};

constexpr FieldSpec set_track_insert_ab_fields[] = {
    field<&SetTrackInsertAb::track_id>("track_id", Required),
    field<&SetTrackInsertAb::fx_id>("fx_id", Required),
    field<&SetTrackInsertAb::ab>("ab", Defaulted),
};
constexpr RecordSchema set_track_insert_ab_schema{SchemaKind::Variant, "SetTrackInsertAb",
                                                  set_track_insert_ab_fields};

constexpr FieldSpec set_mute_fields[] = {
    field<&SetMute::track_id>("track_id", Required),
    field<&SetMute::muted>("muted", Required),
};
constexpr RecordSchema set_mute_schema{SchemaKind::Variant, "SetMute", set_mute_fields};

constexpr ActionReaderEntry readers[] = {
    action_reader<SetMute>(EngineActionKind::SetMute, set_mute_schema),
    action_reader<SetActiveTrackVersion>(EngineActionKind::SetActiveTrackVersion, set_active_track_version_schema),
    action_reader<RenameTrackVersion>(EngineActionKind::RenameTrackVersion, rename_track_version_schema),
    action_reader<CreateTrackVersion>(EngineActionKind::CreateTrackVersion, create_track_version_schema),
    action_reader<DeleteTrackVersion>(EngineActionKind::DeleteTrackVersion, delete_track_version_schema),
    action_reader<SetTrackRole>(EngineActionKind::SetTrackRole, set_track_role_schema),
    action_reader<SetTrackIcon>(EngineActionKind::SetTrackIcon, set_track_icon_schema),
    action_reader<SetTrackTimeBase>(EngineActionKind::SetTrackTimeBase, set_track_time_base_schema),
    action_reader<SetTrackDrumQ>(EngineActionKind::SetTrackDrumQ, set_track_drum_q_schema),
    action_reader<SetTrackTagGroup>(EngineActionKind::SetTrackTagGroup, set_track_tag_group_schema),
    action_reader<SetFolderGroupEdit>(EngineActionKind::SetFolderGroupEdit, set_folder_group_edit_schema),
    action_reader<SetTrackAb>(EngineActionKind::SetTrackAb, set_track_ab_schema),
    action_reader<SetTrackInsertAb>(EngineActionKind::SetTrackInsertAb, set_track_insert_ab_schema),
};

}  // namespace

std::span<const ActionReaderEntry> track_action_readers() noexcept { return readers; }

}  // namespace kv::server
