// The mixing stage of a block: delay compensation when due, then every
// routing level in turn (sidechain feed, strips, summing), wide levels on a
// worker pool with a governor that falls back to serial mixing for a while
// when parallel runs keep missing; then the listen and cue buses. Also the
// installation of a new topology with the strips' state carried over.
#pragma once

#include <cstdint>

#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::core {
struct ObserverState;
}

namespace kv::audio {

// Levels narrower than this never go to a pool.
inline constexpr std::size_t kParallelLevelMin = 8;
inline constexpr std::uint16_t kSerialFallbackBlocks = 24;
inline constexpr std::uint8_t kMissesToFallback = 3;

// Every strip's input buffers cleared for a block of `frames` (instruments
// and clips add into them afterwards). When the block will mix on the
// resident pool, the strips of the first level are cleared there, each by
// the thread that takes them in the mix. Audio callback thread; no
// allocation.
void clear_strip_inputs_rt(MixerTopology& m, std::uint32_t frames) noexcept;

// One block of the whole mixer; `feed` (if any) completes each strip's
// inputs just before the strip runs. The master row's post-fader buffers
// hold the mix afterwards. Audio callback thread; no allocation.
void mix_block_rt(MixerTopology& m, std::uint32_t frames, float sample_rate,
                  const StripFeed* feed = nullptr) noexcept;

// The clip heads of a block (see split_clip_reads_rt): the strips of the
// first routing level, which no other strip adds into, read their own clips
// (kClipChainEnd), the master and every other strip's are read in the clip
// stage (kClipsReadEarly). Audio callback thread.
std::span<std::uint32_t> open_strip_clip_heads_rt(MixerTopology& m) noexcept;

// The feed that has each strip read its chained clips of `reads`, which
// outlives the feed's use.
[[nodiscard]] StripFeed strip_clip_feed(const StripClipReads& reads) noexcept;

// The governor's verdict on one measured parallel run of `level`.
// Returns true for a miss.
bool govern_parallel_run(MixerTopology& m, std::uint16_t level, double elapsed_secs, double block_secs) noexcept;

// Hands the block's counters to the observer (strip counters summed, mixer
// counters added) and resets them. Sets `latency_dirty` when an insert was
// auto-bypassed. Audio callback thread.
void publish_mixer_counters_rt(MixerTopology& m, core::ObserverState& observer, bool& latency_dirty) noexcept;

// Carries the per-strip processing state of `old_topology` over into the
// strips of `incoming` with the same track id (chains, inserts,
// instrument, ramps, rings by position, guard link and state, and the
// fader, pan and mute an automation lane set) and gives it the pools. Nothing is allocated or freed: buffers are exchanged, and the
// old topology (holding the new one's spare buffers) is retired by the
// caller. Audio callback thread.
void carry_over_topology_rt(MixerTopology& incoming, MixerTopology& old_topology) noexcept;

}  // namespace kv::audio
