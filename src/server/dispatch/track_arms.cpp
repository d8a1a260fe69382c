// ADD_TRACK, ADD_RETURN_TRACK, DUPLICATE_TRACK, REMOVE_TRACK, RENAME_TRACK,
// REORDER_TRACK. None sends an engine command: a new, copied, moved or
// removed track reaches the mixer with the next topology rebuild.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/session/clip_json.hpp"
#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "platform/heap_release.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/clip_edits.hpp"
#include "server/dispatch/fx_chain_mount.hpp"
#include "server/dispatch/plugin_relay.hpp"
#include "server/jobs/track_media.hpp"
#include "server/wire/session_commands.hpp"

namespace kv::server {
namespace {

// Duplicating and removing a track change both the clip list and the track list, so they ask for
// the clip, warp and mixer bits together. Removal adds kDirtyArmedInputs on top when the track was
// armed.
constexpr std::uint8_t kFullRebuild = kDirtyClips | kDirtyWarp | kDirtyMixer;

// The track every command starts from.
core::Track default_track() {
    // The id stays unset here, so each caller must fill it before the track enters the list.
    // Members not named here keep the defaults of core::Track.
    core::Track t;
    t.name = "Track";
    t.kind = "instrument";
    t.color = "#4f8ef7";
    t.fader = 1.0;
    t.pan = 0.0;
    t.midi_velocity_scale = 1.0;
    t.midi_velocity_offset = 0.0;
    return t;
}

// Treats an empty string like a missing one. The text is moved out of the command, so a field can
// be read this way only once.
std::optional<std::string> non_empty(std::optional<std::string>& text) {
    if (text && !text->empty()) return std::move(*text);
    return std::nullopt;
}

nlohmann::json track_added_event(const core::Track& t) {
    return {{"event", "TRACK_ADDED"}, {"track", core::track_to_json_value(t)}};
}

// The track is built before the lock is taken, and only the id check and the append run under it.
// An id already in use ends the command with no event and no rebuild, so sending the same add
// twice leaves one track.
void arm_add_track(const AppState& app, action::AddTrack& cmd) {
    core::Track t = default_track();
    t.id = cmd.track_id ? std::move(*cmd.track_id) : new_id_text();
    t.name = std::move(cmd.name);
    t.kind = std::move(cmd.kind);
    t.input_id = non_empty(cmd.input_id);
    t.output_id = non_empty(cmd.output_id);
    t.owner = non_empty(cmd.owner);
    // Any other mode text is ignored and the default mode stays.
    if (cmd.channel_mode && *cmd.channel_mode == "mono") t.channel_mode = "mono";
    nlohmann::json event;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        if (core::find_track(state, t.id) != nullptr) return;
        // The event has to be built before the move on the next line, which empties t.
        event = track_added_event(t);
        state.tracks.push_back(std::move(t));
    }
    broadcast_event(app, event);
    request_schedule_rebuild(app, kDirtyMixer);
}

// The kind is fixed to "fx_return", whatever the command holds, and the default colour stays
// unless one is sent. As above, the event is built before the track is moved into the list.
void arm_add_return_track(const AppState& app, action::AddReturnTrack& cmd) {
    core::Track t = default_track();
    t.id = cmd.track_id ? std::move(*cmd.track_id) : new_id_text();
    t.kind = "fx_return";
    t.name = std::move(cmd.name);
    if (cmd.color) t.color = std::move(*cmd.color);
    const nlohmann::json event = track_added_event(t);
    {
        std::lock_guard lock(app.engine_state->mutex);
        app.engine_state->state.tracks.push_back(std::move(t));
    }
    broadcast_event(app, event);
    request_schedule_rebuild(app, kDirtyMixer);
}

// State changes happen under one lock, while the events are collected and sent after it. The order
// matters to a listener: TRACK_ADDED goes first, so the effect and clip events that follow name a
// track it already knows. An unknown source id ends the command with nothing changed or sent.
void arm_duplicate_track(const AppState& app, action::DuplicateTrack& cmd) {
    const std::string copy_id = cmd.new_track_id ? std::move(*cmd.new_track_id) : new_id_text();
    core::Track copy;
    std::optional<core::FxParams> fx_copy;
    std::vector<nlohmann::json> clip_events;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        const auto source = std::ranges::find(state.tracks, cmd.track_id, &core::Track::id);
        if (source == state.tracks.end()) return;
        // A full copy is taken first because the insert below can reallocate the vector and leave
        // source dangling. After the insert the code goes by cmd.track_id and copy_pos instead.
        core::Track dup = *source;
        dup.id = copy_id;
        dup.name = source->name + " copy";
        dup.armed = false;
        // Plug-in instances stay with the source. If the copy kept the list, removing it would
        // send unload requests carrying the source's instance ids.
        dup.plugins.clear();
        dup.instrument_plugin.reset();
        const auto at = state.tracks.insert(source + 1, std::move(dup));
        const auto copy_pos = static_cast<std::size_t>(at - state.tracks.begin());
        // The insert shifts all later tracks, so the indexes are rewritten: with the source at 2,
        // the copy gets 3 and the old 3 becomes 4.
        for (std::size_t i = 0; i < state.tracks.size(); ++i) state.tracks[i].index = i;

        // Copies gather in their own vector, since appending to state.clips inside the loop over
        // it could invalidate the iteration.
        std::vector<core::Clip> clips;
        for (const auto& c : state.clips) {
            if (c.track_id != cmd.track_id) continue;
            core::Clip cc = c;
            // The prefix keeps the new ids apart from the source's: clip "c7" copied to track "t2"
            // becomes "t2::c7".
            cc.id = copy_id + "::" + c.id;
            cc.track_id = copy_id;
            clips.push_back(std::move(cc));
        }
        clip_events.reserve(clips.size());
        for (auto& c : clips) {
            clip_events.push_back({{"event", "CLIP_ADDED"}, {"clip", core::clip_to_json_value(c)}});
            state.clips.push_back(std::move(c));
        }
        if (const auto fx = state.track_fx_params.find(cmd.track_id); fx != state.track_fx_params.end()) {
            state.track_fx_params.insert_or_assign(copy_id, fx->second);
            fx_copy = fx->second;
            // A mark left under this id would make the chain count as mounted, though the copy's
            // strip has none yet.
            state.mounted_fx_tracks.erase(copy_id);
        }
        if (const auto fx = state.track_fx.find(cmd.track_id); fx != state.track_fx.end()) {
            state.track_fx.insert_or_assign(copy_id, fx->second);
        }
        // Taken after the renumbering, so the TRACK_ADDED event carries the final index.
        copy = state.tracks[copy_pos];
    }
    broadcast_event(app, track_added_event(copy));
    {
        // The parameters are read again under a fresh lock, so the event shows their value at the
        // time of sending.
        std::lock_guard lock(app.engine_state->mutex);
        const auto& fx = app.engine_state->state.track_fx;
        if (const auto it = fx.find(copy_id); it != fx.end()) {
            broadcast_event(app, {{"event", "TRACK_FX_CHANGED"}, {"track_id", copy_id}, {"params", it->second}});
        }
    }
    for (const auto& e : clip_events) broadcast_event(app, e);
    request_schedule_rebuild(app, kDirtyMixer);
    request_schedule_rebuild(app, kFullRebuild);
    mount_sampler_patch(app, copy_id);
    // The copy plays its own chain, parked until the new strip exists.
    if (fx_copy) (void)mount_track_fx_chain(app, copy_id, *fx_copy, fx_chain_rate(app));
}

// Works in two locked passes. The first notes what must be unloaded, the host requests go out
// unlocked, and the second erases the track and its clips. An id that names no track still
// produces TRACK_REMOVED and the rebuild request.
void arm_remove_track(const AppState& app, const action::RemoveTrack& cmd) {
    std::vector<std::string> insert_ids;
    bool has_instrument = false;
    bool was_armed = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& state = app.engine_state->state;
        if (const core::Track* t = core::find_track(state, cmd.track_id)) {
            was_armed = t->armed;
            for (const auto& p : t->plugins) insert_ids.push_back(p.instance_id);
            // An instrument still loading counts too, so its unload is requested even though the
            // track does not hold it yet.
            has_instrument = t->instrument_plugin.has_value() || state.instrument_loading_tracks.contains(t->id);
        }
    }
    // The instances go before the track leaves the list; a request the host
    // thread cannot take is reported by the relay and the removal goes on.
    for (auto& id : insert_ids) {
        (void)send_plugin_host_command(app, plugins::PluginHostCommand{.kind = plugins::PluginHostKind::UnloadInsert,
                                                                     .track = cmd.track_id,
                                                                     .instance_id = std::move(id)});
    }
    if (has_instrument) {
        (void)send_plugin_host_command(
            app, plugins::PluginHostCommand{.kind = plugins::PluginHostKind::UnloadInstrument, .track = cmd.track_id});
    }
    {
        // A track added again under this id starts from the default mode.
        std::lock_guard lock(app.insert_tuning_modes->mutex);
        app.insert_tuning_modes->value.erase(cmd.track_id);
    }
    std::vector<std::string> removed_clips;
    std::size_t released = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        std::erase_if(state.tracks, [&](const core::Track& t) { return t.id == cmd.track_id; });
        // Its chain leaves with its strip: a track added again under this id
        // needs a whole chain.
        state.mounted_fx_tracks.erase(cmd.track_id);
        // Nor does its guitar kind keep the old cabinet and models.
        state.guitar_sources.erase(cmd.track_id);
        // Ids and sizes are collected before the erase below, because afterwards the clips are
        // gone.
        for (const auto& c : state.clips) {
            if (c.track_id != cmd.track_id) continue;
            removed_clips.push_back(c.id);
            released += clip_heap_estimate(c);
        }
        std::erase_if(state.clips, [&](const core::Clip& c) { return c.track_id == cmd.track_id; });
    }
    // Reported once the clips have been destroyed, with the sum of their estimated sizes; 0 when
    // the track had none.
    platform::note_heap_release(released);
    forget_warped_clips(app, removed_clips);
    // Its sampler leaves too, so a track added again under this id does not
    // play the old patch.
    mount_sampler_patch(app, cmd.track_id);
    broadcast_event(app, {{"event", "TRACK_REMOVED"}, {"track_id", cmd.track_id}});
    // An armed track also leaves the monitor routes, so its input stops
    // being monitored and captured.
    request_schedule_rebuild(app, was_armed ? kFullRebuild | kDirtyArmedInputs : kFullRebuild);
}

// The broadcast stays under the lock, so the event matches the name just stored. An unknown id
// sends nothing.
void arm_rename_track(const AppState& app, action::RenameTrack& cmd) {
    std::lock_guard lock(app.engine_state->mutex);
    core::Track* t = core::find_track(app.engine_state->state, cmd.track_id);
    if (t == nullptr) return;
    t->name = std::move(cmd.name);
    broadcast_event(app, {{"event", "TRACK_CHANGED"}, {"track", core::track_to_json_value(*t)}});
}

// new_index is the position in the finished list, counted with the track already taken out. Moving
// A to 2 in A B C D leaves B C D, then gives B C A D.
void arm_reorder_track(const AppState& app, const action::ReorderTrack& cmd) {
    std::vector<std::string> order;
    bool moved = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& tracks = app.engine_state->state.tracks;
        const auto it = std::ranges::find(tracks, cmd.track_id, &core::Track::id);
        if (it != tracks.end()) {
            // The track is moved to a local first, because erase destroys the element and
            // invalidates the iterator.
            core::Track t = std::move(*it);
            tracks.erase(it);
            const std::size_t n = tracks.size() + 1;
            // n - 1 equals the size after the erase, so the largest allowed position is the end.
            // With four tracks, an index of 9 becomes 3.
            const auto at = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(cmd.new_index, n - 1));
            tracks.insert(tracks.begin() + at, std::move(t));
            order.reserve(tracks.size());
            for (const auto& tr : tracks) order.push_back(tr.id);
            moved = true;
        }
    }
    // An unknown id changes no order and sends no event, but the mixer rebuild below is still
    // requested.
    if (moved) broadcast_event(app, {{"event", "TRACK_ORDER_CHANGED"}, {"track_ids", order}});
    request_schedule_rebuild(app, kDirtyMixer);
}

}  // namespace

// Arms that take their record by non-const reference move strings out of it, so the action is used
// up afterwards. A kind outside this group returns false with the action untouched.
bool run_track_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::AddTrack:
            return with_record<action::AddTrack>(action, [&](auto& c) { arm_add_track(app, c); });
        case EngineActionKind::AddReturnTrack:
            return with_record<action::AddReturnTrack>(action, [&](auto& c) { arm_add_return_track(app, c); });
        case EngineActionKind::DuplicateTrack:
            return with_record<action::DuplicateTrack>(action, [&](auto& c) { arm_duplicate_track(app, c); });
        case EngineActionKind::RemoveTrack:
            return with_record<action::RemoveTrack>(action, [&](auto& c) { arm_remove_track(app, c); });
        case EngineActionKind::RenameTrack:
            return with_record<action::RenameTrack>(action, [&](auto& c) { arm_rename_track(app, c); });
        case EngineActionKind::ReorderTrack:
            return with_record<action::ReorderTrack>(action, [&](auto& c) { arm_reorder_track(app, c); });
        default: return false;
    }
}

}  // namespace kv::server
