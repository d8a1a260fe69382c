// The stretch library's offline routines in the form the warp render takes
// them.
#pragma once

#include "audio/mixer/clips/warp_render.hpp"

namespace kv::audio {

// Every routine present. Any thread.
[[nodiscard]] const OfflineStretchers& library_stretchers() noexcept;

}  // namespace kv::audio
