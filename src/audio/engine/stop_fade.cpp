/*
 * Fades the output to silence when the transport stops or pauses, then halts it, and ramps the
 * gain back up afterwards. `level` holds the fade's place between 0 (silent) and `length` (full
 * gain) from pass to pass, moving one step per frame. begin_stop_fade_rt clears `playing` at once
 * but defers the halt, and meanwhile the coasting clock keeps frame times advancing.
 * run_stop_fade_rt has to come last in a pass: it scales the output buffers, ends the pass's gains
 * and halts once the level is 0.
 */
#include "audio/engine/stop_fade.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/engine/render_context.hpp"
#include "audio/engine/transport_commands.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

namespace stop_fade_parts {

// Gain at `level` frames of `length` from silence: a raised cosine, so the
// fade starts and ends without a kink.
float fade_gain_at(std::uint32_t level, std::uint32_t length) noexcept {
  // Also catches a `length` of 0 before the division. Below it, level 2 of 4 gives sin²(π/4) =
  // 0.5.
  if (level >= length) return 1.0F;
  const double s = std::sin(0.5 * std::numbers::pi * static_cast<double>(level) / static_cast<double>(length));
  return static_cast<float>(s * s);
}

void scale_rt(float* buffer, const float* gains, std::uint32_t frames) noexcept {
  if (buffer == nullptr) return;
  for (std::uint32_t i = 0; i < frames; ++i) buffer[i] *= gains[i];
}

void halt_now_rt(RenderContext& ctx) noexcept {
  StopFade& f = ctx.stop_fade;
  // Read before the flags are reset, since the halt still needs to know whether this was a stop or
  // a pause.
  const bool stop = f.clears_tails;
  f.halting = false;
  f.clears_tails = false;
  f.coasting = false;
  halt_transport_rt(ctx, stop);
}

}  // namespace stop_fade_parts

StopFade new_stop_fade(float sample_rate, std::size_t max_frames) {
  StopFade f;
  f.gains.assign(max_frames, 1.0F);
  const double frames = std::round(static_cast<double>(sample_rate) * kStopFadeSecs);
  // The cap keeps the cast in range; a length of 0 turns the fade off, so stops halt at once.
  f.length = frames >= 1.0 ? static_cast<std::uint32_t>(std::min(frames, 1e6)) : 0U;
  f.level = f.length;
  return f;
}

void begin_stop_fade_rt(RenderContext& ctx, bool stop) noexcept {
  Transport& t = ctx.transport;
  StopFade& f = ctx.stop_fade;
  const bool was_playing = t.playing;
  t.playing = false;
  if (f.halting) {
    f.clears_tails = f.clears_tails || stop;  // a pause that a stop overtook
    return;
  }
  f.clears_tails = stop;
  // A transport that stood still halts at once: nothing it played is cut.
  if (!was_playing || f.length == 0 || f.level == 0) {
    stop_fade_parts::halt_now_rt(ctx);
    return;
  }
  // `level` is left where it is, so a stop during a fade-in turns round from the current gain
  // without a jump.
  f.halting = true;
  f.coasting = true;
  f.coast_secs = t.position_secs;
}

void finish_stop_fade_rt(RenderContext& ctx, bool snap) noexcept {
  StopFade& f = ctx.stop_fade;
  if (f.halting) stop_fade_parts::halt_now_rt(ctx);
  // Jumps to full gain, so no fade-in follows.
  if (snap) f.level = f.length;
}

bool clips_sounding(const RenderContext& ctx) noexcept { return ctx.transport.playing || ctx.stop_fade.coasting; }

void coast_frame_times_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  StopFade& f = ctx.stop_fade;
  if (!f.coasting || ctx.transport.playing) return;
  const double period = 1.0 / static_cast<double>(ctx.sample_rate);
  const std::size_t n = std::min<std::size_t>(frames, ctx.frame_secs.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Stepped before it is stored: the first coasted frame lies one period past the stop position.
    f.coast_secs += period;
    ctx.frame_secs[i] = f.coast_secs;
  }
}

std::span<const float> stop_fade_gains_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  StopFade& f = ctx.stop_fade;
  const std::size_t n = std::min<std::size_t>(frames, f.gains.size());
  // The level moves once per pass; later calls before run_stop_fade_rt get the same gains.
  if (f.pass_gains) return {f.gains.data(), n};
  for (std::size_t i = 0; i < n; ++i) {
    if (f.halting) {
      if (f.level > 0) --f.level;
    } else if (f.level < f.length) {
      ++f.level;
    }
    f.gains[i] = stop_fade_parts::fade_gain_at(f.level, f.length);
  }
  f.pass_gains = true;
  return {f.gains.data(), n};
}

void run_stop_fade_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  StopFade& f = ctx.stop_fade;
  // Full gain with nothing pending would multiply by 1 throughout.
  if (!f.pass_gains && !f.halting && f.level >= f.length) return;
  const std::span<const float> g = stop_fade_gains_rt(ctx, frames);
  f.pass_gains = false;
  const auto n = static_cast<std::uint32_t>(g.size());
  const float* gains = g.data();
  stop_fade_parts::scale_rt(ctx.master_l.data(), gains, n);
  stop_fade_parts::scale_rt(ctx.master_r.data(), gains, n);
  if (ctx.mixer) {
    MixerTopology& m = *ctx.mixer;
    if (m.listen_l.size() >= n && m.listen_r.size() >= n) {
      stop_fade_parts::scale_rt(m.listen_l.data(), gains, n);
      stop_fade_parts::scale_rt(m.listen_r.data(), gains, n);
    }
    for (std::size_t j = 0; j < m.cue_l.size(); ++j) {
      if (m.cue_l[j].size() >= n && m.cue_r[j].size() >= n) {
        stop_fade_parts::scale_rt(m.cue_l[j].data(), gains, n);
        stop_fade_parts::scale_rt(m.cue_r[j].data(), gains, n);
      }
    }
  }
  // Checked after scaling: if the level hits 0 mid-pass, the remaining frames are already silent.
  if (f.halting && f.level == 0) stop_fade_parts::halt_now_rt(ctx);
}

}  // namespace kv::audio
