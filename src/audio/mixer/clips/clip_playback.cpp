#include "audio/mixer/clips/clip_playback.hpp"

#include <algorithm>
#include <cmath>

#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

std::int64_t nearest_frame(double x) noexcept {
  if (std::isnan(x)) return 0;
  return core::saturate_cast<std::int64_t>(std::round(x));
}

void stretch_item(void* arg, std::size_t index) noexcept {
  pull_stretched_clip_job_rt(*static_cast<const StretchPullJob*>(arg), index);
}

}  // namespace

RetiredClipPlayers install_clip_players_rt(ClipPlayback& playback, Owned<ClipPlayerList> players,
                                           Owned<std::vector<std::uint32_t>> active_storage,
                                           const StripResolver& strips) noexcept {
  RetiredClipPlayers old{std::move(playback.players), std::move(playback.active_storage)};
  playback.players = std::move(players);
  playback.active_storage = std::move(active_storage);
  playback.active_count = 0;
  playback.active_valid = false;
  restart_clip_time_conversion_rt(playback);
  relink_clip_players_rt(playback, strips);
  return old;
}

void relink_clip_players_rt(ClipPlayback& playback, const StripResolver& strips) noexcept {
  if (!playback.players) return;
  for (AudioClipPlayer& p : playback.players->players) {
    p.strip_row = strips.row_of != nullptr ? strips.row_of(strips.owner, p.track_id) : kNoStripRow;
  }
}

void restart_clip_time_conversion_rt(ClipPlayback& playback) noexcept {
  playback.converted_players = 0;
  playback.convert_cursor = core::TempoCursor{};
}

void convert_clip_times_rt(ClipPlayback& playback, const core::TempoMap& map) noexcept {
  if (!playback.players) return;
  std::vector<AudioClipPlayer>& list = playback.players->players;
  const std::size_t end = std::min(list.size(), playback.converted_players + kClipTimesPerBlock);
  for (std::size_t i = playback.converted_players; i < end; ++i) {
    AudioClipPlayer& p = list[i];
    p.start_secs = core::beats_to_seconds_cached(map, p.start_beats, playback.convert_cursor);
    const double end_secs =
        core::beats_to_seconds_cached(map, p.start_beats + p.length_beats, playback.convert_cursor);
    p.length_secs = std::max(0.0, end_secs - p.start_secs);
  }
  playback.converted_players = std::max(playback.converted_players, end);
}

void pull_stretched_clip_job_rt(const StretchPullJob& job, std::size_t index) noexcept {
  if (job.players == nullptr || index >= job.players->players.size()) return;
  AudioClipPlayer& p = job.players->players[index];
  if (!p.stretcher) return;
  ClipStretcher& s = *p.stretcher;
  if (!job.playing || job.first_time >= p.start_secs + p.length_secs) {
    s.produced_frames = 0;
    return;
  }
  const double position =
      (job.first_time - p.start_secs + p.source_offset_secs) * static_cast<double>(job.sample_rate);
  pull_stretched_clip_audio_rt(s, nearest_frame(position), job.frames);
}

void prepare_clip_players_rt(ClipPlayback& playback, const ClipBlock& block, const ParallelRunner* pool) noexcept {
  playback.active_count = 0;
  playback.active_valid = false;
  if (!playback.players) return;
  ClipPlayerList& list = *playback.players;
  const double period = 1.0 / static_cast<double>(block.sample_rate);

  // Stretch pass. Stretched clips keep playing warped while looping: a
  // wrap inside the block hands the frames after it to the direct path,
  // and the next block re-primes the stretcher at the wrapped position.
  StretchPullJob job{&list, block.transport_secs + period, block.frames, block.sample_rate, block.playing};
  const std::size_t stretched = static_cast<std::size_t>(
      std::count_if(list.players.begin(), list.players.end(), [](const AudioClipPlayer& p) { return !!p.stretcher; }));
  if (stretched > 0) {
    if (stretched >= kParallelStretchMin && pool != nullptr && pool->run != nullptr && pool->workers > 0) {
      pool->run(pool->pool, list.players.size(), &stretch_item, &job);
    } else {
      for (std::size_t i = 0; i < list.players.size(); ++i) pull_stretched_clip_job_rt(job, i);
    }
  }

  // Active-clip list: only for rising times and when the storage fits;
  // it is never grown here.
  if (!block.playing || block.looping || !playback.active_storage ||
      playback.active_storage->size() < list.players.size()) {
    return;
  }
  const double first_time = block.transport_secs + period;
  const double last_time = block.transport_secs + static_cast<double>(block.frames) * period;
  std::vector<std::uint32_t>& active = *playback.active_storage;
  std::size_t count = 0;
  for (std::size_t i = 0; i < list.players.size(); ++i) {
    const AudioClipPlayer& p = list.players[i];
    if (p.start_secs <= last_time && p.start_secs + p.length_secs >= first_time) {
      active[count++] = static_cast<std::uint32_t>(i);
    }
  }
  playback.active_count = count;
  playback.active_valid = true;
}

void render_clip_players_rt(const ClipPlayback& playback, const StripInputs& strips,
                            std::span<const double> sample_times, std::size_t frames) noexcept {
  if (!playback.players || frames == 0) return;
  const std::vector<AudioClipPlayer>& list = playback.players->players;
  if (playback.active_valid && playback.active_storage) {
    for (std::size_t k = 0; k < playback.active_count; ++k) {
      const std::uint32_t i = (*playback.active_storage)[k];
      if (i < list.size()) render_track_audio_clips_rt(list[i], strips, sample_times, frames, true);
    }
    return;
  }
  // Times that wrap round the loop: the block's rising runs are found once
  // and every clip is tested against each run as a whole.
  const SampleTimeRuns runs = rising_time_runs(sample_times, frames);
  for (const AudioClipPlayer& p : list) render_track_audio_clips_rt(p, strips, sample_times, frames, runs);
}

Owned<std::vector<std::uint32_t>> make_active_clip_storage(const ClipPlayerList& players) {
  return make_owned<std::vector<std::uint32_t>>(players.players.size(), 0U);
}

}  // namespace kv::audio
