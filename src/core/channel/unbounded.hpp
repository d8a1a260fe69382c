// Unbounded multi-producer channel for non-real-time senders. Items live in
// fixed blocks of slots; the receiver never locks, allocates or frees: it
// hands each block it has emptied back to the senders, who recycle it (or
// free it) under their own lock. So a real-time thread may drain it with
// try_recv, while sends belong on ordinary threads.
//
// Threads: any number of senders (copyable, send is safe concurrently);
// one receiver at a time (move-only). Dropping the last handle frees the
// blocks, so let the last handle go off the audio thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "core/channel/bounded.hpp"
#include "core/channel/detail/channel_handles.hpp"
#include "core/channel/detail/wait_word.hpp"

namespace kv::core {

namespace detail {

template <class T>
class UnboundedShared {
public:
    static constexpr std::size_t kBlockSlots = 32;
    // Emptied blocks kept for reuse; more than this are freed by senders.
    static constexpr std::size_t kMaxSpareBlocks = 8;

    UnboundedShared() : tail_(new Block), head_(tail_) {}
    UnboundedShared(const UnboundedShared&) = delete;
    UnboundedShared& operator=(const UnboundedShared&) = delete;
    ~UnboundedShared() {
        Block* b = head_;
        std::size_t i = head_index_;
        while (b != nullptr) {
            for (; i < kBlockSlots; ++i) {
                if (b->slots[i].ready.load(std::memory_order_relaxed)) item(b->slots[i])->~T();
            }
            Block* next = b->next.load(std::memory_order_relaxed);
            delete b;
            b = next;
            i = 0;
        }
        free_list(retired_.exchange(nullptr, std::memory_order_acquire));
        free_list(spare_);
    }

    // Sender side: takes the senders' lock, may allocate a block.
    // Moves from `value` only on success.
    bool push(T& value) {
        {
            std::lock_guard lock(send_mutex_);
            if (!receiver_alive.load(std::memory_order_acquire)) return false;
            if (tail_index_ == kBlockSlots) {
                Block* fresh = take_block();
                fresh->next.store(nullptr, std::memory_order_relaxed);
                tail_->next.store(fresh, std::memory_order_release);
                tail_ = fresh;
                tail_index_ = 0;
            }
            Slot& slot = tail_->slots[tail_index_];
            ::new (static_cast<void*>(slot.storage)) T(std::move(value));
            slot.ready.store(true, std::memory_order_release);
            ++tail_index_;
        }
        wait.notify_all();
        return true;
    }

    // Receiver side only: never locks, allocates or frees.
    std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (head_index_ == kBlockSlots) {
            Block* next = head_->next.load(std::memory_order_acquire);
            if (next == nullptr) return std::nullopt;
            retire(head_);
            head_ = next;
            head_index_ = 0;
        }
        Slot& slot = head_->slots[head_index_];
        if (!slot.ready.load(std::memory_order_acquire)) return std::nullopt;
        T* p = item(slot);
        std::optional<T> out(std::move(*p));
        p->~T();
        slot.ready.store(false, std::memory_order_relaxed);
        ++head_index_;
        return out;
    }

    std::atomic<std::size_t> senders{1};
    std::atomic<bool> receiver_alive{true};
    WaitWord wait;

private:
    struct Slot {
        std::atomic<bool> ready{false};
        alignas(T) unsigned char storage[sizeof(T)];
    };
    struct Block {
        std::atomic<Block*> next{nullptr};
        Block* next_free = nullptr;
        Slot slots[kBlockSlots];
    };

    static T* item(Slot& s) noexcept { return std::launder(reinterpret_cast<T*>(s.storage)); }

    static void free_list(Block* b) noexcept {
        while (b != nullptr) {
            Block* n = b->next_free;
            delete b;
            b = n;
        }
    }

    // Single pusher (the receiver), and senders only ever take the whole
    // list at once, so there is no ABA hazard.
    void retire(Block* b) noexcept {
        b->next_free = retired_.load(std::memory_order_relaxed);
        while (!retired_.compare_exchange_weak(b->next_free, b, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
    }

    // Under send_mutex_.
    Block* take_block() {
        if (spare_ == nullptr) {
            Block* got = retired_.exchange(nullptr, std::memory_order_acquire);
            while (got != nullptr) {
                Block* n = got->next_free;
                if (spare_count_ < kMaxSpareBlocks) {
                    got->next_free = spare_;
                    spare_ = got;
                    ++spare_count_;
                } else {
                    delete got;
                }
                got = n;
            }
        }
        if (spare_ != nullptr) {
            Block* b = spare_;
            spare_ = b->next_free;
            --spare_count_;
            return b;
        }
        return new Block;
    }

    std::mutex send_mutex_;
    Block* tail_;                   // guarded by send_mutex_
    std::size_t tail_index_ = 0;    // guarded by send_mutex_
    Block* spare_ = nullptr;        // guarded by send_mutex_
    std::size_t spare_count_ = 0;   // guarded by send_mutex_
    alignas(64) Block* head_;       // receiver only
    std::size_t head_index_ = 0;    // receiver only
    std::atomic<Block*> retired_{nullptr};
};

}  // namespace detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender : public detail::CountedSender<detail::UnboundedShared<T>> {
public:
    UnboundedSender() = default;

    // Non-real-time threads: takes a short lock and may allocate a block.
    // Fails only when the receiver is gone; the item then comes back.
    std::expected<void, T> send(T value) const {
        if (!shared_ || !shared_->push(value)) return std::unexpected(std::move(value));
        return {};
    }

private:
    using Base = detail::CountedSender<detail::UnboundedShared<T>>;
    using Base::shared_;

    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
    explicit UnboundedSender(std::shared_ptr<detail::UnboundedShared<T>> s) : Base(std::move(s)) {}
};

template <class T>
class UnboundedReceiver : public detail::WaitingReceiver<T, detail::UnboundedShared<T>> {
    using Base = detail::WaitingReceiver<T, detail::UnboundedShared<T>>;

public:
    UnboundedReceiver() = default;

    using Base::recv_timeout;

    // Non-real-time: blocks until an item arrives; nullopt once every
    // sender is gone and the channel is empty.
    std::optional<T> recv() {
        for (;;) {
            auto r = recv_timeout(std::chrono::hours(1));
            if (r) return std::move(*r);
            if (r.error() == TryRecvError::Disconnected) return std::nullopt;
        }
    }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
    explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedShared<T>> s) : Base(std::move(s)) {}
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
    auto shared = std::make_shared<detail::UnboundedShared<T>>();
    return {UnboundedSender<T>(shared), UnboundedReceiver<T>(std::move(shared))};
}

}  // namespace kv::core
