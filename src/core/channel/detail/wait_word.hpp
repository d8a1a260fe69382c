// A wake-up word for the blocking receives of the channels: a sender that
// finds nobody waiting pays one fence and one load; a waiting receiver is
// woken through the kernel without any lock on the sender's side, so a
// real-time thread may notify.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kv::core::detail {

class WaitWord {
public:
    // Receiver side. Typical use:
    //   auto ticket = w.prepare_wait();
    //   if (condition()) { w.cancel_wait(); ... }
    //   else w.wait(ticket, deadline);   // returns on wake-up or time-out
    // prepare_wait registers the caller as a waiter before it re-checks its
    // condition, so a notify that lands in between is never lost.
    [[nodiscard]] std::uint32_t prepare_wait() noexcept {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return epoch_.load(std::memory_order_seq_cst);
    }
    void cancel_wait() noexcept { waiters_.fetch_sub(1, std::memory_order_seq_cst); }

    // Sleeps while the epoch still equals `ticket`, until `deadline`
    // (steady clock). Ends the registration made by prepare_wait. May
    // return early (spurious wake-up); callers loop. Blocks: never call
    // it on the audio thread.
    void wait(std::uint32_t ticket, std::chrono::steady_clock::time_point deadline) noexcept;

    // Sender side, after publishing the item: never locks, never allocates;
    // makes a futex system call only when a receiver is actually waiting.
    void notify_all() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_relaxed) != 0) wake();
    }

    // Unconditional wake-up, for state changes such as a disconnect.
    void wake() noexcept;

private:
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace kv::core::detail
