// A complex FFT of any length, for the offline analyses whose frame sizes
// are not powers of two (a 6144-point spectrogram is 3·2^11). A length
// n = rows · cols with rows made of the factors 3 and 5 and cols a power of
// two runs as decimation in time over the rows: the input deinterleaved
// into a rows × cols matrix, the engine's power-of-two transform along each
// row, a twiddle per element, and rows-point DFTs down the columns
// (self-sorting radix-5 and radix-3 passes, eight columns per vector) that
// write the bins in natural order. A length with any other prime factor
// runs as a chirp-z convolution over such a transform of at least 2n − 1
// points, in single precision up to kFftAnyChirpF32MaxLength
// and in double precision (over the radix-2 transform) beyond.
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

// Longest length whose chirp-z convolution runs in single precision: its
// error grows only with the logarithm of the length, and bins stay within
// about 1e-6 of the input's scale (√energy) up to here, ten times inside
// what the spectrogram callers need; longer lengths run in double.
inline constexpr std::size_t kFftAnyChirpF32MaxLength = std::size_t{1} << 16;

struct FftAnyStage {
    std::size_t radix = 0;   // 3 or 5
    std::size_t span = 0;    // product of the radices of the stages before
    std::size_t twiddle = 0; // offset of this stage's (radix − 1) × span twiddles
};

// rows × cols points; rows = 3^a·5^b runs down the columns, cols = 2^c
// along the rows.
struct FftAnySmooth {
    std::size_t rows = 1;
    std::size_t cols = 1;
    std::vector<FftAnyStage> stages;  // over the row index
    std::vector<float> tw_re;         // e^(-2πi·r·k/(span·radix)), forward sign
    std::vector<float> tw_im;
    std::vector<float> col_re;        // rows × cols: e^(-2πi·r·c/(rows·cols))
    std::vector<float> col_im;
    FftPlan row_plan;                 // cols points (empty when cols is 1)
};

struct FftAnyPlan {
    std::size_t n = 0;
    // The length itself (n = rows · cols) or the chirp-z convolution's.
    FftAnySmooth smooth;
    // Chirp-z path: used when n has a prime factor above 5.
    bool chirp = false;
    bool chirp_f64 = false;          // n above kFftAnyChirpF32MaxLength
    std::vector<float> chirp32_re;   // e^(-πi·j²/n), j < n
    std::vector<float> chirp32_im;
    std::vector<float> kernel32_re;  // transform of the conjugate chirp over 1/len, row order
    std::vector<float> kernel32_im;
    FftPlan64 conv;                  // double precision: power-of-two plan of at least 2n − 1 points
    std::vector<double> chirp_re;
    std::vector<double> chirp_im;
    std::vector<double> kernel_re;
    std::vector<double> kernel_im;
    // Work space (one thread at a time): three buffers of the smooth
    // length, work_stride apart.
    std::vector<float> work_re;
    std::vector<float> work_im;
    std::size_t work_stride = 0;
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
