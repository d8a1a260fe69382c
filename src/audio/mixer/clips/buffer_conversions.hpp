// Whole-buffer conversions of decoded audio shared by the clip tools and the
// jobs: channel downmix and split, the mid signal of a pair, and the one
// band-limited resampler of the engine (a Kaiser-windowed sinc read from a
// table built once per process). Off the audio thread: they allocate their
// results.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::audio {

// The windowed sinc: 16 zero crossings, 512 entries per crossing.
inline constexpr std::size_t kSincTableLen = 8193;
inline constexpr std::size_t kSincPerCrossing = 512;
inline constexpr double kSincHalfWidth = 16.0;

// The process-wide table, built on first use (thread-safe) and kept.
[[nodiscard]] std::span<const float> sinc_table();

// One value per frame: the mean of the frame's channels.
[[nodiscard]] std::vector<float> downmix_to_mono(const DecodedAudio& audio);

struct StereoBuffers {
  std::vector<float> left;
  std::vector<float> right;
};

// Channel 0 and channel 1 (channel 0 again for a mono source); further
// channels are ignored.
[[nodiscard]] StereoBuffers split_stereo_channels(const DecodedAudio& audio);

// (left[i] + right[i]) × 0.5 for i in [start, end), end limited to the
// shorter buffer.
[[nodiscard]] std::vector<float> mid_of_pair(std::span<const float> left, std::span<const float> right,
                                             std::size_t start, std::size_t end);

// The input resampled to exactly `output_length` samples. The first and
// last outputs fall on the first and last inputs; when shrinking, the kernel
// widens so its cut-off follows the new Nyquist frequency.
[[nodiscard]] std::vector<float> resample_sinc(std::span<const float> input, std::size_t output_length);

// The first min(count, output_length) samples of resample_sinc(input,
// output_length), with the same values, computed without the rest: a
// caller that keeps only a prefix of a huge conversion never pays for it.
[[nodiscard]] std::vector<float> resample_sinc_prefix(std::span<const float> input, std::size_t output_length,
                                                      std::size_t count);

// A run of input samples [first, last).
struct SampleRange {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The inputs that outputs [from, from + count) of resample_sinc(input of
// input_length samples, output_length) read, edge repeats included; nullopt
// when those outputs are computed tap by tap (a kernel too wide for rows, or
// too few outputs) or the range is empty or past the end.
[[nodiscard]] std::optional<SampleRange> resample_sinc_reads(std::size_t input_length, std::size_t output_length,
                                                             std::size_t from, std::size_t count);

// Outputs [from, from + count) of resample_sinc from a window of its input:
// `window` holds the inputs from `offset` on and must cover
// resample_sinc_reads(...) (else the result is empty). The same values as
// the whole conversion, so a caller whose input is silent outside a short
// span converts only around it.
[[nodiscard]] std::vector<float> resample_sinc_window(std::span<const float> window, std::size_t offset,
                                                      std::size_t input_length, std::size_t output_length,
                                                      std::size_t from, std::size_t count);

// Length of a buffer converted from one rate to another: round(length ×
// new / old), halves away from zero; the length itself when the old rate is
// 0 or equals the new one.
[[nodiscard]] std::size_t converted_length(std::size_t length, double old_rate, double new_rate) noexcept;

}  // namespace kv::audio
