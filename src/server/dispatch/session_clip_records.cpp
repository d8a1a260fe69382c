/*
 * Translates clips between two forms: loose JSON objects for the session view and typed records
 * for the arrangement. Going to the session takes two steps, first a field map drawn from the
 * record, then the object built from that map with defaults for what it lacks. The way back is a
 * single step that reads each member by type and falls back when it is absent or of another type.
 * Neither direction keeps the source clip's id by itself.
 */
#include "server/dispatch/session_clip_records.hpp"

#include <utility>

#include "core/reader/json_tree_helpers.hpp"
#include "core/session/clip_json.hpp"
#include "core/session/record_readers.hpp"
#include "server/dispatch/arms.hpp"

namespace kv::server {
namespace {

using nlohmann::json;

// A key that is present with a null value yields a pointer to that null, not nullptr, so callers
// still have to test the type.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

json build_session_clip(const core::ExtraFields& fields) {
    json clip = json::object();
    const auto id = fields.find("clip_id");
    // The map names the id "clip_id" but the object stores it as "id"; a missing or non-string one
    // is replaced by a new id.
    clip["id"] = id != fields.end() && id->second.is_string() ? id->second : json(new_id_text());
    const std::pair<const char*, json> defaults[] = {
        {"track_id", nullptr},          {"scene_id", nullptr},       {"length_beats", 4},
        {"name", ""},                   {"color", nullptr},          {"gain", 1.0},
        {"midi_notes", json::array()},  {"asset_hash", nullptr},     {"warp", nullptr},
        {"loop", true},                 {"launch_quantize", "global"}, {"launch_mode", "trigger"},
        {"follow_action", "stop"},      {"legato", false},           {"source", "desktop"},
    };
    for (const auto& [key, fallback] : defaults) {
        const auto it = fields.find(key);
        // Presence decides, not the value: a field given as null stays null and does not take the
        // default.
        clip[key] = it != fields.end() ? it->second : fallback;
    }
    const auto kind = fields.find("kind");
    if (kind != fields.end() && kind->second.is_string()) {
        clip["kind"] = kind->second;
    } else {
        const auto asset = fields.find("asset_hash");
        // Without a string "kind", the asset decides: a non-null "asset_hash" makes the clip
        // "audio", a null or absent one makes it "midi".
        clip["kind"] = asset != fields.end() && !asset->second.is_null() ? "audio" : "midi";
    }
    clip["muted"] = false;
    for (const auto& [key, value] : fields) {
        // Carries over fields not handled above. Keys already set win, so a "muted" or "id" in the
        // map has no effect here.
        if (key == "action" || key == "clip_id" || clip.contains(key)) continue;
        clip[key] = value;
    }
    return clip;
}

// Leaves out "clip_id", so build_session_clip gives the copy its own id, and leaves out the launch
// settings, so they take its defaults.
core::ExtraFields session_clip_fields_from_clip(const core::Clip& clip, const std::string& scene_id,
                                                const std::optional<std::string>& track_id) {
    core::ExtraFields f;
    f["track_id"] = track_id ? *track_id : clip.track_id;
    f["scene_id"] = scene_id;
    f["length_beats"] = clip.length_beats;
    f["name"] = clip.name;
    f["kind"] = clip.kind;
    f["asset_hash"] = clip.asset_hash ? json(*clip.asset_hash) : json(nullptr);
    f["midi_notes"] = core::midi_notes_to_json_value(clip.midi_notes);
    f["color"] = clip.color ? json(*clip.color) : json(nullptr);
    f["gain"] = clip.gain;
    f["warp"] = clip.warp ? core::warp_info_to_json_value(*clip.warp) : json(nullptr);
    f["source"] = clip.source;
    f["loop"] = true;
    return f;
}

core::Clip clip_from_session_clip(const json& session_clip, const std::optional<std::string>& clip_id,
                                  const std::optional<std::string>& track_id, double start_beats) {
    core::Clip c;
    c.gain = 1.0;
    c.id = clip_id ? *clip_id : new_id_text();
    c.track_id = track_id ? *track_id : string_member(session_clip, "track_id").value_or("");
    // Negative starts become 0, and so does NaN, because its comparison is false.
    c.start_beats = start_beats > 0.0 ? start_beats : 0.0;
    const json* length = member(session_clip, "length_beats");
    c.length_beats = length != nullptr && length->is_number() ? length->get<double>() : 4.0;
    c.name = string_member(session_clip, "name").value_or("");
    c.kind = string_member(session_clip, "kind").value_or("audio");
    c.color = string_member(session_clip, "color");
    c.asset_hash = string_member(session_clip, "asset_hash");
    if (const json* notes = member(session_clip, "midi_notes"); notes != nullptr && notes->is_array()) {
        // One note that fails to read leaves the clip without notes.
        if (auto read = core::read_midi_note(core::buffered_view(*notes))) c.midi_notes = std::move(*read);
    }
    c.source = string_member(session_clip, "source").value_or("desktop");
    return c;
}

}  // namespace kv::server
