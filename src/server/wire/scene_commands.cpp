/*
 * Describes how the session view's scene and clip commands are read into records. Most schemas
 * name each member they fill, while two collect keys into an open set of fields. All are
 * compile-time constants, joined in one group that the accessor returns as a span. ADD_SCENE is
 * not among them, as its record belongs with the monitoring commands.
 */
#include "server/wire/scene_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::extra_keys;
using core::field;
using core::field_with;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto scene_commands_remove_scene = action_schema<K::RemoveScene>(field<&RemoveScene::scene_id>());
constexpr auto rename_scene =
    action_schema<K::RenameScene>(field<&RenameScene::scene_id>(), field<&RenameScene::name>());
constexpr auto set_scene_color =
    action_schema<K::SetSceneColor>(field<&SetSceneColor::scene_id>(), field<&SetSceneColor::color>());
// `new_index` is read by read_usize_into in place of the reader a plain field would use. The index
// is not compared with the number of scenes here, so the range check belongs where the scene is
// moved.
constexpr auto scene_commands_reorder_scene = action_schema<K::ReorderScene>(
    field<&ReorderScene::scene_id>(), field_with<&ReorderScene::new_index, &core::read_usize_into>());
// The three optionals are independent. A tempo of 120 sent alone leaves both signature members
// none, and the record can also hold a numerator of 3 without a denominator.
constexpr auto set_scene_tempo = action_schema<K::SetSceneTempo>(
    field<&SetSceneTempo::scene_id>(), field<&SetSceneTempo::tempo>(), field<&SetSceneTempo::time_sig_num>(),
    field<&SetSceneTempo::time_sig_den>());

// No key of the new clip is named here, so a missing or unexpected property only shows when
// `fields` is used.
constexpr auto scene_commands_add_session_clip = action_schema<K::AddSessionClip>(extra_keys<&AddSessionClip::fields>());
constexpr auto scene_commands_remove_session_clip = action_schema<K::RemoveSessionClip>(field<&RemoveSessionClip::clip_id>());
// The scene is a plain string but the track is optional, so a move between scenes need not repeat
// the track.
constexpr auto move_session_clip =
    action_schema<K::MoveSessionClip>(field<&MoveSessionClip::clip_id>(), field<&MoveSessionClip::new_scene_id>(),
                                      field<&MoveSessionClip::new_track_id>());
constexpr auto rename_session_clip =
    action_schema<K::RenameSessionClip>(field<&RenameSessionClip::clip_id>(), field<&RenameSessionClip::name>());
constexpr auto set_session_clip_loop =
    action_schema<K::SetSessionClipLoop>(field<&SetSessionClipLoop::clip_id>(), field<&SetSessionClipLoop::loop>());
// The word is plain text to this schema, as are the launch mode and the follow action below; one
// that no consumer knows still fits the record.
constexpr auto set_session_clip_launch_quantize = action_schema<K::SetSessionClipLaunchQuantize>(
    field<&SetSessionClipLaunchQuantize::clip_id>(), field<&SetSessionClipLaunchQuantize::launch_quantize>());
constexpr auto set_session_clip_launch_mode = action_schema<K::SetSessionClipLaunchMode>(
    field<&SetSessionClipLaunchMode::clip_id>(), field<&SetSessionClipLaunchMode::launch_mode>());
constexpr auto set_session_clip_follow_action = action_schema<K::SetSessionClipFollowAction>(
    field<&SetSessionClipFollowAction::clip_id>(), field<&SetSessionClipFollowAction::follow_action>());
constexpr auto set_session_clip_legato = action_schema<K::SetSessionClipLegato>(
    field<&SetSessionClipLegato::clip_id>(), field<&SetSessionClipLegato::legato>());
constexpr auto set_session_clip_muted = action_schema<K::SetSessionClipMuted>(
    field<&SetSessionClipMuted::clip_id>(), field<&SetSessionClipMuted::muted>());
// The value is a linear factor, so 1.0 leaves the level unchanged and 0.0 is silence. The track
// gain trim among the send commands is in dB, where 0.0 means no change.
constexpr auto set_session_clip_gain =
    action_schema<K::SetSessionClipGain>(field<&SetSessionClipGain::clip_id>(), field<&SetSessionClipGain::gain>());
// Defaulted makes a command without `notes` readable. The member is then a JSON null, which is not
// the same as an empty array, so a consumer must handle both.
constexpr auto set_session_clip_midi_notes = action_schema<K::SetSessionClipMidiNotes>(
    field<&SetSessionClipMidiNotes::clip_id>(), field<&SetSessionClipMidiNotes::notes>(Defaulted));
// `clip_id` has its own member and the remaining keys go to `fields`. A command with `clip_id` and
// two settings gives the id and two entries. Giving another key its own field here would take it
// out of what is set on the clip.
constexpr auto set_session_clip_follow_settings = action_schema<K::SetSessionClipFollowSettings>(
    field<&SetSessionClipFollowSettings::clip_id>(), extra_keys<&SetSessionClipFollowSettings::fields>());
constexpr auto copy_clip_to_session = action_schema<K::CopyClipToSession>(
    field<&CopyClipToSession::arrangement_clip_id>(), field<&CopyClipToSession::scene_id>(),
    field<&CopyClipToSession::track_id>());
// The clip copied from is `session_clip_id`; the optional `clip_id` is a different member and must
// not be used to look up the source.
constexpr auto copy_session_clip_to_arrangement = action_schema<K::CopySessionClipToArrangement>(
    field<&CopySessionClipToArrangement::session_clip_id>(), field<&CopySessionClipToArrangement::start_beats>(),
    field<&CopySessionClipToArrangement::track_id>(), field<&CopySessionClipToArrangement::clip_id>());

// The group tag and the list belong together: a schema added above must be listed here to appear
// in the scene span.
constexpr auto scene_commands_readers = action_reader_group<ActionReaderGroup::Scene>(
    scene_commands_remove_scene, rename_scene, set_scene_color, scene_commands_reorder_scene, set_scene_tempo, scene_commands_add_session_clip,
    scene_commands_remove_session_clip, move_session_clip, rename_session_clip, set_session_clip_loop,
    set_session_clip_launch_quantize, set_session_clip_launch_mode, set_session_clip_follow_action,
    set_session_clip_legato, set_session_clip_muted, set_session_clip_gain, set_session_clip_midi_notes,
    set_session_clip_follow_settings, copy_clip_to_session, copy_session_clip_to_arrangement);

}  // namespace

// Callers get a view of the constant, not a copy, and may keep it as long as the program runs.
std::span<const ActionReaderEntry> scene_action_readers() noexcept { return scene_commands_readers; }

}  // namespace kv::server
