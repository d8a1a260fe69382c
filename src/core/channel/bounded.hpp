// Bounded multi-producer channel over a ring allocated once at creation.
// Sending never waits and never allocates: a full channel refuses at once
// and hands the item back. Receiving never locks, allocates or frees, so
// the audio thread can drain command queues with it.
//
// Threads: any number of senders (copy the sender, one copy per thread or
// share one: try_send is safe to call concurrently); one receiver at a time
// (the receiver is move-only). Disconnected means every sender is gone (for
// the receiver) or the receiver is gone (for senders). Dropping the last
// handle frees the ring (and destroys items still in it), so let the last
// handle go off the audio thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/channel/detail/channel_handles.hpp"
#include "core/channel/detail/wait_word.hpp"

namespace kv::core {

enum class TrySendError { Full, Disconnected };

template <class T>
struct SendRefused {
    TrySendError reason;
    T value;  // the item that was not sent, returned to the caller
};

namespace detail {

// Slot sequence protocol (one stamp per slot, counting in steps of two so
// that a ring of one slot still tells "free" from "full"): stamp == 2*pos
// means the slot is free for the producer claiming position `pos`;
// stamp == 2*pos + 1 means it holds that position's item; after the pop the
// consumer sets it to 2*(pos + capacity), freeing it for the next lap.
template <class T>
class BoundedRing {
    // A claimed slot must be filled: a move that could throw would leave a
    // hole the receiver waits on for ever.
    static_assert(std::is_nothrow_move_constructible_v<T>, "bounded channel items need a noexcept move");

public:
    explicit BoundedRing(std::size_t capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)), slots_(new Slot[capacity_]) {
        for (std::size_t i = 0; i < capacity_; ++i) slots_[i].stamp.store(2 * i, std::memory_order_relaxed);
    }
    BoundedRing(const BoundedRing&) = delete;
    BoundedRing& operator=(const BoundedRing&) = delete;
    ~BoundedRing() {
        while (T* p = claim_pop_slot()) {
            p->~T();
        }
    }

    // Moves from `value` only on success.
    bool try_push(T& value) noexcept {
        std::uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
        Slot* slot = nullptr;
        for (;;) {
            slot = &slots_[pos % capacity_];
            const std::uint64_t stamp = slot->stamp.load(std::memory_order_acquire);
            const auto diff = static_cast<std::int64_t>(stamp - 2 * pos);
            if (diff == 0) {
                if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;  // the slot still holds the item of the previous lap
            } else {
                pos = enqueue_pos_.load(std::memory_order_relaxed);
            }
        }
        ::new (static_cast<void*>(slot->storage)) T(std::move(value));
        slot->stamp.store(2 * pos + 1, std::memory_order_release);
        return true;
    }

    // Empty result when the ring is empty (or when the next item is still
    // being written by its producer).
    std::optional<T> try_pop() noexcept {
        std::uint64_t pos = 0;
        Slot* slot = claim(pos);
        if (slot == nullptr) return std::nullopt;
        T* item = std::launder(reinterpret_cast<T*>(slot->storage));
        std::optional<T> out(std::move(*item));
        item->~T();
        slot->stamp.store(2 * (pos + capacity_), std::memory_order_release);
        return out;
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    // Positions ever claimed by producers and by the consumer. The consumer
    // claims in order, so once taken_position() reaches a value that
    // sent_position() gave, every item sent before that reading is taken.
    [[nodiscard]] std::uint64_t sent_position() const noexcept { return enqueue_pos_.load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t taken_position() const noexcept { return dequeue_pos_.load(std::memory_order_acquire); }
    [[nodiscard]] std::size_t len() const noexcept {
        const std::uint64_t tail = dequeue_pos_.load(std::memory_order_relaxed);
        const std::uint64_t head = enqueue_pos_.load(std::memory_order_relaxed);
        if (head <= tail) return 0;
        return static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, capacity_));
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> stamp{0};
        alignas(T) unsigned char storage[sizeof(T)];
    };

    Slot* claim(std::uint64_t& pos) noexcept {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
        for (;;) {
            Slot* slot = &slots_[pos % capacity_];
            const std::uint64_t stamp = slot->stamp.load(std::memory_order_acquire);
            const auto diff = static_cast<std::int64_t>(stamp - (2 * pos + 1));
            if (diff == 0) {
                if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) return slot;
            } else if (diff < 0) {
                return nullptr;
            } else {
                pos = dequeue_pos_.load(std::memory_order_relaxed);
            }
        }
    }

    // Destructor helper: claims and returns the next item in place.
    T* claim_pop_slot() noexcept {
        std::uint64_t pos = 0;
        Slot* slot = claim(pos);
        if (slot == nullptr) return nullptr;
        slot->stamp.store(2 * (pos + capacity_), std::memory_order_relaxed);
        return std::launder(reinterpret_cast<T*>(slot->storage));
    }

    const std::size_t capacity_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::uint64_t> enqueue_pos_{0};
    alignas(64) std::atomic<std::uint64_t> dequeue_pos_{0};
};

template <class T>
struct BoundedShared {
    explicit BoundedShared(std::size_t capacity) : ring(capacity) {}
    std::optional<T> try_pop() noexcept { return ring.try_pop(); }

    BoundedRing<T> ring;
    alignas(64) std::atomic<std::size_t> senders{1};
    std::atomic<bool> receiver_alive{true};
    WaitWord wait;
};

}  // namespace detail

template <class T>
class BoundedReceiver;

template <class T>
class BoundedSender : public detail::CountedSender<detail::BoundedShared<T>> {
public:
    BoundedSender() = default;

    // Any thread, the audio thread included. Never blocks, never allocates
    // (beyond what T's move constructor does), never locks. Wakes a
    // receiver blocked in recv_timeout. On refusal the item comes back in
    // SendRefused::value.
    std::expected<void, SendRefused<T>> try_send(T value) const {
        if (!shared_ || !shared_->receiver_alive.load(std::memory_order_acquire)) {
            return std::unexpected(SendRefused<T>{TrySendError::Disconnected, std::move(value)});
        }
        if (!shared_->ring.try_push(value)) {
            return std::unexpected(SendRefused<T>{TrySendError::Full, std::move(value)});
        }
        shared_->wait.notify_all();
        return {};
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return shared_ ? shared_->ring.capacity() : 0; }
    // Approximate under concurrency.
    [[nodiscard]] std::size_t len() const noexcept { return shared_ ? shared_->ring.len() : 0; }
    // For a fence: where the channel's senders and its receiver stand (see
    // BoundedRing). 0 for an unconnected sender.
    [[nodiscard]] std::uint64_t sent_position() const noexcept { return shared_ ? shared_->ring.sent_position() : 0; }
    [[nodiscard]] std::uint64_t taken_position() const noexcept {
        return shared_ ? shared_->ring.taken_position() : 0;
    }

private:
    using Base = detail::CountedSender<detail::BoundedShared<T>>;
    using Base::shared_;

    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t);
    explicit BoundedSender(std::shared_ptr<detail::BoundedShared<T>> s) : Base(std::move(s)) {}
};

template <class T>
class BoundedReceiver : public detail::WaitingReceiver<T, detail::BoundedShared<T>> {
public:
    BoundedReceiver() = default;

    [[nodiscard]] std::size_t capacity() const noexcept { return shared_ ? shared_->ring.capacity() : 0; }
    // Approximate under concurrency.
    [[nodiscard]] std::size_t len() const noexcept { return shared_ ? shared_->ring.len() : 0; }

private:
    using Base = detail::WaitingReceiver<T, detail::BoundedShared<T>>;
    using Base::shared_;

    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedShared<T>> s) : Base(std::move(s)) {}
};

// Set-up code only: allocates the ring (`capacity` slots, at least 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
    auto shared = std::make_shared<detail::BoundedShared<T>>(capacity);
    return {BoundedSender<T>(shared), BoundedReceiver<T>(std::move(shared))};
}

}  // namespace kv::core
