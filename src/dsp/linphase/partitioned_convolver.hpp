// Zero-latency FIR convolver for long kernels: taps 0..63 run directly,
// sample by sample; the rest runs in uniform 64-tap partitions through
// 128-point FFTs (overlap-save with a frequency-domain delay line). The tail's
// one block of delay is exactly covered by the 64-tap head, so the output is
// the full convolution with no added latency.
//
// Building allocates (set-up threads only). Loading a kernel of the built
// capacity and convolving allocate nothing and may run on the audio thread.
// A kernel can also be prepared off the audio thread and swapped in there in
// constant time (prepare_convolver_kernel / swap_convolver_kernel).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dsp/fft/fft.hpp"

namespace kv::dsp {

inline constexpr std::size_t kConvolverBlock = 64;
inline constexpr std::size_t kConvolverFft = 128;

// The partitioned part of a PartitionedConvolver (kernel taps 64 and later).
struct ConvolverTail {
    FftPlan plan;                     // 128 points
    std::vector<float> partition_re;  // max_partitions x 128: partition i holds taps 64+64i .. 127+64i
    std::vector<float> partition_im;
    std::vector<float> input_re;      // delay line: one 128-point input spectrum per slot
    std::vector<float> input_im;
    std::vector<float> previous_block;  // 64 inputs of the block before the current one
    std::vector<float> work_re;         // 128
    std::vector<float> work_im;
    std::vector<float> acc_re;  // 128
    std::vector<float> acc_im;
    std::size_t block_size = kConvolverBlock;
    std::size_t fft_size = kConvolverFft;
    std::size_t max_partitions = 0;     // fixed at construction
    std::size_t active_partitions = 0;  // partitions of the loaded kernel, 1..max
    std::size_t current_slot = 0;       // delay-line slot of the newest input spectrum
};

struct PartitionedConvolver {
    std::array<float, kConvolverBlock> head_taps{};     // entries from head_count on are 0
    std::array<float, kConvolverBlock> head_history{};  // ring of the last 64 inputs
    std::array<float, kConvolverBlock> block_input{};   // inputs of the current block
    std::array<float, kConvolverBlock> block_output{};  // tail output computed at the last block end
    std::optional<ConvolverTail> tail;                  // absent for kernels of 64 taps or fewer
    std::size_t head_count = 0;
    std::size_t head_write_position = 0;
    std::size_t head_history_length = kConvolverBlock;
    std::size_t block_position = 0;
};

// Builds a convolver for `taps`; its tail (when taps.size() > 64) has room for
// ceil((n - 64) / 64) partitions. Allocates.
[[nodiscard]] PartitionedConvolver new_partitioned_convolver(std::span<const float> taps);

// Loads the taps from tap 64 on into the tail's partitions; partitions beyond
// the tail's capacity are dropped. When the partition count changes, the
// delay line forgets earlier inputs; otherwise the new kernel applies to the
// inputs already heard. Real-time safe.
void load_convolver_partitions(ConvolverTail& tail, std::span<const float> taps) noexcept;

// Forgets every input heard, the kernel kept: the next output is as from a
// convolver just built with this kernel. Real-time safe.
void clear_convolver_inputs(PartitionedConvolver& conv) noexcept;

// One input sample; returns the convolution output for it. A non-finite
// input sample enters as 0. Real-time safe.
[[nodiscard]] float convolve_sample(PartitionedConvolver& conv, float x) noexcept;

// Installs the whole kernel `taps` into a built convolver without allocating:
// taps 0..63 into the head, the rest (possibly none) into the tail, as
// load_convolver_partitions does. Real-time safe.
void load_convolver_kernel(PartitionedConvolver& conv, std::span<const float> taps) noexcept;

// A kernel transformed for one convolver capacity, ready to be swapped in.
struct PreparedConvolverKernel {
    std::array<float, kConvolverBlock> head_taps{};
    std::size_t head_count = 0;
    std::size_t partition_count = 0;  // partitions the kernel fills, 1..max_partitions
    std::vector<float> partition_re;  // max_partitions x 128; empty for a head-only convolver
    std::vector<float> partition_im;
};

// Transforms `taps` for a convolver whose tail holds max_partitions
// partitions (0 for a head-only convolver). Allocates: a design thread's job.
[[nodiscard]] PreparedConvolverKernel prepare_convolver_kernel(std::span<const float> taps,
                                                               std::size_t max_partitions);

// Swaps a prepared kernel into the convolver: the output from then on is the
// same as after load_convolver_kernel with the same taps. The convolver's
// previous head and partition buffers move into `kernel`, which is then fit
// only to be destroyed, off the audio thread. Returns false, changing nothing, when the kernel was prepared for a
// different capacity. Real-time safe: no allocation, constant-time swap (plus
// clearing the delay line when the partition count changes).
bool swap_convolver_kernel(PartitionedConvolver& conv, PreparedConvolverKernel& kernel) noexcept;

}  // namespace kv::dsp
