/*
 * Turns one plug-in host report into session changes and the client texts that announce them.
 * apply_plugin_host_report parses the text and checks the ids, which insert_report and
 * instrument_report then read without checking. Both edit the track under the session mutex and
 * write the JSON texts while still holding it, so each text matches the state it describes. What
 * the audio side or the schedule builder needs after a successful change goes out once the lock is
 * released.
 */
#include "engine/plugin_host_replies.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "audio/mixer/insert_layout_builder.hpp"
#include "core/fxparams/fx_params.hpp"
#include "core/instruments/rig_blend.hpp"
#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "core/util/json_writer.hpp"
#include "server/context/app_state.hpp"

namespace kv::engine {

namespace {

using Json = nlohmann::json;

// A missing key or a value of another type gives an empty string instead of an exception, so a
// report with gaps still yields an instance.
std::string text_of(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// A missing, negative or fractional value counts as 0. Larger values wrap: 4294967297 becomes 1.
std::uint32_t latency_of(const Json& j) {
    const auto it = j.find("latency_samples");
    if (it == j.end() || !it->is_number_unsigned()) return 0;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());  // low 32 bits
}

// A report without a boolean "ok" counts as failed.
bool ok_true(const Json& j) {
    const auto it = j.find("ok");
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Only an insert takes over the instance id; for an instrument the field keeps its default.
kv::core::PluginInstance instance_of(const Json& j, bool instrument) {
    kv::core::PluginInstance p;
    p.id = text_of(j, "plugin_id");
    p.name = text_of(j, "name");
    p.format = text_of(j, "format");
    p.is_instrument = instrument;
    p.latency_samples = latency_of(j);
    if (!instrument) p.instance_id = text_of(j, "instance_id");
    p.path = text_of(j, "path");
    return p;
}

std::vector<std::string> insert_report(kv::core::SessionState& session, const kv::audio::AudioCommandSenders& commands,
                                       const Json& j, bool loaded) {
    std::vector<std::string> out;
    // Indexing a const Json needs the key to exist; the caller has already made sure that both ids
    // are present and are strings.
    const std::string track_id = j["track_id"].get<std::string>();
    const std::string instance_id = j["instance_id"].get<std::string>();
    std::vector<std::string> order;
    std::vector<std::string> instance_ids;
    std::optional<Json> rig;
    {
        std::lock_guard lock(session.mutex);
        auto& state = session.state;
        kv::core::Track* track = kv::core::find_track(state, track_id);
        if (track == nullptr) return out;
        // The layout is copied out because it is read further down, after the lock has been
        // released.
        if (const auto r = track->extra.find("instrument_rig"); r != track->extra.end() && r->second.is_object()) {
            if (const auto l = r->second.find("insertLayout"); l != r->second.end()) rig = *l;
        }
        // A failed load leaves track, effect order and audio layout as they were. Unload reports
        // are not checked for "ok".
        if (loaded && !ok_true(j)) return out;
        // Removing the id first means a second load of the same instance replaces its entry
        // instead of adding a duplicate; the entry then moves to the end of the list.
        std::erase_if(track->plugins, [&](const kv::core::PluginInstance& p) { return p.instance_id == instance_id; });
        if (loaded) track->plugins.push_back(instance_of(j, false));
        out.push_back(kv::core::write_json(Json{{"event", "TRACK_CHANGED"}, {"track", kv::core::track_to_json_value(*track)}}));
        for (const auto& p : track->plugins) instance_ids.push_back(p.instance_id);
        const std::string name = "plugin:" + instance_id;
        kv::core::FxParams& fx = kv::core::insert_default_fx_params(state.track_fx_params, track_id);
        if (loaded) {
            // An instance already in the order keeps its place. With instance "7" and the order
            // [plugin:7, eq], a load changes nothing; without plugin:7 it is appended last.
            if (std::find(fx.fx_order.begin(), fx.fx_order.end(), name) == fx.fx_order.end()) fx.fx_order.push_back(name);
        } else {
            std::erase(fx.fx_order, name);
        }
        order = fx.fx_order;
        // An existing document keeps its other keys and only "fxOrder" is overwritten; a track
        // without one starts from an empty object.
        Json& doc = state.track_fx.try_emplace(track_id, Json::object()).first->second;
        if (doc.is_object()) doc["fxOrder"] = order;
        out.push_back(kv::core::write_json(Json{{"event", "TRACK_FX_CHANGED"}, {"track_id", track_id}, {"params", doc}}));
    }
    std::optional<kv::audio::RigSplit> split;
    if (rig) {
        // The blend is read against the length of the order after this change, not before it.
        if (const auto blend = kv::core::read_instrument_rig_blend(*rig, order.size())) {
            // rig_mode tells a split at 0 from no split: a split at 0 gives mode 1 with split_at
            // 0, no split gives mode 0 with split_at 0.
            split = kv::audio::RigSplit{.rig_mode = static_cast<std::uint8_t>(blend->split_at ? 1 : 0),
                                        .split_at = blend->split_at.value_or(0),
                                        .pre_fader_count = blend->pre_fader_count,
                                        .rig_gains = {blend->gain_a, blend->gain_b}};
        }
    }
    (void)kv::audio::try_send_cmd(
        commands, kv::audio::AudioCommand::InstallInsertLayout{
                      track_id, kv::audio::make_owned<kv::audio::InsertLayout>(
                                    kv::audio::build_insert_layout(order, instance_ids, split))});
    return out;
}

std::vector<std::string> instrument_report(kv::core::SessionState& session,
                                           const kv::audio::AudioCommandSenders& commands, const Json& j,
                                           bool loaded) {
    std::vector<std::string> out;
    const std::string track_id = j["track_id"].get<std::string>();
    const bool ok = ok_true(j);
    if (loaded && !ok) {
        (void)kv::audio::try_send_cmd(commands, kv::audio::AudioCommand::SetInstrumentPluginFlag{track_id, false});
    }
    bool was_loading = false;
    {
        std::lock_guard lock(session.mutex);
        // The loading mark goes even when the load failed or the track no longer exists, so the
        // track does not stay marked as loading.
        was_loading = session.state.instrument_loading_tracks.erase(track_id) > 0;
    }
    {
        std::lock_guard lock(session.mutex);
        kv::core::Track* track = kv::core::find_track(session.state, track_id);
        if (track == nullptr || (loaded && !ok)) {
            // Without a track change, the schedule is affected only if a loading mark was actually
            // removed.
            if (was_loading) kv::server::mark_schedule_dirty_via_waker(1);
            return out;
        }
        if (loaded) {
            track->instrument_plugin = instance_of(j, true);
        } else {
            track->instrument_plugin.reset();
        }
        out.push_back(kv::core::write_json(Json{{"event", "TRACK_CHANGED"}, {"track", kv::core::track_to_json_value(*track)}}));
    }
    // Runs after the lock's scope has closed, when the session already holds the new instrument
    // state.
    kv::server::mark_schedule_dirty_via_waker(1);
    return out;
}

}  // namespace

std::vector<std::string> apply_plugin_host_report(kv::core::SessionState& session,
                                                  const kv::audio::AudioCommandSenders& commands,
                                                  const std::string& text) {
    // With exceptions turned off, malformed text parses to a discarded value, which the object
    // check below rejects.
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return {};
    const std::string event = text_of(j, "event");
    const auto track = j.find("track_id");
    if (track == j.end() || !track->is_string()) return {};
    if (event == "PLUGIN_LOADED" || event == "PLUGIN_UNLOADED") {
        const auto instance = j.find("instance_id");
        if (instance == j.end() || !instance->is_string()) return {};
        return insert_report(session, commands, j, event == "PLUGIN_LOADED");
    }
    if (event == "INSTRUMENT_LOADED" || event == "INSTRUMENT_UNLOADED") {
        return instrument_report(session, commands, j, event == "INSTRUMENT_LOADED");
    }
    // Other events change nothing in the session, so no text has to precede them.
    return {};
}

}  // namespace kv::engine
