// Moving audio between strips, on the audio callback thread between routing
// levels: sidechain feeds before a level, sends, multi-out routes and main
// outputs after it (each through a delay ring that compensates latency
// differences), the listen and cue buses after the last level, and the
// derivation of those delays from the strips' latencies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

// Adds a stereo block into a destination through a delay ring.
void sum_into_bus_rt(DelayRing& ring, const float* src_l, const float* src_r, float* dst_l, float* dst_r,
                     std::uint32_t frames) noexcept;

// The same with per-channel gains moving towards their targets by `coef`.
void sum_into_bus_with_gain_rt(DelayRing& ring, const float* src_l, const float* src_r, float* dst_l,
                               float* dst_r, std::uint32_t frames, float& current_l, float& current_r,
                               float target_l, float target_r, float coef) noexcept;

// Gain law of sends and cue sends (balance, not constant power).
struct SendGains {
  float left = 0.0F;
  float right = 0.0F;
};
[[nodiscard]] SendGains send_gains(float level, float pan) noexcept;

// Copies each sidechain source's post-fader block into the strips of
// `level` that have one.
void feed_sidechains_rt(MixerTopology& m, std::uint16_t level, std::uint32_t frames) noexcept;

// Sends, multi-out routes and main outputs of one level's strips, in row
// order.
void sum_level_rt(MixerTopology& m, std::uint16_t level, std::uint32_t frames, float coef) noexcept;

// The same summing cut into items for a pool of `threads` threads (1: one
// item per target, for summing serially through the same kernels): the
// contributions grouped by target in their serial order, and a target whose
// additions change no state this block (no delay ring in use, no gain
// moving) cut further into frame ranges. Every frame of every target then
// adds the same values in the same order as sum_level_rt, so the result is
// the same bit for bit. Returns false, planning nothing, when the level has
// multi-out routes (the instrument's outputs are read from one thread) or
// the scratch reserved at build is short: sum it with sum_level_rt then.
// Audio callback thread; no allocation.
[[nodiscard]] bool plan_level_sum_rt(MixerTopology& m, std::uint16_t level, std::uint32_t frames,
                                     std::size_t threads) noexcept;

// One planned item (any thread; items touch disjoint targets or frames).
void run_level_sum_item_rt(MixerTopology& m, std::size_t item, std::uint32_t frames, float coef) noexcept;

// Adds the planned contributions [begin, end) of the level's grouped list,
// all into one target and none holding state this block (a frame-range
// item's), over frames [first_frame, end_frame). Any thread; no allocation.
void add_level_sum_range_rt(MixerTopology& m, std::uint32_t begin, std::uint32_t end, std::uint32_t first_frame,
                            std::uint32_t end_frame) noexcept;

// The listen bus and the four cue buses, after the last level.
void build_listen_and_cue_rt(MixerTopology& m, std::uint32_t frames, float coef) noexcept;

// Re-derives every ring delay when the dirty flag is set or the rate or
// block length changed since the last derivation. Returns true when it ran.
bool derive_delay_compensation_rt(MixerTopology& m, float sample_rate, std::uint32_t frames) noexcept;

}  // namespace kv::audio
