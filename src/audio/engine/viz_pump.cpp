#include "audio/engine/viz_pump.hpp"

#include <chrono>
#include <utility>

namespace kv::audio {

void run_viz_pump(VizPumpEnds ends, VizPublish publish) {
  for (;;) {
    auto next = ends.frames.recv_timeout(std::chrono::hours(24));
    if (!next) {
      if (next.error() == core::TryRecvError::Disconnected) break;
      continue;
    }
    VizBuffer filled = std::move(*next);
    if (publish) publish(std::vector<std::uint8_t>(filled.begin(), filled.end()));
    // A failed return (no receiver any more) frees the buffer here.
    (void)ends.free_buffers.try_send(std::move(filled));
  }
}

}  // namespace kv::audio
