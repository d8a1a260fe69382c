// Single-producer, single-consumer ring of fixed power-of-two capacity,
// for samples and small records passed between the audio thread and a
// worker. Both ends are wait-free: no lock, no allocation, no free. When
// full, a push fails (the caller drops and counts); it never overwrites.
//
// Threads: exactly one producer thread calls the push functions, exactly
// one consumer thread calls the pop functions; size() and capacity() may be
// called from anywhere. Construction allocates (set-up code only).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

namespace kv::core {

template <class T>
class SpscRing {
    static_assert(std::is_nothrow_copy_assignable_v<T> && std::is_default_constructible_v<T>,
                  "SpscRing holds plain values");

public:
    // `capacity` is rounded up to a power of two (at least 1).
    explicit SpscRing(std::size_t capacity)
        : capacity_(std::bit_ceil(std::max<std::size_t>(capacity, 1))),
          mask_(capacity_ - 1),
          buffer_(std::make_unique<T[]>(capacity_)) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Producer only.
    bool try_push(const T& value) noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_cache_ == capacity_) {
            tail_cache_ = tail_.load(std::memory_order_acquire);
            if (head - tail_cache_ == capacity_) return false;
        }
        buffer_[head & mask_] = value;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Producer only: pushes as many leading items of `items` as fit and
    // returns how many that was.
    std::size_t push(std::span<const T> items) noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (capacity_ - (head - tail_cache_) < items.size()) tail_cache_ = tail_.load(std::memory_order_acquire);
        const std::size_t n = std::min<std::size_t>(items.size(), capacity_ - (head - tail_cache_));
        const std::size_t start = head & mask_;
        const std::size_t first = std::min(n, capacity_ - start);
        std::copy_n(items.data(), first, buffer_.get() + start);
        std::copy_n(items.data() + first, n - first, buffer_.get());
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Consumer only.
    std::optional<T> try_pop() noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_cache_) {
            head_cache_ = head_.load(std::memory_order_acquire);
            if (tail == head_cache_) return std::nullopt;
        }
        std::optional<T> out(buffer_[tail & mask_]);
        tail_.store(tail + 1, std::memory_order_release);
        return out;
    }

    // Consumer only: fills the front of `out` with the oldest items and
    // returns how many were taken.
    std::size_t pop(std::span<T> out) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (head_cache_ - tail < out.size()) head_cache_ = head_.load(std::memory_order_acquire);
        const std::size_t n = std::min<std::size_t>(out.size(), head_cache_ - tail);
        const std::size_t start = tail & mask_;
        const std::size_t first = std::min(n, capacity_ - start);
        std::copy_n(buffer_.get() + start, first, out.data());
        std::copy_n(buffer_.get(), n - first, out.data() + first);
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    // Exact for the producer's and the consumer's own view, approximate elsewhere.
    [[nodiscard]] std::size_t size() const noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        const std::uint64_t head = head_.load(std::memory_order_acquire);
        return head >= tail ? static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, capacity_)) : 0;
    }

private:
    const std::size_t capacity_;
    const std::size_t mask_;
    std::unique_ptr<T[]> buffer_;
    alignas(64) std::atomic<std::uint64_t> head_{0};  // written by the producer
    std::uint64_t tail_cache_ = 0;                     // producer's last view of tail_
    alignas(64) std::atomic<std::uint64_t> tail_{0};  // written by the consumer
    std::uint64_t head_cache_ = 0;                     // consumer's last view of head_
};

}  // namespace kv::core
