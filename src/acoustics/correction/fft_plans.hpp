// The 64-bit FFT plans the design reuses: one design asks for the same few
// lengths dozens of times, and building a plan costs as much as a transform.
// Each thread keeps its own few plans, so no lock is taken.
#pragma once

#include <cstddef>

#include "dsp/fft/fft.hpp"

namespace kv::acoustics {

// The plan of length n (a power of two, at least 2); valid on the calling
// thread until its next call with a length not among its last four.
[[nodiscard]] const dsp::FftPlan64& shared_fft_plan(std::size_t n);

}  // namespace kv::acoustics
