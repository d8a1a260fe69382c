// The visualisation pump "kv-viz-pump": carries finished frames from the
// audio callback to the visualisation sink and gives each buffer back for
// reuse, so the audio side never allocates or waits for visualisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
//
// `readers` (none: always publish) counts the clients that read the frames.
// While it is 0 the pump sleeps on it instead of on the frame channel: the
// audio side then fills every buffer once and skips its frames (building
// nothing and waking nobody). Whoever raises the count must notify it; the
// pump then drops the frames queued meanwhile (old by now), gives their
// buffers back and publishes from the next frame on. A pump asleep on the
// count does not notice that the frame channel was disconnected.
// Not real-time; allocates the copies.
void run_viz_pump(VizPumpEnds ends, VizPublish publish,
                  std::shared_ptr<const std::atomic<std::uint32_t>> readers = nullptr);

}  // namespace kv::audio
