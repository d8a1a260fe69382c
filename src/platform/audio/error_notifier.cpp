#include "platform/audio/error_notifier.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/thread.hpp"

namespace kv::platform {

ErrorNotifier::ErrorNotifier(ErrorCallback callback) : callback_(std::move(callback)) {
    ::sem_init(&wake_, 0, 0);
    thread_ = std::thread([this] { run(); });
}

ErrorNotifier::~ErrorNotifier() {
    // No reporter may touch the semaphore once it is destroyed: refuse new
    // reports, then wait for those already inside. JACK cancels its threads
    // asynchronously on close, so a reporter may never leave: the wait is
    // bounded (a cancelled thread touches nothing any more).
    closing_.store(true, std::memory_order_seq_cst);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (reporters_.load(std::memory_order_seq_cst) != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    stop_.store(true, std::memory_order_release);
    ::sem_post(&wake_);
    thread_.join();
    ::sem_destroy(&wake_);
}

void ErrorNotifier::report_rt(std::string_view head, std::string_view tail, bool device_gone) noexcept {
    reporters_.fetch_add(1, std::memory_order_seq_cst);
    if (!closing_.load(std::memory_order_seq_cst)) {
        if (!slot_taken_.exchange(true, std::memory_order_acq_rel)) {
            const std::size_t a = std::min(head.size(), kTextBytes);
            const std::size_t b = std::min(tail.size(), kTextBytes - a);
            std::memcpy(text_, head.data(), a);
            if (b > 0) std::memcpy(text_ + a, tail.data(), b);
            text_len_ = a + b;
            slot_gone_.store(device_gone, std::memory_order_relaxed);
            slot_ready_.store(true, std::memory_order_release);
        } else {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            if (device_gone) late_gone_.store(true, std::memory_order_release);
        }
        ::sem_post(&wake_);
    }
    reporters_.fetch_sub(1, std::memory_order_seq_cst);
}

void ErrorNotifier::run() {
    set_current_thread_name("kv-audio-notify");
    for (;;) {
        while (::sem_wait(&wake_) != 0 && errno == EINTR) {
        }
        if (stop_.load(std::memory_order_acquire)) return;
        if (slot_ready_.load(std::memory_order_acquire)) {
            StreamError error{std::string(text_, text_len_), slot_gone_.load(std::memory_order_relaxed)};
            slot_ready_.store(false, std::memory_order_relaxed);
            slot_taken_.store(false, std::memory_order_release);
            // A loss reported while this one waited is part of it.
            if (late_gone_.exchange(false, std::memory_order_acq_rel)) error.device_gone = true;
            if (callback_) callback_(error);
        } else if (late_gone_.exchange(false, std::memory_order_acq_rel)) {
            if (callback_) callback_(StreamError{"the audio device is no longer available", true});
        }
    }
}

}  // namespace kv::platform
