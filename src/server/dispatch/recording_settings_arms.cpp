// SET_PUNCH, SET_LOCATORS, SET_PRE_ROLL, SET_POST_ROLL, SET_COUNT_IN,
// SET_RECORD_MODES, SET_TIME_FORMAT, and the audio regions: ADD_, UPDATE_
// and DELETE_AUDIO_REGION.
//
// Recording settings are one map of the session that RECORD reads when a
// take starts and the snapshot writes as keys of its state; each command
// writes only its own keys and (except the time format) announces exactly
// those. Audio regions are selections the front end keeps; the engine only
// stores and mirrors them. Nothing here wakes the schedule builder.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/session/session_state.hpp"
#include "server/dispatch/arms.hpp"
#include "server/wire/marker_commands.hpp"
#include "server/wire/transport_commands.hpp"

namespace kv::server {
namespace {

using Json = nlohmann::json;

// Non-finite numbers are stored as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Writes every key of `patch` into the settings, then (when `announce`)
// sends exactly that patch. An empty patch changes and sends nothing.
void write_settings(const AppState& app, const Json& patch, bool announce = true) {
    if (patch.empty()) return;
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::SessionSettings& settings = app.engine_state->state.settings;
        for (const auto& [key, value] : patch.items()) settings.insert_or_assign(key, value);
    }
    if (announce) broadcast_event(app, {{"event", "RECORDING_SETTINGS_CHANGED"}, {"patch", patch}});
}

bool is_region(const Json& v, const std::string& id) {
    if (!v.is_object()) return false;
    const auto it = v.find("id");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Changes the region list under the session lock and sends the whole list
// while still holding it.
template <class Change>
void edit_regions(const AppState& app, Change&& change) {
    std::lock_guard lock(app.engine_state->mutex);
    std::vector<Json>& regions = app.engine_state->state.audio_regions;
    change(regions);
    broadcast_event(app, {{"event", "AUDIO_REGIONS_CHANGED"}, {"audio_regions", regions}});
}

void arm_add_region(const AppState& app, action::AddAudioRegion& cmd) {
    Json region = {{"id", cmd.region_id},
                   {"asset_hash", std::move(cmd.asset_hash)},
                   {"name", std::move(cmd.name)},
                   {"start_sec", finite_or_null(cmd.start_sec)},
                   {"end_sec", finite_or_null(cmd.end_sec)},
                   {"color", cmd.color ? Json(std::move(*cmd.color)) : Json(nullptr)}};
    edit_regions(app, [&](std::vector<Json>& regions) {
        std::erase_if(regions, [&](const Json& r) { return is_region(r, cmd.region_id); });
        regions.push_back(std::move(region));
    });
}

void arm_update_region(const AppState& app, action::UpdateAudioRegion& cmd) {
    edit_regions(app, [&](std::vector<Json>& regions) {
        const auto it = std::ranges::find_if(regions, [&](const Json& r) { return is_region(r, cmd.region_id); });
        if (it == regions.end()) return;
        Json& r = *it;
        if (cmd.name) r["name"] = std::move(*cmd.name);
        if (cmd.start_sec) r["start_sec"] = finite_or_null(*cmd.start_sec);
        if (cmd.end_sec) r["end_sec"] = finite_or_null(*cmd.end_sec);
        // An absent or null colour leaves the region's colour alone.
        if (cmd.color && !cmd.color->is_null()) r["color"] = std::move(*cmd.color);
    });
}

}  // namespace

bool run_recording_settings_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetPunch:
            return with_record<action::SetPunch>(action, [&](auto& c) {
                Json patch = {{"punch_enabled", c.enabled},
                              {"punch_in", finite_or_null(c.in)},
                              {"punch_out", finite_or_null(c.out)}};
                if (c.lock_to_locators) patch["punch_lock_to_locators"] = *c.lock_to_locators;
                write_settings(app, patch);
            });
        case EngineActionKind::SetLocators:
            return with_record<action::SetLocators>(action, [&](auto& c) {
                write_settings(app, {{"locator_left", finite_or_null(c.left)}, {"locator_right", finite_or_null(c.right)}});
            });
        case EngineActionKind::SetPreRoll:
            return with_record<action::SetPreRoll>(
                action, [&](auto& c) { write_settings(app, {{"pre_roll_beats", finite_or_null(c.beats)}}); });
        case EngineActionKind::SetPostRoll:
            return with_record<action::SetPostRoll>(
                action, [&](auto& c) { write_settings(app, {{"post_roll_beats", finite_or_null(c.beats)}}); });
        case EngineActionKind::SetCountIn:
            return with_record<action::SetCountIn>(
                action, [&](auto& c) { write_settings(app, {{"count_in_beats", finite_or_null(c.beats)}}); });
        case EngineActionKind::SetRecordModes:
            return with_record<action::SetRecordModes>(action, [&](auto& c) {
                Json patch = Json::object();
                if (c.common) patch["common_record_mode"] = *c.common;
                if (c.audio) patch["audio_record_mode"] = *c.audio;
                if (c.midi) patch["midi_record_mode"] = *c.midi;
                if (c.auto_quantize) patch["midi_auto_quantize"] = *c.auto_quantize;
                write_settings(app, patch);
            });
        case EngineActionKind::SetTimeFormat:
            return with_record<action::SetTimeFormat>(action, [&](auto& c) {
                Json patch = Json::object();
                if (c.primary) patch["time_format"] = *c.primary;
                if (c.secondary) patch["time_format_secondary"] = *c.secondary;
                write_settings(app, patch, false);
            });
        case EngineActionKind::AddAudioRegion:
            return with_record<action::AddAudioRegion>(action, [&](auto& c) { arm_add_region(app, c); });
        case EngineActionKind::UpdateAudioRegion:
            return with_record<action::UpdateAudioRegion>(action, [&](auto& c) { arm_update_region(app, c); });
        case EngineActionKind::DeleteAudioRegion:
            return with_record<action::DeleteAudioRegion>(action, [&](auto& c) {
                edit_regions(app, [&](std::vector<Json>& regions) {
                    std::erase_if(regions, [&](const Json& r) { return is_region(r, c.region_id); });
                });
            });
        default: return false;
    }
}

}  // namespace kv::server
