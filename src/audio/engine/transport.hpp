// The transport clock of the frame loop: the clock advances one sample per
// frame while playing, wraps the loop at the exact frame that reaches its
// end and fires the scheduled events (and metronome clicks) that fall due
// on that frame. Between blocks the sample position is the authority, so
// the per-sample steps never drift by more than one block.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;
struct Transport;

// Block start: re-derive the sample position after a seek, then seconds and
// beats from it while playing. Audio thread.
void transport_at_block_start_rt(RenderContext& ctx) noexcept;

// One frame's step while playing: clock, loop wrap, due events; records the
// frame's seconds and beats. Audio thread.
void transport_step_rt(RenderContext& ctx, std::uint64_t frame) noexcept;

// Block end: the sample position from the seconds position while playing.
void transport_at_block_end_rt(RenderContext& ctx) noexcept;

// The loop may wrap only while its end (less 1e-9) lies after the position.
void rearm_loop(Transport& t) noexcept;

// The clock's arithmetic, shared with whatever must know ahead of the steps
// where a frame falls (the loop wrap's cut): where the block's clock starts,
// in samples, as transport_at_block_start_rt will start it, and the seconds
// of the frame `steps` samples past an origin (frame f of a pass is f + 1
// steps past its origin). Pure.
[[nodiscard]] double block_origin_samples(const Transport& t, double sample_rate) noexcept;
[[nodiscard]] double stepped_secs(double origin_samples, std::uint64_t steps, double sample_rate) noexcept;

}  // namespace kv::audio
