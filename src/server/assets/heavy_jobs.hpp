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

// Holds a taken slot and gives it back when the job's state goes, however
// the job ends (moved into the job's thread; released at once when the
// thread could not be started).
struct HeavyJobSlotHold {
    HeavyJobSlotHold() = default;
    HeavyJobSlotHold(HeavyJobSlotHold&& other) noexcept : held(other.held) { other.held = false; }
    HeavyJobSlotHold(const HeavyJobSlotHold&) = delete;
    HeavyJobSlotHold& operator=(const HeavyJobSlotHold&) = delete;
    HeavyJobSlotHold& operator=(HeavyJobSlotHold&&) = delete;
    ~HeavyJobSlotHold() {
        if (held) release_heavy_job_slot();
    }
    bool held = true;
};

}  // namespace kv::server
