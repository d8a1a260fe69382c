// The render entry: the body of the output device's callback, called once
// per device block on the driver's real-time thread with exclusive use of
// one RenderContext. It drains the engine commands, runs every stage of the
// block in a fixed order, fills the whole interleaved output buffer and
// publishes what it observed, without blocking, locking or allocating.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;

// The device layer's timing of one callback, on one clock, in seconds:
// when the callback was invoked and when its first frame will be played.
struct CallbackTiming {
  bool valid = false;
  double callback_secs = 0.0;
  double playback_secs = 0.0;
};

// Fills `sample_count` interleaved samples of `output` (frame i, channel c
// at i × channels + c). Blocks longer than the largest block are rendered in
// passes of at most that many frames; an incomplete last frame stays 0.
// Driver callback thread only. The calling thread is marked real-time for
// the duration of the call: in KV_RT_GUARD builds an allocation or free
// anywhere in the block aborts (so a context without a collector must not
// be sent commands that carry heap parts).
void render_output_block_rt(RenderContext& ctx, float* output, std::uint64_t sample_count,
                         const CallbackTiming& timing) noexcept;

}  // namespace kv::audio
