/*
 * Passes samples and finished frames between threads without locks. Samples go in through
 * push_samples_rt; the consumer asks ring_pending how many wait before it calls take_samples,
 * which does no check of its own. Frames go in through publish_frame or clear_frame_slot, both of
 * which bracket their stores with begin_write and end_write, and read_frame_slot keeps a copy only
 * if the sequence was even before it and unchanged after it.
 */
#include "audio/taps/tap_buffers.hpp"

#include <algorithm>
#include <bit>
#include <thread>

namespace kv::audio {

SampleRing::SampleRing(std::size_t cap)
    : buffer(std::make_unique<float[]>(cap)), capacity(cap), mask(cap - 1) {}

bool push_samples_rt(SampleRing& ring, std::span<const float> block) noexcept {
    const std::size_t w = ring.write.load(std::memory_order_relaxed);
    const std::size_t r = ring.read.load(std::memory_order_acquire);
    // With capacity 8, write 10 and read 5, a block of 3 fits exactly (13 - 5 = 8) and lands in
    // slots 2, 3 and 4; a block of 4 is refused. The acquire load of the read index ensures that
    // the consumer has finished with the slots being reused.
    if ((w + block.size()) - r > ring.capacity) {
        ring.dropped.fetch_add(block.size(), std::memory_order_relaxed);
        return false;
    }
    for (std::size_t i = 0; i < block.size(); ++i) ring.buffer[(w + i) & ring.mask] = block[i];
    ring.write.store(w + block.size(), std::memory_order_release);
    return true;
}

std::size_t ring_pending(const SampleRing& ring) noexcept {
    return ring.write.load(std::memory_order_acquire) - ring.read.load(std::memory_order_relaxed);
}

void take_samples(SampleRing& ring, std::span<float> out) noexcept {
    const std::size_t r = ring.read.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ring.buffer[(r + i) & ring.mask];
    // Stored after the copy, because from here on the producer may overwrite these slots.
    ring.read.store(r + out.size(), std::memory_order_release);
}

void discard_pending(SampleRing& ring) noexcept {
    ring.read.store(ring.write.load(std::memory_order_acquire), std::memory_order_release);
    ring.dropped.store(0, std::memory_order_relaxed);
}

FrameSlot::FrameSlot(std::size_t words)
    : buffer(std::make_unique<std::atomic<std::uint32_t>[]>(words)), length(words), row_width(words) {
    for (std::size_t i = 0; i < words; ++i) buffer[i].store(0, std::memory_order_relaxed);
}

namespace {

// Makes the sequence odd. The release fence keeps the frame stores behind that change, so a reader
// that picks up one of them also finds the sequence moved on.
void begin_write(FrameSlot& slot) noexcept {
    slot.sequence.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}
void end_write(FrameSlot& slot) noexcept { slot.sequence.fetch_add(1, std::memory_order_release); }

}  // namespace

void publish_frame(FrameSlot& slot, std::uint32_t generation, std::span<const float> values) noexcept {
    begin_write(slot);
    if (slot.rows != 0) {
        const std::size_t n = std::min(values.size(), slot.length - 2);
        slot.buffer[0].store(generation, std::memory_order_relaxed);
        slot.buffer[1].store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) {
            slot.buffer[2 + i].store(std::bit_cast<std::uint32_t>(values[i]), std::memory_order_relaxed);
        }
    }
    slot.valid_rows.store(slot.rows != 0 ? 1U : 0U, std::memory_order_relaxed);
    end_write(slot);
}

void clear_frame_slot(FrameSlot& slot) noexcept {
    begin_write(slot);
    slot.valid_rows.store(0, std::memory_order_relaxed);
    end_write(slot);
}

bool read_frame_slot(const FrameSlot& slot, std::uint32_t& generation, std::uint16_t& count,
                     std::span<float> out) noexcept {
    for (unsigned attempt = 0; attempt < kFrameReadAttempts; ++attempt) {
        const std::uint64_t s1 = slot.sequence.load(std::memory_order_acquire);
        if ((s1 & 1U) != 0) {
            std::this_thread::yield();
            continue;
        }
        const std::uint32_t r = std::min(slot.valid_rows.load(std::memory_order_relaxed), slot.rows);
        const std::uint32_t gen = r == 0 ? 0 : slot.buffer[0].load(std::memory_order_relaxed);
        std::size_t n = 0;
        if (r != 0) {
            // This copy is not yet known to be consistent, so the count is clamped to both buffers
            // before it serves as a loop bound.
            n = std::min<std::size_t>({slot.buffer[1].load(std::memory_order_relaxed), out.size(), slot.length - 2});
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = std::bit_cast<float>(slot.buffer[2 + i].load(std::memory_order_relaxed));
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        // On a mismatch `out` may hold a mix of two frames, but generation and count are written
        // only after this check passes.
        if (slot.sequence.load(std::memory_order_relaxed) != s1) continue;
        generation = gen;
        count = static_cast<std::uint16_t>(n);
        return true;
    }
    return false;
}

}  // namespace kv::audio
