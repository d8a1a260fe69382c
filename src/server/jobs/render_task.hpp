// The render task: a started export or bounce from its set-up to its end.
// It brings up the output stream the render plays through, waits at the
// render's fence, resets the hosted plug-ins, starts the transport, follows
// the position to the stop beat and cleans up whatever the outcome; the
// take completion then reports the render.
//
// Threads: render_task on a thread of its own (it blocks for the render);
// stop_render on any non-real-time thread (never waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/context/app_state.hpp"
#include "server/jobs/render_fence.hpp"
#include "server/jobs/render_plugin_reset.hpp"

namespace kv::server {

// How long a render waits for the output stream it resumed (or that is
// being built), and for the audio side to open its window once it plays,
// before it fails with the reason.
inline constexpr std::chrono::milliseconds kRenderStreamWait{5000};
// How long a render waits for an output stream whose build is under way: a
// loaded JACK server may refuse the engine's client for seconds before it
// lets it in. A build that ends without a stream fails the render at once.
inline constexpr std::chrono::milliseconds kRenderStreamBuildLimit{60000};
inline constexpr std::chrono::milliseconds kRenderOpenLimit{10000};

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

// Ends a render the way a STOP does (the capture epoch given up, the
// transport stopped and announced), with `failure` as its reason when it is
// not a plain "cancelled". True when the render was still running.
bool stop_render(const AppState& app, std::uint32_t request_id, std::uint32_t render_id,
                 std::optional<std::string> failure);

}  // namespace kv::server
