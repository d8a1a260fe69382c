// The mixer's stages of the output block, as the render entry calls them in
// its fixed order. The strips, clips, routing and master chain they work on
// arrive with the mixer topology; until the mixer is built these stages have
// no strips to work on and leave the block untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/engine/observer_publish.hpp"

namespace kv::audio {

struct RenderContext;

// Every strip's input buffers and pre-fader meter values cleared for the
// block (instruments and clips add into them afterwards).
void clear_strip_inputs(RenderContext& ctx, std::uint32_t frames) noexcept;

// Streaming-stretch clips pulled for the block, active clip list and the
// block's transport records for effects and plug-ins.
void pull_stretched_clips(RenderContext& ctx, std::uint32_t frames) noexcept;

// Scheduled transport events (notes, controllers, drum hits, clicks) due at
// or before `beats`, fired at `frame`.
void dispatch_due_events(RenderContext& ctx, double beats, std::uint64_t frame) noexcept;
void release_all_voices(RenderContext& ctx) noexcept;
void seek_event_cursors(RenderContext& ctx, double beats) noexcept;
void chase_notes_at(RenderContext& ctx, double beats, std::uint64_t frame) noexcept;

// Audio clips and the audition player after the frame loop.
void render_clips_and_audition(RenderContext& ctx, std::uint32_t frames) noexcept;

// Delay compensation, re-derived when the rate or block length changed or
// `latency_dirty` is set.
void update_delay_compensation(RenderContext& ctx, std::uint32_t frames) noexcept;

// Track strips by routing level, buses and sends.
void run_mixing_stage(RenderContext& ctx, std::uint32_t frames) noexcept;

// Master chain and, while the safety lock is on, the safety limiter.
void run_master_stage(RenderContext& ctx, std::uint32_t frames) noexcept;

// Latency of the master path in samples (master chain, compensation, the
// limiter while it runs, the monitor processor), for the output latency.
[[nodiscard]] std::uint32_t processing_latency_samples(const RenderContext& ctx) noexcept;

// Strips whose meters the meter table publishes, in mixer order.
[[nodiscard]] std::size_t meter_strip_count(const RenderContext& ctx) noexcept;
[[nodiscard]] MeterRowSource meter_row_of(const RenderContext& ctx, std::size_t strip) noexcept;

}  // namespace kv::audio
