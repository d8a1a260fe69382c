// WSOLA (waveform-similarity overlap-add) time stretch of whole mono
// buffers, with onset detection so attacks are copied at their recorded
// speed, and the pitch shift built on it (stretch by the pitch ratio, then
// resample back to the input length). Off the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::audio {

inline constexpr std::size_t kWsolaFrame = 1024;
inline constexpr std::size_t kWsolaHop = 256;
inline constexpr std::int64_t kWsolaSearch = 128;

// The symmetric 1024-point Hann window (both ends 0).
[[nodiscard]] std::vector<float> hann_1024();

// Ascending sample positions of attacks (5 ms energy frames, at least
// 30 ms apart).
[[nodiscard]] std::vector<std::size_t> detect_onsets(std::span<const float> samples, float sample_rate);

struct WsolaPlan {
  std::vector<std::int64_t> grains;  // input start of grain g, laid at output 256 g
  std::size_t padded_length = 0;     // ceil(length × ratio) + 1024
};

// One grain per output hop; around an onset the input is copied unstretched
// until onset + guard has passed.
[[nodiscard]] WsolaPlan plan_wsola_grains(std::span<const float> samples, double ratio,
                                          std::span<const std::size_t> onsets, std::size_t guard);

// A signal of `length` samples that is zero outside the samples held in
// `held`, which start at `offset` (offset + held.size() ≤ length).
struct SparseSignal {
  std::span<const float> held;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The plan of the whole signal, reading only the held samples (zeros
// elsewhere): the same grains as plan_wsola_grains on the full signal.
[[nodiscard]] WsolaPlan plan_wsola_grains(const SparseSignal& samples, double ratio,
                                          std::span<const std::size_t> onsets, std::size_t guard);

// Outputs [from, from + count) of overlap_add_grains over the whole sparse
// signal (before its cut to the target length), with the same values.
[[nodiscard]] std::vector<float> overlap_add_grains_range(const SparseSignal& samples,
                                                          std::span<const std::int64_t> grains,
                                                          std::size_t padded_length, std::span<const float> window,
                                                          std::size_t from, std::size_t count);

// The windowed grains summed and divided by the summed window, cut to
// min(padded, target) samples.
[[nodiscard]] std::vector<float> overlap_add_grains(std::span<const float> samples,
                                                    std::span<const std::int64_t> grains, std::size_t padded_length,
                                                    std::span<const float> window, std::size_t target_length);

// round(length × ratio) samples; a copy for a ratio that is not finite and
// positive or within 1e-4 of 1.
[[nodiscard]] std::vector<float> wsola_stretch(std::span<const float> samples, double ratio,
                                               std::span<const std::size_t> onsets, std::size_t guard);

// Length of a stretch result: round(length × ratio), halves away from zero.
[[nodiscard]] std::size_t stretched_length(std::size_t length, double ratio) noexcept;

// Scales the buffers together so that their peak is 0.999 when it would
// exceed it (a non-finite peak is left alone).
void apply_peak_guard(std::span<std::vector<float>* const> buffers) noexcept;

}  // namespace kv::audio
