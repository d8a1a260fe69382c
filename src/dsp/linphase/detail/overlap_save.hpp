// The frequency-domain step shared by the uniformly partitioned convolvers
// (the linear-phase convolver's tail and the impulse-response convolver's
// block stages): one overlap-save block with a frequency-domain delay line.
#pragma once

#include <cstddef>
#include <span>

#include "dsp/fft/fft.hpp"

namespace kv::dsp::detail {

// Buffers of one uniformly partitioned overlap-save convolution with block
// length B and FFT length F = 2B. Partition i of the kernel and delay-line slot
// j each occupy F values starting at i*F (j*F).
struct OverlapSaveView {
    const FftPlan& plan;                 // F points
    std::size_t block;                   // B
    std::span<const float> partition_re; // >= active * F
    std::span<const float> partition_im;
    std::size_t active;                  // partitions in use, >= 1
    std::span<float> line_re;            // delay line, >= active * F
    std::span<float> line_im;
    std::span<float> previous;           // B inputs of the block before
    std::span<float> work_re;            // F
    std::span<float> work_im;
    std::span<float> acc_re;             // F
    std::span<float> acc_im;
};

// Consumes one full input block (B samples) and writes the block output for
// the next block period (B samples, replacing `output`): the forward
// transform of previous block + input goes into delay-line slot `slot`, the
// products of every partition with its slot are summed, transformed back,
// scaled by 1/F, and the second half is kept. Then previous = input and the
// slot advances modulo the active count. Signals and kernels are real, so
// only bins 0..F/2 are stored and multiplied (the upper half of the sum is
// their mirror image); the result differs from a full-bin sum by rounding
// only. Non-finite input samples enter as 0. Real-time safe.
void overlap_save_block(const OverlapSaveView& v, std::size_t& slot, std::span<const float> input,
                        std::span<float> output) noexcept;

// Forward transform of `taps` zero-padded to F into one partition's F real and
// F imaginary values (work arrays of F values as scratch). Real-time safe.
void transform_partition(const FftPlan& plan, std::span<const float> taps, std::span<float> out_re,
                         std::span<float> out_im) noexcept;

// acc += h * x over n complex values (separate real and imaginary arrays).
void complex_multiply_accumulate(float* acc_re, float* acc_im, const float* h_re,
                                 const float* h_im, const float* x_re, const float* x_im,
                                 std::size_t n) noexcept;

}  // namespace kv::dsp::detail
