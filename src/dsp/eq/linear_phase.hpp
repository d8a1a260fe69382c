// Linear-phase kernel of the EQ effect: the band set's magnitude response,
// sampled on the bin grid of a 1024- to 8192-point FFT, turned into a
// symmetric FIR kernel centred on tap N/2 (a delay of N/2 samples) and run by
// two zero-latency partitioned convolvers, left and right.
//
// The design is heavy (N/2 + 1 bins x 4 response evaluations over every band,
// an N-point FFT, the partition FFTs of both convolvers): at 8192 taps it
// takes longer than a block, so the EQ designs on a non-audio thread
// (design_linear_phase_offline) and installs the result on the audio thread
// by a constant-time swap (install_linear_phase_design). The in-place design
// (design_linear_phase_kernel + update_linear_phase_kernel, allocation-free
// but long) gives the same output and serves as its reference.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "dsp/eq/eq_band.hpp"
#include "dsp/fft/fft.hpp"
#include "dsp/linphase/partitioned_convolver.hpp"

namespace kv::dsp {

inline constexpr std::size_t kLinearPhaseMaxTaps = 8192;
inline constexpr std::size_t kLinearPhaseInitialLength = 2048;

// Kernel length of a quality index: 0 -> 1024, 1 -> 2048, 2 -> 4096, 3 and
// above -> 8192.
[[nodiscard]] std::size_t linear_phase_kernel_length(unsigned quality) noexcept;

// The EQ effect's linear-phase block.
struct LinearPhaseKernelBlock {
    std::array<FftPlan, 4> plans;   // 1024, 2048, 4096, 8192 points, indexed by quality
    std::vector<float> design_re;   // 8192
    std::vector<float> design_im;   // 8192
    std::vector<float> kernel;      // 8192; taps from kernel_length on are 0
    std::array<PartitionedConvolver, 2> convolvers;  // left, right; room for 8192 taps
    std::size_t kernel_length = kLinearPhaseInitialLength;
};

// A block as the effect state builder makes it: a unit impulse at tap 1024
// with length 2048 installed in both convolvers (a pure 1024-sample delay
// until the first design). Allocates.
[[nodiscard]] LinearPhaseKernelBlock new_linear_phase_kernel_block();

// Installs the first kernel_length taps into both convolvers. Real-time safe.
void update_linear_phase_kernel(LinearPhaseKernelBlock& block) noexcept;

// Designs the kernel of the first n bands for `quality` at sample_rate (48000
// when not above 0) into block.kernel and sets kernel_length; the caller then
// runs update_linear_phase_kernel. Allocation-free but heavy. A design whose
// kernel is not finite (or whose total gain overflows) changes nothing and
// returns false, so outside settings never put NaN or infinity into the audio.
bool design_linear_phase_kernel(LinearPhaseKernelBlock& block, unsigned quality,
                                std::span<const EqBandParams> bands, std::size_t n,
                                float sample_rate) noexcept;

// Scratch of a thread that designs kernels off the audio thread. Allocates.
struct LinearPhaseDesigner {
    std::array<FftPlan, 4> plans;
    std::vector<float> design_re;  // 8192
    std::vector<float> design_im;
};
[[nodiscard]] LinearPhaseDesigner new_linear_phase_designer();

// One finished design, ready to be swapped into a block.
struct LinearPhaseDesign {
    bool valid = false;            // false: the design failed, install changes nothing
    std::vector<float> kernel;     // 8192; taps from kernel_length on are 0
    std::size_t kernel_length = 0;
    std::array<PreparedConvolverKernel, 2> convolver_kernels;  // left, right
};

// The same design as design_linear_phase_kernel followed by
// update_linear_phase_kernel, computed on the calling (non-audio) thread for
// a block whose convolvers hold max_partitions partitions (127 for the EQ's
// blocks). Allocates.
[[nodiscard]] LinearPhaseDesign design_linear_phase_offline(
    LinearPhaseDesigner& designer, unsigned quality, std::span<const EqBandParams> bands,
    std::size_t n, float sample_rate,
    std::size_t max_partitions = (kLinearPhaseMaxTaps - kConvolverBlock) / kConvolverBlock);

// Swaps a finished design into the block: kernel, length and both
// convolvers' partitions change by pointer swap; the block's previous buffers
// move into `design` to be freed off the audio thread. Returns false and
// changes nothing when the design is invalid or was made for another
// capacity. Real-time safe (no allocation).
bool install_linear_phase_design(LinearPhaseKernelBlock& block, LinearPhaseDesign& design) noexcept;

}  // namespace kv::dsp
