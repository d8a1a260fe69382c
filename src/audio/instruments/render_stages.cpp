/*
 * Joins the built-in synth, the hyper engines and the orchestras into the stages the output block
 * calls, each forwarding to its own instrument's code. The whole-block orchestra render has to
 * precede the frame calls, which only add its finished buffers to the strips.
 */
#include "audio/instruments/render_stages.hpp"

#include "audio/engine/render_context.hpp"
#include "audio/engine/settled_frames.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/hyper_stage.hpp"
#include "audio/instruments/orchestra_stage.hpp"
#include "audio/instruments/synth_stage.hpp"

namespace kv::audio {

void prepare_synth_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  prepare_builtin_synth_block_rt(ctx, frames);
}
void render_synth_engines_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  render_hyper_engines_rt(ctx, frames);
}
void render_orchestras_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  render_orchestra_stage_rt(ctx, frames);
}
void render_instruments_frame_rt(RenderContext& ctx, std::uint64_t frame, bool synth_silent) noexcept {
  if (synth_silent) {
    // A silent synth is still moved on by one frame, so it keeps step with the block.
    run_silent_synth_frames_rt(ctx, 1);
  } else {
    render_builtin_synth_frame_rt(ctx, frame);
  }
  // The empty checks save looking up the strip inputs on each frame when no such instrument is
  // installed.
  if (!ctx.hyper_engines.empty()) {
    add_hyper_frame_rt(ctx, strip_inputs_of(ctx), fallback_row_of(ctx), static_cast<std::size_t>(frame));
  }
  if (!ctx.orchestras.empty()) add_orchestra_frame_rt(ctx, strip_inputs_of(ctx), static_cast<std::size_t>(frame));
}
// Only hyper engines are counted here, and the index below is passed on to them unchanged.
std::size_t synth_engine_count_rt(const RenderContext& ctx) noexcept { return hyper_engine_count_rt(ctx); }
SynthStatsRowSource synth_engine_stats_of_rt(const RenderContext& ctx, std::size_t index) noexcept {
  return hyper_engine_stats_of_rt(ctx, index);
}

}  // namespace kv::audio
