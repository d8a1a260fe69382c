// The session view: scenes and session clips kept as the front end's JSON
// documents, the view's global settings, and the clip-launch commands, which
// the engine accepts and drops (it plays no session clip). Only the safety
// lock and a clip copied to the arrangement reach the audio side.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "server/automation/automation_playback.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/session_clip_records.hpp"
#include "server/dispatch/session_view_ops.hpp"
#include "core/session/clip_json.hpp"
#include "server/wire/monitoring_commands.hpp"
#include "server/wire/scene_commands.hpp"
#include "server/wire/switch_chain_commands.hpp"

namespace kv::server {
namespace {

using nlohmann::json;

// The type tests must precede get_ref, which throws on a non-string. Entries of another shape
// simply do not match.
bool has_string_id(const json& entry, const char* key, std::string_view id) {
    if (!entry.is_object()) return false;
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Returns the first match, which has_string_id guarantees to be an object. The pointer goes into
// the vector, so it holds only under the session lock and until the list is changed.
json* find_entry(std::vector<json>& list, std::string_view id) {
    const auto it = std::ranges::find_if(list, [&](const json& e) { return has_string_id(e, "id", id); });
    return it == list.end() ? nullptr : &*it;
}

// Keeps the rule that a scene's "index" equals its place in the vector. Call it after each
// insertion, removal or move, before the lock is released.
void renumber_scenes(std::vector<json>& scenes) {
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        if (scenes[i].is_object()) scenes[i]["index"] = i;
    }
}

// Overwrites top-level keys and stores nulls as values, unlike nlohmann's own merge_patch, which
// removes a key on null. Clearing a scene's color depends on this: the key stays and holds null.
// The target must be an object, as find_entry ensures.
void merge_patch(json& target, const json& patch) {
    for (const auto& [key, value] : patch.items()) target[key] = value;
}

// "action" and "clip_id" address the command and are no properties of the clip, so they are kept
// out of the patch.
json fields_object(const core::ExtraFields& fields) {
    json object = json::object();
    for (const auto& [key, value] : fields) {
        if (key != "action" && key != "clip_id") object[key] = value;
    }
    return object;
}

// Stores a session setting under the lock, then shows every client the
// whole session, which is how settings changes are announced.
template <class Change>
void change_setting(const AppState& app, Change change) {
    {
        // The inner scope ends the lock before send_snapshot, because a snapshot copies the
        // session under that same lock.
        std::lock_guard lock(app.engine_state->mutex);
        change(app.engine_state->state);
    }
    send_snapshot(app);
}

// Works in two locked sections. The first converts the session clip while the pointer into the
// list is still valid; the result is an independent record, so its JSON can be built unlocked. The
// second appends it to the arrangement. An unknown session clip id ends with no event and no
// rebuild.
void copy_session_clip_to_arrangement(const AppState& app, action::CopySessionClipToArrangement& cmd) {
    std::optional<core::Clip> clip;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const json* found = find_entry(app.engine_state->state.session_clips, cmd.session_clip_id);
        if (found != nullptr) clip = clip_from_session_clip(*found, cmd.clip_id, cmd.track_id, cmd.start_beats);
    }
    if (!clip) return;
    // The event must be built before the record is moved into the clip list below.
    json event = {{"event", "CLIP_ADDED"}, {"clip", core::clip_to_json_value(*clip)}};
    {
        std::lock_guard lock(app.engine_state->mutex);
        app.engine_state->state.clips.push_back(std::move(*clip));
    }
    broadcast_event(app, event);
    // Unlike the session clips, this one belongs to the arrangement, so the schedule has to be
    // rebuilt; request that only after the clip is stored.
    request_schedule_rebuild(app, kDirtyClips | kDirtyWarp | kDirtyMixer);
}

// Reads the arrangement clip under the lock and hands its fields on after release, since
// add_session_clip takes the lock itself. The arrangement clip stays where it is, and an unknown
// id adds nothing.
void copy_clip_to_session(const AppState& app, action::CopyClipToSession& cmd) {
    std::optional<core::ExtraFields> fields;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& clips = app.engine_state->state.clips;
        const auto it = std::ranges::find(clips, cmd.arrangement_clip_id, &core::Clip::id);
        if (it != clips.end()) fields = session_clip_fields_from_clip(*it, cmd.scene_id, cmd.track_id);
    }
    if (fields) add_session_clip(app, *fields);
}

}  // namespace

// Inserts the scene at the requested index, or at the end when the index is missing, negative or
// no integer. The event is sent under the same lock as the insertion, so clients hear of additions
// in the order they were made.
void add_scene(const AppState& app, const core::ExtraFields& fields) {
    std::lock_guard lock(app.engine_state->mutex);
    auto& scenes = app.engine_state->state.scenes;
    const auto id = fields.find("scene_id");
    const auto index = fields.find("index");
    std::size_t position = scenes.size();
    if (index != fields.end() && index->second.is_number_integer() &&
        (index->second.is_number_unsigned() || index->second.get<std::int64_t>() >= 0)) {
        // Clamping keeps the insertion iterator within the vector: with three scenes, index 7
        // becomes 3, which appends.
        position = std::min<std::uint64_t>(index->second.get<std::uint64_t>(), scenes.size());
    }
    const auto name = fields.find("name");
    json scene = json::object();
    scene["id"] = id != fields.end() && id->second.is_string() ? id->second : json(new_id_text());
    scene["index"] = position;
    // The default name counts from one, so a scene placed at position 2 is called "Scene 3".
    // Existing names are not looked at, so a name can occur twice.
    scene["name"] = name != fields.end() && name->second.is_string() ? name->second
                                                                       : json("Scene " + std::to_string(position + 1));
    scene["color"] = nullptr;
    // These keys are copied without a type check. "color" replaces the null set above, while the
    // tempo and time signature keys exist in the scene only if they were given.
    for (const char* key : {"color", "tempo", "time_sig_num", "time_sig_den"}) {
        if (const auto it = fields.find(key); it != fields.end()) scene[key] = it->second;
    }
    // Inserts a copy, because the event below still needs the scene. Its "index" is already the
    // final position, so renumbering does not make the stored scene differ from the one sent.
    scenes.insert(scenes.begin() + static_cast<std::ptrdiff_t>(position), scene);
    renumber_scenes(scenes);
    broadcast_event(app, {{"event", "SCENE_ADDED"}, {"scene", std::move(scene)}});
}

void remove_scene(const AppState& app, const std::string& scene_id) {
    std::lock_guard lock(app.engine_state->mutex);
    auto& st = app.engine_state->state;
    // An id that matches no scene returns here, before session clips that might carry the same
    // "scene_id" are touched.
    if (std::erase_if(st.scenes, [&](const json& e) { return has_string_id(e, "id", scene_id); }) == 0) return;
    // Clients drop the scene's clips on "SCENE_REMOVED"; no clip event.
    std::erase_if(st.session_clips, [&](const json& e) { return has_string_id(e, "scene_id", scene_id); });
    renumber_scenes(st.scenes);
    broadcast_event(app, {{"event", "SCENE_REMOVED"}, {"scene_id", scene_id}});
}

// The event carries the whole scene after the merge, not just the patched keys. The patch may hold
// any top-level key, so one that changes "id" would also change how the scene is found next time.
void patch_scene(const AppState& app, const std::string& scene_id, const json& patch) {
    std::lock_guard lock(app.engine_state->mutex);
    json* scene = find_entry(app.engine_state->state.scenes, scene_id);
    if (scene == nullptr) return;
    merge_patch(*scene, patch);
    broadcast_event(app, {{"event", "SCENE_CHANGED"}, {"scene", *scene}});
}

// new_index counts in the list after the scene has been taken out. Moving A to 2 in A, B, C, D
// first leaves B, C, D and then gives B, C, A, D; an index past the end puts the scene last. One
// move can change the index of many scenes, so clients get a snapshot instead of a scene event.
void reorder_scene(const AppState& app, const std::string& scene_id, std::uint64_t new_index) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& scenes = app.engine_state->state.scenes;
        const auto it = std::ranges::find_if(scenes, [&](const json& e) { return has_string_id(e, "id", scene_id); });
        if (it == scenes.end()) return;
        // The scene is moved out first because erase destroys the element and invalidates the
        // iterator.
        json moved = std::move(*it);
        scenes.erase(it);
        const std::size_t to = std::min<std::uint64_t>(new_index, scenes.size());
        scenes.insert(scenes.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
        renumber_scenes(scenes);
    }
    send_snapshot(app);
}

// Builds, stores and announces the clip under one lock. The list gets a copy and the event takes
// the original, so clients see the object with its defaults and generated id filled in.
void add_session_clip(const AppState& app, const core::ExtraFields& fields) {
    std::lock_guard lock(app.engine_state->mutex);
    json clip = build_session_clip(fields);
    app.engine_state->state.session_clips.push_back(clip);
    broadcast_event(app, {{"event", "SESSION_CLIP_ADDED"}, {"clip", std::move(clip)}});
}

// The session clip edits of run_session_view_arm end here. The changed clip is sent whole and
// under the lock, so the last event a client receives matches the stored clip.
void patch_session_clip(const AppState& app, const std::string& clip_id, const json& patch) {
    std::lock_guard lock(app.engine_state->mutex);
    json* clip = find_entry(app.engine_state->state.session_clips, clip_id);
    if (clip == nullptr) return;
    merge_patch(*clip, patch);
    broadcast_event(app, {{"event", "SESSION_CLIP_CHANGED"}, {"clip", *clip}});
}

void remove_session_clip(const AppState& app, const std::string& clip_id) {
    std::lock_guard lock(app.engine_state->mutex);
    auto& clips = app.engine_state->state.session_clips;
    // Removes each entry with this id; when there was none, no event is sent.
    if (std::erase_if(clips, [&](const json& e) { return has_string_id(e, "id", clip_id); }) == 0) return;
    broadcast_event(app, {{"event", "SESSION_CLIP_REMOVED"}, {"clip_id", clip_id}});
}

// Stores the flag, tries to hand it to the audio thread and shows clients the new session.
// pending_safety_lock holds 0 for nothing waiting, 1 for a waiting "off" and 2 for a waiting "on".
// It is set before the send and cleared only on success, so a refused command leaves its value
// behind for retry_safety_lock.
void set_safety_lock(const AppState& app, bool enabled) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        app.engine_state->state.safety_lock_enabled = enabled;
        // Under the session lock, so the audio thread gets the flags in the
        // order they were stored; a refused one waits for the next retry.
        app.pending_safety_lock->store(enabled ? 2 : 1, std::memory_order_release);
        if (audio::try_send_general(*app.commands, audio::AudioCommand::SetSafetyLock{enabled})) {
            app.pending_safety_lock->store(0, std::memory_order_release);
        }
    }
    // The automation task retries a refused flag; it may be asleep.
    if (app.pending_safety_lock->load(std::memory_order_acquire) != 0) ring_automation_bell();
    // Clients see the stored setting even while the audio thread's copy is still waiting to be
    // sent.
    send_snapshot(app);
}

// The first load lets the usual case, nothing waiting, return without the lock. The second load is
// needed because set_safety_lock may have delivered or replaced the flag in between. Only the
// newest value is kept: if "off" and then "on" were refused, a retry sends just "on".
void retry_safety_lock(const AppState& app) {
    if (app.pending_safety_lock->load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(app.engine_state->mutex);
    const std::uint8_t pending = app.pending_safety_lock->load(std::memory_order_acquire);
    if (pending == 0) return;
    // Maps 2 to true and 1 to false. If the queue refuses again, the value stays for the next
    // call.
    if (audio::try_send_general(*app.commands, audio::AudioCommand::SetSafetyLock{pending == 2})) {
        app.pending_safety_lock->store(0, std::memory_order_release);
    }
}

bool run_session_view_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    using K = EngineActionKind;
    // Turns the single-property commands below into small JSON patches, so that locking, lookup
    // and the event are handled in patch_session_clip alone.
    const auto patch_clip = [&](const std::string& id, json patch) { patch_session_clip(app, id, patch); };
    switch (action.kind) {
        case K::AddScene:
            return with_record<action::AddScene>(action, [&](auto& cmd) { add_scene(app, cmd.fields); });
        case K::RemoveScene:
            return with_record<action::RemoveScene>(action, [&](auto& cmd) { remove_scene(app, cmd.scene_id); });
        case K::RenameScene:
            return with_record<action::RenameScene>(
                action, [&](auto& cmd) { patch_scene(app, cmd.scene_id, {{"name", cmd.name}}); });
        case K::SetSceneColor:
            return with_record<action::SetSceneColor>(action, [&](auto& cmd) {
                patch_scene(app, cmd.scene_id, {{"color", cmd.color ? json(*cmd.color) : json(nullptr)}});
            });
        case K::SetSceneTempo:
            return with_record<action::SetSceneTempo>(action, [&](auto& cmd) {
                // "tempo" is written even when it is absent from the command, as null, which
                // clears the scene's tempo. The time signature keys are added only when given, so
                // leaving them out keeps the old values.
                json patch = {{"tempo", cmd.tempo ? json(*cmd.tempo) : json(nullptr)}};
                if (cmd.time_sig_num) patch["time_sig_num"] = *cmd.time_sig_num;
                if (cmd.time_sig_den) patch["time_sig_den"] = *cmd.time_sig_den;
                patch_scene(app, cmd.scene_id, patch);
            });
        case K::ReorderScene:
            return with_record<action::ReorderScene>(
                action, [&](auto& cmd) { reorder_scene(app, cmd.scene_id, cmd.new_index); });
        case K::AddSessionClip:
            return with_record<action::AddSessionClip>(action, [&](auto& cmd) { add_session_clip(app, cmd.fields); });
        case K::RemoveSessionClip:
            return with_record<action::RemoveSessionClip>(
                action, [&](auto& cmd) { remove_session_clip(app, cmd.clip_id); });
        case K::MoveSessionClip:
            return with_record<action::MoveSessionClip>(action, [&](auto& cmd) {
                // The scene is always replaced, the track only when one is given; without it the
                // clip changes scene and stays on its track.
                json patch = {{"scene_id", cmd.new_scene_id}};
                if (cmd.new_track_id) patch["track_id"] = *cmd.new_track_id;
                patch_clip(cmd.clip_id, std::move(patch));
            });
        case K::RenameSessionClip:
            return with_record<action::RenameSessionClip>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"name", cmd.name}}); });
        case K::SetSessionClipLoop:
            return with_record<action::SetSessionClipLoop>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"loop", cmd.loop}}); });
        case K::SetSessionClipLaunchQuantize:
            return with_record<action::SetSessionClipLaunchQuantize>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"launch_quantize", cmd.launch_quantize}}); });
        case K::SetSessionClipLaunchMode:
            return with_record<action::SetSessionClipLaunchMode>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"launch_mode", cmd.launch_mode}}); });
        case K::SetSessionClipFollowAction:
            return with_record<action::SetSessionClipFollowAction>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"follow_action", cmd.follow_action}}); });
        case K::SetSessionClipLegato:
            return with_record<action::SetSessionClipLegato>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"legato", cmd.legato}}); });
        case K::SetSessionClipMuted:
            return with_record<action::SetSessionClipMuted>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"muted", cmd.muted}}); });
        case K::SetSessionClipGain:
            // Negative gains are stored as 0, so -0.5 becomes 0.0; there is no upper limit here.
            return with_record<action::SetSessionClipGain>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"gain", std::max(cmd.gain, 0.0)}}); });
        case K::SetSessionClipMidiNotes:
            return with_record<action::SetSessionClipMidiNotes>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, {{"midi_notes", std::move(cmd.notes)}}); });
        case K::SetSessionClipFollowSettings:
            // Each field sent becomes a member of the clip under its own name, and settings not
            // sent keep their values.
            return with_record<action::SetSessionClipFollowSettings>(
                action, [&](auto& cmd) { patch_clip(cmd.clip_id, fields_object(cmd.fields)); });
        case K::CopyClipToSession:
            return with_record<action::CopyClipToSession>(action,
                                                          [&](auto& cmd) { copy_clip_to_session(app, cmd); });
        case K::CopySessionClipToArrangement:
            return with_record<action::CopySessionClipToArrangement>(
                action, [&](auto& cmd) { copy_session_clip_to_arrangement(app, cmd); });

        case K::SetSessionLaunchQuantize:
            return with_record<action::SetSessionLaunchQuantize>(action, [&](auto& cmd) {
                change_setting(app, [&](core::EngineState& st) { st.session_launch_quantize = cmd.launch_quantize; });
            });
        case K::SetSessionSlotStopButton:
            return with_record<action::SetSessionSlotStopButton>(action, [&](auto& cmd) {
                change_setting(app, [&](core::EngineState& st) {
                    // The map is created on first use. Its keys join scene and track, so scene
                    // "s1" and track "t2" use "s1:t2"; a repeated command overwrites that slot's
                    // entry and leaves the others.
                    if (!st.session_slot_stop) st.session_slot_stop = json::object();
                    (*st.session_slot_stop)[cmd.scene_id + ":" + cmd.track_id] = cmd.enabled;
                });
            });
        case K::SetSelectNextSceneOnLaunch:
            return with_record<action::SetSelectNextSceneOnLaunch>(action, [&](auto& cmd) {
                change_setting(app, [&](core::EngineState& st) { st.select_next_scene_on_launch = cmd.enabled; });
            });
        case K::SetRecordOnSceneLaunch:
            return with_record<action::SetRecordOnSceneLaunch>(action, [&](auto& cmd) {
                change_setting(app, [&](core::EngineState& st) { st.record_on_scene_launch = cmd.enabled; });
            });
        case K::SetFollowActionsEnabled:
            return with_record<action::SetFollowActionsEnabled>(action, [&](auto& cmd) {
                change_setting(app, [&](core::EngineState& st) { st.follow_actions_enabled = cmd.enabled; });
            });
        case K::SetScaleGuard:
            return with_record<action::SetScaleGuard>(action, [&](auto& cmd) {
                change_setting(app, [&](core::EngineState& st) { st.scale_guard_enabled = cmd.enabled; });
            });
        case K::SetSafetyLock:
            // Does not use change_setting, because this flag must also reach the audio thread, in
            // the order it was stored.
            return with_record<action::SetSafetyLock>(action, [&](auto& cmd) { set_safety_lock(app, cmd.enabled); });
        case K::SetReferenceTrack:
            return with_record<action::SetReferenceTrack>(action, [&](auto& cmd) {
                change_setting(app, [&](core::EngineState& st) {
                    // An absent reference and a JSON null both clear the track, so the stored
                    // optional is not left holding a null from this command.
                    if (cmd.reference && !cmd.reference->is_null()) {
                        st.reference_track = std::move(*cmd.reference);
                    } else {
                        st.reference_track.reset();
                    }
                });
            });
        // The engine launches nothing: these are accepted and dropped
        // without an answer.
        case K::LaunchClip: return with_record<action::LaunchClip>(action, [](auto&) {});
        case K::StopClip: return with_record<action::StopClip>(action, [](auto&) {});
        case K::TriggerScene: return with_record<action::TriggerScene>(action, [](auto&) {});
        case K::TriggerGroup: return with_record<action::TriggerGroup>(action, [](auto&) {});
        case K::StopAllClips: return with_record<action::StopAllClips>(action, [](auto&) {});
        case K::BackToArrangement: return with_record<action::BackToArrangement>(action, [](auto&) {});
        default: return false;
    }
}

}  // namespace kv::server
