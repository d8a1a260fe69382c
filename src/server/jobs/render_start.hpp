// Export and bounce start: checks a render request, claims the render slot,
// prepares the transport and the capture, tells the recorder about the take
// and starts the render task (render_task.hpp) that plays the range and
// ends the capture; a change that would corrupt a running render ends it.
//
// Threads: start_render on any server thread (it never waits long); the
// render task on a thread of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/context/app_state.hpp"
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

// A change that would corrupt a running render (sample rate, buffer size,
// device or host, tempo, tempo map, time signature) ends it first, the way a
// STOP does: the render fails "cancelled", never reporting a file that does
// not hold its range as asked. A render still starting (its slot claimed,
// no render id yet) is cancelled by its own start once it has one, so every
// change after EXPORT_MIX or BOUNCE_TRACK ends the render alike. `change`
// names the command for the log. Does nothing without a render. Any
// non-real-time thread; never waits.
void cancel_render_for_change(const AppState& app, std::string_view change);

// True while a render with an export path holds the render slot (a bounce
// does not count). Any non-real-time thread; never waits.
[[nodiscard]] bool export_in_progress(const AppState& app);

// Brings the transport position up to date and broadcasts
// "TRANSPORT_CHANGED".
void announce_transport(const AppState& app, bool position_changed);

}  // namespace kv::server
