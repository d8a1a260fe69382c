/*
 * Binds the render context to the mixer, one function per stage of the block. Most stages work on
 * the topology in `ctx.mixer` and do nothing, or report zero or defaults, while there is none. The
 * clip stage either mixes the clips itself or returns the reads it left over, which the caller
 * passes on to the mixing stage. Delay compensation is requested through `latency_dirty` and the
 * topology's `dc_dirty`. Replaced topologies and clip lists go to `retire_or_drop_rt`.
 */
#include "audio/mixer/render_stages.hpp"

#include <algorithm>
#include <cmath>

#include "audio/engine/render_context.hpp"
#include "audio/engine/stop_fade.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/mixer/bus_summing.hpp"
#include "audio/mixer/mixing_stage.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

// Updates the plug-in transport in place: a tempo of zero or less leaves the previous one
// standing, and the time signature is read from `p`, never written here.
void fill_plugin_transport(plugins::PluginTransport& p, const Transport& t, float sample_rate) noexcept {
  if (t.bpm > 0.0) p.tempo = t.bpm;
  if (t.playing) {
    // The clock stands one step before the block's first frame.
    const double first = std::max(t.step_origin_samples + 1.0, 0.0);
    // With an origin of 47999 at 48 kHz, the block starts at sample 48000, or 1.0 s. An origin
    // below -1 is held at sample 0.
    p.position_samples = core::saturate_cast<std::uint64_t>(first);
    p.position_secs = first / static_cast<double>(sample_rate);
    p.position_beats = t.tempo_map ? core::seconds_to_beats(*t.tempo_map, p.position_secs) : t.position_beats;
  } else {
    p.position_samples = t.position_samples;
    p.position_secs = t.position_secs;
    p.position_beats = t.position_beats;
  }
  p.loop_start_beats = t.loop_start_beats;
  p.loop_end_beats = t.loop_end_beats;
  // Bar length in quarter notes: 6/8 gives 6 * 4 / 8 = 3, so position 7.5 lies in the bar starting
  // at 6. Raising zeros to 1 keeps the division defined.
  const double bar = static_cast<double>(std::max<std::uint16_t>(p.time_sig_num, 1)) * 4.0 /
                     static_cast<double>(std::max<std::uint16_t>(p.time_sig_den, 1));
  p.bar_start_beats = bar > 0.0 ? bar * std::floor(p.position_beats / bar) : 0.0;
  p.playing = t.playing ? 1 : 0;
  p.loop_enabled = t.loop_enabled ? 1 : 0;
}

// Callback for `end_clip_edit_fade_rt`; `arg` must be the RenderContext. A list holding neither
// players nor indices is not retired.
void retire_clip_list_rt(void* arg, RetiredClipPlayers&& list) noexcept {
  if (list.players || list.player_indices) {
    retire_or_drop_rt(*static_cast<RenderContext*>(arg), RetiredObject(std::in_place_index<10>, std::move(list)));
  }
}

}  // namespace

void clear_strip_inputs_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  if (ctx.mixer) clear_strip_inputs_rt(*ctx.mixer, frames);
}

void prepare_plugin_transport_rt(RenderContext& ctx) noexcept {
  if (ctx.mixer) fill_plugin_transport(ctx.mixer->transport, ctx.transport, ctx.sample_rate);
}

void update_delay_compensation_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  if (!ctx.mixer) return;
  MixerTopology& m = *ctx.mixer;
  // Only ever sets `dc_dirty`, so a request made by an install survives. Without a topology the
  // return above leaves `latency_dirty` set for a later block.
  if (ctx.latency_dirty) m.dc_dirty = true;
  ctx.latency_dirty = false;
  (void)derive_delay_compensation_rt(m, ctx.sample_rate, std::min<std::uint32_t>(frames, kStripBlock));
}

void install_mixer_topology_rt(RenderContext& ctx, Owned<MixerTopology> topology) noexcept {
  if (!topology) return;
  // Must come before the swap, while the old topology is still in place to read from.
  if (ctx.mixer) carry_over_topology_rt(*topology, *ctx.mixer);
  topology->pools = ctx.mixer_pools.get();
  topology->dc_dirty = true;
  // Moved out first, so the old topology is handed to retirement below rather than replaced by the
  // assignment.
  Owned<MixerTopology> old = std::move(ctx.mixer);
  ctx.mixer = std::move(topology);
  if (old) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<5>, std::move(old)));
}

StripClipReads run_clip_stage_rt(RenderContext& ctx, const StripInputs& strips, std::span<const double> frame_secs,
                                 std::uint32_t frames) noexcept {
  const bool sounding = clips_sounding(ctx);
  // Clips that stop sounding leave no crossfade behind for the next play.
  if (!sounding) end_clip_edit_fade_rt(ctx.clips, false, &retire_clip_list_rt, &ctx);
  if (!sounding || frames == 0) return {};
  // An edit's crossfade, and the clips playing on through a stop's fade
  // (fading with the output, so no echo or reverb they feed keeps a cut),
  // read every clip here.
  const bool coasting = !ctx.transport.playing;
  if (ctx.clips.outgoing || coasting) {
    // An edit during playback passes no gains; only a stop's fade supplies them.
    const std::span<const float> gains =
        coasting ? stop_fade_gains_rt(ctx, frames) : std::span<const float>{};
    if (render_clip_edit_fade_rt(ctx.clips, strips, frame_secs, frames, ctx.sample_rate, gains)) {
      end_clip_edit_fade_rt(ctx.clips, true, &retire_clip_list_rt, &ctx);
    }
    // The clips were already rendered above, so nothing is left for the strips to read.
    return {};
  }
  std::span<std::uint32_t> heads;
  if (ctx.mixer) {
    heads = open_strip_clip_heads_rt(*ctx.mixer);
    // The input stage adds into these after the clip stage (monitored or
    // not, a route's strip is kept to the clip stage).
    const InputRouteSet& routes = ctx.input.monitor_routes;
    for (std::size_t k = 0; k < routes.count; ++k) {
      // A route may name a row the topology lacks, hence the bounds check.
      if (routes.routes[k].strip_row < heads.size()) heads[routes.routes[k].strip_row] = kClipsReadEarly;
    }
  }
  return split_clip_reads_rt(ctx.clips, strips, frame_secs, frames, heads);
}

void run_mixing_stage_rt(RenderContext& ctx, std::uint32_t frames, const StripClipReads& clips) noexcept {
  if (!ctx.mixer) return;
  MixerTopology& m = *ctx.mixer;
  const StripFeed feed = strip_clip_feed(clips);
  // `feed` lives on this stack frame, so the pointer holds only for the call.
  mix_block_rt(m, frames, ctx.sample_rate, clips.players != nullptr ? &feed : nullptr);
  publish_mixer_counters_rt(m, *ctx.observer, ctx.latency_dirty);
}

std::uint32_t processing_latency_samples_rt(const RenderContext& ctx) noexcept {
  return ctx.mixer ? ctx.mixer->widest_path : 0;
}

std::size_t meter_strip_count_rt(const RenderContext& ctx) noexcept { return ctx.mixer ? ctx.mixer->rows.size() : 0; }

MeterRowSource meter_row_of_rt(const RenderContext& ctx, std::size_t strip) noexcept {
  MeterRowSource src;
  if (!ctx.mixer || strip >= ctx.mixer->rows.size()) return src;
  const StripMeters& m = ctx.mixer->rows[strip].meters;
  src.values = {m.peak_l, m.peak_r, m.rms_l, m.rms_r, m.post_peak_l, m.post_peak_r, m.post_rms_l, m.post_rms_r,
                m.lufs};
  const TrackStrip& s = ctx.mixer->rows[strip];
  // The master's chain belongs to the context, not its row. Other strips report their first chain
  // only.
  const FxChain* chain = strip == ctx.mixer->master_row ? ctx.master_chain.get()
                         : !s.chains.empty()             ? s.chains.front().get()
                                                         : nullptr;
  if (chain != nullptr) {
    src.has_chain = true;
    src.fx_gr = chain->telemetry;
    src.ag_trim = chain->readouts;
  }
  return src;
}

}  // namespace kv::audio
