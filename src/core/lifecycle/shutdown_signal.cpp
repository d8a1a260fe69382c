/*
 * Latches one shutdown request and passes it to blocked threads through a condition variable and
 * to registered callbacks. The flag and the callback list change under one mutex, so a callback is
 * either queued before the raise or run at once by its registrar, never lost.
 */
#include "core/lifecycle/shutdown_signal.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::core {

void ShutdownSignal::raise() {
    std::vector<std::function<void()>> to_wake;
    {
        std::lock_guard lock(mutex_);
        if (raised_.load(std::memory_order_relaxed)) return;
        // Stored with the mutex held, so a waiter cannot test the flag, miss the notify and then
        // sleep on.
        raised_.store(true, std::memory_order_release);
        to_wake.swap(wakers_);
    }
    cv_.notify_all();
    // Wakers run outside the lock so they may call back into the signal.
    for (auto& waker : to_wake) waker();
}

void ShutdownSignal::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return raised_.load(std::memory_order_relaxed); });
}

bool ShutdownSignal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return raised_.load(std::memory_order_relaxed); });
}

bool ShutdownSignal::is_raised() const noexcept { return raised_.load(std::memory_order_acquire); }

void ShutdownSignal::set_waker(std::function<void()> waker) {
    {
        std::lock_guard lock(mutex_);
        if (!raised_.load(std::memory_order_relaxed)) {
            wakers_.push_back(std::move(waker));
            return;
        }
    }
    // Reached only when already raised, and with the lock released, so the callback may use the
    // signal.
    waker();
}

void raise_shutdown(ObserverState& observer, ShutdownSignal& signal) {
    // Set first, so a waiter woken by this raise already finds stop_requested at 1.
    observer.stop_requested.store(1, std::memory_order_release);
    signal.raise();
}

void request_shutdown(ObserverState& observer, ShutdownSignal& signal, std::string_view reason) {
    logger(LogTarget::Engine).info("{} — shutting down", reason);
    raise_shutdown(observer, signal);
}

}  // namespace kv::core
