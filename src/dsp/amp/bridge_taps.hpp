// The resampling bridge's 32-tap interpolations, many at once.
//
// Each output is Σ_k table[32·phase + k]·data[start + k] summed from +0 in
// the order of k, so a batch gives exactly what one-at-a-time loops give;
// where the processor has 256-bit vectors eight outputs go side by side,
// one per lane, each lane still adding its taps in order. Audio thread;
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::dsp::detail {

inline constexpr std::size_t kBridgeTaps = 32;

// out[i] for i < count from table row phase[i] (256 rows of 32 taps) and
// data[start[i] .. start[i] + 31].
void interpolate_taps(const float* table, const float* data, const std::int32_t* phase, const std::int32_t* start,
                      std::size_t count, float* out) noexcept;

// The same one output at a time, without vectors: the reference the
// batched form is held to.
void interpolate_taps_scalar(const float* table, const float* data, const std::int32_t* phase,
                             const std::int32_t* start, std::size_t count, float* out) noexcept;

}  // namespace kv::dsp::detail
