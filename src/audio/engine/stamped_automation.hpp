// Automation values of a running render, applied on the audio thread at the
// block that holds their beat.
//
// While a render captures, the automation task sends its values ahead of
// the playhead, each stamped with the beat it belongs to and the render it
// was computed for, in rising beat order; horizon records say how far it has
// sent. The render entry applies a value at the start of the pass whose
// frames reach its beat, so it is at most one block early and never late
// while the task keeps ahead. When the task falls behind (a value arrives
// for a beat already captured, or a captured pass reaches past everything
// sent) the render is marked late at that block's take frame, and fails
// instead of being reported done. Values of another render, or of one no
// longer armed, are retired unused. Live playback keeps the general
// channel.
//
// One link per process, like the recorder's flags: the automation task
// holds the only sender, the audio thread of the stream that runs the only
// receiver and the state beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "audio/engine/audio_command.hpp"
#include "core/channel/bounded.hpp"

namespace kv::audio {

struct StampedAutomation {
  double beat = 0.0;
  std::uint32_t render_id = 0;  // the render's capture generation
  bool horizon = false;         // no command: every value before `beat` has been sent
  AudioCommand command;
};

// Room for about half a second of values of a few hundred moving lanes.
inline constexpr std::size_t kStampedAutomationCapacity = 4096;
// Records taken from the channel in one pass at most.
inline constexpr std::uint32_t kStampedDrainPerPass = 1024;

// The audio thread's side.
struct StampedAutomationState {
  std::optional<StampedAutomation> waiting;  // taken, not yet due
  std::uint32_t render_id = 0;               // the capture generation the fields below belong to
  bool stamped = false;                      // the render's values come stamped
  // The highest beat the channel has brought for the render: every value
  // before it has arrived.
  double known_through = -std::numeric_limits<double>::infinity();
  // The last captured frame's beat (NaN before the first captured pass).
  double rendered_through = std::numeric_limits<double>::quiet_NaN();
};

struct StampedAutomationLink {
  StampedAutomationLink() {
    auto [tx, rx] = core::bounded_channel<StampedAutomation>(kStampedAutomationCapacity);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  core::BoundedSender<StampedAutomation> sender;
  core::BoundedReceiver<StampedAutomation> receiver;  // audio thread only
  StampedAutomationState state;                       // audio thread only
  // The first late value of a render: its capture generation, written
  // after the take frame of the block it was noticed in.
  std::atomic<std::uint32_t> late_render{0};
  std::atomic<std::uint64_t> late_take_frame{0};
};

// Made at first use, never destroyed (the audio thread may still hold it at
// exit).
inline StampedAutomationLink& stamped_automation_link() {
  static StampedAutomationLink* const link = new StampedAutomationLink;
  return *link;
}

// The take frame of the block where render `render_id`'s automation first
// came late, or none.
[[nodiscard]] inline std::optional<std::uint64_t> automation_late_frame(std::uint32_t render_id) noexcept {
  const StampedAutomationLink& link = stamped_automation_link();
  if (render_id == 0 || link.late_render.load(std::memory_order_acquire) != render_id) return std::nullopt;
  return link.late_take_frame.load(std::memory_order_relaxed);
}

}  // namespace kv::audio
