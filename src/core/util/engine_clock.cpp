/*
 * Measures time on the steady clock from a start instant held in one atomic. Every reading goes
 * through start_ns, so whichever call comes first fixes the instant for all threads.
 */
#include "core/util/engine_clock.hpp"

#include <atomic>
#include <chrono>
#include <limits>

namespace kv::core {

namespace {

constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_start_ns{kUnset};

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The instant, fixing it on first use; the first caller to get here wins.
std::int64_t start_ns() noexcept {
    std::int64_t start = g_start_ns.load(std::memory_order_acquire);
    if (start != kUnset) return start;
    std::int64_t mine = now_ns();
    if (g_start_ns.compare_exchange_strong(start, mine, std::memory_order_acq_rel)) return mine;
    // The failed exchange has loaded the winner's instant into `start`.
    return start;
}

}  // namespace

void engine_clock_start() noexcept { (void)start_ns(); }

double engine_clock_ms() noexcept {
    const std::int64_t start = start_ns();
    return static_cast<double>(now_ns() - start) / 1.0e6;
}

std::uint64_t engine_clock_ms_u64() noexcept {
    const std::int64_t elapsed = now_ns() - start_ns();
    // The operands above may be evaluated in either order, so a first use can come out negative;
    // zero prevents a huge unsigned value.
    return elapsed <= 0 ? 0 : static_cast<std::uint64_t>(elapsed / 1'000'000);
}

}  // namespace kv::core
