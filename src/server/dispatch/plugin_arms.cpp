// LOAD_PLUGIN, UNLOAD_PLUGIN, SET_PLUGIN_PARAM, GET_PLUGIN_PARAMS,
// SAVE_PLUGIN_STATE, LOAD_PLUGIN_STATE and the four editor commands (open,
// close, pin, capture): requests relayed to the plug-in
// host thread, which answers with its own events. LOAD_PLUGIN first refuses
// loads that cannot succeed. SET_PLUGIN_BYPASS and REORDER_PLUGINS never
// involve the host thread: they change the session and the audio side's
// strips. GET_ and CLEAR_PLUGIN_QUARANTINE read and clear the quarantine
// list and broadcast it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "audio/engine/owned.hpp"
#include "core/fxparams/fx_params.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "core/util/base64.hpp"
#include "core/util/engine_clock.hpp"
#include "plugins/plugin_host_status.hpp"
#include "plugins/quarantine.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/plugin_arms.hpp"
#include "server/dispatch/plugin_relay.hpp"
#include "server/jobs/plugin_scan_jobs.hpp"
#include "server/wire/orchestra_device_commands.hpp"
#include "server/wire/plugin_editor_commands.hpp"
#include "server/wire/plugin_host_commands.hpp"
#include "server/wire/track_midi_commands.hpp"

namespace kv::server {

namespace {

// Track id used when a command names no track. Reordering compares against it to leave out the
// insert-order part, so the value has to be the same wherever the master is meant.
constexpr std::string_view kMasterTrack = "__master__";

// A missing track_id and an empty one both mean the master, so "" never reaches the session lookup
// or the plug-in host as an id of its own.
std::string resolve_track(const std::optional<std::string>& track_id) {
    return track_id && !track_id->empty() ? *track_id : std::string(kMasterTrack);
}

// Compares format names without regard to case, so "vst3" and "VST3" choose the same loader.
// Lengths are compared first, which keeps the index valid for both views.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative value, which a plain char
        // above 127 can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The file name without its directory and last extension: "/plugins/Foo.vst3" gives "Foo". A path
// ending in a separator has no stem, so the whole path is returned and a message never shows an
// empty name.
std::string display_name(const std::string& path) {
    std::string stem = std::filesystem::path(path).stem().string();
    return stem.empty() ? path : stem;
}

// Only the reason "timeout" is worded as a load that never finished; any other reason reads as a
// crash. The entry's detail goes in unchanged, in brackets.
std::string quarantine_message(const std::string& path, const plugins::QuarantineEntry& entry) {
    return fmt::format("'{}' was quarantined after it {} ({}) — clear it in Settings → Plugins to try again",
                       display_name(path), entry.reason == "timeout" ? "never finished loading" : "crashed while loading",
                       entry.detail);
}

// The fields common to the refusals of an insert load; callers add "error" and, where they have
// them, "reason" and "format". The track is passed in already resolved, so a load sent without a
// track_id is answered with "__master__".
nlohmann::json refusal(const action::LoadPlugin& c, const std::string& track) {
    return nlohmann::json{{"event", "PLUGIN_LOADED"}, {"ok", false},         {"path", c.path},
                          {"plugin_id", c.plugin_id}, {"track_id", track}, {"instance_id", c.instance_id}};
}

// Runs its checks from the host's state to the command's own: busy host, quarantine, then format.
// Each refusal broadcasts one PLUGIN_LOADED with ok false and returns, so a refused load never
// reaches the host thread. A load that passes gets no event from here.
void arm_load_plugin(const AppState& app, const action::LoadPlugin& c) {
    const std::string track = resolve_track(c.track_id);
    // The published status is held by a temporary that lasts until this call returns; the refusal
    // text is a string of its own, so nothing read later depends on the status still being there.
    if (auto busy = load_refusal_for_busy_host(plugins::published_plugin_host_status().get(), c.path,
                                               core::engine_clock_ms())) {
        nlohmann::json ev = refusal(c, track);
        ev["format"] = c.format;
        ev["reason"] = "host_busy";
        ev["error"] = *busy;
        broadcast_event(app, ev);
        return;
    }
    // Tested before the format, so a quarantined path is reported as quarantined even when its
    // format could not be hosted either.
    if (auto entry = quarantined_before_load(c.path, c.format)) {
        nlohmann::json ev = refusal(c, track);
        ev["format"] = c.format;
        ev["reason"] = "quarantined";
        ev["error"] = quarantine_message(c.path, *entry);
        broadcast_event(app, ev);
        return;
    }
    const double rate = current_sample_rate(app);
    plugins::PluginHostKind kind{};
    if (ascii_iequals(c.format, "CLAP")) {
        kind = plugins::PluginHostKind::LoadClapInsert;
    } else if (ascii_iequals(c.format, "VST3")) {
        kind = plugins::PluginHostKind::LoadVst3Insert;
    } else {
        // This refusal carries no "reason" or "format" field, only the text, unlike the two above;
        // a client that switches on "reason" must allow for its absence.
        nlohmann::json ev = refusal(c, track);
        ev["error"] = fmt::format("realtime hosting for {} is not supported", c.format);
        broadcast_event(app, ev);
        return;
    }
    (void)send_plugin_host_command(app, plugins::PluginHostCommand{.kind = kind,
                                                                 .sample_rate = rate,
                                                                 .track = track,
                                                                 .instance_id = c.instance_id,
                                                                 .path = c.path,
                                                                 .plugin_id = c.plugin_id});
}

// For host requests that need nothing beyond a track and an instance: unload, get params, close,
// capture and save. Requests with further fields build their command in place.
void relay(const AppState& app, plugins::PluginHostKind kind, const std::optional<std::string>& track_id,
           const std::string& instance_id) {
    (void)send_plugin_host_command(
        app, plugins::PluginHostCommand{.kind = kind, .track = resolve_track(track_id), .instance_id = instance_id});
}

void arm_load_plugin_state(const AppState& app, const action::LoadPluginState& c) {
    const std::string track = resolve_track(c.track_id);
    // Decoded here, so the host thread receives raw bytes and malformed text stops at this point.
    // That failure is only logged: no event is broadcast and the host is sent nothing.
    auto bytes = core::decode_base64_strict(c.state);
    if (!bytes) {
        core::logger(core::LogTarget::ServerRoutes)
            .warn("LOAD_PLUGIN_STATE: bad base64 for {}/{}: {}", track, c.instance_id, bytes.error());
        return;
    }
    (void)send_plugin_host_command(app, plugins::PluginHostCommand{.kind = plugins::PluginHostKind::LoadState,
                                                                 .track = track,
                                                                 .instance_id = c.instance_id,
                                                                 .state = std::move(*bytes)});
}

// Serialises the track as it stands, so it has to be called after the change and, since the
// callers pass a reference into the session, while they hold the session's lock.
void broadcast_track_changed(const AppState& app, const core::Track& t) {
    broadcast_event(app, {{"event", "TRACK_CHANGED"}, {"track", core::track_to_json_value(t)}});
}

// Updates the session's copy under the lock, then tells the audio side once the lock is released.
// TRACK_CHANGED goes out only when both track and instance were found.
void arm_set_plugin_bypass(const AppState& app, const action::SetPluginBypass& c) {
    const std::string track = resolve_track(c.track_id);
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Track* t = core::find_track(app.engine_state->state, track)) {
            for (core::PluginInstance& p : t->plugins) {
                if (p.instance_id != c.instance_id) continue;
                p.bypassed = c.bypassed;
                broadcast_track_changed(app, *t);
                // Only the first instance with this id is changed, so one command causes at most
                // one TRACK_CHANGED.
                break;
            }
        }
    }
    // Sent for an unknown track or instance too: the strip may know it.
    send_command(app, audio::AudioCommand::SetPluginBypass{track, c.instance_id, c.bypassed});
}

// Counterpart of the insert refusal for a track's instrument. The track id is used as sent, with
// no fallback to the master, and the error text is required because it is the one field present in
// every refusal.
nlohmann::json instrument_refusal(const action::SetTrackInstrumentPlugin& c, std::string error) {
    return nlohmann::json{{"event", "INSTRUMENT_LOADED"}, {"ok", false},           {"path", c.path},
                          {"plugin_id", c.plugin_id},     {"track_id", c.track_id}, {"error", std::move(error)}};
}

// Keeps two records of the same fact in step: the audio side's flag and the session's collection
// of loading tracks. Change them through here only, since setting one alone would leave the two in
// disagreement.
void mark_instrument_loading(const AppState& app, const std::string& track_id, bool loading) {
    send_command(app, audio::AudioCommand::SetInstrumentPluginFlag{track_id, loading});
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& tracks = app.engine_state->state.instrument_loading_tracks;
        if (loading) {
            tracks.insert(track_id);
        } else {
            tracks.erase(track_id);
        }
    }
    // Asked for after the session has changed and its lock is released, so a rebuild that starts
    // at once already finds the new state.
    request_schedule_rebuild(app, kDirtyClips);
}

// Once the track is marked as loading, each way out that fails must clear the mark and broadcast
// INSTRUMENT_LOADED with ok false, or clients would be left with an INSTRUMENT_LOADING that
// nothing ends. A new early return below the mark needs both steps.
void arm_set_track_instrument_plugin(const AppState& app, const action::SetTrackInstrumentPlugin& c) {
    // Checked before the track is marked, so a quarantined plug-in causes no INSTRUMENT_LOADING
    // event and there is no mark to undo.
    if (auto entry = quarantined_before_load(c.path, c.format)) {
        nlohmann::json ev = instrument_refusal(c, quarantine_message(c.path, *entry));
        ev["reason"] = "quarantined";
        broadcast_event(app, ev);
        return;
    }
    // Marked before the host is asked, so the mark cannot arrive after the outcome of a quick load
    // and overwrite it.
    mark_instrument_loading(app, c.track_id, true);
    broadcast_event(app, {{"event", "INSTRUMENT_LOADING"},
                          {"track_id", c.track_id},
                          {"path", c.path},
                          {"format", c.format},
                          {"name", display_name(c.path)}});
    plugins::PluginHostKind kind{};
    if (ascii_iequals(c.format, "CLAP")) {
        kind = plugins::PluginHostKind::LoadClapInstrument;
    } else if (ascii_iequals(c.format, "VST3")) {
        kind = plugins::PluginHostKind::LoadVst3Instrument;
    } else {
        // The format is examined only after the announcement, so for an unsupported one clients
        // see INSTRUMENT_LOADING followed directly by the refusal.
        mark_instrument_loading(app, c.track_id, false);
        broadcast_event(app, instrument_refusal(c, fmt::format("realtime hosting for {} is not supported", c.format)));
        return;
    }
    const bool sent = send_plugin_host_command(app, plugins::PluginHostCommand{.kind = kind,
                                                                             .sample_rate = current_sample_rate(app),
                                                                             .track = c.track_id,
                                                                             .path = c.path,
                                                                             .plugin_id = c.plugin_id});
    // The mark stays set on success: the load is only queued at this point, and its outcome is not
    // known here.
    if (sent) return;
    mark_instrument_loading(app, c.track_id, false);
    broadcast_event(app, instrument_refusal(c, "plugin host is unavailable"));
}

// Clears the session's instrument, then the loading mark, then asks the host to unload. The last
// two steps do not depend on the track being found, and clearing the mark also covers a track
// whose load was still under way.
void arm_clear_track_instrument_plugin(const AppState& app, const action::ClearTrackInstrumentPlugin& c) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Track* t = core::find_track(app.engine_state->state, c.track_id)) {
            t->instrument_plugin.reset();
            broadcast_track_changed(app, *t);
        }
    }
    mark_instrument_loading(app, c.track_id, false);
    (void)send_plugin_host_command(
        app, plugins::PluginHostCommand{.kind = plugins::PluginHostKind::UnloadInstrument, .track = c.track_id});
}

}  // namespace

// Puts the listed instances first, in the order given, and the unlisted ones after them in their
// old order: a, b, c with order c, a gives c, a, b. Ids that match nothing are skipped, so no
// instance is lost or invented whatever the client sends.
std::vector<core::PluginInstance> reorder_plugin_list(std::vector<core::PluginInstance> old,
                                                      const std::vector<std::string>& order) {
    std::vector<core::PluginInstance> out;
    out.reserve(old.size());
    std::vector<bool> moved(old.size(), false);
    for (const std::string& id : order) {
        for (std::size_t k = 0; k < old.size(); ++k) {
            // The moved test has to come first: a moved-from entry's id is unspecified and must
            // not be compared. It also makes a repeated id in the order find nothing the second
            // time, unless two instances share that id.
            if (moved[k] || old[k].instance_id != id) continue;
            out.push_back(std::move(old[k]));
            moved[k] = true;
            break;
        }
    }
    for (std::size_t k = 0; k < old.size(); ++k) {
        if (!moved[k]) out.push_back(std::move(old[k]));
    }
    return out;
}

// Refills the plug-in places of the insert order from the new order and leaves the other entries
// where they are: eq, plugin:a, comp, plugin:b with order b, a gives eq, plugin:b, comp, plugin:a.
// Plug-in places beyond the end of the order are dropped.
std::vector<std::string> reorder_fx_order_names(const std::vector<std::string>& old,
                                                const std::vector<std::string>& order) {
    constexpr std::string_view kPrefix = "plugin:";
    std::vector<std::string> walked;
    std::size_t next = 0;
    for (const std::string& name : old) {
        if (!name.starts_with(kPrefix)) {
            walked.push_back(name);
        } else if (next < order.size()) {
            walked.push_back(std::string(kPrefix) + order[next++]);
        }
    }
    // Ids still unused had no plug-in place in the old list, so they go at the end: eq alone with
    // order a, b gives eq, plugin:a, plugin:b.
    for (; next < order.size(); ++next) walked.push_back(std::string(kPrefix) + order[next]);
    // Only the first of each plug-in entry stays; other entries always do.
    std::vector<std::string> out;
    for (std::string& name : walked) {
        // Searching the output built so far keeps the earliest position: plugin:a, eq, plugin:a
        // becomes plugin:a, eq.
        if (name.starts_with(kPrefix) && std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
    }
    return out;
}

namespace {

// Reorders the session's plug-in list, then the track's insert order, and last sends the audio
// side the order. The master skips the middle step, so it gets no TRACK_FX_CHANGED and no layout
// refresh from here.
void arm_reorder_plugins(const AppState& app, const action::ReorderPlugins& c) {
    const std::string track = resolve_track(c.track_id);
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Track* t = core::find_track(app.engine_state->state, track)) {
            t->plugins = reorder_plugin_list(std::move(t->plugins), c.order);
            broadcast_track_changed(app, *t);
        }
    }
    if (track != kMasterTrack) {
        nlohmann::json event;
        {
            std::lock_guard lock(app.engine_state->mutex);
            auto& state = app.engine_state->state;
            core::FxParams& params = core::insert_default_fx_params(state.track_fx_params, track);
            params.fx_order = reorder_fx_order_names(params.fx_order, c.order);
            // An existing document is kept, and only its fxOrder is replaced so that it agrees
            // with the typed parameters set just above. A document that is not an object is left
            // as it is, because indexing it by key would throw.
            auto [doc, created] = state.track_fx.try_emplace(track, nlohmann::json::object());
            if (doc->second.is_object()) doc->second["fxOrder"] = params.fx_order;
            event = {{"event", "TRACK_FX_CHANGED"}, {"track_id", track}, {"params", doc->second}};
        }
        // The event was filled in under the lock and owns its data, so it can be broadcast after
        // the lock is released.
        broadcast_event(app, event);
        refresh_insert_layout(app, track);
    }
    send_command(app, audio::AudioCommand::ReorderPlugins{
                          track, audio::make_owned<std::vector<std::string>>(c.order)});
}

}  // namespace

// Refuses only when another path has been loading for longer than the grace time. No published
// status, an idle host, a load still within the grace time, or a request for the very path being
// loaded all return nullopt, and the load goes ahead. The time is passed in, so the result depends
// only on the arguments.
std::optional<std::string> load_refusal_for_busy_host(plugins::PluginHostStatus* status, const std::string& path,
                                                      double now_ms) {
    if (status == nullptr) return std::nullopt;
    auto busy = plugins::plugin_host_busy_status(*status, now_ms);
    if (!busy || !(busy->elapsed_ms > static_cast<double>(plugins::kPluginLoadGraceMs)) || busy->path == path) {
        return std::nullopt;
    }
    // Milliseconds become whole seconds: 12400 ms reads as "12 s".
    return fmt::format(
        "'{}' has been loading for {:.0f} s and is holding the plugin host — nothing else can load until it "
        "finishes. Restart the engine to escape it; it will be quarantined on the way back up.",
        display_name(busy->path), busy->elapsed_ms / 1000.0);
}

// With a path it asks the list to clear that path, without one it passes nullopt. The event is
// built from the list after the clearing, so it shows what remains, even when nothing was removed.
nlohmann::json clear_plugin_quarantine(plugins::QuarantineList& list, const std::optional<std::string>& path) {
    const std::size_t removed = list.clear(path ? std::optional<std::string_view>(*path) : std::nullopt);
    core::logger(core::LogTarget::ServerRoutes)
        .info("plugin quarantine: released {} entr{}", removed, removed == 1 ? "y" : "ies");
    return plugins::plugin_quarantine_event(list.list());
}

// Returns false for a kind that is not handled here. Most kinds go through with_record, which
// hands the lambda the command's record; reading the quarantine needs no record, so that case
// broadcasts and returns true itself.
bool run_plugin_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    using K = plugins::PluginHostKind;
    switch (action.kind) {
        case EngineActionKind::LoadPlugin:
            return with_record<action::LoadPlugin>(action, [&](auto& c) { arm_load_plugin(app, c); });
        case EngineActionKind::UnloadPlugin:
            return with_record<action::UnloadPlugin>(
                action, [&](auto& c) { relay(app, K::UnloadInsert, c.track_id, c.instance_id); });
        case EngineActionKind::GetPluginParams:
            return with_record<action::GetPluginParams>(
                action, [&](auto& c) { relay(app, K::GetParams, c.track_id, c.instance_id); });
        case EngineActionKind::OpenPluginEditor:
            // Without a host_window the host thread takes the active window
            // of another process as the owner.
            return with_record<action::OpenPluginEditor>(action, [&](auto& c) {
                (void)send_plugin_host_command(app, plugins::PluginHostCommand{.kind = K::OpenEditor,
                                                                             .track = resolve_track(c.track_id),
                                                                             .instance_id = c.instance_id,
                                                                             .owner_window = c.host_window});
            });
        case EngineActionKind::ClosePluginEditor:
            return with_record<action::ClosePluginEditor>(
                action, [&](auto& c) { relay(app, K::CloseEditor, c.track_id, c.instance_id); });
        case EngineActionKind::SetPluginEditorPinned:
            return with_record<action::SetPluginEditorPinned>(action, [&](auto& c) {
                (void)send_plugin_host_command(app, plugins::PluginHostCommand{.kind = K::PinEditor,
                                                                             .track = resolve_track(c.track_id),
                                                                             .instance_id = c.instance_id,
                                                                             .pinned = c.pinned});
            });
        case EngineActionKind::CapturePluginEditor:
            return with_record<action::CapturePluginEditor>(
                action, [&](auto& c) { relay(app, K::CaptureEditor, c.track_id, c.instance_id); });
        case EngineActionKind::SavePluginState:
            return with_record<action::SavePluginState>(
                action, [&](auto& c) { relay(app, K::SaveState, c.track_id, c.instance_id); });
        case EngineActionKind::LoadPluginState:
            return with_record<action::LoadPluginState>(action, [&](auto& c) { arm_load_plugin_state(app, c); });
        case EngineActionKind::SetPluginParam:
            return with_record<action::SetPluginParam>(action, [&](auto& c) {
                (void)send_plugin_host_command(app, plugins::PluginHostCommand{.kind = K::SetParam,
                                                                             .track = resolve_track(c.track_id),
                                                                             .instance_id = c.instance_id,
                                                                             .param_id = c.param_id,
                                                                             .value = c.value});
            });
        case EngineActionKind::SetTrackInstrumentPlugin:
            return with_record<action::SetTrackInstrumentPlugin>(
                action, [&](auto& c) { arm_set_track_instrument_plugin(app, c); });
        case EngineActionKind::ClearTrackInstrumentPlugin:
            return with_record<action::ClearTrackInstrumentPlugin>(
                action, [&](auto& c) { arm_clear_track_instrument_plugin(app, c); });
        case EngineActionKind::SetPluginBypass:
            return with_record<action::SetPluginBypass>(action, [&](auto& c) { arm_set_plugin_bypass(app, c); });
        case EngineActionKind::ReorderPlugins:
            return with_record<action::ReorderPlugins>(action, [&](auto& c) { arm_reorder_plugins(app, c); });
        case EngineActionKind::GetPluginQuarantine:
            broadcast_event(app, plugins::plugin_quarantine_event());
            return true;
        case EngineActionKind::ClearPluginQuarantine:
            return with_record<action::ClearPluginQuarantine>(action, [&](auto& c) {
                // Works on the process-wide list and broadcasts the result, so every client's view
                // of the quarantine is renewed, not just the sender's.
                broadcast_event(app, clear_plugin_quarantine(plugins::process_quarantine(), c.path));
            });
        default: return false;
    }
}

}  // namespace kv::server
