/*
 * Binds the fields of three clip commands to the members of their records at compile time and
 * gathers the schemas into one group. Callers reach that group through a single span.
 */
#include "server/wire/warp_commands.hpp"

#include "core/session/record_readers.hpp"
#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_warp_markers = action_schema<K::SetWarpMarkers>(
    field<&SetWarpMarkers::clip_id>(), field<&SetWarpMarkers::warp_mode>(), field<&SetWarpMarkers::warp_markers>(),
    field<&SetWarpMarkers::source_bpm>(), field<&SetWarpMarkers::source_asset_hash>(),
    field<&SetWarpMarkers::warp_algorithm>(), field<&SetWarpMarkers::warp_realtime>(),
    field<&SetWarpMarkers::semitones>());
// hitpoint_beats is a plain vector with no separate state for "not given", unlike the optionals
// above, and is marked Defaulted.
constexpr auto set_hitpoints = action_schema<K::SetHitpoints>(
    field<&SetHitpoints::clip_id>(), field<&SetHitpoints::hitpoint_beats>(Defaulted));
constexpr auto set_warp_edit_mode = action_schema<K::SetWarpEditMode>(
    field<&SetWarpEditMode::clip_id>(), field<&SetWarpEditMode::enabled>());

constexpr auto warp_commands_readers = action_reader_group<ActionReaderGroup::Warp>(
    set_warp_markers, set_hitpoints, set_warp_edit_mode);

}  // namespace

// The span views a constexpr object of static storage, so it never dangles.
std::span<const ActionReaderEntry> warp_action_readers() noexcept { return warp_commands_readers; }

}  // namespace kv::server
