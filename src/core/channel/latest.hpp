// Latest-value channel: holds one value; publishing replaces it and wakes
// the readers, who always see the newest value and can tell whether it
// changed since they last borrowed it. Used for the visualisation frame.
//
// Threads: non-real-time. publish, borrow, copying a receiver and
// wait_changed take a short internal lock; borrow copies the value (may
// allocate). has_changed is lock-free. Wakers run outside the lock.
// Senders and receivers are copyable; each receiver copy is one reader with
// its own "seen" mark.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/channel/detail/channel_handles.hpp"

namespace kv::core {

namespace detail {

struct LatestReaderHook {
    std::shared_ptr<const std::function<void()>> waker;  // guarded by the channel's mutex
};

template <class T>
struct LatestShared {
    explicit LatestShared(T initial) : value(std::move(initial)) {}

    // One sender gone; readers waiting for a change hear of it.
    void drop_sender() noexcept {
        {
            std::lock_guard lock(mutex);
            --senders;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    T value;                                                 // guarded by mutex
    std::atomic<std::uint64_t> version{0};                   // written under mutex
    std::size_t senders = 1;                                 // guarded by mutex
    std::vector<std::shared_ptr<LatestReaderHook>> readers;  // guarded by mutex
};

}  // namespace detail

template <class T>
class LatestReceiver;

template <class T>
class LatestSender : public detail::LockedSender<detail::LatestShared<T>> {
public:
    LatestSender() = default;

    // Replaces the value and wakes every reader, when at least one reader
    // exists; otherwise drops `value` and returns false. The previous value
    // is destroyed on the calling thread, after the lock is released.
    bool publish(T value) const {
        if (!shared_) return false;
        std::vector<std::shared_ptr<const std::function<void()>>> wakers;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->readers.empty()) return false;
            using std::swap;
            swap(shared_->value, value);
            shared_->version.fetch_add(1, std::memory_order_release);
            for (const auto& r : shared_->readers) {
                if (r->waker) wakers.push_back(r->waker);
            }
        }
        shared_->changed.notify_all();
        for (const auto& w : wakers) (*w)();
        return true;
    }

private:
    using Base = detail::LockedSender<detail::LatestShared<T>>;
    using Base::shared_;

    template <class U>
    friend std::pair<LatestSender<U>, LatestReceiver<U>> latest_channel(U);
    explicit LatestSender(std::shared_ptr<detail::LatestShared<T>> s) : Base(std::move(s)) {}
};

template <class T>
class LatestReceiver : public detail::HookedReceiver<detail::LatestShared<T>, detail::LatestReaderHook> {
    using Base = detail::HookedReceiver<detail::LatestShared<T>, detail::LatestReaderHook>;

public:
    LatestReceiver() = default;
    LatestReceiver(const LatestReceiver& o) : Base(o.shared_), seen_(o.seen_) { attach(); }
    LatestReceiver(LatestReceiver&&) noexcept = default;
    LatestReceiver& operator=(const LatestReceiver& o) {
        if (this != &o) {
            LatestReceiver copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    LatestReceiver& operator=(LatestReceiver&& o) noexcept {
        if (this != &o) {
            Base::operator=(std::move(o));
            seen_ = o.seen_;
        }
        return *this;
    }

    // A copy of the current value; marks it as seen by this reader.
    [[nodiscard]] T borrow() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version.load(std::memory_order_relaxed);
        return shared_->value;
    }

    // True when a value was published after this reader's last borrow().
    // Lock-free.
    [[nodiscard]] bool has_changed() const noexcept {
        return shared_ && shared_->version.load(std::memory_order_acquire) != seen_;
    }

    // Blocks up to `timeout` for a value this reader has not borrowed yet.
    // Returns at once when there already is one; returns false on time-out,
    // or at once when every sender is gone (nothing new can come).
    bool wait_changed(std::chrono::milliseconds timeout) {
        if (!shared_) return false;
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, timeout, [&] {
            return shared_->version.load(std::memory_order_relaxed) != seen_ || shared_->senders == 0;
        }) && shared_->version.load(std::memory_order_relaxed) != seen_;
    }

    // set_waker: the waker runs after every publish.

private:
    using Base::hook_;
    using Base::shared_;

    template <class U>
    friend std::pair<LatestSender<U>, LatestReceiver<U>> latest_channel(U);
    explicit LatestReceiver(std::shared_ptr<detail::LatestShared<T>> s) : Base(std::move(s)) { attach(); }

    void attach() {
        if (!shared_) return;
        hook_ = std::make_shared<detail::LatestReaderHook>();
        std::lock_guard lock(shared_->mutex);
        shared_->readers.push_back(hook_);
    }

    std::uint64_t seen_ = 0;
};

// Set-up code. The initial value counts as already seen.
template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> latest_channel(T initial) {
    auto shared = std::make_shared<detail::LatestShared<T>>(std::move(initial));
    LatestReceiver<T> rx(shared);
    return {LatestSender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace kv::core
