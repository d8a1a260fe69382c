// The parts the channels' handles share. A shared state holds the count of
// live senders, so every sender handle counts itself in when copied and out
// when it goes; the receivers' side ends as the channel kind says.
//
// CountedSender / WaitingReceiver: the lock-free channels (bounded,
// unbounded). `Shared` has atomic `senders` and `receiver_alive`, a
// WaitWord `wait`, and `try_pop()`. The receiver's try_recv tells Empty from
// Disconnected and recv_timeout sleeps on the wait word.
//
// LockedSender / HookedReceiver: the channels with a lock and wakers
// (broadcast, latest). `Shared` has `mutex`, `senders` and `readers` (the
// hooks) guarded by it, and `drop_sender()`, which ends one sender's
// membership under the lock and wakes whoever must hear of it. Each
// receiver holds a hook (with its `waker`) in `readers`.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/channel/detail/wait_word.hpp"

namespace kv::core {

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <class Shared>
class CountedSender {
public:
    CountedSender() = default;
    CountedSender(const CountedSender& o) noexcept : shared_(o.shared_) {
        if (shared_) shared_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    CountedSender(CountedSender&& o) noexcept = default;
    CountedSender& operator=(const CountedSender& o) noexcept {
        if (this != &o) {
            CountedSender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    CountedSender& operator=(CountedSender&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
        }
        return *this;
    }
    ~CountedSender() { release(); }

    [[nodiscard]] bool is_disconnected() const noexcept {
        return !shared_ || !shared_->receiver_alive.load(std::memory_order_acquire);
    }

protected:
    explicit CountedSender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

    std::shared_ptr<Shared> shared_;

private:
    void release() noexcept {
        if (!shared_) return;
        if (shared_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) shared_->wait.wake();
        shared_.reset();
    }
};

template <class T, class Shared>
class WaitingReceiver {
public:
    WaitingReceiver() = default;
    WaitingReceiver(const WaitingReceiver&) = delete;
    WaitingReceiver& operator=(const WaitingReceiver&) = delete;
    WaitingReceiver(WaitingReceiver&&) noexcept = default;
    WaitingReceiver& operator=(WaitingReceiver&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
        }
        return *this;
    }
    ~WaitingReceiver() { release(); }

    // Owner thread only (the audio thread included): returns at once; never
    // locks, allocates or frees. Disconnected only once the channel is
    // empty and every sender is gone.
    std::expected<T, TryRecvError> try_recv() noexcept(noexcept(std::declval<Shared&>().try_pop())) {
        if (!shared_) return std::unexpected(TryRecvError::Disconnected);
        if (auto item = shared_->try_pop()) return std::move(*item);
        if (shared_->senders.load(std::memory_order_acquire) != 0) return std::unexpected(TryRecvError::Empty);
        // The last sender's items were published before it let go; look once
        // more so none is reported lost.
        if (auto item = shared_->try_pop()) return std::move(*item);
        return std::unexpected(TryRecvError::Disconnected);
    }

    // Non-real-time consumers only: blocks up to `timeout` for an item.
    // Returns Empty on time-out, Disconnected when no item can come.
    std::expected<T, TryRecvError> recv_timeout(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto r = try_recv();
            if (r || r.error() == TryRecvError::Disconnected) return r;
            const std::uint32_t ticket = shared_->wait.prepare_wait();
            r = try_recv();
            if (r || r.error() == TryRecvError::Disconnected || std::chrono::steady_clock::now() >= deadline) {
                shared_->wait.cancel_wait();
                return r;
            }
            shared_->wait.wait(ticket, deadline);
        }
    }

protected:
    explicit WaitingReceiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

    std::shared_ptr<Shared> shared_;

private:
    void release() noexcept {
        if (!shared_) return;
        shared_->receiver_alive.store(false, std::memory_order_release);
        shared_.reset();
    }
};

template <class Shared>
class LockedSender {
public:
    LockedSender() = default;
    LockedSender(const LockedSender& o) : shared_(o.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    LockedSender(LockedSender&&) noexcept = default;
    LockedSender& operator=(const LockedSender& o) {
        if (this != &o) {
            LockedSender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    LockedSender& operator=(LockedSender&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
        }
        return *this;
    }
    ~LockedSender() { release(); }

    [[nodiscard]] std::size_t receiver_count() const {
        if (!shared_) return 0;
        std::lock_guard lock(shared_->mutex);
        return shared_->readers.size();
    }

protected:
    explicit LockedSender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

    std::shared_ptr<Shared> shared_;

private:
    void release() noexcept {
        if (!shared_) return;
        shared_->drop_sender();
        shared_.reset();
    }
};

template <class Shared, class Hook>
class HookedReceiver {
public:
    HookedReceiver() = default;
    HookedReceiver(const HookedReceiver&) = delete;
    HookedReceiver& operator=(const HookedReceiver&) = delete;
    HookedReceiver(HookedReceiver&&) noexcept = default;
    HookedReceiver& operator=(HookedReceiver&& o) noexcept {
        if (this != &o) {
            release();
            shared_ = std::move(o.shared_);
            hook_ = std::move(o.hook_);
        }
        return *this;
    }
    ~HookedReceiver() { release(); }

    // `waker` runs on the sending thread after every send (and, where the
    // channel says so, when the last sender goes), outside the channel's
    // lock; keep it short and non-blocking. An empty function removes it.
    void set_waker(std::function<void()> waker) {
        if (!shared_) return;
        auto w = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
        std::lock_guard lock(shared_->mutex);
        hook_->waker = std::move(w);
        if constexpr (requires { shared_->wakers_changed_locked(); }) shared_->wakers_changed_locked();
    }

protected:
    explicit HookedReceiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Hook> hook_;

private:
    void release() noexcept {
        if (!shared_) return;
        if constexpr (requires { typename Shared::LetGo; }) {
            // The channel lets go of items once every reader has them: some
            // may have been kept only for this reader. Destroyed after the
            // lock is released.
            typename Shared::LetGo gone;
            {
                std::lock_guard lock(shared_->mutex);
                std::erase(shared_->readers, hook_);
                shared_->release_read_locked(gone);
                if constexpr (requires { shared_->wakers_changed_locked(); }) shared_->wakers_changed_locked();
            }
        } else {
            std::lock_guard lock(shared_->mutex);
            std::erase(shared_->readers, hook_);
        }
        hook_.reset();
        shared_.reset();
    }
};

}  // namespace detail

}  // namespace kv::core
