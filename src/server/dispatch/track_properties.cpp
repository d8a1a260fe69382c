/*
 * Runs a change on one track under the session lock and broadcasts the whole track before
 * unlocking, so events leave in the order of the edits. The property writers reach
 * announce_track_edit through change_track, which hands their callback just the track's extra map.
 * A callback must not call these functions again, since the lock is already held. The event goes
 * out even when the callback changed nothing.
 */
#include "server/dispatch/track_properties.hpp"

#include <string>

#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {

bool announce_track_edit(const AppState& app, std::string_view track_id,
                         const std::function<void(core::Track&)>& change) {
    std::lock_guard lock(app.engine_state->mutex);
    core::Track* t = core::find_track(app.engine_state->state, track_id);
    if (t == nullptr) return false;
    change(*t);
    broadcast_event(app, {{"event", "TRACK_CHANGED"}, {"track", core::track_to_json_value(*t)}});
    return true;
}

namespace {

template <class Change>
bool change_track(const AppState& app, std::string_view track_id, Change&& change) {
    return announce_track_edit(app, track_id, [&](core::Track& t) { change(t.extra); });
}

}  // namespace

bool emit_track_changed(const AppState& app, std::string_view track_id, std::string_view key, nlohmann::json value) {
    return change_track(app, track_id,
                        [&](core::ExtraFields& extra) { extra.insert_or_assign(std::string(key), std::move(value)); });
}

bool set_or_clear_track_property(const AppState& app, std::string_view track_id, std::string_view key,
                                 nlohmann::json value) {
    // Clearing an absent key still counts as success: the result tells whether the track exists,
    // not whether the map changed.
    return change_track(app, track_id, [&](core::ExtraFields& extra) {
        if (value.is_null()) {
            if (const auto it = extra.find(std::string(key)); it != extra.end()) extra.erase(it);
        } else {
            extra.insert_or_assign(std::string(key), std::move(value));
        }
    });
}

bool set_track_property_entry(const AppState& app, std::string_view track_id, std::string_view key,
                              std::string_view entry_key, nlohmann::json value) {
    return change_track(app, track_id, [&](core::ExtraFields& extra) {
        auto [it, inserted] = extra.try_emplace(std::string(key), nlohmann::json::object());
        // The brackets add the entry or replace an old one, leaving its siblings alone.
        if (it->second.is_object()) it->second[std::string(entry_key)] = std::move(value);
    });
}

bool set_insert_ab(const AppState& app, std::string_view track_id, std::string_view effect_id, nlohmann::json value) {
    return change_track(app, track_id, [&](core::ExtraFields& extra) {
        if (!value.is_null()) {
            auto [it, inserted] = extra.try_emplace("insert_ab", nlohmann::json::object());
            if (it->second.is_object()) it->second[std::string(effect_id)] = std::move(value);
            return;
        }
        // Removal never creates the object. Erasing "x" from {"x": 1} leaves it empty, so
        // "insert_ab" itself goes; with a second member it stays.
        const auto it = extra.find("insert_ab");
        if (it == extra.end() || !it->second.is_object()) return;
        it->second.erase(std::string(effect_id));
        if (it->second.empty()) extra.erase(it);
    });
}

}  // namespace kv::server
