// The engine's complex FFT, in single (FftPlan) and double (FftPlan64)
// precision: radix-4 passes with fused multiply-add where the processor has
// AVX2 and FMA (64 points and up), radix-2 elsewhere. A plan is built once per length off the real-time
// path and holds every table the transform needs; the transform then runs in
// place over separate real and imaginary arrays without allocating, locking or
// calling a trigonometric function, so it may run on the audio thread.
//
// Neither direction normalises: forward then inverse returns n times the
// input. A real signal is transformed by zeroing the imaginary array and
// reading bins 0..n/2, or, for about half the work, through FftRealPlan
// (bins only; the callers whose results are fixed keep the complex form).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kv::dsp {

// Read-only after construction; any number of transforms may share one plan.
struct FftPlan {
    std::vector<std::size_t> bit_reverse;  // n entries: i with its log2(n) low bits reversed
    std::vector<float> cos_table;          // n/2 entries: cos(theta_k)
    std::vector<float> sin_table;          // n/2 entries: sin(theta_k)
    // The radix-4 path's twiddles, pass by pass (empty below 64 points).
    std::vector<float> radix4_twiddles;
    std::size_t n = 0;                     // power of two, at least 2
};

struct FftPlan64 {
    std::vector<std::size_t> bit_reverse;
    std::vector<double> cos_table;
    std::vector<double> sin_table;
    std::size_t n = 0;
};

// Builds a plan of length n (allocates: never on the audio thread). A length
// below 2 or not a power of two is a programming error and aborts the program
// with "FFT length must be a power of two ≥ 2".
[[nodiscard]] FftPlan new_fft_plan(std::size_t n);
[[nodiscard]] FftPlan64 new_fft_plan_f64(std::size_t n);

// In-place transform of re[j] + i·im[j] for j < plan.n; elements from n on are
// untouched. Forward multiplies by e^(-2πi·jm/n), inverse by e^(+2πi·jm/n).
// Real-time safe. Arrays shorter than n (or a malformed plan) abort.
void fft_transform(const FftPlan& plan, std::span<float> re, std::span<float> im, bool inverse);
void fft_transform_f64(const FftPlan64& plan, std::span<double> re, std::span<double> im,
                       bool inverse);

// Real input of n points (a power of two, at least 2) as a complex transform
// of n/2 points (even samples as real parts, odd ones as imaginary parts)
// and one recombination pass. Read-only after construction.
struct FftRealPlan {
    FftPlan half;                // n/2 points; empty when n is 2
    std::vector<float> post_cos; // n/4 + 1 entries: cos(-2πk/n), computed in double
    std::vector<float> post_sin; // n/4 + 1 entries: sin(-2πk/n)
    std::size_t n = 0;
};

// Allocates (never on the audio thread). A length below 2 or not a power of
// two aborts with "FFT length must be a power of two ≥ 2".
[[nodiscard]] FftRealPlan new_fft_real_plan(std::size_t n);

// n samples → bins 0..n/2 in re and im (n/2 + 1 entries each; the imaginary
// parts of bins 0 and n/2 are 0): X[k] = Σ x[j]·e^(-2πijk/n). Real-time safe;
// arrays shorter than that abort.
void fft_real_forward(const FftRealPlan& plan, std::span<const float> samples, std::span<float> re,
                      std::span<float> im);
// Bins 0..n/2 → n samples equal to n times the inverse transform (the
// imaginary parts of bins 0 and n/2 are ignored). re and im are overwritten
// as work space. Real-time safe.
void fft_real_inverse(const FftRealPlan& plan, std::span<float> re, std::span<float> im,
                      std::span<float> samples);

namespace detail {
// The instruction paths of the single-precision transform. The radix-2
// vector paths (avx2, avx512) give the scalar path's values exactly (same
// operations in the same order; butterflies with the twiddle (1, -0) skip
// their products, which for finite input can only change the sign of an
// exact zero). radix4 (AVX2 with FMA, n >= 64) is the default where the
// processor has it; it rounds differently, within the same error bounds.
// Exposed for tests and benchmarks.
enum class FftPath { scalar, avx2, avx512, radix4 };

// Shortest length fft_transform runs on the AVX-512 path. Below it the
// 16-lane stages gain nothing or less than the run-to-run noise over AVX2
// (bench/dsp/fft_bench.cpp: 128 points slower, 256 and 512 points 5 to 20%
// from run to run; 1024 points and up steadily 13 to 47% faster), while on
// some processors they lower the clock of the whole audio callback; the
// audio thread's 128-point transforms stay on AVX2.
inline constexpr std::size_t kAvx512MinLength = 1024;

// Runs the transform on the given path; false (nothing done) when this
// processor or length cannot take it (the radix-2 vector paths need
// n >= 16, radix4 n >= 64).
bool fft_transform_on_path(const FftPlan& plan, std::span<float> re, std::span<float> im,
                           bool inverse, FftPath path);
}  // namespace detail

}  // namespace kv::dsp
