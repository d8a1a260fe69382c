// The transport clock of the frame loop and the metronome click: the clock
// advances one sample per frame while playing, wraps the loop at the exact
// frame that reaches its end and fires what falls due on that frame. Between
// blocks the sample position is the authority, so the per-sample sums never
// drift by more than one block.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;
struct Transport;
struct MetronomeClick;

// Block start: re-derive the sample position after a seek, then seconds and
// beats from it while playing. Audio thread.
void transport_at_block_start_rt(RenderContext& ctx) noexcept;

// One frame's step while playing: clock, loop wrap, due events, clicks;
// records the frame's seconds and beats. Audio thread.
void transport_step_rt(RenderContext& ctx, std::uint64_t frame) noexcept;

// Block end: the sample position from the seconds position while playing.
void transport_at_block_end_rt(RenderContext& ctx) noexcept;

// The loop may wrap only while its end (less 1e-9) lies after the position.
void rearm_loop(Transport& t) noexcept;

// The click counter at `beats`: the click index of that position counts as
// already played.
void rederive_click_counter(Transport& t, double beats) noexcept;

// Starts the click for every click index the position passed since the
// counter (one restart with the last index's accent: earlier restarts in the
// same frame are overwritten before a sample is made). Audio thread.
void start_metronome_clicks_rt(Transport& t, float sample_rate, double beats) noexcept;

// One click sample; advances the oscillator. Audio thread.
[[nodiscard]] float render_click_sample_rt(MetronomeClick& click, float sample_rate) noexcept;

}  // namespace kv::audio
