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

// Builds the process-wide table once (later calls return at once), and
// beside it the same values ordered by phase, from which reads with that
// table at speeds of 1 and below take a tap's points a vector at a time
// (the same values, so the same results as any other copy of the table).
// Off the audio thread; allocates on the first call.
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

// Which loop computes the kernel weights and sums the taps: the eight-wide
// one where the processor has AVX2 (chosen once at start), or the four-wide
// one every x86-64 processor runs. Both give the same bits.
enum class SincKernelPath { Widest, FourWide };

// Test-only: makes every later read take `path` (FourWide runs anywhere;
// Widest goes back to the processor's choice). Not for the engine, which
// never changes the choice.
void select_sinc_kernel_for_tests(SincKernelPath path) noexcept;

// The sum of the magnitudes of the kernel weights a read at a whole
// position and a speed of 1 or less gives every tap but its own (the
// table's values at whole crossings, which float rounding leaves a little
// off zero): at most this. Such a read of a one- or two-channel sample is
// the sample itself times the kernel's centre whenever the sample's share
// outweighs what the other taps can add (their largest magnitude times
// this bound) by more than float rounding of it (2^-26 of the share); the
// read then skips the kernel weights and the sums, with the same result.
inline constexpr float kWholeReadTapBound = 1e-15F;

}  // namespace kv::audio
