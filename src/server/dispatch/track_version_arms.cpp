// CREATE_TRACK_VERSION, SET_ACTIVE_TRACK_VERSION, RENAME_TRACK_VERSION,
// DELETE_TRACK_VERSION, SET_TRACK_AB, SET_TRACK_INSERT_AB.
//
// Versions and A/B states are the front end's bookkeeping, kept in the
// track's property map so they travel with every snapshot. The engine does
// not act on them: no rebuild, no engine command.
#include <algorithm>
#include <string>

#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/track_properties.hpp"
#include "server/wire/track_commands.hpp"

namespace kv::server {
namespace {

using Json = nlohmann::json;

// The first key holds an array of objects with id, name and active; the second holds the active
// version's id as text. The active version is thus recorded twice, and an edit to one record has
// to keep the other in step.
constexpr const char* kVersions = "track_versions";
constexpr const char* kActiveVersion = "active_version_id";

// An entry that is not an object, or has no text id, does not match. The type is tested first
// because get_ref throws on a mismatch.
bool has_id(const Json& v, const std::string& id) {
    if (!v.is_object()) return false;
    const auto it = v.find("id");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The pointer leads into v and holds only while v is neither changed nor moved.
const std::string* text_id(const Json& v) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find("id");
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Null means the key is absent. The value's type is not checked here, so callers test is_array
// before they walk it.
Json* versions_of(core::Track& t) {
    const auto it = t.extra.find(kVersions);
    return it == t.extra.end() ? nullptr : &it->second;
}

void arm_create(const AppState& app, const action::CreateTrackVersion& cmd) {
    const std::string id = new_id_text();
    (void)announce_track_edit(app, cmd.track_id, [&](core::Track& t) {
        const Json* old = versions_of(t);
        // An absent, empty or non-array list is replaced by a default first version, so the first
        // create on a track leaves two entries: the default one, then the new one.
        Json versions = old != nullptr && old->is_array() && !old->empty()
                            ? *old
                            : Json::array({{{"id", new_id_text()}, {"name", "גרסה 1"}, {"active", true}}});
        // The old flags are cleared before the new entry is added, which leaves that entry as the
        // one marked active. Non-objects are skipped, since indexing a number or a text by key
        // throws.
        for (Json& v : versions) {
            if (v.is_object()) v["active"] = false;
        }
        versions.push_back({{"id", id}, {"name", cmd.name}, {"active", true}});
        t.extra.insert_or_assign(kVersions, std::move(versions));
        t.extra.insert_or_assign(kActiveVersion, id);
    });
}

void arm_set_active(const AppState& app, const action::SetActiveTrackVersion& cmd) {
    (void)announce_track_edit(app, cmd.track_id, [&](core::Track& t) {
        if (Json* versions = versions_of(t); versions != nullptr && versions->is_array()) {
            for (Json& v : *versions) {
                // Each flag is worked out afresh, so the version that was active before is
                // switched off in the same pass.
                if (v.is_object()) v["active"] = has_id(v, cmd.version_id);
            }
        }
        t.extra.insert_or_assign(kActiveVersion, cmd.version_id);
    });
}

void arm_rename(const AppState& app, const action::RenameTrackVersion& cmd) {
    (void)announce_track_edit(app, cmd.track_id, [&](core::Track& t) {
        Json* versions = versions_of(t);
        if (versions == nullptr || !versions->is_array()) return;
        for (Json& v : *versions) {
            if (has_id(v, cmd.version_id)) v["name"] = cmd.name;
        }
    });
}

void arm_delete(const AppState& app, const action::DeleteTrackVersion& cmd) {
    // Held to the end, because t, versions and first all point into the session state.
    std::lock_guard lock(app.engine_state->mutex);
    core::Track* t = core::find_track(app.engine_state->state, cmd.track_id);
    if (t == nullptr) return;
    Json* versions = versions_of(*t);
    if (versions == nullptr || !versions->is_array()) return;
    const auto first = std::ranges::find_if(*versions, [&](const Json& v) { return has_id(v, cmd.version_id); });
    if (first == versions->end()) return;

    bool was_active = false;
    // The stored id decides; the entry's own flag counts only when no text id is stored. Both are
    // read before the entries are moved out below.
    if (const auto a = t->extra.find(kActiveVersion); a != t->extra.end() && a->second.is_string()) {
        was_active = a->second.get_ref<const std::string&>() == cmd.version_id;
    } else {
        const auto flag = first->find("active");
        was_active = flag != first->end() && flag->is_boolean() && flag->get<bool>();
    }

    Json remaining = Json::array();
    // Duplicates of the id go as well. The others are moved, so the old list holds emptied values
    // until it is erased or replaced below.
    for (Json& v : *versions) {
        if (!has_id(v, cmd.version_id)) remaining.push_back(std::move(v));
    }
    // With both keys gone, the next create starts again from the default first version.
    if (remaining.empty()) {
        t->extra.erase(kVersions);
        t->extra.erase(kActiveVersion);
    } else {
        // The remaining versions are always kept, also when the first one has
        // no id: dropping the list there would lose every other version. The
        // new active version is the first one that has an id.
        const auto next = std::ranges::find_if(remaining, [](const Json& v) { return text_id(v) != nullptr; });
        if (next == remaining.end()) {
            t->extra.erase(kActiveVersion);
        } else if (was_active) {
            (*next)["active"] = true;
            // The id is copied while next still points into remaining, which the last step moves
            // away. With A, B and C and B active, deleting B makes A active, while deleting C
            // leaves B active.
            t->extra.insert_or_assign(kActiveVersion, *text_id(*next));
        }
        t->extra.insert_or_assign(kVersions, std::move(remaining));
    }
    broadcast_event(app, {{"event", "TRACK_CHANGED"}, {"track", core::track_to_json_value(*t)}});
}

}  // namespace

// False tells the caller that the action's kind does not belong to this group.
bool run_track_version_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::CreateTrackVersion:
            return with_record<action::CreateTrackVersion>(action, [&](auto& c) { arm_create(app, c); });
        case EngineActionKind::SetActiveTrackVersion:
            return with_record<action::SetActiveTrackVersion>(action, [&](auto& c) { arm_set_active(app, c); });
        case EngineActionKind::RenameTrackVersion:
            return with_record<action::RenameTrackVersion>(action, [&](auto& c) { arm_rename(app, c); });
        case EngineActionKind::DeleteTrackVersion:
            return with_record<action::DeleteTrackVersion>(action, [&](auto& c) { arm_delete(app, c); });
        case EngineActionKind::SetTrackAb:
            return with_record<action::SetTrackAb>(
                action, [&](auto& c) { (void)set_or_clear_track_property(app, c.track_id, "track_ab", std::move(c.ab)); });
        case EngineActionKind::SetTrackInsertAb:
            return with_record<action::SetTrackInsertAb>(
                action, [&](auto& c) { (void)set_insert_ab(app, c.track_id, c.fx_id, std::move(c.ab)); });
        default: return false;
    }
}

}  // namespace kv::server
