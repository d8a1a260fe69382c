/*
 * Sets up the readers for the monitoring, scale and reference commands and for the clip and scene
 * launch commands. The schemas come in two styles: the first seven list their members one by one,
 * the last seven pass their content through a single catch-all member. Both styles end up in one
 * constexpr reader group, which the function at the end hands out.
 */
#include "server/wire/monitoring_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::extra_keys;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// root is the one field here with a stated presence: a frame may give a scale_id without it.
constexpr auto set_global_scale = action_schema<K::SetGlobalScale>(field<&SetGlobalScale::scale_id>(),
                                                                   field<&SetGlobalScale::root>(Defaulted));
constexpr auto set_cue_level = action_schema<K::SetCueLevel>(field<&SetCueLevel::level>());
constexpr auto set_control_room = action_schema<K::SetControlRoom>(field<&SetControlRoom::control_room>());
constexpr auto set_talkback_active = action_schema<K::SetTalkbackActive>(field<&SetTalkbackActive::active>());
// The order settings, profile, profile_id is the order of the array form's values, so new members
// belong at the end.
constexpr auto set_monitor_correction = action_schema<K::SetMonitorCorrection>(
    field<&SetMonitorCorrection::settings>(), field<&SetMonitorCorrection::profile>(),
    field<&SetMonitorCorrection::profile_id>());
constexpr auto set_reference_track = action_schema<K::SetReferenceTrack>(field<&SetReferenceTrack::reference>());
constexpr auto set_session_launch_quantize =
    action_schema<K::SetSessionLaunchQuantize>(field<&SetSessionLaunchQuantize::launch_quantize>());

// This schema and the six after it name no key of their own: extra_keys gathers what the frame
// carries into the member fields. A new key therefore needs no change here, but a misspelt or
// missing one is not noticed here either and has to be handled where the command is applied.
constexpr auto monitoring_commands_add_scene = action_schema<K::AddScene>(extra_keys<&AddScene::fields>());
constexpr auto launch_clip = action_schema<K::LaunchClip>(extra_keys<&LaunchClip::fields>());
constexpr auto stop_clip = action_schema<K::StopClip>(extra_keys<&StopClip::fields>());
constexpr auto trigger_scene = action_schema<K::TriggerScene>(extra_keys<&TriggerScene::fields>());
constexpr auto trigger_group = action_schema<K::TriggerGroup>(extra_keys<&TriggerGroup::fields>());
constexpr auto stop_all_clips = action_schema<K::StopAllClips>(extra_keys<&StopAllClips::fields>());
constexpr auto back_to_arrangement = action_schema<K::BackToArrangement>(extra_keys<&BackToArrangement::fields>());

// A schema declared above takes effect only once it is listed here.
constexpr auto monitoring_commands_readers = action_reader_group<ActionReaderGroup::Monitoring>(
    set_global_scale, set_cue_level, set_control_room, set_talkback_active, set_monitor_correction,
    set_reference_track, set_session_launch_quantize, monitoring_commands_add_scene, launch_clip, stop_clip, trigger_scene,
    trigger_group, stop_all_clips, back_to_arrangement);

}  // namespace

std::span<const ActionReaderEntry> monitoring_action_readers() noexcept { return monitoring_commands_readers; }

}  // namespace kv::server
