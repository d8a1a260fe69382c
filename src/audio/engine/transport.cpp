#include "audio/engine/transport.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "audio/engine/render_context.hpp"
#include "audio/mixer/render_stages.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::audio {

namespace {

std::uint64_t nearest_sample(double x) noexcept {
  if (!(x > 0.0)) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::int64_t saturating_i64(double x) noexcept {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The events that fall due at `beats` on `frame`, and the clicks with them.
void dispatch_at_rt(RenderContext& ctx, double beats, std::uint64_t frame) noexcept {
  dispatch_due_events_rt(ctx, beats, frame);
  start_metronome_clicks_rt(ctx.transport, ctx.sample_rate, beats);
}

}  // namespace

void rearm_loop(Transport& t) noexcept { t.loop_armed = t.loop_end_beats - 1e-9 > t.position_beats; }

void rederive_click_counter(Transport& t, double beats) noexcept {
  const std::uint32_t per_beat = t.metronome.clicks_per_beat == 0 ? 1 : t.metronome.clicks_per_beat;
  t.metronome.click_counter = saturating_i64(std::floor(static_cast<double>(per_beat) * beats + 1e-9));
}

void start_metronome_clicks_rt(Transport& t, float sample_rate, double beats) noexcept {
  MetronomeSettings& m = t.metronome;
  const std::uint32_t per_beat = m.clicks_per_beat == 0 ? 1 : m.clicks_per_beat;
  const std::int64_t last = saturating_i64(std::floor(static_cast<double>(per_beat) * beats + 1e-9));
  if (last <= m.click_counter) return;
  m.click_counter = last;
  if (!m.on) return;

  const double per_bar = m.beats_per_bar > 0.0 ? m.beats_per_bar : 4.0;
  const double bar_pos = static_cast<double>(last) / static_cast<double>(per_beat) / per_bar;
  float frequency = 600.0F;
  float level = 0.25F;
  if (std::abs(bar_pos - std::round(bar_pos)) <= 1e-6) {
    frequency = 1200.0F;
    level = 0.7F;
  } else if (last % static_cast<std::int64_t>(per_beat) == 0) {
    frequency = 800.0F;
    level = 0.45F;
  }
  MetronomeClick& c = t.click;
  c.active = true;
  c.phase = 0.0F;
  c.amplitude = 1.0F;
  c.decay = std::exp(-6.9F / (0.04F * sample_rate));
  c.frequency = frequency;
  c.volume = level * m.volume;
}

float render_click_sample_rt(MetronomeClick& c, float sample_rate) noexcept {
  if (!c.active) return 0.0F;
  const float sample = std::sin(2.0F * std::numbers::pi_v<float> * c.phase) * c.amplitude * c.volume;
  c.phase += c.frequency / sample_rate;
  if (c.phase >= 1.0F) c.phase -= 1.0F;
  c.amplitude *= c.decay;
  if (c.amplitude < 1e-4F) c.active = false;
  return sample;
}

void transport_at_block_start_rt(RenderContext& ctx) noexcept {
  Transport& t = ctx.transport;
  if (t.resync_samples) {
    t.position_samples = nearest_sample(static_cast<double>(ctx.sample_rate) * t.position_secs);
    t.resync_samples = false;
  }
  if (t.playing) {
    t.position_secs = static_cast<double>(t.position_samples) / static_cast<double>(ctx.sample_rate);
    t.position_beats = core::seconds_to_beats_cached(*t.tempo_map, t.position_secs, t.tempo_cursor);
    t.step_origin_samples = static_cast<double>(t.position_samples);
    t.steps_since_origin = 0;
  }
}

void transport_step_rt(RenderContext& ctx, std::uint64_t frame) noexcept {
  Transport& t = ctx.transport;
  // One sample further, counted from the block start (or the last wrap)
  // rather than summed, so a loop end on a sample boundary is reached on
  // exactly that frame.
  ++t.steps_since_origin;
  t.position_secs = (t.step_origin_samples + static_cast<double>(t.steps_since_origin)) /
                    static_cast<double>(ctx.sample_rate);
  t.position_beats = core::seconds_to_beats_cached(*t.tempo_map, t.position_secs, t.tempo_cursor);
  // A NaN position fails the comparison and never wraps.
  if (t.loop_enabled && t.loop_armed && t.position_beats >= t.loop_end_beats) {
    dispatch_at_rt(ctx, t.loop_end_beats, frame);  // what is due up to the loop end still sounds
    release_all_voices_rt(ctx);
    t.position_beats = t.position_beats - t.loop_end_beats + t.loop_start_beats;
    t.position_secs = core::beats_to_seconds_cached(*t.tempo_map, t.position_beats, t.tempo_cursor);
    t.step_origin_samples = t.position_secs * static_cast<double>(ctx.sample_rate);
    t.steps_since_origin = 0;
    seek_event_cursors_rt(ctx, t.loop_start_beats);
    rederive_click_counter(t, t.loop_start_beats);
    chase_notes_at_rt(ctx, t.loop_start_beats, frame);
  }
  dispatch_at_rt(ctx, t.position_beats, frame);
  ctx.frame_secs[frame] = t.position_secs;
  ctx.frame_beats[frame] = t.position_beats;
}

void transport_at_block_end_rt(RenderContext& ctx) noexcept {
  Transport& t = ctx.transport;
  if (t.playing) t.position_samples = nearest_sample(static_cast<double>(ctx.sample_rate) * t.position_secs);
}

}  // namespace kv::audio
