#include "audio/instruments/render_stages.hpp"

#include "audio/engine/render_context.hpp"
#include "audio/instruments/synth_stage.hpp"

namespace kv::audio {

// No synth-engine or orchestra instrument can be installed yet: only the
// built-in synth sounds here.

void prepare_synth_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  prepare_builtin_synth_block_rt(ctx, frames);
}
void render_synth_engines_rt(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void render_orchestras_rt(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void render_instruments_frame_rt(RenderContext& ctx, std::uint64_t frame) noexcept {
  render_builtin_synth_frame_rt(ctx, frame);
}
std::size_t synth_engine_count_rt(const RenderContext& /*ctx*/) noexcept { return 0; }
SynthStatsRowSource synth_engine_stats_of_rt(const RenderContext& /*ctx*/, std::size_t /*index*/) noexcept {
  return {};
}

}  // namespace kv::audio
