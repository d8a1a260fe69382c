#include "audio/engine/settled_frames.hpp"

#include <algorithm>

#include "audio/engine/render_context.hpp"
#include "audio/engine/viz_frame.hpp"
#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/instruments/synth_render.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace kv::audio {

namespace {

bool sampler_silent(const Owned<SamplerInstrument>& s) noexcept { return !s || s->active == 0; }

}  // namespace

bool builtin_voices_silent_rt(const RenderContext& ctx) noexcept {
  for (const SynthVoice& v : ctx.synth.voices) {
    if (v.active) return false;
  }
  for (const DrumSlot& slot : ctx.drum_kit.slots) {
    for (const dsp::DrumVoice& v : slot.voices) {
      if (v.active) return false;
    }
  }
  return true;
}

bool frame_loop_settled_rt(const RenderContext& ctx) noexcept {
  if (!ctx.settled_fast_paths || ctx.transport.playing) return false;
  if (ctx.live_notes_due_next < ctx.live_notes_due_count) return false;
  if (ctx.kick.active || ctx.events.click.active) return false;
  if (!builtin_voices_silent_rt(ctx)) return false;
  for (const DrumSlot& slot : ctx.drum_kit.slots) {
    if (!sampler_silent(slot.sampler)) return false;
  }
  // A synth engine that sounded in this block (its block is rendered before
  // the frame loop) still has output to hand to its strip.
  for (const Owned<HyperEngine>& e : ctx.hyper_engines) {
    if (e && (e->stats.voices != 0 || e->stats.peak_l != 0.0F || e->stats.peak_r != 0.0F)) return false;
  }
  // Likewise an orchestra that prepared voices for this block.
  if (orchestras_sounding_rt(ctx)) return false;
  return std::all_of(ctx.samplers.begin(), ctx.samplers.end(), &sampler_silent);
}

void run_silent_synth_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  ctx.synth.voice_outputs.fill(0.0F);
  const float empty = synth_soft_clip(0.0F);
  fill_scope_rt(ctx.viz.osc_scope, empty, frames);
  fill_scope_rt(ctx.viz.filter_scope, empty, frames);
}

void run_settled_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  std::fill_n(ctx.frame_beats.begin(), frames, ctx.transport.position_beats);
  run_silent_synth_frames_rt(ctx, frames);
  ctx.drum_kit.scheduled_hits_this_frame = 0;
  for (Owned<SamplerInstrument>& s : ctx.samplers) {
    if (s) advance_silent_sampler_rt(*s, frames);
  }
  for (DrumSlot& slot : ctx.drum_kit.slots) {
    if (slot.sampler) advance_silent_sampler_rt(*slot.sampler, frames);
  }
  std::fill_n(ctx.click_buffer.begin(), frames, 0.0F);
}

}  // namespace kv::audio
