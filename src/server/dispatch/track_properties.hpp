// The track property store: writes to a track's open property map
// (Track.extra, written as top-level members of the track's JSON). Each
// operation takes the session lock, finds the track (first with that id),
// changes the map, broadcasts {"event":"TRACK_CHANGED","track":...} while
// still holding the lock, and returns whether the track was found. None
// sends an engine command or marks the schedule dirty. The caller must not
// hold the session lock.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// The frame of every operation here, also for edits of the track's own
// members: under the session lock, applies `change` to the first track with
// that id and broadcasts TRACK_CHANGED with the result; false (nothing sent)
// when no track has that id.
bool announce_track_edit(const AppState& app, std::string_view track_id,
                         const std::function<void(core::Track&)>& change);

// Sets `key` to `value`.
bool emit_track_changed(const AppState& app, std::string_view track_id, std::string_view key, nlohmann::json value);

// A null `value` removes `key` (nothing happens when it is absent); any other
// value is set.
bool set_or_clear_track_property(const AppState& app, std::string_view track_id, std::string_view key,
                                 nlohmann::json value);

// Sets member `entry_key` of the object under `key`, creating an empty object
// when `key` is absent; a property of another form stays and `value` is
// discarded.
bool set_track_property_entry(const AppState& app, std::string_view track_id, std::string_view key,
                              std::string_view entry_key, nlohmann::json value);

// Sets or (with null) removes the effect's member of "insert_ab"; an
// "insert_ab" left empty is removed.
bool set_insert_ab(const AppState& app, std::string_view track_id, std::string_view effect_id, nlohmann::json value);

}  // namespace kv::server
