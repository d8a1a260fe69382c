#include "audio/mixer/mixing_stage.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "audio/mixer/bus_summing.hpp"
#include "audio/mixer/level_sum_stages.hpp"
#include "audio/mixer/strip_batch.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio {

namespace {

using Clock = std::chrono::steady_clock;

struct LevelJob {
  MixerTopology* m;
  const StripBlock* block;
  std::size_t strips_per_item = 2;
};

// Strips per item of a level of `n` strips on `threads` threads: a batch
// runs its held faders, meters and loudness several strips side by side
// (up to eight), so a wide level gives each item eight strips, as the
// serial pass would, while leaving at least two items per thread to even
// out the load; a narrower one keeps pairs.
std::size_t strips_per_level_item(std::size_t n, std::size_t threads) noexcept {
  for (const std::size_t strips : {std::size_t{8}, std::size_t{4}}) {
    if (n >= 2 * strips * threads) return strips;
  }
  return 2;
}

// Item i: the level's strips [i x strips_per_item, (i + 1) x
// strips_per_item), whose meters are run side by side.
void mix_level_job(void* context, std::uint64_t i) noexcept {
  auto& job = *static_cast<LevelJob*>(context);
  const std::span<const std::uint32_t> rows(job.m->level_index);
  const std::size_t first = static_cast<std::size_t>(i) * job.strips_per_item;
  process_strips_rt(job.m->rows, rows.subspan(first, std::min(job.strips_per_item, rows.size() - first)),
                    *job.block);
}

void sum_level_job(void* context, std::uint64_t i) noexcept {
  auto& job = *static_cast<LevelJob*>(context);
  run_level_sum_item_rt(*job.m, static_cast<std::size_t>(i), job.block->frames, job.block->coef);
}

void sum_stage_job(void* context, std::uint64_t i) noexcept {
  auto& job = *static_cast<LevelJob*>(context);
  run_level_sum_stage_rt(*job.m, static_cast<std::size_t>(i));
}

// Plans the level's summing in one stage per thread of `pool`, stage p
// over the strips of the p-th run of the level's mix job (`strip_items`
// items): the thread that mixed those strips adds them, so their buffers
// stay in its cache. False when the level is summed by items instead.
bool plan_stages_for_runs(MixerTopology& m, const RtWorkerPool& pool, const LevelJob& job,
                          std::size_t strip_items, std::uint32_t frames) noexcept {
  const std::size_t runs = pool.worker_count() + 1;
  if (runs > kMaxSumStages) return false;
  const std::size_t n = m.level_index.size();
  std::array<std::uint32_t, kMaxSumStages> first_rows{};
  for (std::size_t p = 0; p < runs; ++p) {
    // As open_rt cuts the mix job into runs.
    const std::size_t at = std::min(n, strip_items * p / runs * job.strips_per_item);
    first_rows[p] = at < n ? m.level_index[at] : UINT32_MAX;
  }
  return plan_level_sum_stages_rt(m, frames, std::span<const std::uint32_t>(first_rows.data(), runs));
}

// True when some level is wide enough for the pool this block.
bool any_wide_level(const MixerTopology& m) noexcept {
  std::array<std::uint32_t, kLevelSlots> rows_at{};
  for (std::uint16_t l : m.levels) {
    if (++rows_at[std::min<std::size_t>(l, kLevelSlots - 1)] >= kParallelLevelMin) return true;
  }
  return false;
}

// The resident pool when this block's levels will mix on it.
RtWorkerPool* warm_pool_of(const MixerTopology& m) noexcept {
  RtWorkerPool* resident = m.pools != nullptr ? m.pools->resident.get() : nullptr;
  if (resident == nullptr || resident->worker_count() == 0 || m.serial_countdown != 0 || !any_wide_level(m)) {
    return nullptr;
  }
  return resident;
}

struct ClearJob {
  MixerTopology* m;
  std::uint32_t frames;
  std::size_t strips_per_item;
};

void clear_row(TrackStrip& s, std::uint32_t frames) noexcept {
  std::fill_n(s.in_l.data(), frames, 0.0F);
  std::fill_n(s.in_r.data(), frames, 0.0F);
}

// Item i of the first level's clear: the strips item i of its mix takes.
void clear_level_job(void* context, std::uint64_t i) noexcept {
  auto& job = *static_cast<ClearJob*>(context);
  const std::span<const std::uint32_t> rows(job.m->level_index);
  const std::size_t first = static_cast<std::size_t>(i) * job.strips_per_item;
  const std::size_t end = std::min(first + job.strips_per_item, rows.size());
  for (std::size_t k = first; k < end; ++k) clear_row(job.m->rows[rows[k]], job.frames);
}

void saturating_inc(std::uint64_t& v) noexcept {
  if (v != UINT64_MAX) ++v;
}

void swap_ring(DelayRing& a, DelayRing& b) noexcept {
  if (a.left.size() != b.left.size()) return;  // a bus and a track never trade rings
  std::swap(a, b);
}

void carry_strip(TrackStrip& to, TrackStrip& from) noexcept {
  std::swap(to.chains, from.chains);
  std::swap(to.inserts, from.inserts);
  std::swap(to.instrument, from.instrument);
  std::swap(to.layout, from.layout);
  std::swap(to.viz_tap, from.viz_tap);
  std::swap(to.bass_tap, from.bass_tap);
  std::swap(to.harm_tap, from.harm_tap);
  if (to.layout) to.layout->resolve_pending = true;  // insert indices may differ now
  to.current = from.current;
  to.current_trim = from.current_trim;
  to.current_listen = from.current_listen;
  to.cue_current = from.cue_current;
  swap_ring(to.input_ring, from.input_ring);
  to.alignment_delay = to.input_ring.left.empty() ? 0 : from.alignment_delay;
  swap_ring(to.output_ring, from.output_ring);
  std::swap(to.guard_link, from.guard_link);
  to.guard_state = from.guard_state;
  to.guarded_latency = from.guarded_latency;
  to.last_live_note_ms = from.last_live_note_ms;
  to.guard_resync = from.guard_resync;
  to.discard_on_return = from.discard_on_return;
  to.hold_l = from.hold_l;
  to.hold_r = from.hold_r;
  to.fade = from.fade;
  to.input_monitored = from.input_monitored;
  // What a lane set stays; an ordinary setting gives way to the one the new
  // strip was built with from the session.
  if (from.lane_fader) {
    to.fader = from.fader;
    to.lane_fader = true;
  }
  if (from.lane_pan) {
    to.pan = from.pan;
    to.lane_pan = true;
  }
  if (from.lane_mute) {
    to.mute = from.mute;
    to.lane_mute = true;
  }
  const std::size_t sends = std::min(to.sends.size(), from.sends.size());
  for (std::size_t k = 0; k < sends; ++k) {
    swap_ring(to.sends[k].ring, from.sends[k].ring);
    to.sends[k].current_left = from.sends[k].current_left;
    to.sends[k].current_right = from.sends[k].current_right;
  }
  const std::size_t routes = std::min(to.routes.size(), from.routes.size());
  for (std::size_t k = 0; k < routes; ++k) swap_ring(to.routes[k].ring, from.routes[k].ring);
  // Tuning mode, MPE channels and the pending flag go with the track, and
  // so do the notes queued for this block (a note-off applied just before
  // this install would otherwise never reach the instrument, which plays
  // on from the new strip).
  to.midi = from.midi;
}

}  // namespace

std::span<std::uint32_t> open_strip_clip_heads_rt(MixerTopology& m) noexcept {
  std::span<std::uint32_t> heads(m.clip_heads);
  for (std::size_t r = 0; r < heads.size(); ++r) {
    heads[r] = m.levels[r] == 0 && r != m.master_row ? kClipChainEnd : kClipsReadEarly;
  }
  return heads;
}

StripFeed strip_clip_feed(const StripClipReads& reads) noexcept {
  return {&reads, [](const void* c, std::size_t row) noexcept {
            read_strip_clips_rt(*static_cast<const StripClipReads*>(c), row);
          }};
}

bool govern_parallel_run(MixerTopology& m, std::uint16_t level, double elapsed, double block_secs) noexcept {
  double& avg = m.level_avg_secs[std::min<std::size_t>(level, kLevelSlots - 1)];
  const bool miss = avg > 0.0 && elapsed > 3.0 * avg && elapsed > 0.5 * block_secs;
  if (miss) {
    saturating_inc(m.stalled_fork_joins);
    if (m.miss_streak < 255) ++m.miss_streak;
    if (m.miss_streak >= kMissesToFallback) {
      m.serial_countdown = kSerialFallbackBlocks;
      m.miss_streak = 0;
    }
    return true;
  }
  m.miss_streak = 0;
  avg = avg > 0.0 ? avg + (elapsed - avg) * 0.0625 : elapsed;
  return false;
}

void clear_strip_inputs_rt(MixerTopology& m, std::uint32_t block_frames) noexcept {
  const std::uint32_t frames = std::min<std::uint32_t>(block_frames, kStripBlock);
  RtWorkerPool* pool = warm_pool_of(m);
  if (pool != nullptr) {
    m.level_index.clear();  // capacity reserved for every row at build
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
      if (m.levels[r] == 0) m.level_index.push_back(static_cast<std::uint32_t>(r));
    }
  }
  const std::size_t n = m.level_index.size();
  if (pool == nullptr || n < kParallelLevelMin) {
    for (TrackStrip& s : m.rows) clear_row(s, frames);
    return;
  }
  // Cut as the first level's mix is, so each thread clears the strips it
  // then mixes and their inputs are in its cache when the mix reads them.
  // No hold: the stages before the mix may be long, and workers spinning
  // through them would only take processors from the engine's threads.
  ClearJob job{&m, frames, strips_per_level_item(n, pool->worker_count() + 1)};
  pool->open_rt(&clear_level_job, &job, (n + job.strips_per_item - 1) / job.strips_per_item);
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    if (m.levels[r] != 0) clear_row(m.rows[r], frames);
  }
  pool->finish_rt();
}

void mix_block_rt(MixerTopology& m, std::uint32_t block_frames, float sample_rate, const StripFeed* feed) noexcept {
  const std::uint32_t frames = std::min<std::uint32_t>(block_frames, kStripBlock);
  StripBlock block;
  block.frames = frames;
  block.sample_rate = sample_rate;
  block.coef = strip_smoothing_coef(sample_rate);
  block.any_solo = m.any_solo;
  block.transport = &m.transport;
  block.feed = feed;
  const double block_secs = static_cast<double>(frames) / std::max(static_cast<double>(sample_rate), 1.0);

  (void)derive_delay_compensation_rt(m, sample_rate, frames);
  if (m.serial_countdown > 0) --m.serial_countdown;

  RtWorkerPool* resident = m.pools != nullptr ? m.pools->resident.get() : nullptr;
  DataParallelPool* data_parallel = m.pools != nullptr ? m.pools->data_parallel.get() : nullptr;
  const bool usable = m.pools != nullptr && m.pools->usable();

  // Workers woken now are spinning by the first wide level, and stay warm
  // between the levels of this block instead of parking.
  const bool warm = resident != nullptr && m.serial_countdown == 0 && any_wide_level(m);
  if (warm) resident->hold_warm_rt();

  for (std::uint16_t level = 0; level <= m.max_level; ++level) {
    feed_sidechains_rt(m, level, frames);
    m.level_index.clear();  // capacity reserved for every row at build
    for (std::size_t r = 0; r < m.rows.size(); ++r) {
      if (m.levels[r] == level) m.level_index.push_back(static_cast<std::uint32_t>(r));
    }
    const std::size_t n = m.level_index.size();
    bool parallel = false;
    if (n >= kParallelLevelMin) {
      if (m.serial_countdown != 0) {
        if (usable) saturating_inc(m.demoted_levels);
      } else if (resident != nullptr) {
        parallel = resident->worker_count() >= 1;
      } else {
        parallel = data_parallel != nullptr && data_parallel->thread_count() >= 2;
      }
    }
    if (parallel) {
      // The level's summing on the same pool: passed along the threads in
      // stages, or by target and frame range.
      const std::size_t threads = resident != nullptr ? resident->worker_count() + 1 : data_parallel->thread_count();
      LevelJob job{&m, &block, strips_per_level_item(n, threads)};
      const std::size_t strip_items = (n + job.strips_per_item - 1) / job.strips_per_item;
      bool planned = false;
      const auto start = Clock::now();
      ++m.parallel_dispatches;
      if (resident != nullptr) {
        resident->open_rt(&mix_level_job, &job, strip_items);
        // The plan reads only routing, rings and send gains, which no strip
        // writes: made while the workers start on the strips.
        planned = plan_level_sum_rt(m, level, frames, threads);
        resident->finish_rt();
      } else {
        data_parallel->run(&mix_level_job, &job, strip_items);
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      (void)govern_parallel_run(m, level, elapsed, block_secs);
      if (resident == nullptr) planned = plan_level_sum_rt(m, level, frames, threads);
      if (planned) {
        const std::size_t items = m.sum_scratch.items.size();
        // Stages only on real-time workers: a time-shared one waits for
        // other processes' time slices at every hand-over.
        if (items > 1 && resident != nullptr && resident->workers_realtime() &&
            plan_stages_for_runs(m, *resident, job, strip_items, frames)) {
          resident->run_rt(&sum_stage_job, &job, resident->worker_count() + 1);
        } else if (items > 1 && resident != nullptr) {
          resident->run_rt(&sum_level_job, &job, items);
        } else if (items > 1) {
          data_parallel->run(&sum_level_job, &job, items);
        } else {
          for (std::size_t i = 0; i < items; ++i) run_level_sum_item_rt(m, i, frames, block.coef);
        }
      } else {
        sum_level_rt(m, level, frames, block.coef);
      }
    } else {
      process_strips_rt(m.rows, m.level_index, block);
      // The planned items add the same values in the same order, with the
      // frame ranges summed a batch of sources at a time.
      if (plan_level_sum_rt(m, level, frames, 1)) {
        for (std::size_t i = 0; i < m.sum_scratch.items.size(); ++i) run_level_sum_item_rt(m, i, frames, block.coef);
      } else {
        sum_level_rt(m, level, frames, block.coef);
      }
    }
  }
  if (warm) resident->release_warm_rt();
  build_listen_and_cue_rt(m, frames, block.coef);
}

void publish_mixer_counters_rt(MixerTopology& m, core::ObserverState& obs, bool& latency_dirty) noexcept {
  std::uint64_t overruns = 0, underruns = 0, bypassed = 0;
  std::uint32_t worst = 0;
  for (TrackStrip& s : m.rows) {
    overruns += s.instrument_overruns;
    underruns += s.guard_underruns;
    bypassed += s.auto_bypass_count;
    worst = std::max(worst, s.instrument_worst_pct);
    s.instrument_overruns = 0;
    s.guard_underruns = 0;
    s.auto_bypass_count = 0;
    s.instrument_worst_pct = 0;
  }
  if (obs.pdc_needed_samples.load(std::memory_order_relaxed) != m.largest_requested) {
    obs.pdc_needed_samples.store(m.largest_requested, std::memory_order_relaxed);
  }
  if (overruns != 0) {
    core::add_saturating(obs.instrument_overruns, overruns);
    std::uint32_t cur = obs.instrument_overrun_worst_pct.load(std::memory_order_relaxed);
    while (worst > cur && !obs.instrument_overrun_worst_pct.compare_exchange_weak(cur, worst)) {
    }
  }
  if (underruns != 0) core::add_saturating(obs.lookahead_underruns, underruns);
  if (m.stalled_fork_joins != 0) core::add_saturating(obs.mixer_stalls, m.stalled_fork_joins);
  if (m.demoted_levels != 0) core::add_saturating(obs.mixer_single_threaded_blocks, m.demoted_levels);
  m.stalled_fork_joins = 0;
  m.demoted_levels = 0;
  if (bypassed != 0) {
    obs.plugins_auto_bypassed.fetch_add(static_cast<std::uint32_t>(std::min<std::uint64_t>(bypassed, UINT32_MAX)),
                                        std::memory_order_relaxed);
    latency_dirty = true;
  }
}

void carry_over_topology_rt(MixerTopology& incoming, MixerTopology& old_topology) noexcept {
  for (TrackStrip& to : incoming.rows) {
    const std::size_t r = row_of(old_topology, to.id);
    if (r == kNoRow) continue;
    TrackStrip& from = old_topology.rows[r];
    carry_strip(to, from);
    // A master fader command the replaced topology took after this build
    // read the session makes the server build again, so the session's value
    // stands; only a build without one keeps the live fader.
    if (to.id == kMasterRowId && !incoming.master_fader_given) to.fader = from.fader;
  }
  incoming.pools = old_topology.pools;
  incoming.level_avg_secs = old_topology.level_avg_secs;
  incoming.serial_countdown = old_topology.serial_countdown;
  incoming.miss_streak = old_topology.miss_streak;
  incoming.dc_dirty = true;
}

}  // namespace kv::audio
