/*
 * Maps the track-version, track-organisation and mute commands to their records with compile-time
 * schemas, exposed as one span. The version commands work with ids and names, while most
 * organisation commands pass a JSON value through without looking into it. Which fields are
 * Defaulted matters here, because a missing JSON value becomes null and null has a meaning of its
 * own.
 */
#include "server/wire/track_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_active_track_version = action_schema<K::SetActiveTrackVersion>(
    field<&SetActiveTrackVersion::track_id>(), field<&SetActiveTrackVersion::version_id>());
constexpr auto rename_track_version = action_schema<K::RenameTrackVersion>(
    field<&RenameTrackVersion::track_id>(), field<&RenameTrackVersion::version_id>(),
    field<&RenameTrackVersion::name>());
// Has no version_id, unlike the other version commands: the record offers no way to choose the new
// version's id.
constexpr auto create_track_version = action_schema<K::CreateTrackVersion>(
    field<&CreateTrackVersion::track_id>(), field<&CreateTrackVersion::name>());
constexpr auto delete_track_version = action_schema<K::DeleteTrackVersion>(
    field<&DeleteTrackVersion::track_id>(), field<&DeleteTrackVersion::version_id>());
// A command with only a track_id leaves role null, and null removes the property, so leaving the
// value out clears the role. The icon, time base, drum lanes and tag group below behave the same
// way.
constexpr auto set_track_role = action_schema<K::SetTrackRole>(
    field<&SetTrackRole::track_id>(), field<&SetTrackRole::role>(Defaulted));
constexpr auto set_track_icon = action_schema<K::SetTrackIcon>(
    field<&SetTrackIcon::track_id>(), field<&SetTrackIcon::icon>(Defaulted));
constexpr auto set_track_time_base = action_schema<K::SetTrackTimeBase>(
    field<&SetTrackTimeBase::track_id>(), field<&SetTrackTimeBase::time_base>(Defaulted));
constexpr auto set_track_drum_q = action_schema<K::SetTrackDrumQ>(
    field<&SetTrackDrumQ::track_id>(), field<&SetTrackDrumQ::lanes>(Defaulted));
constexpr auto set_track_tag_group = action_schema<K::SetTrackTagGroup>(
    field<&SetTrackTagGroup::track_id>(), field<&SetTrackTagGroup::group>(Defaulted));
// This value is a bool, not JSON, so a missing one becomes false and the record cannot carry null.
constexpr auto set_folder_group_edit = action_schema<K::SetFolderGroupEdit>(
    field<&SetFolderGroupEdit::track_id>(), field<&SetFolderGroupEdit::group_edit>(Defaulted));
constexpr auto set_track_ab = action_schema<K::SetTrackAb>(
    field<&SetTrackAb::track_id>(), field<&SetTrackAb::ab>(Defaulted));
// Needs fx_id as well as the track, since the value belongs to one insert and not to the whole
// track.
constexpr auto set_track_insert_ab = action_schema<K::SetTrackInsertAb>(
    field<&SetTrackInsertAb::track_id>(), field<&SetTrackInsertAb::fx_id>(), field<&SetTrackInsertAb::ab>(Defaulted));
// If muted were Defaulted, a command without it would read as an unmute.
constexpr auto set_mute = action_schema<K::SetMute>(field<&SetMute::track_id>(), field<&SetMute::muted>());

// The order of the table is set here and not by the definitions: set_mute is defined last but
// comes first.
constexpr auto track_commands_readers = action_reader_group<ActionReaderGroup::Track>(
    set_mute, set_active_track_version, rename_track_version, create_track_version, delete_track_version,
    set_track_role, set_track_icon, set_track_time_base, set_track_drum_q, set_track_tag_group, set_folder_group_edit,
    set_track_ab, set_track_insert_ab);

}  // namespace

std::span<const ActionReaderEntry> track_action_readers() noexcept { return track_commands_readers; }

}  // namespace kv::server
