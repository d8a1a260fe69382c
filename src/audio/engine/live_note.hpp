// The live-note queue's capacity and the record of an event placed at a
// frame of the current block; the queue itself lives in RenderContext and
// the events are AudioCommand's LiveNoteEvent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

inline constexpr std::size_t kLiveNoteSlots = 128;

struct PlacedLiveNote {
  std::uint32_t frame_offset = 0;
  LiveNoteEvent event;
};

}  // namespace kv::audio
