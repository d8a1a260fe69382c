// A complex FFT of any length, for the offline analyses whose frame sizes
// are not powers of two (a 6144-point spectrogram is 3·2^11). Lengths made of
// the factors 2, 3 and 5 run as a self-sorting mixed-radix transform (radix
// 4, 2, 3 and 5 stages); a length with any other prime factor runs as a
// chirp-z convolution over the power-of-two transform, in double precision.
//
// Same conventions as fft_transform: separate real and imaginary arrays,
// forward multiplies by e^(-2πi·jm/n), inverse by e^(+2πi·jm/n), neither
// scales (forward then inverse gives n times the input).
//
// A plan is built once per length (allocates) and holds its own work space,
// so one plan serves one thread at a time; the transform itself allocates
// nothing. Not for the audio thread: the chirp-z path is not bounded the
// way the real-time transforms are measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/fft/fft.hpp"

namespace kv::dsp {

struct FftAnyStage {
    std::size_t radix = 0;   // 2, 3, 4 or 5
    std::size_t span = 0;    // product of the radices of the stages before
    std::size_t twiddle = 0; // offset of this stage's (radix − 1) × span twiddles
};

struct FftAnyPlan {
    std::size_t n = 0;
    // Mixed-radix path (empty stages when n is 1 or takes the chirp-z path).
    std::vector<FftAnyStage> stages;
    std::vector<float> tw_re;  // e^(-2πi·r·k/(span·radix)), forward sign
    std::vector<float> tw_im;
    // Chirp-z path: used when n has a prime factor above 5.
    bool chirp = false;
    FftPlan64 conv;                  // power-of-two plan of at least 2n − 1 points
    std::vector<double> chirp_re;    // e^(-πi·j²/n), j < n
    std::vector<double> chirp_im;
    std::vector<double> kernel_re;   // transform of the conjugate chirp, wrapped
    std::vector<double> kernel_im;
    // Work space (one thread at a time).
    std::vector<float> work_re;
    std::vector<float> work_im;
    std::vector<double> conv_re;
    std::vector<double> conv_im;
};

// Builds the plan of n points (allocates). A length of 0 aborts with
// "FFT length must be at least 1".
[[nodiscard]] FftAnyPlan new_fft_any_plan(std::size_t n);

// In place over re[0..n) and im[0..n); later elements are untouched. Arrays
// shorter than n abort.
void fft_any_transform(FftAnyPlan& plan, std::span<float> re, std::span<float> im, bool inverse);

}  // namespace kv::dsp
