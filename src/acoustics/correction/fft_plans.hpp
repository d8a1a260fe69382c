// The 64-bit FFT plans the design reuses: one design asks for the same few
// lengths dozens of times, and building a plan costs as much as a transform.
// Each thread keeps its own few plans of up to 65536 points, so no lock is
// taken and a thread that lives on holds at most a few MB; longer plans are
// built for each caller and freed with it.
#pragma once

#include <cstddef>
#include <memory>

#include "dsp/fft/fft.hpp"

namespace kv::acoustics {

// The plan of length n (a power of two, at least 2).
[[nodiscard]] std::shared_ptr<const dsp::FftPlan64> shared_fft_plan(std::size_t n);

}  // namespace kv::acoustics
