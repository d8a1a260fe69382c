// The process-wide limit on heavy background jobs (pitch analysis and bake,
// stem separation, plug-in inspection, decoded-asset cache writes): at most
// four run at once. A job that finds no free slot is skipped by its caller.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv::server {

inline constexpr std::uint32_t kMaxHeavyJobs = 4;

// The running-job counter. Any thread.
[[nodiscard]] std::atomic<std::uint32_t>& heavy_job_slots() noexcept;

// Takes a slot when fewer than four are taken (compare-and-swap, retried on
// a lost race); false when all four are busy. Any thread; never blocks.
[[nodiscard]] bool try_take_heavy_job_slot() noexcept;

// Gives a slot back. Any thread.
void release_heavy_job_slot() noexcept;

}  // namespace kv::server
