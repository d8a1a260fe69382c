/*
 * Keeps the clip player lists of a mixer playback and drives them block by block. A newly
 * installed list takes over at once, or waits while a crossfade still holds the outgoing one, and
 * its beat positions are then turned into seconds a batch at a time. Per block, the prepare step
 * picks the clips in range, the pull step fills the stretchers, and the render or split step reads
 * the clips into the strips. The active index list links these steps, so it must be rebuilt before
 * rendering whenever the players or the block times change.
 */
#include "audio/mixer/clips/clip_playback.hpp"

#include <algorithm>
#include <cmath>

#include "audio/mixer/clips/first_where.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN is caught first because it has
// no integer to round to.
std::int64_t nearest_frame(double x) noexcept {
  if (std::isnan(x)) return 0;
  return core::saturate_cast<std::int64_t>(std::round(x));
}

// Adapter for the pool's callback. The job behind `arg` lives on the stack of
// pull_stretched_list_rt, so it is valid only until that call returns.
void stretch_item(void* arg, std::size_t index) noexcept {
  pull_stretched_clip_job_rt(*static_cast<const StretchPullJob*>(arg), index);
}

}  // namespace

namespace {

// Strip rows are positions in the current strip list, so they are looked up again from the track
// id. With no resolver function every player gets kNoStripRow.
void relink_list_rt(ClipPlayerList* list, const StripResolver& strips) noexcept {
  if (list == nullptr) return;
  for (AudioClipPlayer& p : list->players) {
    p.strip_row = strips.row_of != nullptr ? strips.row_of(strips.owner, p.track_id) : kNoStripRow;
  }
}

// `players` becomes the list that plays; the one it replaces comes back.
RetiredClipPlayers swap_in_rt(ClipPlayback& playback, Owned<ClipPlayerList> players,
                              Owned<std::vector<std::uint32_t>> active_storage) noexcept {
  // The index storage leaves together with its list, since it was sized for that list.
  RetiredClipPlayers old{std::move(playback.players), std::move(playback.active_storage)};
  playback.players = std::move(players);
  playback.active_storage = std::move(active_storage);
  // The old indices mean nothing in the new list. Until the next prepare step, rendering visits
  // every player.
  playback.active_count = 0;
  playback.active_valid = false;
  restart_clip_time_conversion_rt(playback);
  return old;
}

}  // namespace

// The result is whatever the caller now has to dispose of: the skipped waiting list, the replaced
// list, or nothing when the replaced list stays on to fade out.
RetiredClipPlayers install_clip_players_rt(ClipPlayback& playback, Owned<ClipPlayerList> players,
                                           Owned<std::vector<std::uint32_t>> active_storage,
                                           const StripResolver& strips, bool sounding) noexcept {
  relink_list_rt(players.get(), strips);
  if (playback.outgoing) {
    // A crossfade runs: the newest list waits for its end, the one that
    // waited before never plays.
    RetiredClipPlayers skipped{std::move(playback.waiting), std::move(playback.waiting_storage)};
    playback.waiting = std::move(players);
    playback.waiting_storage = std::move(active_storage);
    return skipped;
  }
  RetiredClipPlayers old = swap_in_rt(playback, std::move(players), std::move(active_storage));
  // A crossfade needs a sounding transport, a previous list and scratch planes; lacking one of
  // them, the change is a plain switch.
  if (!sounding || !old.players || playback.edit_scratch.empty()) return old;
  // The old list stays owned here until end_clip_edit_fade_rt hands it to `retire`.
  playback.outgoing = std::move(old.players);
  playback.outgoing_storage = std::move(old.player_indices);
  playback.edit_fade_done = 0;
  return {};
}

// The waiting list is included because end_clip_edit_fade_rt later swaps it in without looking its
// rows up again.
void relink_clip_players_rt(ClipPlayback& playback, const StripResolver& strips) noexcept {
  relink_list_rt(playback.players.get(), strips);
  relink_list_rt(playback.outgoing.get(), strips);
  relink_list_rt(playback.waiting.get(), strips);
}

// `retire` may be called twice: for the list that has faded out, and for the list the waiting one
// replaces when no new fade starts.
void end_clip_edit_fade_rt(ClipPlayback& playback, bool sounding,
                           void (*retire)(void* arg, RetiredClipPlayers&& list) noexcept, void* arg) noexcept {
  if (!playback.outgoing) return;
  retire(arg, RetiredClipPlayers{std::move(playback.outgoing), std::move(playback.outgoing_storage)});
  playback.edit_fade_done = 0;
  if (!playback.waiting) return;
  // The outgoing slot has been emptied above, so the list replaced here can take it and a second
  // crossfade starts from zero.
  RetiredClipPlayers old =
      swap_in_rt(playback, std::move(playback.waiting), std::move(playback.waiting_storage));
  if (sounding && old.players) {
    playback.outgoing = std::move(old.players);
    playback.outgoing_storage = std::move(old.player_indices);
  } else {
    retire(arg, std::move(old));
  }
}

// Needed after a tempo change as well as a list change: once conversion has reached the end of the
// list, convert_clip_times_rt leaves all times alone until the count is reset.
void restart_clip_time_conversion_rt(ClipPlayback& playback) noexcept {
  playback.converted_players = 0;
  playback.convert_cursor = core::TempoCursor{};
}

void convert_clip_times_rt(ClipPlayback& playback, const core::TempoMap& map) noexcept {
  if (!playback.players) return;
  std::vector<AudioClipPlayer>& list = playback.players->players;
  // Bounds the work per call: with 10 players and a batch of 4, three calls convert players 0-3,
  // 4-7 and 8-9, and later calls do nothing.
  const std::size_t end = std::min(list.size(), playback.converted_players + kClipTimesPerBlock);
  for (std::size_t i = playback.converted_players; i < end; ++i) {
    AudioClipPlayer& p = list[i];
    p.start_secs = core::beats_to_seconds_cached(map, p.start_beats, playback.convert_cursor);
    // The end is converted from its own beat because the tempo may change inside the clip. Beats 4
    // to 8 at 120 BPM give 2.0 to 4.0 s; if the last two beats run at 60 BPM the end is 5.0 s and
    // the length 3.0 s.
    const double end_secs =
        core::beats_to_seconds_cached(map, p.start_beats + p.length_beats, playback.convert_cursor);
    p.length_secs = std::max(0.0, end_secs - p.start_secs);
  }
  playback.converted_players = std::max(playback.converted_players, end);
}

// Handles one player and changes only that player's stretcher, so different indices can run on
// different workers.
void pull_stretched_clip_job_rt(const StretchPullJob& job, std::size_t index) noexcept {
  if (job.players == nullptr || index >= job.players->players.size()) return;
  AudioClipPlayer& p = job.players->players[index];
  if (!p.stretcher) return;
  ClipStretcher& s = *p.stretcher;
  // Cleared before anything else, so a stopped or silent block does not keep the previous block's
  // ranges.
  s.produced_frames = 0;
  s.range_count = 0;
  const double rate = static_cast<double>(job.sample_rate);
  const double start = p.start_secs;
  const double end = p.start_secs + p.length_secs;
  // Source frame heard at time t. With start 2.0, offset 0.5 and rate 48000, t = 2.25 gives 0.75 ×
  // 48000 = frame 36000.
  auto position_at = [&](double t) { return nearest_frame((t - start + p.source_offset_secs) * rate); };

  // Delivery: each run of rising times (two when the loop wraps inside the
  // block) from the clip's first frame in it.
  bool sounding = false;
  if (job.playing) {
    const std::span<const double> t = job.times;
    const std::size_t n = std::min(job.frames, t.size());
    std::size_t r0 = 0;
    while (r0 < n && s.range_count < s.ranges.size()) {
      // A run ends where time steps back; equal times stay in it. Times 3.8, 3.9, 1.0, 1.1 give
      // the runs [0, 2) and [2, 4).
      std::size_t r1 = r0 + 1;
      while (r1 < n && !(t[r1] < t[r1 - 1])) ++r1;
      // A frame exactly at the clip's start is inside, one exactly at its end is outside.
      const std::size_t a = first_where(r0, r1, [&](std::size_t i) { return t[i] >= start; });
      const std::size_t b = first_where(a, r1, [&](std::size_t i) { return !(t[i] < end); });
      if (a < b) {
        // Set even if nothing gets delivered, so the priming below does not redirect the playing
        // stream while the clip is due to be heard.
        sounding = true;
        const std::size_t d = deliver_stretched_frames_rt(s, position_at(t[a]), a, b - a);
        if (d > 0) {
          // Delivery may fall short of the request; only the frames obtained are recorded.
          s.ranges[s.range_count++] = StretchedRange{a, a + d};
          s.produced_frames += d;
        }
      }
      r0 = r1;
    }
  }

  // Priming ahead, a block's worth per stream per block, for entries within
  // the lead: the playing stream while the clip is silent (toward Play's
  // position or the clip's start), the standby toward the pass after the
  // coming wrap.
  const auto budget = static_cast<std::int64_t>(std::max<std::size_t>(job.frames, 1));
  const double lead = static_cast<double>(kPrimeAheadFrames) / rate;
  if (job.wrap_ahead && job.playing && start < job.loop_end_secs && end > job.loop_start_secs &&
      job.now < job.loop_end_secs) {
    // A clip that began before the loop is entered at the loop start.
    const double entry = std::max(job.loop_start_secs, start);
    // Time left until the wrap plus the way from the loop start to the entry. For a loop from 4 to
    // 8, now 7.9 and a clip starting at 4.05, that is 0.1 + 0.05 = 0.15 s.
    if ((job.loop_end_secs - job.now) + (entry - job.loop_start_secs) <= lead) {
      prime_ahead_rt(s, true, position_at(entry), budget);
    }
  }
  if (!sounding) {
    // Negative means there is nothing to prime.
    double entry = -1.0;
    if (!job.playing) {
      // When stopped, Play would enter the clip at the current position if that lies inside it,
      // otherwise at its start; a clip already over is left out.
      if (job.now < end) entry = std::max(job.now, start);
    } else if (start > job.now && (!job.wrap_ahead || start < job.loop_end_secs)) {
      entry = start;
    }
    if (entry >= 0.0 && entry - job.now <= lead) {
      const std::int64_t at = position_at(entry);
      // The standby already heading there will be swapped in.
      const bool standby_there = s.standby.process != nullptr && s.standby_position >= 0 &&
                                 std::abs(s.standby_position - at) <= kStretchStepTolerance;
      if (!standby_there) prime_ahead_rt(s, false, at, budget);
    }
  }
}

// The list is marked invalid first, so each early return below leaves rendering to visit every
// player.
void prepare_clip_players_rt(ClipPlayback& playback, const ClipBlock& block) noexcept {
  playback.active_count = 0;
  playback.active_valid = false;
  if (!playback.players) return;
  ClipPlayerList& list = *playback.players;
  const double period = 1.0 / static_cast<double>(block.sample_rate);

  // Active-clip list: only for rising times and when the storage fits;
  // it is never grown here.
  if (!block.playing || block.looping || !playback.active_storage ||
      playback.active_storage->size() < list.players.size()) {
    return;
  }
  // The block's first frame lies one period after the transport position: from 1.0 s, 480 frames
  // at 48000 run from about 1.00002 to 1.01 s.
  const double first_time = block.transport_secs + period;
  const double last_time = block.transport_secs + static_cast<double>(block.frames) * period;
  std::vector<std::uint32_t>& active = *playback.active_storage;
  std::size_t count = 0;
  for (std::size_t i = 0; i < list.players.size(); ++i) {
    const AudioClipPlayer& p = list.players[i];
    // Inclusive at both ends, so a clip merely touching the block is listed too.
    if (p.start_secs <= last_time && p.start_secs + p.length_secs >= first_time) {
      active[count++] = static_cast<std::uint32_t>(i);
    }
  }
  playback.active_count = count;
  playback.active_valid = true;
}

namespace {

void pull_stretched_list_rt(ClipPlayerList& list, const ClipBlock& block, std::span<const double> sample_times,
                            const ParallelRunner* pool) noexcept {
  const std::size_t stretched = static_cast<std::size_t>(
      std::count_if(list.players.begin(), list.players.end(), [](const AudioClipPlayer& p) { return !!p.stretcher; }));
  if (stretched == 0) return;
  const double period = 1.0 / static_cast<double>(block.sample_rate);
  StretchPullJob job;
  job.players = &list;
  job.frames = std::min(block.frames, sample_times.size());
  job.times = sample_times.first(job.frames);
  job.sample_rate = block.sample_rate;
  job.playing = block.playing && job.frames > 0;
  // While playing, priming measures from the block's last frame; otherwise from the frame Play
  // would begin with.
  job.now = job.playing ? sample_times[job.frames - 1] : block.transport_secs + period;
  // Replaced only after the times and `now` have used the readable count. A stopped block may come
  // without times, yet its priming budget should still be a full block.
  job.frames = block.playing ? job.frames : block.frames;
  job.wrap_ahead = block.looping && block.loop_armed && block.loop_end_secs > block.loop_start_secs;
  job.loop_start_secs = block.loop_start_secs;
  job.loop_end_secs = block.loop_end_secs;
  // The threshold counts stretched clips, but the pool walks the whole list; other players return
  // at once.
  if (stretched >= kParallelStretchMin && pool != nullptr && pool->run != nullptr && pool->workers > 0) {
    pool->run(pool->pool, list.players.size(), &stretch_item, &job);
  } else {
    for (std::size_t i = 0; i < list.players.size(); ++i) pull_stretched_clip_job_rt(job, i);
  }
}

}  // namespace

void pull_stretched_clips_rt(ClipPlayback& playback, const ClipBlock& block, std::span<const double> sample_times,
                             const ParallelRunner* pool) noexcept {
  if (playback.players) pull_stretched_list_rt(*playback.players, block, sample_times, pool);
  // A list fading out after an edit plays its stretched clips on meanwhile.
  if (playback.outgoing) pull_stretched_list_rt(*playback.outgoing, block, sample_times, pool);
}

namespace {

// The runs every clip of the block is read with: one rising run over the
// active list, else the block's runs found once.
SampleTimeRuns block_time_runs(const ClipPlayback& playback, std::span<const double> sample_times,
                               std::size_t frames) noexcept {
  // A valid active list implies a block without looping, whose times rise throughout, so one run
  // covers it without a search.
  if (!(playback.active_valid && playback.active_storage)) return rising_time_runs(sample_times, frames);
  SampleTimeRuns runs;
  const std::size_t n = std::min(frames, sample_times.size());
  runs.bounds[1] = n;
  runs.count = n > 0 ? 1 : 0;
  return runs;
}

// Calls visit(i) for every player index of the block (the active list, or
// every player when it is not valid), in list order or, with `backward`,
// the reverse.
template <class F>
void for_each_block_player(const ClipPlayback& playback, bool backward, F&& visit) noexcept {
  const std::size_t size = playback.players->players.size();
  const bool active = playback.active_valid && playback.active_storage;
  const std::size_t count = active ? playback.active_count : size;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t k = backward ? count - 1 - j : j;
    const std::uint32_t i = active ? (*playback.active_storage)[k] : static_cast<std::uint32_t>(k);
    // Drops an index that lies beyond the current list.
    if (i < size) visit(i);
  }
}

}  // namespace

void render_clip_players_rt(const ClipPlayback& playback, const StripInputs& strips,
                            std::span<const double> sample_times, std::size_t frames) noexcept {
  if (!playback.players || frames == 0) return;
  const std::vector<AudioClipPlayer>& list = playback.players->players;
  // Times that wrap round the loop: the block's rising runs are found once
  // and every clip is tested against each run as a whole.
  const SampleTimeRuns runs = block_time_runs(playback, sample_times, frames);
  for_each_block_player(playback, false, [&](std::uint32_t i) {
    render_track_audio_clips_rt(list[i], strips, sample_times, frames, runs);
  });
}

// The caller fills `heads` beforehand, per row, with kClipsReadEarly or a value no smaller than
// the player count, which ends the chain. The result borrows the list and its storage, so neither
// may be replaced while it is in use.
StripClipReads split_clip_reads_rt(ClipPlayback& playback, const StripInputs& strips,
                                   std::span<const double> sample_times, std::size_t frames,
                                   std::span<std::uint32_t> heads) noexcept {
  StripClipReads reads;
  if (!playback.players || frames == 0) return reads;
  const std::vector<AudioClipPlayer>& list = playback.players->players;
  const std::size_t size = list.size();
  // The front half holds the active indices and the back half the chain links. Without room for
  // both, everything is rendered now and the empty result makes read_strip_clips_rt do nothing.
  if (!playback.active_storage || playback.active_storage->size() < 2 * size) {
    render_clip_players_rt(playback, strips, sample_times, frames);
    return reads;
  }
  const std::span<std::uint32_t> next(playback.active_storage->data() + size, size);
  reads.players = playback.players.get();
  reads.strips = strips;
  reads.times = sample_times;
  reads.frames = frames;
  reads.runs = block_time_runs(playback, sample_times, frames);
  reads.heads = heads;
  reads.next = next;
  for_each_block_player(playback, false, [&](std::uint32_t i) {
    const std::size_t row = list[i].strip_row;
    if (row >= heads.size() || heads[row] == kClipsReadEarly) {
      render_track_audio_clips_rt(list[i], strips, sample_times, frames, reads.runs);
    }
  });
  // Each chain is built back to front, so it runs in list order.
  for_each_block_player(playback, true, [&](std::uint32_t i) {
    const std::size_t row = list[i].strip_row;
    if (row >= heads.size() || heads[row] == kClipsReadEarly) return;
    // Pushes the player in front of its row's chain. For players 1 and 4 on one row, 4 is visited
    // first and takes the end value, then 1 links to 4, so reading gives 1, 4.
    next[i] = heads[row];
    heads[row] = i;
  });
  return reads;
}

void read_strip_clips_rt(const StripClipReads& reads, std::size_t row) noexcept {
  if (reads.players == nullptr || row >= reads.heads.size()) return;
  const std::vector<AudioClipPlayer>& list = reads.players->players;
  // The end value is past the links, which stops the walk; an empty row stops at once.
  for (std::uint32_t i = reads.heads[row]; i < reads.next.size(); i = reads.next[i]) {
    render_track_audio_clips_rt(list[i], reads.strips, reads.times, reads.frames, reads.runs);
  }
}

// Allocates two entries per player, the size split_clip_reads_rt asks for. The block functions
// only test this size and do not grow it.
Owned<std::vector<std::uint32_t>> make_active_clip_storage(const ClipPlayerList& players) {
  return make_owned<std::vector<std::uint32_t>>(2 * players.players.size(), 0U);
}

}  // namespace kv::audio
