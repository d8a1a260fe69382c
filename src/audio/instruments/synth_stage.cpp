/*
 * Connects the synth to the render context: once per block it prepares the shared LFO and filter
 * state, then for each frame it starts due live notes, renders the voices, feeds the two scopes
 * and adds the sound to the mixer strips. The frame step reads the block state, so the block has
 * to be prepared first.
 */
#include "audio/instruments/synth_stage.hpp"

#include "audio/engine/live_notes.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/synth_render.hpp"
#include "audio/instruments/synth_voice.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

namespace {

void add_to_strip(TrackStrip& strip, std::uint64_t frame, float value) noexcept {
  if (frame >= strip.in_l.size() || frame >= strip.in_r.size()) return;
  strip.in_l[frame] += value;
  strip.in_r[frame] += value;
}

}  // namespace

void prepare_builtin_synth_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  ctx.synth.block = begin_synth_block(ctx.synth, ctx.synth.patch, frames);
}

void render_builtin_synth_frame_rt(RenderContext& ctx, std::uint64_t frame) noexcept {
  play_due_live_notes_rt(ctx, frame);
  const SynthFrameSums sums = render_synth_frame(ctx.synth, ctx.synth.patch, ctx.synth.block);
  push_scope_rt(ctx.viz.osc_scope, sums.pre_filter);
  push_scope_rt(ctx.viz.filter_scope, sums.post_filter);
  // Without a mixer the voices and scopes have still advanced; only the mixing is left out.
  if (!ctx.mixer) return;
  auto& rows = ctx.mixer->rows;
  for (std::size_t i = 0; i < kSynthVoices; ++i) {
    const float out = ctx.synth.voice_outputs[i];
    const std::int32_t owner = ctx.synth.voices[i].owner.row;
    // An owner row past the end of the rows drops the voice's sample.
    if (out == 0.0F || owner < 0 || static_cast<std::size_t>(owner) >= rows.size()) continue;
    add_to_strip(rows[static_cast<std::size_t>(owner)], frame, out);
  }
  if (sums.bus != 0.0F && ctx.mixer->master_row < rows.size()) add_to_strip(rows[ctx.mixer->master_row], frame, sums.bus);
}

void relink_synth_voices_rt(RenderContext& ctx) noexcept {
  const EventTargets t = event_targets_of(ctx);
  synth_relink_voices(ctx.synth, t.owner, t.strip_of);
}

}  // namespace kv::audio
