// The visualisation pump "kv-viz-pump": carries finished frames from the
// audio callback to the visualisation sink and gives each buffer back for
// reuse, so the audio side never allocates or waits for visualisation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "audio/engine/viz_frame.hpp"

namespace kv::audio {

// Takes ownership of one frame copy and makes it the newest visualisation
// frame (dropping it when nobody reads). Must not block for long.
using VizPublish = std::function<void(std::vector<std::uint8_t>)>;

// Thread body: for every filled buffer, publishes a copy of exactly its
// length, then sends the buffer back on the free channel without blocking
// (freeing it when that fails). Returns when the frame channel is
// disconnected and empty; frames still queued are published first.
// Not real-time; allocates the copies.
void run_viz_pump(VizPumpEnds ends, VizPublish publish);

}  // namespace kv::audio
