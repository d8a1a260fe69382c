/*
 * Describes at compile time how the marker and audio-region records are filled from a frame, and
 * publishes the seven schemas as one reader group.
 */
#include "server/wire/marker_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// A missing marker_type stays none in the record; the meaning "marker" is applied later, not
// filled in here.
constexpr auto marker_commands_add_marker = action_schema<K::AddMarker>(
    field<&AddMarker::position>(), field<&AddMarker::name>(), field<&AddMarker::marker_type>(),
    field<&AddMarker::end>(), field<&AddMarker::marker_id>(), field<&AddMarker::color>());
constexpr auto rename_marker = action_schema<K::RenameMarker>(
    field<&RenameMarker::marker_id>(), field<&RenameMarker::name>());
constexpr auto delete_marker = action_schema<K::DeleteMarker>(field<&DeleteMarker::marker_id>());
constexpr auto move_marker = action_schema<K::MoveMarker>(
    field<&MoveMarker::marker_id>(), field<&MoveMarker::position>(), field<&MoveMarker::end>());
// When the Defaulted fields are missing, the record holds empty strings and a span from 0.0 to
// 0.0, so code applying it must expect an empty region.
constexpr auto add_audio_region = action_schema<K::AddAudioRegion>(
    field<&AddAudioRegion::region_id>(), field<&AddAudioRegion::asset_hash>(Defaulted),
    field<&AddAudioRegion::name>(Defaulted), field<&AddAudioRegion::start_sec>(Defaulted),
    field<&AddAudioRegion::end_sec>(Defaulted), field<&AddAudioRegion::color>());
// The changeable members are optionals so that a missing value differs from zero: sending just
// end_sec 2.5 leaves start_sec none and the region's start in place, where a plain double would
// read 0.0 and move it. The color is kept as JSON, unlike the string in add_audio_region.
constexpr auto update_audio_region = action_schema<K::UpdateAudioRegion>(
    field<&UpdateAudioRegion::region_id>(), field<&UpdateAudioRegion::name>(), field<&UpdateAudioRegion::start_sec>(),
    field<&UpdateAudioRegion::end_sec>(), field<&UpdateAudioRegion::color>());
constexpr auto delete_audio_region = action_schema<K::DeleteAudioRegion>(field<&DeleteAudioRegion::region_id>());

constexpr auto marker_commands_readers = action_reader_group<ActionReaderGroup::Marker>(
    marker_commands_add_marker, rename_marker, delete_marker, move_marker, add_audio_region, update_audio_region, delete_audio_region);

}  // namespace

std::span<const ActionReaderEntry> marker_action_readers() noexcept { return marker_commands_readers; }

}  // namespace kv::server
