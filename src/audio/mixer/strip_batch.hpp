// The strips of one routing level run one after another on one thread.
#pragma once

#include <cstdint>
#include <span>

#include "audio/mixer/track_strip.hpp"

namespace kv::audio {

// process_strip_rt for rows[indices[0]], rows[indices[1]], ..., each after
// the block's feed for its row (when there is one), with held faders and
// their meters run several strips side by side after those strips' bodies,
// and the loudness meters fed four strips at a time (then two, then one)
// after all the strips' other work (a strip's fader, meters and loudness
// read only its own buffers, so the values are those strip-by-strip
// processing gives). Audio thread; no allocation.
void process_strips_rt(std::span<TrackStrip> rows, std::span<const std::uint32_t> indices,
                       const StripBlock& block) noexcept;

}  // namespace kv::audio
