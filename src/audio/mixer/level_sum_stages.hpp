// A level's summing passed along the pool's threads in stages, for levels
// whose strips the threads mixed in contiguous runs: each thread adds the
// sends and outputs of its own run's strips into the targets, one chunk of
// frames at a time, after the run before it added that chunk. Every frame of
// every target then receives its contributions in the serial order (bit for
// bit the serial sum), while only the targets' chunks move between
// processors, not the sources every strip just wrote. A thread that waits
// past a short spin for the chunk before its own adds that chunk itself if
// nobody took it (its owner may not be running), so a thread the kernel
// holds back delays the others by at most the chunk it is adding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

// Plans the staged summing of the level plan_level_sum_rt planned last:
// stage p takes the sources in rows [stage_first_rows[p], the next stage's
// first row), the last stage everything from its first row on; the entries
// rise (an empty stage repeats its successor's first row or holds
// UINT32_MAX). Returns false, planning nothing, when some contribution
// holds state this block (a delay ring in use or a moving gain: summed
// whole, by the items), the block is shorter than two chunks, or there are
// fewer than two or more than kMaxSumStages stages. Clears the cells'
// flags: call before publishing the job. Audio callback thread; no
// allocation.
[[nodiscard]] bool plan_level_sum_stages_rt(MixerTopology& m, std::uint32_t frames,
                                            std::span<const std::uint32_t> stage_first_rows) noexcept;

// Runs stage `stage`, chunk by chunk, each after the stage before it added
// that chunk (waiting: a short spin, then taking the chunk before over or
// sleeping on a futex until its taker is done). Every stage must run, each
// as an item of one pool job; the level is summed once the last stage
// returns. Any thread of the job; no allocation or lock.
void run_level_sum_stage_rt(MixerTopology& m, std::size_t stage) noexcept;

}  // namespace kv::audio
