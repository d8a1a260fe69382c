// LOAD_PLUGIN, UNLOAD_PLUGIN, SET_PLUGIN_PARAM, GET_PLUGIN_PARAMS,
// SAVE_PLUGIN_STATE and LOAD_PLUGIN_STATE: requests relayed to the plug-in
// host thread, which answers with its own events. LOAD_PLUGIN first refuses
// loads that cannot succeed.
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "audio/plugins/plugin_host_status.hpp"
#include "audio/plugins/quarantine.hpp"
#include "core/log/log.hpp"
#include "core/util/base64.hpp"
#include "core/util/engine_clock.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/plugin_arms.hpp"
#include "server/dispatch/plugin_relay.hpp"
#include "server/wire/plugin_editor_commands.hpp"
#include "server/wire/plugin_host_commands.hpp"

namespace kv::server {

namespace {

constexpr std::string_view kMasterTrack = "__master__";

std::string resolve_track(const std::optional<std::string>& track_id) {
    return track_id && !track_id->empty() ? *track_id : std::string(kMasterTrack);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string display_name(const std::string& path) {
    std::string stem = std::filesystem::path(path).stem().string();
    return stem.empty() ? path : stem;
}

nlohmann::json refusal(const action::LoadPlugin& c, const std::string& track) {
    return nlohmann::json{{"event", "PLUGIN_LOADED"}, {"ok", false},         {"path", c.path},
                          {"plugin_id", c.plugin_id}, {"track_id", track}, {"instance_id", c.instance_id}};
}

void arm_load_plugin(const AppState& app, const action::LoadPlugin& c) {
    const std::string track = resolve_track(c.track_id);
    if (auto busy = load_refusal_for_busy_host(audio::published_plugin_host_status().get(), c.path,
                                               core::engine_clock_ms())) {
        nlohmann::json ev = refusal(c, track);
        ev["format"] = c.format;
        ev["reason"] = "host_busy";
        ev["error"] = *busy;
        broadcast_event(app, ev);
        return;
    }
    if (auto entry = audio::find_quarantine_entry(c.path)) {
        nlohmann::json ev = refusal(c, track);
        ev["format"] = c.format;
        ev["reason"] = "quarantined";
        ev["error"] = fmt::format(
            "'{}' was quarantined after it {} ({}) — clear it in Settings → Plugins to try again",
            display_name(c.path), entry->reason == "timeout" ? "never finished loading" : "crashed while loading",
            entry->detail);
        broadcast_event(app, ev);
        return;
    }
    const double rate = current_sample_rate(app);
    audio::PluginHostKind kind{};
    if (ascii_iequals(c.format, "CLAP")) {
        kind = audio::PluginHostKind::LoadClapInsert;
    } else if (ascii_iequals(c.format, "VST3")) {
        kind = audio::PluginHostKind::LoadVst3Insert;
    } else {
        nlohmann::json ev = refusal(c, track);
        ev["error"] = fmt::format("realtime hosting for {} is not supported", c.format);
        broadcast_event(app, ev);
        return;
    }
    (void)send_plugin_host_command(app, audio::PluginHostCommand{.kind = kind,
                                                                 .sample_rate = rate,
                                                                 .track = track,
                                                                 .instance_id = c.instance_id,
                                                                 .path = c.path,
                                                                 .plugin_id = c.plugin_id});
}

void relay(const AppState& app, audio::PluginHostKind kind, const std::optional<std::string>& track_id,
           const std::string& instance_id) {
    (void)send_plugin_host_command(
        app, audio::PluginHostCommand{.kind = kind, .track = resolve_track(track_id), .instance_id = instance_id});
}

void arm_load_plugin_state(const AppState& app, const action::LoadPluginState& c) {
    const std::string track = resolve_track(c.track_id);
    auto bytes = core::decode_base64_strict(c.state);
    if (!bytes) {
        core::logger(core::LogTarget::ServerRoutes)
            .warn("LOAD_PLUGIN_STATE: bad base64 for {}/{}: {}", track, c.instance_id, bytes.error());
        return;
    }
    (void)send_plugin_host_command(app, audio::PluginHostCommand{.kind = audio::PluginHostKind::LoadState,
                                                                 .track = track,
                                                                 .instance_id = c.instance_id,
                                                                 .state = std::move(*bytes)});
}

}  // namespace

std::optional<std::string> load_refusal_for_busy_host(audio::PluginHostStatus* status, const std::string& path,
                                                      double now_ms) {
    if (status == nullptr) return std::nullopt;
    auto busy = audio::plugin_host_busy_status(*status, now_ms);
    if (!busy || !(busy->elapsed_ms > static_cast<double>(audio::kPluginLoadGraceMs)) || busy->path == path) {
        return std::nullopt;
    }
    return fmt::format(
        "'{}' has been loading for {:.0f} s and is holding the plugin host — nothing else can load until it "
        "finishes. Restart the engine to escape it; it will be quarantined on the way back up.",
        display_name(busy->path), busy->elapsed_ms / 1000.0);
}

bool run_plugin_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    using K = audio::PluginHostKind;
    switch (action.kind) {
        case EngineActionKind::LoadPlugin:
            return with_record<action::LoadPlugin>(action, [&](auto& c) { arm_load_plugin(app, c); });
        case EngineActionKind::UnloadPlugin:
            return with_record<action::UnloadPlugin>(
                action, [&](auto& c) { relay(app, K::UnloadInsert, c.track_id, c.instance_id); });
        case EngineActionKind::GetPluginParams:
            return with_record<action::GetPluginParams>(
                action, [&](auto& c) { relay(app, K::GetParams, c.track_id, c.instance_id); });
        case EngineActionKind::SavePluginState:
            return with_record<action::SavePluginState>(
                action, [&](auto& c) { relay(app, K::SaveState, c.track_id, c.instance_id); });
        case EngineActionKind::LoadPluginState:
            return with_record<action::LoadPluginState>(action, [&](auto& c) { arm_load_plugin_state(app, c); });
        case EngineActionKind::SetPluginParam:
            return with_record<action::SetPluginParam>(action, [&](auto& c) {
                (void)send_plugin_host_command(app, audio::PluginHostCommand{.kind = K::SetParam,
                                                                             .track = resolve_track(c.track_id),
                                                                             .instance_id = c.instance_id,
                                                                             .param_id = c.param_id,
                                                                             .value = c.value});
            });
        default: return false;
    }
}

}  // namespace kv::server
