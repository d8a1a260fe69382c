// Hands stream errors from real-time and driver threads to a stream's error
// callback on a thread of its own. The reporting side copies the text into a
// fixed buffer, sets atomics and posts a semaphore: it never allocates,
// locks, logs or blocks. The callback then runs on the notifier thread,
// where it may log and wake other threads.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "platform/audio/audio_device.hpp"

namespace kv::platform {

class ErrorNotifier {
 public:
    // Starts the notifier thread. Non-real-time; allocates.
    explicit ErrorNotifier(ErrorCallback callback);
    // Stops the thread. Call only once nothing can report any more (the
    // driver's callbacks have ended); a pending error is not delivered.
    ~ErrorNotifier();
    ErrorNotifier(const ErrorNotifier&) = delete;
    ErrorNotifier& operator=(const ErrorNotifier&) = delete;

    // Any thread, real-time included. The text is `head` followed by `tail`,
    // cut at the buffer's size. While an earlier error waits for delivery a
    // new one is counted and only its device loss is kept.
    void report_rt(std::string_view head, std::string_view tail, bool device_gone) noexcept;

    // Errors dropped because one was still waiting.
    [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
    void run();

    static constexpr std::size_t kTextBytes = 512;

    ErrorCallback callback_;
    char text_[kTextBytes] = {};       // written by the slot's owner only
    std::size_t text_len_ = 0;
    std::atomic<bool> slot_taken_{false};   // a reporter owns text_ until delivery
    std::atomic<bool> slot_ready_{false};   // text_ is complete
    std::atomic<bool> slot_gone_{false};
    std::atomic<bool> late_gone_{false};    // device loss seen while the slot was taken
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<int> reporters_{0};         // report_rt calls in progress
    std::atomic<bool> closing_{false};
    std::atomic<bool> stop_{false};
    sem_t wake_{};
    std::thread thread_;
};

}  // namespace kv::platform
