// Real-input transform: the n real samples packed as n/2 complex values, one
// complex transform, then the even and odd halves' spectra pulled apart and
// recombined (the inverse runs the same steps backwards). The packing and
// recombination passes have AVX2 clones; their lanes do the scalar
// operations in the same order, so every path gives the same values.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "dsp/fft/detail/fft_kernels.hpp"
#include "dsp/fft/fft.hpp"

namespace kv::dsp {

using detail::fft_fatal;

namespace {

void check_call(const FftRealPlan& plan, std::size_t samples, std::size_t re, std::size_t im) {
    const std::size_t n = plan.n;
    // (no std::has_single_bit: without -mpopcnt it is a library call per transform)
    if (n < 2 || (n & (n - 1)) != 0 || plan.post_cos.size() < n / 4 + 1 ||
        plan.post_sin.size() < n / 4 + 1 || (n > 2 && plan.half.n != n / 2)) {
        fft_fatal("FFT plan tables do not match its length");
    }
    if (samples < n || re < n / 2 + 1 || im < n / 2 + 1) {
        fft_fatal("FFT arrays are shorter than the plan length");
    }
}

using v8f = float __attribute__((vector_size(32)));

// Vectors travel by reference: passed by value they would change the
// calling convention between the clones.
inline void load8(v8f& v, const float* p) { std::memcpy(&v, p, sizeof v); }
inline void store8(float* p, const v8f& v) { std::memcpy(p, &v, sizeof v); }
// The eight values ending at p (p[-7] .. p[0]), last first.
inline void load8_reversed(v8f& v, const float* p) {
    v8f t;
    load8(t, p - 7);
    v = __builtin_shufflevector(t, t, 7, 6, 5, 4, 3, 2, 1, 0);
}
inline void store8_reversed(float* p, const v8f& v) {
    const v8f t = __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
    store8(p - 7, t);
}

// Even samples to re, odd ones to im.
__attribute__((target_clones("avx2", "default"))) void split_even_odd(const float* x, float* re,
                                                                      float* im, std::size_t m) {
    std::size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        v8f a, b;
        load8(a, x + 2 * i);
        load8(b, x + 2 * i + 8);
        const v8f even = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        const v8f odd = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
        store8(re + i, even);
        store8(im + i, odd);
    }
    for (; i < m; ++i) {
        re[i] = x[2 * i];
        im[i] = x[2 * i + 1];
    }
}

__attribute__((target_clones("avx2", "default"))) void join_even_odd(const float* re,
                                                                     const float* im, float* x,
                                                                     std::size_t m) {
    std::size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        v8f a, b;
        load8(a, re + i);
        load8(b, im + i);
        const v8f lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        const v8f hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
        store8(x + 2 * i, lo);
        store8(x + 2 * i + 8, hi);
    }
    for (; i < m; ++i) {
        x[2 * i] = re[i];
        x[2 * i + 1] = im[i];
    }
}

// Bins k and m − k from Z[k] and Z[m − k]: E = (Z[k] + conj Z[m−k]) / 2,
// O = (Z[k] − conj Z[m−k]) / 2i, X[k] = E + W^k·O, X[m−k] = conj(E − W^k·O).
template <class V>
[[gnu::always_inline]] inline void unpack_pair(V& ar, V& ai, V& br, V& bi, const V& wr,
                                               const V& wi) {
    const V half = V{} + 0.5F;
    const V er = half * (ar + br);
    const V ei = half * (ai - bi);
    const V orr = half * (ai + bi);
    const V oi = -half * (ar - br);
    const V tr = wr * orr - wi * oi;
    const V ti = wr * oi + wi * orr;
    ar = er + tr;
    ai = ei + ti;
    br = er - tr;
    bi = -(ei - ti);
}

// The inverse: E = X[k] + conj X[m−k], O = (X[k] − conj X[m−k])·conj(W^k),
// Z[k] = E + i·O, Z[m−k] = conj(E) + i·conj(O) (no halves: the result comes
// out n times the signal).
template <class V>
[[gnu::always_inline]] inline void pack_pair(V& ar, V& ai, V& br, V& bi, const V& wr, const V& wi) {
    const V nbi = -bi;
    const V er = ar + br;
    const V ei = ai + nbi;
    const V dr = ar - br;
    const V di = ai - nbi;
    const V cwi = -wi;
    const V orr = dr * wr - di * cwi;
    const V oi = dr * cwi + di * wr;
    ar = er - oi;
    ai = ei + orr;
    br = er + oi;
    bi = -ei + orr;
}

// k = 1 .. n/4 over re/im of m = n/2 values; inlined into each clone so its
// vectors take the clone's instructions. Vectors take k from the front and
// m − k from the back while the two runs stay apart or meet in their last
// lane (k = m − k = n/4: that lane holds the same pair in both runs, and the
// back run is stored last, as the scalar step stores bin m − k last); the
// rest is done one k at a time, in ascending order like the vectors.
template <bool kInverse>
[[gnu::always_inline]] inline void recombine(const float* wc, const float* ws, float* re, float* im,
                                             std::size_t m) {
    const std::size_t quarter = m / 2;
    std::size_t k = 1;
    for (; 2 * k + 14 <= m; k += 8) {  // k + 7 <= m − k − 7
        const std::size_t j = m - k;
        v8f ar, ai, br, bi, wr, wi;
        load8(ar, re + k);
        load8(ai, im + k);
        load8_reversed(br, re + j);
        load8_reversed(bi, im + j);
        load8(wr, wc + k);
        load8(wi, ws + k);
        if constexpr (kInverse) {
            pack_pair(ar, ai, br, bi, wr, wi);
        } else {
            unpack_pair(ar, ai, br, bi, wr, wi);
        }
        store8(re + k, ar);
        store8(im + k, ai);
        store8_reversed(re + j, br);
        store8_reversed(im + j, bi);
    }
    for (; k <= quarter; ++k) {
        const std::size_t j = m - k;
        float ar = re[k], ai = im[k], br = re[j], bi = im[j];
        if constexpr (kInverse) {
            pack_pair(ar, ai, br, bi, wc[k], ws[k]);
        } else {
            unpack_pair(ar, ai, br, bi, wc[k], ws[k]);
        }
        re[k] = ar;
        im[k] = ai;
        re[j] = br;
        im[j] = bi;
    }
}

__attribute__((target_clones("avx2", "default"))) void unpack_spectrum(const float* wc,
                                                                       const float* ws, float* re,
                                                                       float* im, std::size_t m) {
    recombine<false>(wc, ws, re, im, m);
}

__attribute__((target_clones("avx2", "default"))) void pack_spectrum(const float* wc,
                                                                     const float* ws, float* re,
                                                                     float* im, std::size_t m) {
    recombine<true>(wc, ws, re, im, m);
}

}  // namespace

FftRealPlan new_fft_real_plan(std::size_t n) {
    if (n < 2 || !std::has_single_bit(n)) fft_fatal("FFT length must be a power of two ≥ 2");
    FftRealPlan plan;
    if (n > 2) plan.half = new_fft_plan(n / 2);
    plan.post_cos.resize(n / 4 + 1);
    plan.post_sin.resize(n / 4 + 1);
    for (std::size_t k = 0; k <= n / 4; ++k) {
        const double angle =
            -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        plan.post_cos[k] = static_cast<float>(std::cos(angle));
        plan.post_sin[k] = static_cast<float>(std::sin(angle));
    }
    plan.n = n;
    return plan;
}

void fft_real_forward(const FftRealPlan& plan, std::span<const float> samples, std::span<float> re,
                      std::span<float> im) {
    check_call(plan, samples.size(), re.size(), im.size());
    const std::size_t m = plan.n / 2;
    if (detail::small_bit_reversed_path(m)) {
        // Small transforms: the split places each pair at its bit-reversed
        // index, so the transform skips its own permutation.
        const std::size_t* rev = plan.half.bit_reverse.data();
        const float* x = samples.data();
        for (std::size_t i = 0; i < m; ++i) {
            re[i] = x[2 * rev[i]];
            im[i] = x[2 * rev[i] + 1];
        }
        detail::transform_small_bit_reversed(plan.half, re.first(m), im.first(m), false);
    } else {
        split_even_odd(samples.data(), re.data(), im.data(), m);
        if (m >= 2) fft_transform(plan.half, re.first(m), im.first(m), false);
    }
    const float z0r = re[0];
    const float z0i = im[0];
    re[m] = z0r - z0i;
    im[m] = 0.0F;
    re[0] = z0r + z0i;
    im[0] = 0.0F;
    unpack_spectrum(plan.post_cos.data(), plan.post_sin.data(), re.data(), im.data(), m);
}

void fft_real_inverse(const FftRealPlan& plan, std::span<float> re, std::span<float> im,
                      std::span<float> samples) {
    check_call(plan, samples.size(), re.size(), im.size());
    const std::size_t m = plan.n / 2;
    const float x0 = re[0];
    const float xm = re[m];
    re[0] = x0 + xm;
    im[0] = x0 - xm;
    pack_spectrum(plan.post_cos.data(), plan.post_sin.data(), re.data(), im.data(), m);
    if (m >= 2) fft_transform(plan.half, re.first(m), im.first(m), true);
    join_even_odd(re.data(), im.data(), samples.data(), m);
}

}  // namespace kv::dsp
