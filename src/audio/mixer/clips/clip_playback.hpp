// The clip players' state inside the render context and the block steps
// the render entry calls, in this order each block:
//   1. convert_clip_times_rt        (before anything touches the players)
//   2. prepare_clip_players_rt      (active-clip list, after the
//                                    transport's block start)
//   3. the frame loop fills the block's sample-time array
//   4. pull_stretched_clips_rt      (every block, from the frame times)
//   5. render_clip_players_rt       (while playing, with at least one frame),
//      or split_clip_reads_rt, which leaves the clips of the strips that
//      read their own to read_strip_clips_rt inside each strip's processing;
//      while an edit's crossfade runs, render_clip_edit_fade_rt instead
// and from the command application: install_clip_players_rt (InstallClipPlayers),
// relink_clip_players_rt (InstallMixerTopology) and
// restart_clip_time_conversion_rt (SetBpm, SetTempoMap).
//
// Stretched clips are pulled after the frame loop because only then are the
// block's frame times known, loop wrap included: a clip that starts inside
// the block, or comes round again after a wrap, plays through its stretcher
// from that very frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/mixer/clips/clip_player.hpp"
#include "audio/mixer/clips/strip_access.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::audio {

// Players whose times are derived per block after an install or a tempo
// change, so a large arrangement never makes one long block.
inline constexpr std::size_t kClipTimesPerBlock = 256;
// From this many stretched clips on, the stretch pass runs on the pool.
inline constexpr std::size_t kParallelStretchMin = 4;

// An edit (a list installed while the clips sound) crossfades from the old
// list to the new one over 5 ms, as the strips' own changes ramp: a clip
// whose player is the same in both lists plays on sample for sample, one
// that jumps, starts, stops or changes its gain fades from its old sound
// to its new one.
inline constexpr double kClipEditFadeSecs = 0.005;
// Scratch planes the crossfade reads one old and one new player into.
inline constexpr std::size_t kClipEditScratchPlanes = 4;

struct ClipPlayback {
  Owned<ClipPlayerList> players;
  Owned<std::vector<std::uint32_t>> active_storage;  // reserved off the audio thread
  std::size_t active_count = 0;
  bool active_valid = false;
  std::size_t converted_players = 0;
  core::TempoCursor convert_cursor;

  // While an edit's crossfade runs: the list it replaced, fading out, and
  // the frames of the crossfade played.
  Owned<ClipPlayerList> outgoing;
  Owned<std::vector<std::uint32_t>> outgoing_storage;
  std::size_t edit_fade_done = 0;
  // A list installed while a crossfade ran: it takes over when that ends.
  Owned<ClipPlayerList> waiting;
  Owned<std::vector<std::uint32_t>> waiting_storage;
  // kClipEditScratchPlanes planes of the largest block, sized off the audio
  // thread; without them an edit swaps the lists at once.
  std::vector<float> edit_scratch;
};

// The block as the clip steps see it, taken at the transport's block start.
struct ClipBlock {
  double transport_secs = 0.0;  // position before the block's first frame
  std::size_t frames = 0;
  float sample_rate = 48000.0F;
  bool playing = false;
  bool looping = false;
  bool loop_armed = false;  // with `looping`: a wrap lies ahead
  double loop_start_secs = 0.0;
  double loop_end_secs = 0.0;
};

// The real-time worker pool as the stretch pass uses it: runs
// item(arg, i) for every i < items and returns when all are done.
struct ParallelRunner {
  void* pool = nullptr;
  std::size_t workers = 0;
  void (*run)(void* pool, std::size_t items, void (*item)(void* arg, std::size_t index) noexcept,
              void* arg) noexcept = nullptr;
};

// Frames of lead within which a stretcher starts priming for a known entry
// (Play from a stopped position, a clip start ahead, the pass after a loop
// wrap): twice the 4096-frame warm-up, done a block's worth per block.
inline constexpr std::int64_t kPrimeAheadFrames = 8192;

// What one stretch job reads: the player list and the block.
struct StretchPullJob {
  ClipPlayerList* players = nullptr;
  std::span<const double> times;  // the block's frame times (read while playing)
  std::size_t frames = 0;
  float sample_rate = 48000.0F;
  bool playing = false;
  // Stopped: the time of the first frame Play will render; playing: the
  // time of the block's last frame.
  double now = 0.0;
  bool wrap_ahead = false;  // loop on and armed
  double loop_start_secs = 0.0;
  double loop_end_secs = 0.0;
};

// Swaps in a new list and its active-index storage, restarts the time
// conversion and links every player to its strip. With `sounding` (the
// clips play this block) the old list stays to fade out (an edit's
// crossfade); a list that arrives while a crossfade runs waits for its end.
// Returns what no longer plays for the collector: the old list, or a
// waiting list that never played.
[[nodiscard]] RetiredClipPlayers install_clip_players_rt(ClipPlayback& playback, Owned<ClipPlayerList> players,
                                                         Owned<std::vector<std::uint32_t>> active_storage,
                                                         const StripResolver& strips, bool sounding = false) noexcept;

// Links every player's strip row from its track id (after a new topology).
void relink_clip_players_rt(ClipPlayback& playback, const StripResolver& strips) noexcept;

// Adds every clip of the block while an edit's crossfade runs, or while
// the clips' sound follows a gain per frame (`gains`, one per frame; empty:
// unity), with nothing left to the strips: each player of the new list
// paired with the old list's player of the same clip, the new sound faded
// in over the old one (exactly the new one where the two are alike),
// unpaired players faded in or out. Returns true when no crossfade runs
// after this block (the caller then calls end_clip_edit_fade_rt). Audio
// thread.
[[nodiscard]] bool render_clip_edit_fade_rt(ClipPlayback& playback, const StripInputs& strips,
                                            std::span<const double> sample_times, std::size_t frames,
                                            float sample_rate, std::span<const float> gains = {}) noexcept;

// Ends a crossfade (at its end, or at once when the clips stop sounding):
// the old list goes, and a waiting list takes over, crossfading from the
// current one when `sounding`. Calls retire(arg, list) for every list given
// up. Audio thread.
void end_clip_edit_fade_rt(ClipPlayback& playback, bool sounding,
                           void (*retire)(void* arg, RetiredClipPlayers&& list) noexcept, void* arg) noexcept;

// After a tempo change: the times are derived again over the next blocks.
void restart_clip_time_conversion_rt(ClipPlayback& playback) noexcept;

// Derives start and length in seconds for at most 256 more players.
void convert_clip_times_rt(ClipPlayback& playback, const core::TempoMap& map) noexcept;

// One player's stretch step (the pool's job body, also the serial path):
// its stretcher delivers every frame of the block inside the clip, a run
// of rising times at a time (a loop wrap starts a second run), then primes
// at most a block's worth ahead of the clip's next known entry.
void pull_stretched_clip_job_rt(const StretchPullJob& job, std::size_t index) noexcept;

// The active-clip list for the block.
void prepare_clip_players_rt(ClipPlayback& playback, const ClipBlock& block) noexcept;

// The stretch pass of the block, after the frame loop wrote `sample_times`
// (ignored while stopped); on the pool from 4 stretched clips.
void pull_stretched_clips_rt(ClipPlayback& playback, const ClipBlock& block, std::span<const double> sample_times,
                             const ParallelRunner* pool) noexcept;

// Every active player (every player when the active list is not valid)
// mixed into its strip for the block.
void render_clip_players_rt(const ClipPlayback& playback, const StripInputs& strips,
                            std::span<const double> sample_times, std::size_t frames) noexcept;

// A strip's entry in the heads split_clip_reads_rt is given: its clips are
// read in the clip stage (kClipsReadEarly), or chained for the strip to
// read itself (kClipChainEnd on entry; afterwards the first clip of its
// chain, or still kClipChainEnd for none).
inline constexpr std::uint32_t kClipChainEnd = 0xFFFFFFFFU;
inline constexpr std::uint32_t kClipsReadEarly = 0xFFFFFFFEU;

// The block's clip reads left to the strips: per strip row its first clip,
// per player the next clip of the same strip, in list order, and the sample
// time runs every clip of the block is read with.
struct StripClipReads {
  const ClipPlayerList* players = nullptr;
  StripInputs strips;
  std::span<const double> times;
  std::size_t frames = 0;
  SampleTimeRuns runs;
  std::span<const std::uint32_t> heads;
  std::span<const std::uint32_t> next;
};

// render_clip_players_rt for the clips of the strips whose head is
// kClipsReadEarly (or that lie past `heads`); the clips of every other strip
// are chained to it for read_strip_clips_rt. A strip's clips then add into
// its inputs in the same order as in render_clip_players_rt, only later in
// the block, so the caller leaves to the strips only strips nothing else
// adds into between the clip stage and their processing. Without room for
// the chains (active storage of fewer than two entries per player) every
// clip is read here and the chains stay empty.
[[nodiscard]] StripClipReads split_clip_reads_rt(ClipPlayback& playback, const StripInputs& strips,
                                                 std::span<const double> sample_times, std::size_t frames,
                                                 std::span<std::uint32_t> heads) noexcept;

// One strip's chained clips added into its inputs. Any thread, while it
// alone writes the strip's input pair.
void read_strip_clips_rt(const StripClipReads& reads, std::size_t row) noexcept;

// Off the audio thread: the active-index storage a list needs (the active
// list and the strips' clip chains, one entry per player each).
[[nodiscard]] Owned<std::vector<std::uint32_t>> make_active_clip_storage(const ClipPlayerList& players);

}  // namespace kv::audio
