// Plan construction, the scalar radix-2 transform and the choice of
// instruction path. The radix-2 vector forms live in fft_avx2.cpp
// and fft_avx512.cpp and give the same values; the radix-4 form in
// fft_radix4.cpp.
#include "dsp/fft/fft.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dsp/fft/detail/fft_kernels.hpp"

#if defined(__x86_64__)
// Every vector branch below sits behind this macro. Elsewhere it stays undefined, `#if` reads it
// as 0, and only the scalar code is compiled.
#define KV_FFT_X86 1
#endif

namespace kv::dsp {

using detail::fft_fatal;

namespace {

// Runs before any table is built. The n < 2 test also keeps out n = 1, whose zero bit count would
// make bit_reversal_table shift by 64.
void check_length(std::size_t n) {
    if (n < 2 || !std::has_single_bit(n)) fft_fatal("FFT length must be a power of two ≥ 2");
}

// Reverses all 64 bits by swapping ever larger groups, then shifts the result down. For n = 8,
// bits is 3 and i = 3 (011) gives 6 (110).
std::vector<std::size_t> bit_reversal_table(std::size_t n) {
    const unsigned bits = static_cast<unsigned>(std::countr_zero(n));
    std::vector<std::size_t> table(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v = i;
        // 64-bit reversal, then keep the top log2(n) bits.
        v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
        v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
        v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
        v = ((v >> 8) & 0x00FF00FF00FF00FFULL) | ((v & 0x00FF00FF00FF00FFULL) << 8);
        v = ((v >> 16) & 0x0000FFFF0000FFFFULL) | ((v & 0x0000FFFF0000FFFFULL) << 16);
        v = (v >> 32) | (v << 32);
        // Since n is at least 2, the shift is at most 63; a shift by 64 would be undefined.
        table[i] = static_cast<std::size_t>(v >> (64 - bits));
    }
    return table;
}

template <class Plan, class T>
void check_call(const Plan& plan, std::span<T> re, std::span<T> im) {
    // Guards the kernels, which take raw pointers and check nothing themselves. Tables may be
    // longer than needed, and the radix-4 table is left to radix4_fits.
    const std::size_t n = plan.n;
    if (n < 2 || (n & (n - 1)) != 0 || plan.bit_reverse.size() < n ||
        plan.cos_table.size() < n / 2 || plan.sin_table.size() < n / 2) {
        fft_fatal("FFT plan tables do not match its length");
    }
    if (re.size() < n || im.size() < n) fft_fatal("FFT arrays are shorter than the plan length");
}

// One butterfly stage, scalar, exactly as the algorithm is written.
template <class T>
inline void scalar_stage(const T* cos_t, const T* sin_t, T* re, T* im, std::size_t n,
                         std::size_t size, bool inverse) {
    const std::size_t half = size / 2;
    // The tables hold angles for the full length n, so a shorter stage steps through them. With n
    // = 16 and size = 4, half is 2 and stride is 4: k takes 0 and 4, the angles 0 and -π/2.
    const std::size_t stride = n / size;
    for (std::size_t s = 0; s < n; s += size) {
        for (std::size_t m = 0; m < half; ++m) {
            const std::size_t k = m * stride;
            const T c = cos_t[k];
            const T sn = sin_t[k];
            const std::size_t a = s + m;
            const std::size_t b = s + half + m;
            const T xr = re[b];
            const T xi = im[b];
            T tr;
            T ti;
            // sin_t already carries the forward sign, so forward uses the twiddle as stored and
            // inverse its conjugate. The vector forms match these values exactly, so reordering
            // the operations here can break that agreement.
            if (!inverse) {
                tr = c * xr - sn * xi;
                ti = c * xi + sn * xr;
            } else {
                tr = sn * xi + c * xr;
                ti = c * xi - sn * xr;
            }
            // The b half is written first because it still needs the old re[a] and im[a].
            re[b] = re[a] - tr;
            im[b] = im[a] - ti;
            re[a] = re[a] + tr;
            im[a] = im[a] + ti;
        }
    }
}

template <class Plan, class T>
void transform_scalar(const Plan& plan, T* re, T* im, bool inverse) {
    // The stages expect bit-reversed input and leave natural order, so the permutation comes first
    // and sizes then double from 2 to n.
    detail::permute_scalar(plan, re, im);
    for (std::size_t size = 2; size <= plan.n; size *= 2) {
        scalar_stage(plan.cos_table.data(), plan.sin_table.data(), re, im, plan.n, size, inverse);
    }
}

#if KV_FFT_X86
// Read once at start-up, so the audio thread never meets a guarded static.
const bool kHasAvx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0);
// Until this initialiser has run the flag reads false, so a transform called from another static
// initialiser falls back to a path without AVX2.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
bool cpu_has_avx512() { return kHasAvx512; }
bool cpu_has_avx2() { return kHasAvx2; }
const bool kHasFma = (__builtin_cpu_init(), __builtin_cpu_supports("fma") != 0);

// The radix-4 path needs AVX2, FMA and a plan carrying its table (a plan
// assembled by hand without it takes the radix-2 path).
bool radix4_fits(const FftPlan& plan) {
    // The length test matters by itself: below 64 points the expected count is 0, and an empty
    // table would match it.
    return plan.n >= detail::kRadix4MinLength && kHasAvx2 && kHasFma &&
           plan.radix4_twiddles.size() == detail::radix4_twiddle_count(plan.n);
}
#endif

}  // namespace

FftPlan new_fft_plan(std::size_t n) {
    check_length(n);
    FftPlan plan;
    plan.bit_reverse = bit_reversal_table(n);
    plan.cos_table.resize(n / 2);
    plan.sin_table.resize(n / 2);
    const float nf = static_cast<float>(n);
    for (std::size_t k = 0; k < n / 2; ++k) {
        // The angle is negative, so sin_table holds -sin(2πk/n): for n = 8 and k = 1, cos is about
        // 0.7071 and sin about -0.7071. Computing it in double would change the rounding and with
        // it the transform's output.
        const float theta = (static_cast<float>(k) * -6.2831855f) / nf;
        plan.cos_table[k] = std::cos(theta);
        plan.sin_table[k] = std::sin(theta);
    }
    plan.radix4_twiddles = detail::radix4_twiddles(n);
    plan.n = n;
    return plan;
}

// Has no radix-4 table, because fft_transform_f64 runs the scalar stages on every processor.
FftPlan64 new_fft_plan_f64(std::size_t n) {
    check_length(n);
    FftPlan64 plan;
    plan.bit_reverse = bit_reversal_table(n);
    plan.cos_table.resize(n / 2);
    plan.sin_table.resize(n / 2);
    const double nd = static_cast<double>(n);
    for (std::size_t k = 0; k < n / 2; ++k) {
        const double theta = (static_cast<double>(k) * -6.283185307179586) / nd;
        plan.cos_table[k] = std::cos(theta);
        plan.sin_table[k] = std::sin(theta);
    }
    plan.n = n;
    return plan;
}

void fft_transform(const FftPlan& plan, std::span<float> re, std::span<float> im, bool inverse) {
    check_call(plan, re, im);
#if KV_FFT_X86
    // Tried first, so the radix-2 vector code below gets 16 and 32 points, plus longer plans when
    // FMA or a matching table is absent.
    if (radix4_fits(plan)) {
        detail::transform_radix4(plan, re.data(), im.data(), inverse);
        return;
    }
    // The vector stages work on 16 values at a time; the 16-lane stages only
    // from detail::kAvx512MinLength on (see there).
    if (plan.n >= 16 && cpu_has_avx2()) {
        const bool wide = plan.n >= detail::kAvx512MinLength && cpu_has_avx512();
        detail::transform_vector(plan, re.data(), im.data(), inverse, wide);
        return;
    }
#endif
    transform_scalar(plan, re.data(), im.data(), inverse);
}

void fft_transform_f64(const FftPlan64& plan, std::span<double> re, std::span<double> im,
                       bool inverse) {
    check_call(plan, re, im);
    transform_scalar(plan, re.data(), im.data(), inverse);
}

namespace detail {
bool small_bit_reversed_path(std::size_t n) {
#if KV_FFT_X86
    return (n == 16 || n == 32) && cpu_has_avx2();
#else
    (void)n;
    return false;
#endif
}

void transform_small_bit_reversed(const FftPlan& plan, std::span<float> re, std::span<float> im,
                                  bool inverse) {
    check_call(plan, re, im);
#if KV_FFT_X86
    // Tested again here because the AVX2 kernel does not check the processor itself.
    if (small_bit_reversed_path(plan.n)) {
        transform_vector_small_bit_reversed(plan, re.data(), im.data(), inverse);
        return;
    }
#endif
    // The scalar path is no substitute: it would permute the already reversed input a second time
    // and so put it back in natural order.
    fft_fatal("no bit-reversed-input path for this FFT length");
}

bool fft_transform_on_path(const FftPlan& plan, std::span<float> re, std::span<float> im,
                           bool inverse, FftPath path) {
    // A malformed plan or short array aborts even when the requested path would have returned
    // false.
    check_call(plan, re, im);
    switch (path) {
        case FftPath::scalar:
            transform_scalar(plan, re.data(), im.data(), inverse);
            return true;
        case FftPath::avx2:
        case FftPath::avx512:
#if KV_FFT_X86
            // AVX-512 needs AVX2 as well, since both share transform_vector. Here it is accepted
            // from 16 points, not just from kAvx512MinLength, so short lengths can be measured.
            if (plan.n < 16 || !cpu_has_avx2()) return false;
            if (path == FftPath::avx512 && !cpu_has_avx512()) return false;
            transform_vector(plan, re.data(), im.data(), inverse, path == FftPath::avx512);
            return true;
#else
            return false;
#endif
        case FftPath::radix4:
#if KV_FFT_X86
            if (!radix4_fits(plan)) return false;
            detail::transform_radix4(plan, re.data(), im.data(), inverse);
            return true;
#else
            return false;
#endif
    }
    // Reached only by a value outside the enumerators, as each case returns.
    return false;
}
}  // namespace detail

}  // namespace kv::dsp

namespace kv::dsp::detail {

[[noreturn]] void fft_fatal(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace kv::dsp::detail

// Unity builds compile the next file in the same unit.
#undef KV_FFT_X86
