#include "audio/engine/settled_frames.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "audio/engine/render_context.hpp"
#include "audio/engine/viz_frame.hpp"
#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/instruments/synth_render.hpp"
#include "audio/mixer/events/click_index.hpp"
#include "audio/mixer/events/transport_events.hpp"
#include "core/tempo/tempo_map.hpp"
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

namespace {

// No live note due, no instrument voice sounding and no synth engine or
// orchestra with output for this block: what a settled or quiet pass needs
// of its instruments.
bool instruments_settled_rt(const RenderContext& ctx) noexcept {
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

// Whether some entry of a schedule list from `cursor` on falls due at a
// frame whose position is at most `highest` (as dispatch_due_events_rt
// compares: due when at or below the position plus the tolerance).
template <class List>
bool due_by(const List* list, std::uint64_t cursor, double highest) noexcept {
  return list != nullptr && cursor < list->size() && (*list)[cursor].beat <= highest + kBeatTolerance;
}

// What the frames of a pass leave on the instruments when none sounds or
// starts: the synth's silent frames, no drum hit, the samplers' countdowns,
// a silent click buffer (the kick is silent and stays so).
void run_silent_instrument_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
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

}  // namespace

bool frame_loop_settled_rt(const RenderContext& ctx) noexcept {
  if (!ctx.settled_fast_paths || ctx.transport.playing) return false;
  return instruments_settled_rt(ctx);
}

bool run_quiet_playing_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  Transport& t = ctx.transport;
  if (!ctx.settled_fast_paths || !t.playing || frames == 0 || frames > ctx.frame_secs.size() ||
      frames > ctx.frame_beats.size() || frames > ctx.click_buffer.size()) {
    return false;
  }
  // Frames that add nothing to a strip whatever happens in them: no synth
  // engine or orchestra to hand on, every voice silent.
  if (!ctx.hyper_engines.empty() || !ctx.orchestras.empty() || !instruments_settled_rt(ctx)) return false;

  // The positions as transport_step_rt steps them, kept aside until the
  // pass is known to be quiet (only the frame arrays are written, and the
  // frame loop writes them again otherwise).
  core::TempoCursor cursor = t.tempo_cursor;
  std::uint64_t steps = t.steps_since_origin;
  for (std::uint32_t f = 0; f < frames; ++f) {
    ++steps;
    ctx.frame_secs[f] = (t.step_origin_samples + static_cast<double>(steps)) / static_cast<double>(ctx.sample_rate);
  }
  // The block's beats with one tempo search per segment it touches.
  core::seconds_to_beats_cached(*t.tempo_map, std::span<const double>(ctx.frame_secs.data(), frames),
                                std::span<double>(ctx.frame_beats.data(), frames), cursor);
  double lowest = ctx.frame_beats[0];
  double highest = lowest;
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double beats = ctx.frame_beats[f];
    // A wrap dispatches, releases and chases; a position that is not a
    // number is left to the frame loop.
    if (std::isnan(beats) || (t.loop_enabled && t.loop_armed && beats >= t.loop_end_beats)) return false;
    lowest = std::min(lowest, beats);
    highest = std::max(highest, beats);
  }
  const double secs = ctx.frame_secs[frames - 1];
  const double beats = ctx.frame_beats[frames - 1];
  // Nothing falls due at any frame: the schedules' next entries lie beyond
  // the highest position, and the metronome's click count is the same at
  // every frame as before the pass (it never falls, so its lowest and
  // highest frames decide).
  const TransportEvents& ev = ctx.events;
  if (due_by(ev.notes ? &ev.notes->events : nullptr, ev.note_cursor, highest) ||
      due_by(ev.controllers ? &ev.controllers->events : nullptr, ev.controller_cursor, highest) ||
      due_by(ev.drums ? &ev.drums->hits : nullptr, ev.drum_cursor, highest)) {
    return false;
  }
  if (ev.metronome_enabled && (click_index(ev.clicks_per_beat, lowest) != ev.click_counter ||
                               click_index(ev.clicks_per_beat, highest) != ev.click_counter)) {
    return false;
  }
  t.tempo_cursor = cursor;
  t.steps_since_origin = steps;
  t.position_secs = secs;
  t.position_beats = beats;
  run_silent_instrument_frames_rt(ctx, frames);
  return true;
}

void run_silent_synth_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  ctx.synth.voice_outputs.fill(0.0F);
  const float empty = synth_soft_clip(0.0F);
  fill_scope_rt(ctx.viz.osc_scope, empty, frames);
  fill_scope_rt(ctx.viz.filter_scope, empty, frames);
}

void run_settled_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  std::fill_n(ctx.frame_beats.begin(), frames, ctx.transport.position_beats);
  run_silent_instrument_frames_rt(ctx, frames);
}

}  // namespace kv::audio
