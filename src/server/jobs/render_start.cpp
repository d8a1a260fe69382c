#include "server/jobs/render_start.hpp"

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"

namespace kv::server {
namespace {

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }

inline constexpr std::string_view kExportUnavailable = "offline export is not available in this engine yet";
inline constexpr std::string_view kBounceUnavailable = "track bounce is not available in this engine yet";

}  // namespace

void start_render(const AppState& app, RenderRequest request) {
    // No render can run yet, so the render slot stays empty and the
    // transport is left alone; the refusal is the honest answer.
    if (request.export_options) {
        broadcast_export_failed(app, request.request_id, kExportUnavailable);
    } else {
        broadcast_bounce_failed(app, request.request_id, request.track_id.value_or(std::string{}),
                                kBounceUnavailable);
    }
}

bool export_in_progress(const AppState& /*app*/) {
    // start_render never occupies the render slot yet.
    return false;
}

void broadcast_export_failed(const AppState& app, std::uint32_t request_id, std::string_view message) {
    log().warn("EXPORT_MIX #{} failed: {}", request_id, message);
    nlohmann::json event = {{"event", "EXPORT_FAILED"}, {"message", message}, {"request_id", request_id}};
    (void)app.event_tx.send(make_event_text(core::write_json(event)));
}

void broadcast_bounce_failed(const AppState& app, std::uint32_t request_id, std::string_view track_id,
                             std::string_view message) {
    log().warn("BOUNCE_TRACK #{} on '{}' failed: {}", request_id, track_id, message);
    nlohmann::json event = {
        {"event", "BOUNCE_FAILED"}, {"message", message}, {"request_id", request_id}, {"track_id", track_id}};
    (void)app.event_tx.send(make_event_text(core::write_json(event)));
}

}  // namespace kv::server
