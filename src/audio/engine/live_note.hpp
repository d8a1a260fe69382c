// The live-note queue's capacity; the queue itself lives in RenderContext
// and the events are AudioCommand's LiveNoteEvent.
#pragma once

#include <cstddef>

namespace kv::audio {

inline constexpr std::size_t kLiveNoteSlots = 128;

}  // namespace kv::audio
