/*
 * Builds the replies of the plain routes and keeps the engine.pid record. The health report only
 * reads atomics and fixed values, while the panic and shutdown routes change shared engine state
 * through the transport, the output owner and the shutdown signal. The pid functions form a pair:
 * what write_engine_pid stores, read_engine_pid gets back through parse_engine_pid.
 */
#include "server/http/routes.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"
#include "server/caps/capabilities.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/transport_tasks.hpp"

namespace kv::server {
namespace {

spdlog::logger& routes_log() { return core::logger(core::LogTarget::ServerRoutes); }

bool flag(const std::atomic<std::uint8_t>& f) { return f.load(std::memory_order_acquire) != 0; }

}  // namespace

std::string health_body(const AppState& app, bool origin_ok, double now_ms, std::uint32_t pid) {
    const core::ObserverState& obs = *app.observer;
    const double hb = obs.heartbeat_ms.load(std::memory_order_acquire);
    nlohmann::json age = nullptr;
    // The age stays null until a heartbeat above 0 is stored. With a heartbeat of 1000, a clock of
    // 1250 gives 250, and a clock of 990 gives 0 rather than a negative age.
    if (hb > 0.0) {
        const double a = std::max(now_ms - hb, 0.0);
        if (std::isfinite(a)) age = a;
    }
    nlohmann::json body = nlohmann::json::object();
    body["ok"] = true;
    body["name"] = "kv-engine";
    body["version"] = std::string(kEngineVersion);
    body["pid"] = pid;
    body["caps"] = core::plugin_hosting_features_json(app.hosting);
    body["audio"] = {
        {"ready", flag(obs.ready)},
        {"initializing", flag(obs.initializing)},
        {"playing", flag(obs.playing_flag)},
        {"heartbeat_age_ms", std::move(age)},
    };
    body["origin_ok"] = origin_ok;
    return core::write_json(body);
}

std::string panic_route(const AppState& app) {
    routes_log().warn("PANIC requested over HTTP — stopping transport and releasing output");
    // Announced also when the transport was already stopped: every client
    // sees it come to rest.
    pause_transport(app, /*announce=*/true);
    bool released = false;
    {
        // Reading and clearing the claim under one lock means that of two concurrent calls only
        // one sees it set and announces the release. The lock ends before the broadcast.
        std::lock_guard lock(app.output_owner->mutex);
        released = app.output_owner->value.claimed;
        app.output_owner->value.claimed = false;
    }
    if (released) {
        set_output_claimed(app, false);
        broadcast_event(app, {{"event", "NATIVE_OUTPUT_OWNER_CHANGED"}, {"owned", false}});
    }
    nlohmann::json body = {{"ok", true}, {"released_output", released}};
    return core::write_json(body);
}

std::string shutdown_route(const AppState& app) {
    routes_log().info("Shutdown requested over HTTP");
    // Announced before the signal is raised, since raising it starts the engine's shutdown.
    broadcast_event(app, {{"event", "ENGINE_SHUTTING_DOWN"}});
    pause_transport(app, /*announce=*/false);
    core::raise_shutdown(*app.observer, *app.shutdown_notifier);
    return core::write_json(nlohmann::json{{"ok", true}});
}

// " +123\n" gives 123. "12a" fails because parsing stops before the end, and 4294967296 fails as
// out of range.
std::optional<std::uint32_t> parse_engine_pid(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    // from_chars accepts a leading '-' for signed types only; digits checked.
    return value;
}

void write_engine_pid(const std::filesystem::path& dir, std::uint32_t pid) {
    std::error_code ec;
    // The error_code overload does not throw; if the folder is missing afterwards, opening the
    // file fails and the function returns.
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(dir / "engine.pid", std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << pid;
}

// A missing file and an empty one both give nullopt, the latter through the parser.
std::optional<std::uint32_t> read_engine_pid(const std::filesystem::path& dir) {
    std::ifstream in(dir / "engine.pid", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_engine_pid(ss.str());
}

}  // namespace kv::server
