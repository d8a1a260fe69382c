/*
 * Describes how the session switches and effect-chain commands fill their records, as constexpr
 * schemas collected into a single table. The switches carry flags, the settings commands carry raw
 * JSON, and the order commands carry lists of names. Callers get the table as a span and find the
 * schema for a kind in it.
 */
#include "server/wire/switch_chain_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// The scene and the track together pick out the slot, so both ids are part of the record beside
// the flag.
constexpr auto set_session_slot_stop_button = action_schema<K::SetSessionSlotStopButton>(
    field<&SetSessionSlotStopButton::scene_id>(), field<&SetSessionSlotStopButton::track_id>(),
    field<&SetSessionSlotStopButton::enabled>());
constexpr auto set_select_next_scene_on_launch =
    action_schema<K::SetSelectNextSceneOnLaunch>(field<&SetSelectNextSceneOnLaunch::enabled>());
constexpr auto set_record_on_scene_launch =
    action_schema<K::SetRecordOnSceneLaunch>(field<&SetRecordOnSceneLaunch::enabled>());
constexpr auto set_follow_actions_enabled =
    action_schema<K::SetFollowActionsEnabled>(field<&SetFollowActionsEnabled::enabled>());
constexpr auto set_scale_guard = action_schema<K::SetScaleGuard>(field<&SetScaleGuard::enabled>());
constexpr auto switch_chain_commands_set_safety_lock = action_schema<K::SetSafetyLock>(field<&SetSafetyLock::enabled>());

// Defaulted makes a missing params a null JSON value, the same as a null that was sent, so the
// consumer cannot tell the two apart.
constexpr auto set_master_fx = action_schema<K::SetMasterFx>(field<&SetMasterFx::params>(Defaulted));
constexpr auto set_track_fx =
    action_schema<K::SetTrackFx>(field<&SetTrackFx::track_id>(), field<&SetTrackFx::params>(Defaulted));
// Has the same fields as set_track_fx; only the kind and the record type keep a live change apart
// from a merged one.
constexpr auto set_track_fx_live =
    action_schema<K::SetTrackFxLive>(field<&SetTrackFxLive::track_id>(), field<&SetTrackFxLive::params>(Defaulted));
// The order is not Defaulted, as that would turn a missing list into an empty one.
constexpr auto set_fx_order = action_schema<K::SetFxOrder>(field<&SetFxOrder::order>());
constexpr auto set_track_fx_order =
    action_schema<K::SetTrackFxOrder>(field<&SetTrackFxOrder::track_id>(), field<&SetTrackFxOrder::order>());

constexpr auto switch_chain_commands_readers = action_reader_group<ActionReaderGroup::SwitchChain>(
    set_session_slot_stop_button, set_select_next_scene_on_launch, set_record_on_scene_launch,
    set_follow_actions_enabled, set_scale_guard, switch_chain_commands_set_safety_lock, set_master_fx, set_track_fx, set_track_fx_live,
    set_fx_order, set_track_fx_order);

}  // namespace

// The table has static storage, so the span stays valid for the whole run and needs no copy.
std::span<const ActionReaderEntry> switch_chain_action_readers() noexcept { return switch_chain_commands_readers; }

}  // namespace kv::server
