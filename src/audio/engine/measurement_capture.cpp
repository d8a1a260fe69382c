/*
 * Sizes and builds the shared state of one measurement run: the sweep and a zeroed ring with room
 * for at least as many frames as the sweep has samples. The size is checked before the ring is
 * allocated, and both an excessive size and a failed allocation come back as an error.
 */
#include "audio/engine/measurement_capture.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace kv::audio {

namespace {

// The most f32 samples whose byte size still fits a signed machine word.
constexpr std::uint64_t kMaxRingSamples =
    static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);

}  // namespace

std::optional<std::uint64_t> measurement_ring_capacity(std::uint64_t sweep_length,
                                                       std::uint64_t channels) noexcept {
  const std::uint64_t frames = std::max<std::uint64_t>(sweep_length, 1);
  // Dividing the limit keeps the check itself from overflowing, as frames * channels could.
  if (channels != 0 && frames > kMaxRingSamples / channels) return std::nullopt;
  // Below 2^61 here, so the next power of two cannot overflow.
  const std::uint64_t capacity = std::bit_ceil(std::max<std::uint64_t>(frames * channels, 2));
  // Rounding up can pass the limit even when the product did not: with 64-bit sizes the limit is
  // 2^61 - 1, so a product just above 2^60 becomes 2^61.
  if (capacity > kMaxRingSamples) return std::nullopt;
  return capacity;
}

core::Result<std::shared_ptr<MeasurementCapture>> build_measurement_capture(std::vector<float> sweep,
                                                                            std::uint32_t sample_rate,
                                                                            const MeasurementChannels& channels) {
  const std::uint64_t per_frame = channels.ref ? 2 : 1;
  const std::uint64_t sweep_length = sweep.size();
  const std::optional<std::uint64_t> capacity = measurement_ring_capacity(sweep_length, per_frame);
  if (!capacity) {
    return core::fail("the capture ring for a sweep of " + std::to_string(sweep_length) +
                      " samples would be too large");
  }
  try {
    auto run = std::make_shared<MeasurementCapture>();
    run->capture.assign(static_cast<std::size_t>(*capacity), 0.0F);
    run->sweep = std::move(sweep);
    run->capture_capacity = *capacity;
    // Works as a wrap mask because the capacity is a power of two: 48000 frames of 2 channels need
    // 96000 samples, giving capacity 131072 and mask 131071.
    run->capture_mask = *capacity - 1;
    run->channels = per_frame;
    run->mic_channel = channels.mic;
    run->out_channel = channels.out;
    run->ref_channel = channels.ref ? static_cast<std::int64_t>(*channels.ref) : kNoReferenceChannel;
    run->sample_rate = sample_rate;
    return run;
  } catch (const std::bad_alloc&) {
    return core::fail("not enough memory for a capture ring of " + std::to_string(*capacity) + " samples");
  }
}

}  // namespace kv::audio
