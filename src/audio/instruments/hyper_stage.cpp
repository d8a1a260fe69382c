/*
 * Runs the synth engines of a render context: commands and live notes find their engine by track
 * id, render_hyper_engines_rt fills each engine's own output buffer for a block, and
 * add_hyper_frame_rt then adds that buffer to the mixer strips frame by frame. A block has to be
 * rendered before its frames are added. Where an engine is heard depends on its strip_index, which
 * relink_hyper_engines_rt refreshes. The time a live block took feeds the governor, whose quality
 * level and permission to use the worker pool take effect in later blocks.
 */
#include "audio/instruments/hyper_stage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/engine/install_mailbox.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/track_slot_install.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/rt_worker_pool.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace kv::audio {

namespace {

// With a track id, f runs on the first engine that has it, or on none; without one, f runs on
// every filled slot. Slots can be empty, so each is tested before use.
template <class F>
void for_engines(RenderContext& ctx, const OptInlineStr64& track, F&& f) noexcept {
  if (track.present != 0) {
    const std::string_view id = track.value.view();
    for (Owned<HyperEngine>& e : ctx.hyper_engines) {
      if (e && e->track_id == id) {
        f(*e);
        return;  // the first matching engine
      }
    }
    return;
  }
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    if (e) f(*e);
  }
}

// kind is 0 for note on and 1 for note off. A note the engine refuses is not retried, only counted
// as dropped.
void queue_note(RenderContext& ctx, HyperEngine& e, std::uint8_t kind, std::uint8_t note, float velocity) noexcept {
  if (!synth::queue_hyper_note_rt(e, kind, note, velocity)) ++ctx.pending.instrument_events_dropped;
}

void install(RenderContext& ctx, AudioCommand::InstallHyperEngine& c) noexcept {
  install_for_track_rt(ctx.hyper_engines, c.engine, c.track_id.view(), kHyperEngineSlots,
                       [](const synth::HyperEngine& old, synth::HyperEngine& fresh) {
                         // relink_hyper_engines_rt reads the old link to tell a track that never
                         // had a row from one that lost it, so a replacement engine must inherit
                         // it.
                         fresh.strip_index = old.strip_index;
                         // The load is a running average; carrying it over keeps the displayed
                         // figure continuous across a replacement.
                         fresh.cpu_load = old.cpu_load;
                       });
  // Both calls walk the slots, so they come after the new engine is in place; they give it its row
  // and the current tempo.
  relink_hyper_engines_rt(ctx);
  set_hyper_tempo_rt(ctx, ctx.transport.bpm);
  // The server keeps notes on the general channel until it sees this move.
  if (ctx.installs) ctx.installs->engine_install_applied_rt();
}

// Packs a job and its argument behind the single context pointer that the worker pool passes on.
struct PoolRun {
  void (*item)(void* arg, std::size_t index) noexcept;
  void* arg;
};

void pool_item(void* context, std::uint64_t index) noexcept {
  const auto& run = *static_cast<const PoolRun*>(context);
  run.item(run.arg, static_cast<std::size_t>(index));
}

// `run` lives on this stack frame, so the call relies on run_rt returning only after the last item
// has finished.
void run_on_resident(void* pool, std::size_t count, void (*item)(void*, std::size_t) noexcept, void* arg) noexcept {
  PoolRun run{item, arg};
  static_cast<RtWorkerPool*>(pool)->run_rt(&pool_item, &run, count);
}

}  // namespace

void step_hyper_governor(HyperGovernor& g, double d, double t, bool parallel_allowed) noexcept {
  if (d > 0.55 * t) {
    g.economy_low_blocks = 0;
    ++g.economy_high_blocks;
    if (g.economy_high_blocks >= 8 && g.economy_level < 2) {
      ++g.economy_level;
      // The count starts over, so going from level 0 to 2 takes sixteen high blocks in a row.
      g.economy_high_blocks = 0;
    }
  } else {
    g.economy_high_blocks = 0;
    if (d < 0.25 * t) {
      ++g.economy_low_blocks;
      if (g.economy_low_blocks >= 200 && g.economy_level > 0) {
        --g.economy_level;
        g.economy_low_blocks = 0;
      }
    } else {
      // A load between the two limits breaks both runs, as the high count was already cleared
      // above.
      g.economy_low_blocks = 0;
    }
  }
  // Blocks that were not offered the pool leave the strikes as they are; only a pooled block at or
  // below 35% clears them.
  if (parallel_allowed) {
    if (d > 0.35 * t) {
      ++g.parallel_strikes;
      if (g.parallel_strikes >= 3) {
        g.parallel_cooldown = 24;
        g.parallel_strikes = 0;
      }
    } else {
      g.parallel_strikes = 0;
    }
  }
}

// Call once per block, since each call uses up one step of the cool-down. From 24, the next 23
// calls refuse the pool and the 24th, which sees 1, offers it again. The count runs down even when
// no pool exists.
bool hyper_parallel_allowed(HyperGovernor& g, bool pool_exists) noexcept {
  const std::uint32_t before = g.parallel_cooldown;
  if (g.parallel_cooldown > 0) --g.parallel_cooldown;
  return pool_exists && before <= 1;
}

// True means the command's type belongs here, even if no engine had the track or the note was
// dropped.
bool apply_hyper_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AudioCommand::HyperNoteOn>) {
          for_engines(ctx, c.track_id, [&](HyperEngine& e) {
            // Scales 0..127 to 0..1: 127 gives 1.0 and 64 about 0.504.
            queue_note(ctx, e, 0, c.note, static_cast<float>(c.velocity) / 127.0F);
          });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::HyperNoteOff>) {
          for_engines(ctx, c.track_id, [&](HyperEngine& e) { queue_note(ctx, e, 1, c.note, 0.0F); });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::HyperControlParam>) {
          for_engines(ctx, c.track_id, [&](HyperEngine& e) { synth::set_hyper_param_rt(e, c.param_id, c.value); });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::HyperControlExpression>) {
          for_engines(ctx, c.track_id,
                      [&](HyperEngine& e) { synth::set_hyper_expression_rt(e, c.pressure, c.slide, c.bend); });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::HyperControlWindParam>) {
          for_engines(ctx, c.track_id,
                      [&](HyperEngine& e) { synth::set_hyper_wind_param_rt(e.breath_router, c.param_id, c.value); });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::HyperControlWindCc>) {
          for_engines(ctx, c.track_id, [&](HyperEngine& e) { synth::hyper_wind_cc_rt(e.breath_router, c.controller, c.value); });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::HyperControlWindBend>) {
          for_engines(ctx, c.track_id, [&](HyperEngine& e) { synth::hyper_wind_bend_rt(e.breath_router, c.msb, c.lsb); });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::HyperControlWindAftertouch>) {
          for_engines(ctx, c.track_id, [&](HyperEngine& e) { synth::hyper_wind_aftertouch_rt(e.breath_router, c.value); });
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::InstallHyperEngine>) {
          install(ctx, c);
          return true;
        } else {
          return false;
        }
      },
      command.payload);
}

void relink_hyper_engines_rt(RenderContext& ctx) noexcept {
  const EventTargets t = event_targets_of(ctx);
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    if (!e) continue;
    // A context without a row lookup is treated as if no track had a row.
    const std::int64_t row = t.strip_of != nullptr ? t.strip_of(t.owner, e->track_id) : -1;
    if (row < 0 && (e->strip_index >= 0 || e->strip_index == kHyperTrackGone)) {
      // Its track had a row and has none now (removed): the voices stop,
      // and what the engine still plays is heard nowhere until a track of
      // its id comes back.
      if (e->strip_index >= 0) synth::release_all_hyper_rt(*e);
      e->strip_index = kHyperTrackGone;
      continue;
    }
    // Stores a found row, which also brings back an engine marked gone, or keeps a never linked
    // engine negative so that it plays on the fallback row.
    e->strip_index = row;
  }
}

// owner must point to a RenderContext; the cast cannot check it. The search ends at the first
// match, as in for_engines.
bool hyper_note_target_rt(void* owner, std::string_view track_id, bool note_off, std::uint8_t note,
                          float velocity) noexcept {
  auto* ctx = static_cast<RenderContext*>(owner);
  for (Owned<HyperEngine>& e : ctx->hyper_engines) {
    if (e && e->track_id == track_id) {
      queue_note(*ctx, *e, note_off ? 1 : 0, note, velocity);
      return true;
    }
  }
  return false;
}

void release_hyper_engines_rt(RenderContext& ctx) noexcept {
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    if (e) synth::release_all_hyper_rt(*e);
  }
}

void set_hyper_tempo_rt(RenderContext& ctx, double bpm) noexcept {
  // std::clamp would let a NaN through, so it is replaced by the lowest tempo first.
  const double t = std::isnan(bpm) ? 20.0 : std::clamp(bpm, 20.0, 400.0);
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    if (e) e->tempo_bpm = t;
  }
}

void render_hyper_engines_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  if (ctx.hyper_engines.empty()) return;
  HyperGovernor& g = ctx.hyper_governor;
  RtWorkerPool* resident = ctx.mixer_pools ? ctx.mixer_pools->resident.get() : nullptr;
  // A pool without workers has nobody to share the voices with, so it counts as absent.
  const bool pool_exists = resident != nullptr && resident->worker_count() >= 1;
  const bool parallel = hyper_parallel_allowed(g, pool_exists);
  const synth::VoicePool pool{resident, &run_on_resident};
  // The floor keeps the load division below finite when a block has zero frames.
  const double block_secs = std::max(static_cast<double>(frames) / static_cast<double>(ctx.sample_rate), 1e-9);
  using Clock = std::chrono::steady_clock;
  const auto stage_start = Clock::now();
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    if (!e) continue;
    // A render plays every voice at full quality, however long it takes.
    e->quality_level = ctx.render_capturing ? std::uint8_t{0} : std::min<std::uint8_t>(g.economy_level, 2);
    const auto start = Clock::now();
    // A null pool makes the engine render without the resident workers, either during a cool-down
    // or when none exist.
    synth::render_hyper_block_rt(*e, frames, parallel ? &pool : nullptr);
    const std::chrono::duration<double> d = Clock::now() - start;
    // Moves the average 5% of the way to this block's load: from 0, a steady load of 0.4 gives
    // 0.02, then 0.039.
    e->cpu_load += static_cast<float>(d.count() / block_secs - e->cpu_load) * 0.05F;
  }
  // Covers the whole loop, so the governor sees the sum of all engines rather than the slowest
  // one.
  const std::chrono::duration<double> total = Clock::now() - stage_start;
  // The governor judges live playback only: a render's load says nothing
  // about what the listener hears.
  if (!ctx.render_capturing) step_hyper_governor(g, total.count(), block_secs, parallel);
}

void add_hyper_frame_rt(RenderContext& ctx, const StripInputs& strips, std::size_t fallback_row,
                        std::size_t frame) noexcept {
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    // The output is interleaved, left then right: frame 3 reads samples 6 and 7. Testing the right
    // index covers both reads.
    if (!e || e->strip_index == kHyperTrackGone || 2 * frame + 1 >= e->output.size()) continue;
    const std::size_t row = e->strip_index >= 0 ? static_cast<std::size_t>(e->strip_index) : fallback_row;
    const StripInput in = strip_input_rt(strips, row);
    // Left and right are checked separately because their lengths may differ.
    if (frame < in.left.size()) in.left[frame] += e->output[2 * frame];
    if (frame < in.right.size()) in.right[frame] += e->output[2 * frame + 1];
  }
}

// Counts slots, empty ones included, so it is the upper bound for the index below and not the
// number of live engines.
std::size_t hyper_engine_count_rt(const RenderContext& ctx) noexcept { return ctx.hyper_engines.size(); }

SynthStatsRowSource hyper_engine_stats_of_rt(const RenderContext& ctx, std::size_t index) noexcept {
  SynthStatsRowSource row;
  // An empty slot or an index past the end yields a default row.
  if (index >= ctx.hyper_engines.size() || !ctx.hyper_engines[index]) return row;
  const HyperEngine& e = *ctx.hyper_engines[index];
  const synth::HyperStats& s = e.stats;
  row.track_id = e.track_id;
  row.voices = s.voices;
  row.peak_l = s.peak_l;
  row.peak_r = s.peak_r;
  row.vca = s.vca;
  row.limiter_gr = s.limiter_min_gain;
  row.cpu = e.cpu_load;
  row.work = s.work;
  row.bend = s.bend;
  row.pressure = s.pressure;
  row.slide = s.slide;
  row.seq_step = s.step;
  // These spans view the engine's own statistics without copying, so they hold only as long as
  // that engine exists.
  row.blocks = {std::span<const float>(s.channel_peaks), std::span<const float>(s.mod_sources),
                std::span<const float>(s.lfo_phases),    std::span<const float>(s.envelope_positions),
                std::span<const float>(s.fx_wet),        std::span<const float>(s.fx_thru)};
  return row;
}

}  // namespace kv::audio
