// The two lock-free hand-over records of the analysis taps.
//
// SampleRing: a single-producer, single-consumer ring of f32 samples. The
// audio thread pushes whole blocks (or refuses the whole block and counts
// it in `dropped`); the analysis worker copies out and advances the read
// index. The indices only grow; a sample's slot is its number AND mask.
//
// FrameSlot: one frame (generation, value count, values) published by one
// writer under a sequence word; any number of readers copy it and retry a
// torn copy a bounded number of times. Every word is an atomic accessed with
// relaxed ordering between the fenced sequence updates, so a torn read is a
// detected retry, never a data race.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kv::audio {

struct SampleRing {
    // `capacity` must be a power of two. Allocates (set-up only).
    explicit SampleRing(std::size_t capacity);

    std::unique_ptr<float[]> buffer;
    std::size_t capacity;
    std::size_t mask;
    std::atomic<std::size_t> write{0};    // samples ever written (producer only)
    std::atomic<std::size_t> read{0};     // samples ever consumed (consumer only)
    std::atomic<std::size_t> dropped{0};  // samples refused because the ring was full
};

// Producer (audio thread): writes the block when it fits whole, else refuses
// it and adds its length to `dropped`. Never blocks or allocates.
bool push_samples_rt(SampleRing& ring, std::span<const float> block) noexcept;

// Consumer: samples waiting.
[[nodiscard]] std::size_t ring_pending(const SampleRing& ring) noexcept;
// Consumer: copies out.size() samples from the read index on (the caller
// checked they are pending) and advances the read index past them.
void take_samples(SampleRing& ring, std::span<float> out) noexcept;
// Consumer: discards everything pending and zeroes the drop count.
void discard_pending(SampleRing& ring) noexcept;

struct FrameSlot {
    // `words` = 2 + the most values a frame holds. Allocates (set-up only).
    explicit FrameSlot(std::size_t words);

    std::unique_ptr<std::atomic<std::uint32_t>[]> buffer;  // generation, count, f32 bit patterns
    std::size_t length;
    std::atomic<std::uint64_t> sequence{0};  // odd while a write is in progress
    std::atomic<std::uint32_t> valid_rows{0};
    std::uint32_t rows = 1;
    std::size_t row_width;
};

// Writer: publishes one frame (values beyond the slot's room are cut).
void publish_frame(FrameSlot& slot, std::uint32_t generation, std::span<const float> values) noexcept;
// Writer: marks the slot empty (readers then see nothing).
void clear_frame_slot(FrameSlot& slot) noexcept;

inline constexpr unsigned kFrameReadAttempts = 8;

// Reader: a consistent copy of the slot's generation (0 when empty) and up to
// out.size() values; `count` gets the number copied. False when every one of
// the 8 attempts overlapped a write.
bool read_frame_slot(const FrameSlot& slot, std::uint32_t& generation, std::uint16_t& count,
                     std::span<float> out) noexcept;

}  // namespace kv::audio
