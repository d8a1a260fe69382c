// Export and bounce start: checks a render request, claims the render slot,
// prepares the transport and the capture, tells the recorder about the take
// and starts the render task that plays the range and ends the capture.
//
// Threads: start_render on any server thread (it never waits long); the
// render task on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/context/app_state.hpp"
#include "server/jobs/render_fence.hpp"
#include "server/jobs/render_plugin_reset.hpp"
#include "server/jobs/render_types.hpp"

namespace kv::server {

// The rendered range: start = max(start, 0); end = max(end, start) +
// max(tail, 0).
struct RenderRange {
    double start = 0.0;
    double end = 0.0;
};
[[nodiscard]] RenderRange render_range(const RenderRequest& request) noexcept;

// Whether an export can be written at `path`: the folder must exist and the
// file must be creatable or, when one stands there, open for writing. A file
// that stood there is left untouched; a probe file this check created is
// removed. Returns the refusal message, or none.
[[nodiscard]] std::optional<std::string> check_export_destination(const std::string& path);

// Starts an export (path present) or a bounce. Refusals are answered with
// "EXPORT_FAILED" or "BOUNCE_FAILED"; a started render ends with the take
// completion's event.
void start_render(const AppState& app, RenderRequest request);

// How long a render waits for the output stream it resumed (or that is
// being built), and for the audio side to open its window once it plays,
// before it fails with the reason.
inline constexpr std::chrono::milliseconds kRenderStreamWait{5000};
// How long a render waits for an output stream whose build is under way: a
// loaded JACK server may refuse the engine's client for seconds before it
// lets it in. A build that ends without a stream fails the render at once.
inline constexpr std::chrono::milliseconds kRenderStreamBuildLimit{60000};
inline constexpr std::chrono::milliseconds kRenderOpenLimit{10000};

// A change that would corrupt a running render (sample rate, buffer size,
// device or host, tempo, tempo map, time signature) ends it first, the way a
// STOP does: the render fails "cancelled", never reporting a file that does
// not hold its range as asked. `change` names the command for the log. Does
// nothing without a started render. Any non-real-time thread; never waits.
void cancel_render_for_change(const AppState& app, std::string_view change);

// True while a render with an export path holds the render slot (a bounce
// does not count). Any non-real-time thread; never waits.
[[nodiscard]] bool export_in_progress(const AppState& app);

// What the render task needs.
struct RenderTaskArgs {
    double start_beats = 0.0;
    double stop_beats = 0.0;
    double loop_start = 0.0;
    double loop_end = 0.0;
    bool loop_enabled = false;
    std::uint32_t render_id = 0;
    std::uint32_t request_id = 0;
    bool is_export = false;
    // What the render's set-up gave the audio thread, to give it again to a
    // stream built after it (a new context starts without it).
    bool capture_master = true;
    std::string capture_track;
    bool strip_capture = false;
    std::uint64_t setup_stream = 0;  // the stream count when the set-up was sent
    std::string capture_folder;      // where the recorder writes the capture, for a failure's message
    std::chrono::milliseconds fence_limit = kRenderFenceLimit;
    std::chrono::milliseconds plugin_reset_limit = kRenderPluginResetLimit;
};

// Resumes suspended streams (or waits for one being built) and fails with
// the reason when none runs within kRenderStreamWait; waits for the
// schedule builder; resets the hosted plug-ins (failing with the reason
// when the plug-in host does not answer within plugin_reset_limit); starts
// the transport while the render is still current, follows the audio
// thread's position and at the stop beat ends the capture and stops the
// transport (reporting "EXPORT_PROGRESS" every 20th 5 ms poll of an
// export). A render overtaken by another transport
// command, taken out of "recording", whose stream ended or was replaced, or
// whose window never opened within kRenderOpenLimit is marked cancelled
// instead; one whose capture the recorder could not write is ended at once
// with that failure. Either way the capture target is cleared and looping restored;
// then it gives the take completion time to empty the slot and empties it
// itself, with a failure event, when no take came. Blocks.
void render_task(AppState app, RenderTaskArgs args);

// Brings the transport position up to date and broadcasts
// "TRANSPORT_CHANGED".
void announce_transport(const AppState& app, bool position_changed);

}  // namespace kv::server
