// Internal pieces shared by the scalar and the vector forms of the FFT.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "dsp/fft/fft.hpp"

namespace kv::dsp::detail {

// Prints the message and aborts: a misuse of a plan no caller can recover from.
[[noreturn]] void fft_fatal(const char* message);

// In-place bit-reversal permutation from the plan's table. Branch-free: the
// swap test is unpredictable, so both places are always rewritten, with the
// pair exchanged only when j > i.
template <class Plan, class T>
void permute_scalar(const Plan& plan, T* re, T* im) {
    const std::size_t* rev = plan.bit_reverse.data();
    for (std::size_t i = 0; i < plan.n; ++i) {
        const std::size_t j = rev[i];
        const bool swap = j > i;
        const T ri = re[i], rj = re[j], ii = im[i], ij = im[j];
        re[i] = swap ? rj : ri;
        re[j] = swap ? ri : rj;
        im[i] = swap ? ij : ii;
        im[j] = swap ? ii : ij;
    }
}

#if defined(__x86_64__)
// The whole transform with AVX2 (n >= 16); `wide` adds the 16-lane AVX-512
// stages. The caller has checked the processor and the arrays.
void transform_vector(const FftPlan& plan, float* re, float* im, bool inverse, bool wide);
// The same for n = 16 or 32 with the input already in bit-reversed order.
void transform_vector_small_bit_reversed(const FftPlan& plan, float* re, float* im, bool inverse);

// transform_vector's 16-lane stages (AVX-512): the bit reversal fused with
// the stages of sizes 2 to 16 (n >= 256), two stages of sizes S and 2S
// (S >= 32), and one stage of size S (S >= 32).
void avx512_permute_first4(const FftPlan& plan, float* re, float* im, bool inverse);
void avx512_stage_pair(const FftPlan& plan, float* re, float* im, std::size_t size, bool inverse);
void avx512_stage_wide(const FftPlan& plan, float* re, float* im, std::size_t size, bool inverse);
#endif

// The radix-4 path (fft_radix4.cpp): its shortest length, the size of its
// twiddle table for n points (0 below that length), the table itself (built
// with the plan), and the transform (x86-64 with AVX2 and FMA, checked by
// the caller, as is the table's size).
inline constexpr std::size_t kRadix4MinLength = 64;
std::size_t radix4_twiddle_count(std::size_t n);
std::vector<float> radix4_twiddles(std::size_t n);
#if defined(__x86_64__)
void transform_radix4(const FftPlan& plan, float* re, float* im, bool inverse);
#endif

// Whether transform_small_bit_reversed takes a plan of n points here.
bool small_bit_reversed_path(std::size_t n);
// fft_transform of input already in bit-reversed order, for the lengths
// small_bit_reversed_path accepts: at 16 and 32 points the permutation costs
// as much as the butterflies, and a caller that must move its input anyway
// (the real transform's even/odd split) can place it for free.
void transform_small_bit_reversed(const FftPlan& plan, std::span<float> re, std::span<float> im,
                                  bool inverse);

}  // namespace kv::dsp::detail
