// Sequence lock: one writer publishes a small plain record that any number
// of readers copy without ever making the writer wait. The writer makes the
// sequence odd, stores, and makes it even; a reader copies, re-checks the
// sequence and retries on a change.
//
// The record is kept as relaxed atomic words, and the fences below order
// them against the sequence, so concurrent reads and writes are free of
// data races in the C++ memory model (a torn copy is detected and thrown
// away, never used).
//
// Threads: write() from one thread at a time (typically the audio thread);
// read() from any thread. Neither locks, allocates or frees. read() spins
// while a write is in progress (yielding the processor every 64 attempts),
// so a reader never holds up the writer; a real-time reader that must not
// spin uses try_read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace kv::core {

template <class T>
class SeqLock {
    static_assert(std::is_trivially_copyable_v<T>, "SeqLock holds plain records");

public:
    SeqLock() noexcept : SeqLock(T{}) {}
    explicit SeqLock(const T& initial) noexcept { store_words(initial); }
    SeqLock(const SeqLock&) = delete;
    SeqLock& operator=(const SeqLock&) = delete;

    // Single writer. Wait-free.
    void write(const T& value) noexcept {
        const std::uint64_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        // Orders the odd sequence before every data store below.
        std::atomic_thread_fence(std::memory_order_release);
        store_words(value);
        seq_.store(s + 2, std::memory_order_release);
    }

    // Any thread; retries until it copies a consistent record.
    [[nodiscard]] T read() const noexcept {
        T out;
        unsigned spins = 0;
        while (!try_read(out)) {
            if (++spins >= 64) {
                spins = 0;
                std::this_thread::yield();
            }
        }
        return out;
    }

    // One attempt: true and `out` filled when no write overlapped the copy.
    bool try_read(T& out) const noexcept {
        const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
        if (s1 & 1) return false;
        std::array<std::uint64_t, kWords> buf;
        for (std::size_t i = 0; i < kWords; ++i) buf[i] = words_[i].load(std::memory_order_relaxed);
        // Orders the data loads above before the re-check of the sequence.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) != s1) return false;
        std::memcpy(static_cast<void*>(&out), buf.data(), sizeof(T));
        return true;
    }

    // Even while idle, odd while a write is in progress; counts 2 per write.
    [[nodiscard]] std::uint64_t sequence() const noexcept { return seq_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

    void store_words(const T& value) noexcept {
        std::array<std::uint64_t, kWords> buf{};
        std::memcpy(buf.data(), &value, sizeof(T));
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(buf[i], std::memory_order_relaxed);
    }

    alignas(64) std::atomic<std::uint64_t> seq_{0};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

}  // namespace kv::core
