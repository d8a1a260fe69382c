/*
 * Keeps the number of running heavy jobs in one process-wide atomic, raised only while below the
 * limit and lowered on release.
 */
#include "server/assets/heavy_jobs.hpp"

namespace kv::server {

std::atomic<std::uint32_t>& heavy_job_slots() noexcept {
    static std::atomic<std::uint32_t> slots{0};
    return slots;
}

bool try_take_heavy_job_slot() noexcept {
    auto& slots = heavy_job_slots();
    std::uint32_t current = slots.load(std::memory_order_acquire);
    while (current < kMaxHeavyJobs) {
        // A failed exchange reloads `current`, so the loop checks the limit again before retrying.
        if (slots.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void release_heavy_job_slot() noexcept { heavy_job_slots().fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace kv::server
