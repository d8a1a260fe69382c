// The marker list and the arrangement documents the front end owns: four
// marker commands with their default ids, names and ranges, and ten commands
// that replace one document whole and announce it. Only SET_AUTOMATION
// reaches playback, by replacing the lanes the automation task plays.
#include <algorithm>
#include <compare>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "core/reader/json_tree_helpers.hpp"
#include "core/session/session_json.hpp"
#include "server/dispatch/arms.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/dispatch/marker_ops.hpp"
#include "server/wire/arrangement_commands.hpp"
#include "server/wire/marker_commands.hpp"

namespace kv::server {
namespace {

using nlohmann::json;

// Sends the whole list, not the change. Callers hold the session lock, which keeps the list still
// while it is serialized and makes the events leave in the order of the edits.
void broadcast_markers_changed(const AppState& app, const std::vector<core::Marker>& markers) {
    json list = json::array();
    for (const auto& m : markers) list.push_back(core::marker_to_json_value(m));
    broadcast_event(app, {{"event", "MARKERS_CHANGED"}, {"markers", std::move(list)}});
}

// Gives the first marker with the id, or null. The pointer reaches into the vector, so it is good
// only until the list is resized or sorted.
core::Marker* find_marker(std::vector<core::Marker>& markers, std::string_view id) {
    const auto it = std::ranges::find(markers, id, &core::Marker::id);
    return it == markers.end() ? nullptr : &*it;
}

// An absent document is announced as JSON null, so the key is present in the event either way.
json optional_document(const std::optional<json>& doc) { return doc ? *doc : json(nullptr); }

// Stores `value` (null clears) and announces it under `key`.
void replace_optional_document(const AppState& app, std::optional<json> core::EngineState::*member,
                               std::string_view event, std::string_view key, json value) {
    // Held through the broadcast, so two commands replacing the same document cannot announce
    // their values in the opposite order to the one they were stored in.
    std::lock_guard lock(app.engine_state->mutex);
    auto& slot = app.engine_state->state.*member;
    // A JSON null empties the slot instead of being stored in it, so an engaged optional here
    // means a real document.
    if (value.is_null()) {
        slot.reset();
    } else {
        slot = std::move(value);
    }
    // Built from the slot, because value has been moved from by now.
    broadcast_event(app, {{"event", std::string(event)}, {std::string(key), optional_document(slot)}});
}

void replace_list_document(const AppState& app, std::vector<json> core::EngineState::*member,
                           std::string_view event, std::string_view key, std::vector<json> value) {
    // The same locking as for the optional documents, but a list has no cleared state: an empty
    // one is stored and announced as an empty array.
    std::lock_guard lock(app.engine_state->mutex);
    auto& slot = app.engine_state->state.*member;
    slot = std::move(value);
    broadcast_event(app, {{"event", std::string(event)}, {std::string(key), json(slot)}});
}

// Updates two copies: the parsed lanes that are played and the raw JSON that the session keeps.
// The played copy goes first, and cmd.lanes must stay intact until the last line, as it is parsed,
// stored and then moved into the event.
void arm_set_automation(const AppState& app, action::SetAutomation& cmd) {
    auto lanes = audio::parse_automation_lanes(core::buffered_view(cmd.lanes));
    if (lanes.size() > kMaxPlayedLanes) {
        core::logger(core::LogTarget::Server)
            .warn("SET_AUTOMATION: {} lanes, only the first {} are played; {} lane(s) are stored and not played",
                  lanes.size(), kMaxPlayedLanes, lanes.size() - kMaxPlayedLanes);
        // Only the parsed copy is cut. The session and the event still get each lane that was
        // sent.
        lanes.resize(kMaxPlayedLanes);
    }
    // Built before the lock is taken, so the lock covers no more than a pointer swap. The list is
    // const: a later change replaces it whole, and a reader holding the old pointer keeps a
    // consistent list.
    auto played = std::make_shared<const std::vector<audio::AutomationLane>>(std::move(lanes));
    {
        std::lock_guard lock(app.automation_lanes->mutex);
        played.swap(app.automation_lanes->value);
    }
    played.reset();  // the old list, freed outside the lock
    // Rung after the swap, so that the automation task finds the new lanes when it looks.
    ring_automation_bell();
    // Taken only after the lanes lock is released; the two are not nested here, which leaves no
    // lock order to keep between them.
    std::lock_guard lock(app.engine_state->mutex);
    app.engine_state->state.automation = cmd.lanes;
    broadcast_event(app, {{"event", "AUTOMATION_CHANGED"}, {"lanes", std::move(cmd.lanes)}});
}

}  // namespace

// Fills in what the command left out, then inserts the marker in position order. It takes no lock
// and sends nothing: the caller holds the session lock and announces the list.
void add_marker(core::EngineState& state, action::AddMarker cmd) {
    core::Marker m;
    m.type = cmd.marker_type ? std::move(*cmd.marker_type) : std::string("marker");
    // A given id is used as it stands and leaves the counter alone. Otherwise the counter steps
    // first, so 4 gives "mkr_5", and since deleting a marker does not lower it, generated numbers
    // do not come round again.
    if (cmd.marker_id) {
        m.id = std::move(*cmd.marker_id);
    } else {
        state.marker_counter += 1;
        m.id = "mkr_" + std::to_string(state.marker_counter);
    }
    // Counted from the list before the insertion, hence the 1 added: with two markers present the
    // default is "Marker 3". Unlike the id, this number can repeat after a deletion.
    m.name = cmd.name ? std::move(*cmd.name) : "Marker " + std::to_string(state.markers.size() + 1);
    // Only a cycle takes an end here; one sent with another type is ignored. At position 8 a
    // missing end becomes 12, and an end of 6 is raised to 8.
    if (m.type == "cycle") {
        const double end = cmd.end.value_or(cmd.position + 4.0);
        // A NaN end (never from the wire) falls back to the position.
        m.end = end > cmd.position ? end : cmd.position;
    }
    // An empty or blank colour counts as not given and leaves the marker's default.
    if (cmd.color && cmd.color->find_first_not_of(" \t\n\v\f\r") != std::string::npos) m.color = std::move(*cmd.color);
    // Clamped after the end was worked out from the raw position: a cycle at -2 without an end
    // starts at 0 and ends at 2.
    m.position = std::max(cmd.position, 0.0);
    state.markers.push_back(std::move(m));
    sort_markers(state.markers);
}

// Stable, so markers at equal positions keep their order and a newly added one lands after those
// already there. strong_order ranks NaN too, where a plain less-than would break the ordering the
// sort relies on.
void sort_markers(std::vector<core::Marker>& markers) {
    std::ranges::stable_sort(markers, [](const core::Marker& a, const core::Marker& b) {
        return std::strong_order(a.position, b.position) < 0;
    });
}

bool run_marker_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    using K = EngineActionKind;
    switch (action.kind) {
        case K::AddMarker:
            return with_record<action::AddMarker>(action, [&](auto& cmd) {
                // One lock spans the edit and the broadcast in each marker command, so the
                // announced list is exactly the one the edit left.
                std::lock_guard lock(app.engine_state->mutex);
                add_marker(app.engine_state->state, std::move(cmd));
                broadcast_markers_changed(app, app.engine_state->state.markers);
            });
        case K::RenameMarker:
            return with_record<action::RenameMarker>(action, [&](auto& cmd) {
                std::lock_guard lock(app.engine_state->mutex);
                auto& markers = app.engine_state->state.markers;
                core::Marker* m = find_marker(markers, cmd.marker_id);
                // An unknown id changes nothing and sends no event; moving and deleting behave the
                // same way.
                if (m == nullptr) return;
                m->name = std::move(cmd.name);
                broadcast_markers_changed(app, markers);
            });
        case K::DeleteMarker:
            return with_record<action::DeleteMarker>(action, [&](auto& cmd) {
                std::lock_guard lock(app.engine_state->mutex);
                auto& markers = app.engine_state->state.markers;
                // Removes each marker with this id, whereas renaming and moving act on the first
                // match only.
                if (std::erase_if(markers, [&](const core::Marker& m) { return m.id == cmd.marker_id; }) == 0) return;
                broadcast_markers_changed(app, markers);
            });
        case K::MoveMarker:
            return with_record<action::MoveMarker>(action, [&](auto& cmd) {
                std::lock_guard lock(app.engine_state->mutex);
                auto& markers = app.engine_state->state.markers;
                core::Marker* m = find_marker(markers, cmd.marker_id);
                if (m == nullptr) return;
                m->position = std::max(cmd.position, 0.0);
                // Replaced only when given, and stored as received. It does not travel with the
                // position: moving a marker from 4 to 6 leaves an end of 8 at 8.
                if (cmd.end) m->end = *cmd.end;
                // Comes after the last write through m, since sorting can leave that pointer on a
                // different marker.
                sort_markers(markers);
                broadcast_markers_changed(app, markers);
            });
        case K::SetChordEvents:
            return with_record<action::SetChordEvents>(action, [&](auto& cmd) {
                replace_list_document(app, &core::EngineState::chord_events, "CHORD_EVENTS_CHANGED", "chord_events",
                                      std::move(cmd.chord_events));
            });
        case K::SetLinkGroups:
            return with_record<action::SetLinkGroups>(action, [&](auto& cmd) {
                replace_list_document(app, &core::EngineState::link_groups, "LINK_GROUPS_CHANGED", "link_groups",
                                      std::move(cmd.link_groups));
            });
        case K::SetMixerSnapshots:
            return with_record<action::SetMixerSnapshots>(action, [&](auto& cmd) {
                replace_list_document(app, &core::EngineState::mixer_snapshots, "MIXER_SNAPSHOTS_CHANGED",
                                      "mixer_snapshots", std::move(cmd.mixer_snapshots));
            });
        case K::SetAutomation:
            return with_record<action::SetAutomation>(action, [&](auto& cmd) { arm_set_automation(app, cmd); });
        case K::SetScoreLayout:
            return with_record<action::SetScoreLayout>(action, [&](auto& cmd) {
                replace_optional_document(app, &core::EngineState::score_layout, "SCORE_LAYOUT_CHANGED", "layout",
                                          std::move(cmd.layout));
            });
        case K::SetGlobalMod:
            return with_record<action::SetGlobalMod>(action, [&](auto& cmd) {
                std::lock_guard lock(app.engine_state->mutex);
                json doc = {{"routes", std::move(cmd.routes)}, {"sources", std::move(cmd.sources)}};
                // Copied before the event name is added below, so the session's document holds
                // just routes and sources.
                app.engine_state->state.global_mod = doc;
                doc["event"] = "GLOBAL_MOD_CHANGED";
                broadcast_event(app, doc);
            });
        case K::SetArranger:
            return with_record<action::SetArranger>(action, [&](auto& cmd) {
                replace_optional_document(app, &core::EngineState::arranger, "ARRANGER_CHANGED", "arranger",
                                          std::move(cmd.arranger));
            });
        // This map and the transpose map both travel under the key "points"; the event name tells
        // them apart.
        case K::SetSignatureMap:
            return with_record<action::SetSignatureMap>(action, [&](auto& cmd) {
                replace_optional_document(app, &core::EngineState::signature_map, "SIGNATURE_MAP_CHANGED", "points",
                                          std::move(cmd.points));
            });
        case K::SetTransposeMap:
            return with_record<action::SetTransposeMap>(action, [&](auto& cmd) {
                replace_optional_document(app, &core::EngineState::transpose_map, "TRANSPOSE_MAP_CHANGED", "points",
                                          std::move(cmd.points));
            });
        case K::SetHarmonicDoc:
            return with_record<action::SetHarmonicDoc>(action, [&](auto& cmd) {
                replace_optional_document(app, &core::EngineState::harmonic_doc, "HARMONIC_DOC_CHANGED",
                                          "harmonic_doc", std::move(cmd.harmonic_doc));
            });
        default: return false;
    }
}

}  // namespace kv::server
