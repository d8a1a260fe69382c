// The hand-over from the BOUNCE_TRACK and EXPORT_MIX commands to the offline
// render. The dispatcher validates what it owns (a blank export path) and
// passes everything else here unchanged; the render start answers its own
// refusals with "EXPORT_FAILED" or "BOUNCE_FAILED" and otherwise stops the
// transport, occupies the render slot and starts the render task.
//
// The offline render is not part of this engine yet: every request is
// refused with its failure event, so a client never waits for a file that
// will not come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/context/app_state.hpp"

namespace kv::server {

struct ExportOptions {
    std::string path;
    bool write_file = true;  // always set by EXPORT_MIX; travels with the path into the render slot
    std::uint16_t bit_depth = 24;
    bool normalize = false;
    bool dither = false;
};

// Either a bounce (track_id present, export absent) or an export of the mix.
struct RenderRequest {
    std::optional<std::string> track_id;
    bool with_fx = false;
    std::optional<ExportOptions> export_options;
    double start_beats = 0.0;
    double end_beats = 0.0;
    double tail_beats = 0.0;
    std::uint32_t request_id = 0;
};

// Starts the render or refuses it with its failure event. Never waits.
// Dispatcher tasks; allocates.
void start_render(const AppState& app, RenderRequest request);

// True while a render with an export path holds the render slot (a bounce
// does not count). Any non-real-time thread; never waits.
[[nodiscard]] bool export_in_progress(const AppState& app);

// WARN "EXPORT_MIX #{} failed: {}" and {"event":"EXPORT_FAILED",
// "message":..,"request_id":..} to every client. Any non-real-time thread.
void broadcast_export_failed(const AppState& app, std::uint32_t request_id, std::string_view message);

// WARN "BOUNCE_TRACK #{} on '{}' failed: {}" and {"event":"BOUNCE_FAILED",
// "message":..,"request_id":..,"track_id":..} to every client.
void broadcast_bounce_failed(const AppState& app, std::uint32_t request_id, std::string_view track_id,
                             std::string_view message);

}  // namespace kv::server
