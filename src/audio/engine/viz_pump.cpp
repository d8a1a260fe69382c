/*
 * Loops between two sleeps, on the reader count while nobody reads and on the frame channel
 * otherwise, and returns each buffer after use.
 */
#include "audio/engine/viz_pump.hpp"

#include <chrono>
#include <utility>

namespace kv::audio {

void run_viz_pump(VizPumpEnds ends, VizPublish publish, std::shared_ptr<const std::atomic<std::uint32_t>> readers) {
  for (;;) {
    if (readers && readers->load(std::memory_order_acquire) == 0) {
      readers->wait(0, std::memory_order_acquire);
      while (auto stale = ends.frames.try_recv()) (void)ends.free_buffers.try_send(std::move(*stale));
      // Checks the count again, since it may have dropped back to 0 during the drain.
      continue;
    }
    auto next = ends.frames.recv_timeout(std::chrono::hours(24));
    if (!next) {
      if (next.error() == core::TryRecvError::Disconnected) break;
      continue;
    }
    VizBuffer filled = std::move(*next);
    // Publishes a copy so that `filled` keeps its capacity for reuse.
    if (publish) publish(std::vector<std::uint8_t>(filled.begin(), filled.end()));
    // A failed return (no receiver any more) frees the buffer here.
    (void)ends.free_buffers.try_send(std::move(filled));
  }
}

}  // namespace kv::audio
