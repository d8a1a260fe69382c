#include "core/channel/detail/wait_word.hpp"

#include <climits>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace kv::core::detail {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

}  // namespace

void WaitWord::wait(std::uint32_t ticket, std::chrono::steady_clock::time_point deadline) noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline && epoch_.load(std::memory_order_seq_cst) == ticket) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
#if defined(__linux__)
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        // Relative time-out; the kernel compares the word with the ticket
        // atomically, so a wake() issued after prepare_wait is not lost.
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, ticket, &ts,
                nullptr, 0);
#else
        // No futex: poll in short slices (non-real-time waiters only).
        std::this_thread::sleep_for(std::min(left, std::chrono::nanoseconds(500'000)));
#endif
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

void WaitWord::wake() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
#endif
}

}  // namespace kv::core::detail
