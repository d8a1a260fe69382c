// The instruments' stages of the output block: per-block preparation and
// whole-block rendering before the frame loop, and one frame of every
// sample-by-sample instrument inside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/engine/observer_publish.hpp"

namespace kv::audio {

struct RenderContext;

// Built-in synth per-block modulation and filter coefficients.
void prepare_synth_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
// Synth-engine instruments for the whole block, with the load governor.
void render_synth_engines_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
// Orchestra instruments for the whole block.
void render_orchestras_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
// One frame of the built-in synth and the synth-engine and orchestra
// outputs; `synth_silent`: no built-in synth voice sounds and no live note
// falls due in this frame, so the synth's voices are not visited.
void render_instruments_frame_rt(RenderContext& ctx, std::uint64_t frame, bool synth_silent) noexcept;

// Synth-engine instruments whose statistics the observer table publishes.
[[nodiscard]] std::size_t synth_engine_count_rt(const RenderContext& ctx) noexcept;
[[nodiscard]] SynthStatsRowSource synth_engine_stats_of_rt(const RenderContext& ctx, std::size_t index) noexcept;

}  // namespace kv::audio
