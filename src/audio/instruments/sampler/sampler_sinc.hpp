// The sampler's sample read: a Kaiser-windowed sinc (β 9, 16 zero crossings
// a side, 1024 table points per crossing) once the process-wide table is
// ready, a four-point cubic before. The table is built once, off the audio
// thread, by whichever comes first of a stream set-up and a sampler mount;
// the audio thread only asks whether it is ready.
#pragma once

#include <cstddef>
#include <vector>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::audio {

inline constexpr std::size_t kSincTableSize = 16385;
inline constexpr double kSincPointsPerCrossing = 1024.0;

// The 16385 kernel values. Pure; allocates.
[[nodiscard]] std::vector<float> build_sinc_table();

// Builds the process-wide table once (later calls return at once). Off the
// audio thread; allocates on the first call.
void ensure_sinc_table();

// The process-wide table, or nullptr while it is not built. Any thread;
// never blocks.
[[nodiscard]] const float* sampler_sinc_table() noexcept;

// Frame `position` of channel 0 or 1, read with `table` (nullptr: the
// cubic). A position below 0 or at or beyond the frame count reads 0.
// Channels are read with the channel count as the frame stride: channel 1
// of a mono sample is channel 0, channels beyond 1 are never read.
[[nodiscard]] float read_sample_with_table(const DecodedAudio& sample, double position, int channel, float speed,
                                           const float* table) noexcept;

// The same with the process-wide table when it is ready. Audio thread safe.
[[nodiscard]] float read_sample_interpolated(const DecodedAudio& sample, double position, int channel,
                                             float speed) noexcept;

// Both channels at once (right = left for a mono sample): one pass over
// the taps, the kernel weight computed once per tap. Same results as two
// reads.
struct StereoRead {
  float left = 0.0F;
  float right = 0.0F;
};
[[nodiscard]] StereoRead read_sample_pair(const DecodedAudio& sample, double position, float speed,
                                          const float* table) noexcept;

// The same read tap by tap with one running sum per channel: the plain
// form the vector read above is checked and measured against. Its sums
// differ from the vector read's only by float rounding.
[[nodiscard]] StereoRead read_sample_pair_scalar(const DecodedAudio& sample, double position, float speed,
                                                 const float* table) noexcept;

}  // namespace kv::audio
