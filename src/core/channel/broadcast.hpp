// Broadcast channel: every receiver sees every item sent after it
// subscribed. The channel keeps the newest `capacity` items; a receiver
// that falls further behind loses the oldest ones and is told how many,
// once, before it receives the next kept item. An item every receiver has
// read is let go at once (no receiver can ask for it again), so large
// items live as long as their slowest reader needs them, not until
// `capacity` newer ones push them out. With a byte bound, the oldest kept
// items are also dropped (and lost to whoever had not read them) once the
// kept ones weigh more than the bound: one slow reader could otherwise hold
// `capacity` multi-megabyte items alive. Used for the event stream to the
// front end's sessions.
//
// Threads: non-real-time only. Sends and receives take a short internal
// lock and copy items (T must be copyable); wakers run after the lock is
// released. A receiver that has read everything finds so without the lock.
// Senders are copyable; receivers are move-only, each with its own position
// and read by one thread at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/channel/detail/channel_handles.hpp"

namespace kv::core {

struct BroadcastError {
    enum Kind { Empty, Lagged, Closed } kind;
    std::uint64_t lagged = 0;      // items lost, with Lagged
    std::uint64_t first_lost = 0;  // with Lagged: the sequence number of the first item lost
};

// How much the kept items of a broadcast may weigh together, by `weigh`;
// `bytes` 0 (or no `weigh`) sets no bound. The newest item is always kept,
// however much it weighs.
template <class T>
struct BroadcastByteBound {
    std::size_t bytes = 0;
    std::size_t (*weigh)(const T&) = nullptr;
};

namespace detail {

template <class T>
struct BroadcastReaderHook {
    std::uint64_t next = 0;  // sequence of the next item to read; guarded by the channel's mutex
    std::shared_ptr<const std::function<void()>> waker;  // guarded by the channel's mutex
    // Asked with each new item whether it is worth running the waker for;
    // guarded by the channel's mutex.
    std::shared_ptr<const std::function<bool(const T&)>> wake_filter;
};

template <class T>
struct WakeEntry {
    std::shared_ptr<const std::function<void()>> waker;
    std::shared_ptr<const std::function<bool(const T&)>> filter;
};

// Runs the wakers; with `item`, a waker whose filter declines it is skipped.
template <class T>
void run_wakers(const std::vector<WakeEntry<T>>& wakers, const T* item) {
    for (const auto& w : wakers) {
        if (item != nullptr && w.filter && !(*w.filter)(*item)) continue;
        (*w.waker)();
    }
}

template <class T>
struct BroadcastShared {
    BroadcastShared(std::size_t cap, BroadcastByteBound<T> byte_bound)
        : capacity(std::max<std::size_t>(cap, 1)), bound(byte_bound), ring(capacity) {}

    // Callers hold `mutex`. The oldest item a reader may still receive.
    [[nodiscard]] std::uint64_t oldest() const noexcept {
        return std::max(tail > capacity ? tail - capacity : 0, shed_before);
    }

    [[nodiscard]] std::size_t weight(const T& item) const {
        return bound.weigh != nullptr ? bound.weigh(item) : 0;
    }

    std::vector<WakeEntry<T>> wakers_locked() const {
        std::vector<WakeEntry<T>> out;
        for (const auto& r : readers) {
            if (r->waker) out.push_back({r->waker, r->wake_filter});
        }
        return out;
    }

    // Callers hold `mutex`, after a reader came, went or changed its waker
    // or filter: a send then takes the list with one reference, not one per
    // reader, so the lock every session contends for is held briefly.
    void wakers_changed_locked() {
        std::vector<WakeEntry<T>> list = wakers_locked();
        any_wake_filter = std::ranges::any_of(list, [](const auto& w) { return w.filter != nullptr; });
        wake_list = list.empty() ? nullptr : std::make_shared<const std::vector<WakeEntry<T>>>(std::move(list));
    }

    // Items let go under the lock, destroyed by the caller after it. A read
    // lets go of one item at most (the slowest reader moves on by one) and a
    // send of the one it overwrites, so the first is held in place: only a
    // reader leaving or items shed by the byte bound reach the heap.
    struct LetGo {
        std::optional<T> first;
        std::vector<T> more;

        void push_back(T value) {
            if (!first) {
                first.emplace(std::move(value));
            } else {
                more.push_back(std::move(value));
            }
        }
    };

    // Callers hold `mutex`. Empties a slot into `gone`.
    void let_go_locked(std::optional<T>& slot, LetGo& gone) {
        if (!slot) return;
        kept_bytes -= weight(*slot);
        gone.push_back(std::move(*slot));
        slot.reset();
    }

    // Callers hold `mutex`. Puts the next item into its slot (the item
    // `capacity` before it, if still kept, goes into `gone`), then drops the
    // oldest kept items while the kept ones weigh more than the bound.
    void store_locked(T value, LetGo& gone) {
        std::optional<T>& slot = ring[tail % capacity];
        let_go_locked(slot, gone);
        kept_bytes += weight(value);
        slot = std::move(value);
        ++tail;
        published.store(tail, std::memory_order_release);
        if (bound.bytes == 0) return;
        std::uint64_t s = oldest();
        while (kept_bytes > bound.bytes && s + 1 < tail) {
            let_go_locked(ring[s % capacity], gone);
            ++s;
        }
        shed_before = s;
    }

    // Callers hold `mutex`. Moves the kept items every reader has passed
    // into `gone`, for the caller to destroy once the lock is released: a
    // new reader starts at `tail`, so nobody can ask for them again.
    void release_read_locked(LetGo& gone) {
        std::uint64_t upto = tail;
        for (const auto& r : readers) upto = std::min(upto, r->next);
        // Below oldest() a slot already holds a newer item.
        for (std::uint64_t s = std::max(released, oldest()); s < upto; ++s) {
            let_go_locked(ring[s % capacity], gone);
        }
        released = std::max(released, upto);
    }

    // Callers hold `mutex`; see release_read_locked for `gone`. Kept items
    // that `pass` accepts are passed over, uncopied.
    template <class Pass>
    std::expected<T, BroadcastError> try_recv_locked(BroadcastReaderHook<T>& hook, LetGo& gone, Pass&& pass) {
        const std::uint64_t first = oldest();
        if (hook.next < first) {
            const std::uint64_t lost = first - hook.next;
            const std::uint64_t from = hook.next;
            hook.next = first;
            return std::unexpected(BroadcastError{BroadcastError::Lagged, lost, from});
        }
        const std::uint64_t from = hook.next;
        while (hook.next != tail && pass(*ring[hook.next % capacity])) ++hook.next;
        if (hook.next == tail) {
            if (hook.next != from) release_read_locked(gone);
            return std::unexpected(BroadcastError{senders == 0 ? BroadcastError::Closed : BroadcastError::Empty, 0});
        }
        T out = *ring[hook.next % capacity];
        ++hook.next;
        release_read_locked(gone);
        return out;
    }

    std::expected<T, BroadcastError> try_recv_locked(BroadcastReaderHook<T>& hook, LetGo& gone) {
        return try_recv_locked(hook, gone, [](const T&) { return false; });
    }


    // One sender gone; the last one closes the channel and wakes every
    // reader.
    void drop_sender() noexcept {
        std::vector<WakeEntry<T>> wakers;
        bool closed = false;
        {
            std::lock_guard lock(mutex);
            closed = --senders == 0;
            if (closed) {
                wakers = wakers_locked();
                has_senders.store(false, std::memory_order_release);
            }
        }
        if (closed) {
            changed.notify_all();
            run_wakers<T>(wakers, nullptr);
        }
    }

    const std::size_t capacity;
    const BroadcastByteBound<T> bound;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<T>> ring;                        // guarded by mutex
    std::uint64_t tail = 0;                                    // sequence of the next item sent; guarded
    std::uint64_t released = 0;  // items before this sequence are let go; guarded by mutex
    std::uint64_t shed_before = 0;  // items before this sequence were dropped for the byte bound; guarded
    std::size_t kept_bytes = 0;     // weight of the items in `ring`; guarded by mutex
    std::size_t senders = 1;                                   // guarded by mutex
    std::vector<std::shared_ptr<BroadcastReaderHook<T>>> readers;  // guarded by mutex
    // The readers' wakers as a send runs them (none: no waker); guarded by mutex.
    std::shared_ptr<const std::vector<WakeEntry<T>>> wake_list;
    bool any_wake_filter = false;  // guarded by mutex
    // `tail` and "a sender is left", for the read that finds nothing new
    // without the lock.
    std::atomic<std::uint64_t> published{0};
    std::atomic<bool> has_senders{true};
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender : public detail::LockedSender<detail::BroadcastShared<T>> {
public:
    BroadcastSender() = default;

    // Returns the number of receivers the item was offered to; with none,
    // the item is dropped and 0 returned. Never waits for slow receivers.
    std::size_t send(T value) const { return send_impl(std::move(value), nullptr); }

    // As send; the item's sequence number (items are numbered from 0 in
    // sending order, the number a Lagged error's first_lost refers to), or
    // none when no receiver took it.
    std::optional<std::uint64_t> send_numbered(T value) const {
        std::uint64_t sequence = 0;
        if (send_impl(std::move(value), &sequence) == 0) return std::nullopt;
        return sequence;
    }

    // A new receiver that sees the items sent from now on.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const;

    // The sequence number the next item sent will get (every item numbered
    // below it has been sent). 0 without a channel.
    [[nodiscard]] std::uint64_t next_sequence() const {
        if (!shared_) return 0;
        std::lock_guard lock(shared_->mutex);
        return shared_->tail;
    }

private:
    using Base = detail::LockedSender<detail::BroadcastShared<T>>;
    using Base::shared_;

    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t,
                                                                                 BroadcastByteBound<U>);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> s) : Base(std::move(s)) {}

    std::size_t send_impl(T value, std::uint64_t* sequence) const {
        if (!shared_) return 0;
        std::shared_ptr<const std::vector<detail::WakeEntry<T>>> wakers;
        std::optional<T> for_filters;
        std::size_t receivers = 0;
        typename detail::BroadcastShared<T>::LetGo gone;  // destroyed after the lock is released
        {
            std::lock_guard lock(shared_->mutex);
            receivers = shared_->readers.size();
            if (receivers == 0) return 0;
            wakers = shared_->wake_list;
            if (shared_->any_wake_filter) for_filters = value;
            if (sequence != nullptr) *sequence = shared_->tail;
            shared_->store_locked(std::move(value), gone);
        }
        shared_->changed.notify_all();
        if (wakers) detail::run_wakers(*wakers, for_filters ? &*for_filters : nullptr);
        return receivers;
    }
};

template <class T>
class BroadcastReceiver : public detail::HookedReceiver<detail::BroadcastShared<T>, detail::BroadcastReaderHook<T>> {
public:
    BroadcastReceiver() = default;

    // Returns at once: the next item, Empty, Lagged (with the number of
    // items lost; the following call returns the oldest kept item) or
    // Closed (every sender gone and everything read).
    std::expected<T, BroadcastError> try_recv() {
        if (!shared_) return std::unexpected(BroadcastError{BroadcastError::Closed, 0});
        if (read_everything()) return std::unexpected(BroadcastError{BroadcastError::Empty, 0});
        typename detail::BroadcastShared<T>::LetGo gone;  // destroyed after the lock is released
        std::lock_guard lock(shared_->mutex);
        return shared_->try_recv_locked(*hook_, gone);
    }

    // As try_recv, but the kept items `pass` accepts are passed over under
    // the same lock, neither copied nor returned: the first item it
    // declines, or what try_recv reports once they are passed (a loss is
    // reported as try_recv reports it, before any item is looked at).
    // `pass` runs under the channel's lock: short, and never touching the
    // channel. One lock for a run of items meant for other readers.
    template <class Pass>
    std::expected<T, BroadcastError> try_recv_passing(Pass&& pass) {
        if (!shared_) return std::unexpected(BroadcastError{BroadcastError::Closed, 0});
        if (read_everything()) return std::unexpected(BroadcastError{BroadcastError::Empty, 0});
        typename detail::BroadcastShared<T>::LetGo gone;  // destroyed after the lock is released
        std::lock_guard lock(shared_->mutex);
        return shared_->try_recv_locked(*hook_, gone, pass);
    }

    // Blocks up to `timeout`; Empty on time-out.
    std::expected<T, BroadcastError> recv_timeout(std::chrono::milliseconds timeout) {
        if (!shared_) return std::unexpected(BroadcastError{BroadcastError::Closed, 0});
        typename detail::BroadcastShared<T>::LetGo gone;  // destroyed after the lock is released
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait_for(lock, timeout,
                                  [&] { return hook_->next != shared_->tail || shared_->senders == 0; });
        return shared_->try_recv_locked(*hook_, gone);
    }

    // The sequence number of the next item this receiver reads, unless it
    // has been overtaken meanwhile (its next read then reports the loss).
    [[nodiscard]] std::uint64_t next_sequence() const {
        if (!shared_) return 0;
        std::lock_guard lock(shared_->mutex);
        return hook_->next;
    }

    // set_waker: the waker also runs once when the last sender goes.

    // `filter` runs on the sending thread with each new item, outside the
    // lock; when it returns false the waker is not run for that item (which
    // is still received in its turn). It must let a wake through before the
    // receiver could fall `capacity` items behind. Empty: wake for every item.
    void set_wake_filter(std::function<bool(const T&)> filter) {
        if (!shared_) return;
        auto f = filter ? std::make_shared<const std::function<bool(const T&)>>(std::move(filter)) : nullptr;
        std::lock_guard lock(shared_->mutex);
        hook_->wake_filter = std::move(f);
        shared_->wakers_changed_locked();
    }

private:
    using Base = detail::HookedReceiver<detail::BroadcastShared<T>, detail::BroadcastReaderHook<T>>;
    using Base::hook_;
    using Base::shared_;

    // Nothing sent since this receiver's last read, and a sender left: what
    // the locked read would find (Empty), seen without the lock. Only this
    // receiver moves its own position, so reading it here is safe; an item
    // sent meanwhile runs the waker after this.
    [[nodiscard]] bool read_everything() const noexcept {
        return hook_->next == shared_->published.load(std::memory_order_acquire) &&
               shared_->has_senders.load(std::memory_order_acquire);
    }

    friend class BroadcastSender<T>;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t,
                                                                                 BroadcastByteBound<U>);

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s) : Base(std::move(s)) {
        hook_ = std::make_shared<detail::BroadcastReaderHook<T>>();
        std::lock_guard lock(shared_->mutex);
        hook_->next = shared_->tail;
        shared_->readers.push_back(hook_);
    }
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!shared_) return BroadcastReceiver<T>{};
    return BroadcastReceiver<T>(shared_);
}

// Set-up code: keeps the newest `capacity` items (at least 1), and with
// `bound` no more than its bytes of them (but always the newest).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity,
                                                                      BroadcastByteBound<T> bound) {
    auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity, bound);
    BroadcastReceiver<T> rx(shared);
    return {BroadcastSender<T>(std::move(shared)), std::move(rx)};
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
    return broadcast_channel<T>(capacity, BroadcastByteBound<T>{});
}

}  // namespace kv::core
