// The time-stretcher's power-of-two transforms, run on the DSP core's FFT: a
// complex transform on separate real and imaginary arrays, and a real
// transform of N points run as a complex transform of N/2 points. Plans are
// built off the audio thread (they allocate); the transforms work in
// caller-supplied arrays and never allocate, so the streaming stretcher runs
// them on the audio thread. Neither direction normalises.
#pragma once

#include <cstddef>
#include <span>

#include "dsp/fft/fft.hpp"

namespace kv::stretch {

// Complex transform of M points (M a power of two; a plan of 1 point leaves
// its input alone). Read-only once built.
using StretchComplexFftPlan = dsp::FftPlan;

// Real transform of N points (N a power of two, at least 2).
using StretchFftPlan = dsp::FftRealPlan;

// Any thread; allocates. A length that is not a power of two (0 included)
// aborts with "FFT length must be a power of two".
[[nodiscard]] StretchComplexFftPlan new_complex_fft_plan(std::size_t m);
// Any thread; allocates. N below 2 or not a power of two aborts with
// "real FFT length must be a power of two ≥ 2".
[[nodiscard]] StretchFftPlan new_stretch_fft_plan(std::size_t n);

// In-place transform of M points already in bit-reversed order. Forward
// multiplies by e^(-2πi·kn/M), inverse by its conjugate. Real-time safe.
void complex_fft(const StretchComplexFftPlan& plan, std::span<float> re, std::span<float> im, bool inverse) noexcept;
// The same for points in natural order.
void complex_fft_permuted(const StretchComplexFftPlan& plan, std::span<float> re, std::span<float> im,
                          bool inverse) noexcept;

// N real samples → bins 0..N/2 in `re` and `im` (N/2 + 1 entries each; the
// imaginary parts of bins 0 and N/2 are 0). Real-time safe.
void real_fft_forward(const StretchFftPlan& plan, std::span<const float> samples, std::span<float> re,
                      std::span<float> im) noexcept;
// Bins 0..N/2 → N samples equal to N times the inverse transform. The
// spectrum arrays are overwritten as work space. Real-time safe.
void real_fft_inverse(const StretchFftPlan& plan, std::span<float> re, std::span<float> im,
                      std::span<float> samples) noexcept;

// A 2048-point complex_fft_permuted whose plan comes from a cache kept per
// thread (at most 8 plans; emptied when full). Allocates on the first use in
// a thread, so it is for offline work only.
void cached_complex_fft_2048(std::span<float> re, std::span<float> im, bool inverse);

}  // namespace kv::stretch
