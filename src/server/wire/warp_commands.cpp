#include "server/wire/warp_commands.hpp"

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

constexpr FieldSpec set_warp_markers_fields[] = {
    field<&SetWarpMarkers::clip_id>("clip_id", Required),
    field<&SetWarpMarkers::warp_mode>("warp_mode", Optional),
    field<&SetWarpMarkers::warp_markers>("warp_markers", Optional),
    field<&SetWarpMarkers::source_bpm>("source_bpm", Optional),
    field<&SetWarpMarkers::source_asset_hash>("source_asset_hash", Optional),
    field<&SetWarpMarkers::warp_algorithm>("warp_algorithm", Optional),
    field<&SetWarpMarkers::warp_realtime>("warp_realtime", Optional),
    field<&SetWarpMarkers::semitones>("semitones", Optional),
};
constexpr RecordSchema set_warp_markers_schema{SchemaKind::Variant, "SetWarpMarkers", set_warp_markers_fields};

constexpr FieldSpec set_hitpoints_fields[] = {
    field<&SetHitpoints::clip_id>("clip_id", Required),
    field<&SetHitpoints::hitpoint_beats>("hitpoint_beats", Defaulted),
};
constexpr RecordSchema set_hitpoints_schema{SchemaKind::Variant, "SetHitpoints", set_hitpoints_fields};

constexpr FieldSpec set_warp_edit_mode_fields[] = {
    field<&SetWarpEditMode::clip_id>("clip_id", Required),
    field<&SetWarpEditMode::enabled>("enabled", Required),
};
constexpr RecordSchema set_warp_edit_mode_schema{SchemaKind::Variant, "SetWarpEditMode", set_warp_edit_mode_fields};

constexpr ActionReaderEntry readers[] = {
    action_reader<SetWarpMarkers>(EngineActionKind::SetWarpMarkers, set_warp_markers_schema),
    action_reader<SetHitpoints>(EngineActionKind::SetHitpoints, set_hitpoints_schema),
    action_reader<SetWarpEditMode>(EngineActionKind::SetWarpEditMode, set_warp_edit_mode_schema),
};

}  // namespace

std::span<const ActionReaderEntry> warp_action_readers() noexcept { return readers; }

}  // namespace kv::server
