#include "audio/engine/master_stage.hpp"

#include <algorithm>
#include <cmath>

#include "audio/engine/control_room.hpp"
#include "audio/engine/monitor_slot.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/safety_limiter.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_rest.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/observer/observer_state.hpp"
#include "dsp/silence.hpp"

namespace kv::audio {

static_assert(kCueBusCount == kCueBuses);

namespace {

struct ChannelLevel {
  float peak = 0.0F;
  float rms = 0.0F;
};

// Peak ignores samples that are not numbers; the rms does not. With
// `silent_known`, a silent block measures +0 for both without the loop, as
// the loop would.
ChannelLevel measure(const float* x, std::uint32_t n, bool silent_known) noexcept {
  ChannelLevel level;
  if (n == 0 || (silent_known && dsp::all_plus_zero(x, n))) return level;
  float sum = 0.0F;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!std::isnan(x[i])) level.peak = std::max(level.peak, std::abs(x[i]));
    sum += x[i] * x[i];
  }
  level.rms = std::sqrt(sum / static_cast<float>(n));
  return level;
}

// The mixer's side of the master path: the master strip's post-fader
// output, its meter row, and the listen and cue buses.
struct MasterSource {
  const float* left = nullptr;
  const float* right = nullptr;
};

MasterSource master_source_rt(const RenderContext& ctx) noexcept {
  const TrackStrip* master = master_strip_of(ctx);
  if (master == nullptr) return {};
  return {master->post_l.data(), master->post_r.data()};
}

// The master meter shows the level after the master chain, before the click
// and the limiter.
void store_master_meters_rt(RenderContext& ctx, float peak_l, float peak_r, float rms_l, float rms_r) noexcept {
  TrackStrip* master = master_strip_of(ctx);
  if (master == nullptr) return;
  master->meters.peak_l = peak_l;
  master->meters.peak_r = peak_r;
  master->meters.rms_l = rms_l;
  master->meters.rms_r = rms_r;
}

ControlRoomInputs monitor_buses_rt(const RenderContext& ctx) noexcept {
  ControlRoomInputs in;
  if (!ctx.mixer) return in;
  const MixerTopology& m = *ctx.mixer;
  in.listen_l = m.listen_l.data();
  in.listen_r = m.listen_r.data();
  for (const TrackStrip& s : m.rows) {
    in.any_listen = in.any_listen || s.listen || s.current_listen > 1e-7F;
    for (std::size_t j = 0; j < std::min(s.cue_send_count, kCueBusCount); ++j) {
      in.cue_l[j] = m.cue_l[j].data();
      in.cue_r[j] = m.cue_r[j].data();
    }
  }
  return in;
}

}  // namespace

TrackStrip* master_strip_of(const RenderContext& ctx) noexcept {
  if (!ctx.mixer || ctx.mixer->master_row >= ctx.mixer->rows.size()) return nullptr;
  return &ctx.mixer->rows[ctx.mixer->master_row];
}

// A write in progress keeps last block's copy.
void read_control_room_rt(RenderContext& ctx) noexcept {
  const core::ObserverState& obs = *ctx.observer;
  (void)obs.control_room.try_read(ctx.control_room_settings.params);
  ctx.control_room_settings.cue_level = obs.cue_level.load(std::memory_order_relaxed);
  ctx.control_room_settings.native_output_owned = obs.native_output_owned.load(std::memory_order_relaxed) != 0;
  ctx.control_room_settings.talkback_active = obs.talkback_active.load(std::memory_order_relaxed) != 0;
}

void render_audition_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  TrackStrip* master = master_strip_of(ctx);
  if (master == nullptr || !ctx.audition.source) return;  // no master strip: the audition waits
  const auto n = static_cast<std::uint32_t>(
      std::min<std::size_t>({frames, master->in_l.size(), master->in_r.size()}));
  render_audition_rt(ctx.audition, master->in_l.data(), master->in_r.data(), n);
}

void retire_finished_audition_rt(RenderContext& ctx) noexcept {
  if (ctx.audition.finished) {
    retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<26>, std::move(ctx.audition.finished)));
    ctx.audition.finished.reset();
  }
}

void run_master_bus_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  const std::uint32_t n = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(kMixerMaxBlock));
  float* left = ctx.master_l.data();
  float* right = ctx.master_r.data();

  const MasterSource source = master_source_rt(ctx);
  if (source.left != nullptr && source.right != nullptr) {
    std::copy_n(source.left, n, left);
    std::copy_n(source.right, n, right);
  } else {
    std::fill_n(left, n, 0.0F);
    std::fill_n(right, n, 0.0F);
  }

  // A chain that owes a render's rest, or is held until the render's first
  // frame, is silent (dry, its gain cut or limiter would be skipped).
  if (ctx.master_chain && fx_chain_silenced(*ctx.master_chain)) {
    std::fill_n(left, n, 0.0F);
    std::fill_n(right, n, 0.0F);
  } else if (ctx.master_chain && ctx.master_fx_params) {
    process_fx_chain(*ctx.master_chain, std::span<float>(left, n), std::span<float>(right, n), *ctx.master_fx_params,
                     ctx.sample_rate);
  }

  const ChannelLevel l = measure(left, n, ctx.settled_fast_paths);
  const ChannelLevel r = measure(right, n, ctx.settled_fast_paths);
  store_master_meters_rt(ctx, l.peak, r.peak, l.rms, r.rms);

  if (n == 0) return;
  if (!ctx.master_capture) {
    for (std::uint32_t i = 0; i < n; ++i) {
      left[i] += ctx.click_buffer[i];
      right[i] += ctx.click_buffer[i];
    }
  }
  if (ctx.safety_lock && ctx.limiter) run_safety_limiter_rt(*ctx.limiter, ctx.limiter_state, left, right, n);
}

void run_device_output_rt(RenderContext& ctx, float* output, std::uint32_t frames) noexcept {
  ControlRoomInputs in = monitor_buses_rt(ctx);
  in.master_l = ctx.master_l.data();
  in.master_r = ctx.master_r.data();
  in.talkback = ctx.input.talkback;
  in.external_l = ctx.input.external_l;
  in.external_r = ctx.input.external_r;
  ctx.control_room.settled_copies = ctx.settled_fast_paths;
  // A processor that left the slot in an earlier block goes to the collector.
  retire_owned_rt(ctx, begin_monitor_slot_block_rt(ctx.monitor, ctx.sample_rate));
  run_control_room_rt(ctx.control_room, ctx.control_room_settings, in, output, frames, ctx.output_channels,
                      ctx.sample_rate, &ctx.monitor);
  // Silence would push 0.5 x (+0 + +0) = +0 for every frame.
  if (ctx.settled_fast_paths && dsp::all_plus_zero(ctx.master_l.data(), frames) &&
      dsp::all_plus_zero(ctx.master_r.data(), frames)) {
    fill_scope_rt(ctx.viz.master_scope, 0.0F, frames);
    return;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float l = std::isnan(ctx.master_l[i]) ? 0.0F : ctx.master_l[i];
    const float r = std::isnan(ctx.master_r[i]) ? 0.0F : ctx.master_r[i];
    push_scope_rt(ctx.viz.master_scope, 0.5F * (l + r));
  }
}

std::uint32_t master_path_latency(const RenderContext& ctx) noexcept {
  // The master chain runs its limiter after every kind.
  const ChainLatencyTerms* terms = ctx.master_chain && ctx.master_fx_params ? &ctx.master_chain->latency : nullptr;
  const std::uint64_t chain =
      terms != nullptr ? std::uint64_t{terms->eq} + terms->limiter + terms->resampling : 0;
  const std::uint64_t limiter = ctx.safety_lock && ctx.limiter ? safety_limiter_latency(*ctx.limiter) : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(chain + limiter, UINT32_MAX));
}

}  // namespace kv::audio
