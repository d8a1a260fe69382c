#include "audio/engine/transport.hpp"

#include <cmath>

#include "audio/engine/render_context.hpp"
#include "audio/mixer/events/transport_events.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

// Nearest sample, halves away from zero, saturating (NaN gives 0).
std::uint64_t nearest_sample(double x) noexcept { return core::saturate_cast<std::uint64_t>(std::round(x)); }

}  // namespace

void rearm_loop(Transport& t) noexcept { t.loop_armed = t.loop_end_beats - 1e-9 > t.position_beats; }

double block_origin_samples(const Transport& t, double sample_rate) noexcept {
  // The clock steps before each frame. Between blocks the position is the
  // last frame played, so the next frame is one sample on; after a start or
  // a seek the position is where the transport stands, so the clock starts
  // one sample back and the first frame renders that position itself (a
  // sound starting there is heard from its first sample).
  const std::uint64_t samples = t.resync_samples ? nearest_sample(sample_rate * t.position_secs) : t.position_samples;
  return static_cast<double>(samples) - (t.start_at_position ? 1.0 : 0.0);
}

double stepped_secs(double origin_samples, std::uint64_t steps, double sample_rate) noexcept {
  return (origin_samples + static_cast<double>(steps)) / sample_rate;
}

void transport_at_block_start_rt(RenderContext& ctx) noexcept {
  Transport& t = ctx.transport;
  const double origin = block_origin_samples(t, static_cast<double>(ctx.sample_rate));
  t.start_at_position = false;
  t.wrapped_in_pass = false;
  if (t.resync_samples) {
    t.position_samples = nearest_sample(static_cast<double>(ctx.sample_rate) * t.position_secs);
    t.resync_samples = false;
  }
  if (t.playing) {
    t.position_secs = origin / static_cast<double>(ctx.sample_rate);
    t.position_beats = core::seconds_to_beats_cached(*t.tempo_map, t.position_secs, t.tempo_cursor);
    t.step_origin_samples = origin;
    t.steps_since_origin = 0;
  }
}

void transport_step_rt(RenderContext& ctx, std::uint64_t frame) noexcept {
  Transport& t = ctx.transport;
  const auto offset = static_cast<std::uint32_t>(frame);
  // One sample further, counted from the block start (or the last wrap)
  // rather than summed, so a loop end on a sample boundary is reached on
  // exactly that frame.
  ++t.steps_since_origin;
  t.position_secs = stepped_secs(t.step_origin_samples, t.steps_since_origin, static_cast<double>(ctx.sample_rate));
  t.position_beats = core::seconds_to_beats_cached(*t.tempo_map, t.position_secs, t.tempo_cursor);
  // A NaN position fails the comparison and never wraps.
  if (t.loop_enabled && t.loop_armed && t.position_beats >= t.loop_end_beats) {
    // What is due up to the loop end still sounds.
    dispatch_due_events_rt(ctx.events, ctx.event_targets, t.loop_end_beats, offset);
    release_all_voices_rt(ctx.events, ctx.event_targets);
    t.position_beats = t.position_beats - t.loop_end_beats + t.loop_start_beats;
    t.position_secs = core::beats_to_seconds_cached(*t.tempo_map, t.position_beats, t.tempo_cursor);
    t.step_origin_samples = t.position_secs * static_cast<double>(ctx.sample_rate);
    t.steps_since_origin = 0;
    seek_event_cursors_rt(ctx.events, t.loop_start_beats);
    chase_notes_at_rt(ctx.events, ctx.event_targets, t.loop_start_beats, offset);
    ++t.loop_wraps;
    ++t.passes;
    t.wrapped_in_pass = true;
  }
  dispatch_due_events_rt(ctx.events, ctx.event_targets, t.position_beats, offset);
  ctx.frame_secs[frame] = t.position_secs;
  ctx.frame_beats[frame] = t.position_beats;
}

void transport_at_block_end_rt(RenderContext& ctx) noexcept {
  Transport& t = ctx.transport;
  if (t.playing) t.position_samples = nearest_sample(static_cast<double>(ctx.sample_rate) * t.position_secs);
}

}  // namespace kv::audio
