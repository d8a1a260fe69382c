// SET_WARP_MARKERS, SET_HITPOINTS, SET_WARP_EDIT_MODE, GROUP_CLIPS_AS_TAKES,
// SET_ACTIVE_TAKE, RELINK_CLIP_ASSET.
//
// A take group is the set of clips sharing a `take_id`; the one meant to
// sound has `take_active` true and is unmuted, the others are muted. Warp
// markers and hitpoints are stored as given: the warp job checks what it
// needs. Playback follows through the schedule builder; none of these sends
// an engine command.
#include <algorithm>
#include <string>
#include <vector>

#include "core/session/clip_json.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/clip_edits.hpp"
#include "server/jobs/track_media.hpp"
#include "server/wire/clip_commands.hpp"
#include "server/wire/warp_commands.hpp"

namespace kv::server {

// Edits the warp, take and asset fields of session clips on command, then tells the clients and
// the schedule builder. run_take_arm picks the handler by the action's kind; a handler locks the
// engine state, changes the clips that match and broadcasts a CLIP_CHANGED event for each of them
// while still holding that lock. Warp markers, takes and relinks ask for a schedule rebuild once
// the lock is released, while hitpoints and warp edit mode ask for none. A pointer from the clip
// lookup points into the session's own clip list, so it may be used only under the lock and until
// that list changes.
core::Clip* find_clip_by_id(core::EngineState& state, std::string_view id) {
    const auto it = std::ranges::find(state.clips, id, &core::Clip::id);
    return it == state.clips.end() ? nullptr : &*it;
}

void broadcast_clip_changed_event(const AppState& app, const core::Clip& clip) {
    broadcast_event_text(app, core::clip_event_text("CLIP_CHANGED", clip));
}

// Sends one event per id, in the order given, showing the clip as it is at the time of the call,
// so callers finish their edits first. An id that is not found is skipped. The caller must hold
// the session lock, because the lookup walks the shared clips.
void broadcast_clip_changes(const AppState& app, core::EngineState& state, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        if (const core::Clip* c = find_clip_by_id(state, id)) broadcast_clip_changed_event(app, *c);
    }
}

namespace {

constexpr std::uint8_t kTakeBits = kDirtyClips | kDirtyWarp | kDirtyMixer;
constexpr double kDefaultOriginalBpm = 120.0;

// Used for a clip without a warp when hitpoints or the edit mode are set. The marker list is empty
// but present, so later code finds a list and not an absent field.
core::WarpInfo default_warp() {
    core::WarpInfo w;
    w.algorithm = "none";
    w.warp_mode = "off";
    w.warp_markers = std::vector<core::WarpMarker>{};
    w.original_bpm = kDefaultOriginalBpm;
    w.original_length_secs = 0.0;
    return w;
}

// Works on a copy of the clip's warp and stores it back whole. An unknown clip id changes and
// announces nothing, yet the rebuild is still requested. For example, a command with only 3
// semitones for a clip without a warp stores semitones 3, algorithm "none" and 120 bpm.
void arm_set_warp_markers(const AppState& app, action::SetWarpMarkers& cmd) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip_by_id(app.engine_state->state, cmd.clip_id)) {
            // Fields not given keep the old warp's values; a clip without a
            // warp starts from no algorithm at 120 bpm.
            core::WarpInfo w = c->warp.value_or(core::WarpInfo{});
            if (!c->warp) {
                w.algorithm = "none";
                w.original_bpm = kDefaultOriginalBpm;
            }
            // Absence means keep: only fields present in the command overwrite. An empty marker
            // list counts as present and so replaces the old markers.
            if (cmd.semitones) w.semitones = cmd.semitones;
            if (cmd.warp_algorithm) w.algorithm = std::move(*cmd.warp_algorithm);
            if (cmd.warp_markers) w.warp_markers = std::move(cmd.warp_markers);
            if (cmd.warp_mode) w.warp_mode = std::move(cmd.warp_mode);
            if (cmd.source_asset_hash) w.source_asset_hash = std::move(cmd.source_asset_hash);
            // The command's source tempo lands in original_bpm, replacing either the old value or
            // the 120 bpm set just above.
            if (cmd.source_bpm) w.original_bpm = *cmd.source_bpm;
            if (cmd.warp_realtime) w.warp_realtime = cmd.warp_realtime;
            c->warp = std::move(w);
            broadcast_clip_changed_event(app, *c);
        }
    }
    request_schedule_rebuild(app, kDirtyWarp);
}

// Replaces the whole hitpoint list and leaves the other warp values as they were. An unknown clip
// ends the call without an event.
void arm_set_hitpoints(const AppState& app, action::SetHitpoints& cmd) {
    std::lock_guard lock(app.engine_state->mutex);
    core::Clip* c = find_clip_by_id(app.engine_state->state, cmd.clip_id);
    if (c == nullptr) return;
    core::WarpInfo w = c->warp.value_or(default_warp());
    // default_warp helps only clips that had no warp at all. An existing warp can still lack
    // markers or a mode, so those gaps are filled here and values already set are kept.
    if (!w.warp_markers) w.warp_markers = std::vector<core::WarpMarker>{};
    if (!w.warp_mode) w.warp_mode = "off";
    w.hitpoint_beats = std::move(cmd.hitpoint_beats);
    c->warp = std::move(w);
    broadcast_clip_changed_event(app, *c);
}

// Gathers the ids first and broadcasts after all edits. With clip A in edit mode, enabling it for
// B gives the list A, B, so A's switch-off is announced before B's switch-on. Disabling touches
// only the named clip.
void arm_set_warp_edit_mode(const AppState& app, const action::SetWarpEditMode& cmd) {
    std::lock_guard lock(app.engine_state->mutex);
    core::EngineState& st = app.engine_state->state;
    std::vector<std::string> changed;
    // At most one clip edits its warp at a time.
    if (cmd.enabled) {
        for (core::Clip& c : st.clips) {
            // The named clip is handled further down, and clips that are not in edit mode are
            // passed over so that they cause no event.
            if (c.id == cmd.clip_id || !c.warp || !c.warp->warp_edit_mode.value_or(false)) continue;
            c.warp->warp_edit_mode = false;
            changed.push_back(c.id);
        }
    }
    if (core::Clip* c = find_clip_by_id(st, cmd.clip_id)) {
        // The flag lives inside the warp record, so even switching it off gives a clip without a
        // warp the default one.
        if (!c->warp) c->warp = default_warp();
        c->warp->warp_edit_mode = cmd.enabled;
        changed.push_back(c->id);
    }
    broadcast_clip_changes(app, st, changed);
}

// Makes every clip chosen by `in_group` a member of the group, active when
// `is_active` says so; muted is always the opposite of active.
template <class InGroup, class IsActive>
void set_takes(const AppState& app, InGroup&& in_group, IsActive&& is_active,
               const std::optional<std::string>& take_id) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::EngineState& st = app.engine_state->state;
        std::vector<std::string> changed;
        for (core::Clip& c : st.clips) {
            if (!in_group(c)) continue;
            const bool active = is_active(c);
            // Without a take id each clip keeps the group it is in, which is how
            // arm_set_active_take switches takes without regrouping.
            if (take_id) c.take_id = *take_id;
            c.take_active = active;
            c.muted = !active;
            changed.push_back(c.id);
        }
        broadcast_clip_changes(app, st, changed);
    }
    request_schedule_rebuild(app, kTakeBits);
}

void arm_group_clips_as_takes(const AppState& app, const action::GroupClipsAsTakes& cmd) {
    // front() must not be called on an empty list, so this case leaves before it, still asking for
    // the rebuild.
    if (cmd.clip_ids.empty()) {
        request_schedule_rebuild(app, kTakeBits);
        return;
    }
    // The active take is the first id in the command, not the first clip in the session. For ids
    // B, A, C, clip B becomes active and unmuted while A and C become inactive and muted.
    const std::string& first = cmd.clip_ids.front();
    set_takes(
        app, [&](const core::Clip& c) { return std::ranges::find(cmd.clip_ids, c.id) != cmd.clip_ids.end(); },
        [&](const core::Clip& c) { return c.id == first; }, cmd.take_id);
}

// Selects the group by its stored take id, so clips of other groups and clips without a group are
// untouched.
void arm_set_active_take(const AppState& app, const action::SetActiveTake& cmd) {
    set_takes(
        app, [&](const core::Clip& c) { return c.take_id && *c.take_id == cmd.take_id; },
        [&](const core::Clip& c) { return c.id == cmd.clip_id; }, std::nullopt);
}

void arm_relink(const AppState& app, const action::RelinkClipAsset& cmd) {
    // Kept outside the locked block because the prepared renders are dropped after the lock is
    // released.
    std::vector<std::string> relinked;
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::EngineState& st = app.engine_state->state;
        for (core::Clip& c : st.clips) {
            if (!c.asset_hash || *c.asset_hash != cmd.from_hash) continue;
            // Without a clip id every clip on the old asset is relinked. With one, that clip must
            // also still use the old asset.
            if (cmd.clip_id && c.id != *cmd.clip_id) continue;
            c.asset_hash = cmd.to_hash;
            relinked.push_back(c.id);
        }
        broadcast_clip_changes(app, st, relinked);
    }
    // A prepared render of the old asset would otherwise go on sounding
    // instead of the new one.
    forget_warped_clips(app, relinked);
    request_schedule_rebuild(app, kTakeBits);
}

}  // namespace

// Returns false for a kind it does not handle. The records are passed as mutable references
// because the warp marker and hitpoint handlers move lists and strings out of them.
bool run_take_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetWarpMarkers:
            return with_record<action::SetWarpMarkers>(action, [&](auto& c) { arm_set_warp_markers(app, c); });
        case EngineActionKind::SetHitpoints:
            return with_record<action::SetHitpoints>(action, [&](auto& c) { arm_set_hitpoints(app, c); });
        case EngineActionKind::SetWarpEditMode:
            return with_record<action::SetWarpEditMode>(action, [&](auto& c) { arm_set_warp_edit_mode(app, c); });
        case EngineActionKind::GroupClipsAsTakes:
            return with_record<action::GroupClipsAsTakes>(action, [&](auto& c) { arm_group_clips_as_takes(app, c); });
        case EngineActionKind::SetActiveTake:
            return with_record<action::SetActiveTake>(action, [&](auto& c) { arm_set_active_take(app, c); });
        case EngineActionKind::RelinkClipAsset:
            return with_record<action::RelinkClipAsset>(action, [&](auto& c) { arm_relink(app, c); });
        default: return false;
    }
}

}  // namespace kv::server
