// The radix-4 form of the single-precision transform (AVX2 with fused
// multiply-add, n >= 64), the one fft_transform runs where the processor
// has both. 64 points run as an 8 × 8 decomposition in registers; longer
// transforms are decimation in time over the split arrays, in three kinds of
// pass:
//  - the bit reversal fused with the first three stages (an 8-point DFT on
//    eight registers, whose twiddles are 1, -i and the two odd eighth roots,
//    so it needs no table);
//  - one radix-2 stage of 16 points when the remaining stage count is odd;
//  - radix-4 passes (two stages per pass over memory, three complex
//    products per four points instead of four), twiddles read contiguously
//    from the plan's per-pass table.
// Passes whose blocks fit in the first-level cache run block by block, so a
// large transform walks its array about three times instead of once per pass.
// Results differ from the radix-2 paths' in the last bits (fused products,
// twiddles rounded from double); tests hold them to the direct DFT.
#include "dsp/fft/detail/fft_kernels.hpp"

#include <bit>
#include <cmath>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/simd/avx2_transpose.hpp"
#endif

namespace kv::dsp::detail {

// Pass order shared by the table builder and the transform: after the first
// three stages, a radix-2 stage of 16 points if the number of stages left is
// odd, then radix-4 passes of quarter q = 8 or 16, times 4 each pass.
namespace {

bool radix4_starts_with_radix2(std::size_t n) {
    const unsigned stages = static_cast<unsigned>(std::countr_zero(n));
    return (stages - 3) % 2 == 1;
}

}  // namespace

std::size_t radix4_twiddle_count(std::size_t n) {
    if (n < kRadix4MinLength || !std::has_single_bit(n)) return 0;
    if (n == 64) return 128;  // W64^(j·k) for the 8 × 8 form
    std::size_t count = 0;
    std::size_t size = 8;
    if (radix4_starts_with_radix2(n)) {
        count += 16;  // 8 cosines, 8 sines
        size = 16;
    }
    for (; size < n; size *= 4) count += 6 * size;  // q/8 chunks of 48
    return count;
}

std::vector<float> radix4_twiddles(std::size_t n) {
    std::vector<float> table;
    table.reserve(radix4_twiddle_count(n));
    if (radix4_twiddle_count(n) == 0) return table;
    constexpr double kTau = 2.0 * std::numbers::pi;
    if (n == 64) {
        // Row k1 of the 8 × 8 form: cosines then sines of W64^(j·k1), j = 0..7.
        for (std::size_t k1 = 0; k1 < 8; ++k1) {
            for (std::size_t j = 0; j < 8; ++j) table.push_back(static_cast<float>(std::cos(-kTau * double(j * k1) / 64.0)));
            for (std::size_t j = 0; j < 8; ++j) table.push_back(static_cast<float>(std::sin(-kTau * double(j * k1) / 64.0)));
        }
        return table;
    }
    std::size_t size = 8;
    if (radix4_starts_with_radix2(n)) {
        for (std::size_t m = 0; m < 8; ++m) table.push_back(static_cast<float>(std::cos(-kTau * double(m) / 16.0)));
        for (std::size_t m = 0; m < 8; ++m) table.push_back(static_cast<float>(std::sin(-kTau * double(m) / 16.0)));
        size = 16;
    }
    for (; size < n; size *= 4) {
        const std::size_t q = size;
        // Per chunk of eight m: w^1, w^2, w^3 (cosines then sines) with
        // w = e^(-2πi·m/4q).
        for (std::size_t m0 = 0; m0 < q; m0 += 8) {
            for (std::size_t power = 1; power <= 3; ++power) {
                for (std::size_t j = 0; j < 8; ++j) {
                    const double a = -kTau * double(power * (m0 + j)) / double(4 * q);
                    table.push_back(static_cast<float>(std::cos(a)));
                }
                for (std::size_t j = 0; j < 8; ++j) {
                    const double a = -kTau * double(power * (m0 + j)) / double(4 * q);
                    table.push_back(static_cast<float>(std::sin(a)));
                }
            }
        }
    }
    return table;
}

#if defined(__x86_64__)

#define KV_R4_TARGET __attribute__((target("avx2,fma"), always_inline)) inline

namespace {

// Points per block of the cache-local passes: re and im of 4,096 points are
// 32 KiB, a typical first-level data cache (bench/dsp/fft_bench.cpp: at
// 16,384 points about 8 % faster than blocks of 2,048, the same below).
constexpr std::size_t kLocalBlock = 4096;

constexpr std::size_t kRev8[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// a + t and a - t, in place.
KV_R4_TARGET void r4_add_sub(__m256& ar, __m256& ai, __m256& br, __m256& bi, __m256 tr, __m256 ti) {
    br = _mm256_sub_ps(ar, tr);
    bi = _mm256_sub_ps(ai, ti);
    ar = _mm256_add_ps(ar, tr);
    ai = _mm256_add_ps(ai, ti);
}

// (xr + i·xi) times w (forward) or conj(w) (inverse).
template <bool Inv>
KV_R4_TARGET void r4_mul(__m256 xr, __m256 xi, __m256 wr, __m256 wi, __m256& outr, __m256& outi) {
    if constexpr (!Inv) {
        outr = _mm256_fmsub_ps(wr, xr, _mm256_mul_ps(wi, xi));
        outi = _mm256_fmadd_ps(wr, xi, _mm256_mul_ps(wi, xr));
    } else {
        outr = _mm256_fmadd_ps(wr, xr, _mm256_mul_ps(wi, xi));
        outi = _mm256_fmsub_ps(wr, xi, _mm256_mul_ps(wi, xr));
    }
}

// Butterfly of a and b with b turned by -i (forward) or +i (inverse).
template <bool Inv>
KV_R4_TARGET void r4_bfly_quarter(__m256& ar, __m256& ai, __m256& br, __m256& bi) {
    const __m256 xr = br;
    const __m256 xi = bi;
    if constexpr (!Inv) {  // t = (xi, -xr)
        br = _mm256_sub_ps(ar, xi);
        bi = _mm256_add_ps(ai, xr);
        ar = _mm256_add_ps(ar, xi);
        ai = _mm256_sub_ps(ai, xr);
    } else {  // t = (-xi, xr)
        br = _mm256_add_ps(ar, xi);
        bi = _mm256_sub_ps(ai, xr);
        ar = _mm256_sub_ps(ar, xi);
        ai = _mm256_add_ps(ai, xr);
    }
}

// The 8-point DIT on registers already in bit-reversed order (stages of
// sizes 2, 4 and 8), lane by lane.
template <bool Inv>
KV_R4_TARGET void r4_dft8(__m256 r[8], __m256 i[8]) {
#pragma GCC unroll 8
    for (int s = 0; s < 8; s += 2) r4_add_sub(r[s], i[s], r[s + 1], i[s + 1], r[s + 1], i[s + 1]);
#pragma GCC unroll 8
    for (int s = 0; s < 8; s += 4) {
        r4_add_sub(r[s], i[s], r[s + 2], i[s + 2], r[s + 2], i[s + 2]);
        r4_bfly_quarter<Inv>(r[s + 1], i[s + 1], r[s + 3], i[s + 3]);
    }
    const __m256 h = _mm256_set1_ps(0.70710678118654752f);
    r4_add_sub(r[0], i[0], r[4], i[4], r[4], i[4]);
    r4_bfly_quarter<Inv>(r[2], i[2], r[6], i[6]);
    {  // e^(∓iπ/4)
        const __m256 xr = r[5];
        const __m256 xi = i[5];
        const __m256 tr = _mm256_mul_ps(h, Inv ? _mm256_sub_ps(xr, xi) : _mm256_add_ps(xr, xi));
        const __m256 ti = _mm256_mul_ps(h, Inv ? _mm256_add_ps(xi, xr) : _mm256_sub_ps(xi, xr));
        r4_add_sub(r[1], i[1], r[5], i[5], tr, ti);
    }
    {  // e^(∓3iπ/4)
        const __m256 xr = r[7];
        const __m256 xi = i[7];
        const __m256 sum = _mm256_add_ps(xr, xi);
        const __m256 tr = Inv ? _mm256_mul_ps(h, _mm256_sub_ps(_mm256_setzero_ps(), sum))
                              : _mm256_mul_ps(h, _mm256_sub_ps(xi, xr));
        const __m256 ti = Inv ? _mm256_mul_ps(h, _mm256_sub_ps(xr, xi))
                              : _mm256_mul_ps(h, _mm256_sub_ps(_mm256_setzero_ps(), sum));
        r4_add_sub(r[3], i[3], r[7], i[7], tr, ti);
    }
}

// Bit reversal fused with the first three stages, as in the radix-2 path:
// i = (h, mid, l) with three-bit h and l; the 64 values of one mid land,
// transposed, on those of rev(mid). Rows loaded in bit-reversed order make
// each register one column, so the 8-point DFTs run across registers.
template <bool Inv>
KV_R4_TARGET void r4_block_in(const float* re, const float* im, std::size_t base, std::size_t row,
                              __m256 r[8], __m256 i[8]) {
#pragma GCC unroll 8
    for (std::size_t c = 0; c < 8; ++c) {
        r[c] = _mm256_loadu_ps(re + base + kRev8[c] * row);
        i[c] = _mm256_loadu_ps(im + base + kRev8[c] * row);
    }
    r4_dft8<Inv>(r, i);
    transpose8(r);
    transpose8(i);
}

KV_R4_TARGET void r4_block_out(float* re, float* im, std::size_t base, std::size_t row,
                               const __m256 r[8], const __m256 i[8]) {
#pragma GCC unroll 8
    for (std::size_t c = 0; c < 8; ++c) {
        _mm256_storeu_ps(re + base + kRev8[c] * row, r[c]);
        _mm256_storeu_ps(im + base + kRev8[c] * row, i[c]);
    }
}

template <bool Inv>
__attribute__((target("avx2,fma"))) void r4_first_pass(const FftPlan& plan, float* re, float* im) {
    const std::size_t n = plan.n;
    const std::size_t row = n / 8;
    const std::size_t mids = n / 64;
    const std::size_t* rev = plan.bit_reverse.data();
    for (std::size_t mid = 0; mid < mids; ++mid) {
        const std::size_t mid_r = mids == 1 ? 0 : (rev[mid << 3] >> 3);
        if (mid_r < mid) continue;
        __m256 ar[8], ai[8];
        r4_block_in<Inv>(re, im, mid * 8, row, ar, ai);
        if (mid_r == mid) {
            r4_block_out(re, im, mid * 8, row, ar, ai);
        } else {
            __m256 br[8], bi[8];
            r4_block_in<Inv>(re, im, mid_r * 8, row, br, bi);
            r4_block_out(re, im, mid_r * 8, row, ar, ai);
            r4_block_out(re, im, mid * 8, row, br, bi);
        }
    }
}

// The radix-2 stage of 16 points over len points (one twiddle chunk).
template <bool Inv>
__attribute__((target("avx2,fma"))) void r4_radix2_16(float* re, float* im, std::size_t len,
                                                      const float* tw) {
    const __m256 wr = _mm256_loadu_ps(tw);
    const __m256 wi = _mm256_loadu_ps(tw + 8);
    for (std::size_t b = 0; b < len; b += 16) {
        __m256 ar = _mm256_loadu_ps(re + b), ai = _mm256_loadu_ps(im + b);
        __m256 br, bi, tr, ti;
        r4_mul<Inv>(_mm256_loadu_ps(re + b + 8), _mm256_loadu_ps(im + b + 8), wr, wi, tr, ti);
        r4_add_sub(ar, ai, br, bi, tr, ti);
        _mm256_storeu_ps(re + b, ar);
        _mm256_storeu_ps(im + b, ai);
        _mm256_storeu_ps(re + b + 8, br);
        _mm256_storeu_ps(im + b + 8, bi);
    }
}

// One radix-4 pass of quarter q over len points: each block of 4q holds
// four transformed quarters x0..x3 of length q; with w = e^(-2πi·m/4q),
// t1 = w²·x1, t2 = w·x2, t3 = w³·x3 and
//   y0 = (x0 + t1) + (t2 + t3),      y2 = (x0 + t1) - (t2 + t3),
//   y1 = (x0 - t1) - i·(t2 - t3),    y3 = (x0 - t1) + i·(t2 - t3)
// (conjugate twiddles and the opposite turn for the inverse).
template <bool Inv>
__attribute__((target("avx2,fma"))) void r4_pass(float* re, float* im, std::size_t len,
                                                 std::size_t q, const float* tw) {
    for (std::size_t b = 0; b < len; b += 4 * q) {
        const float* t = tw;
        float* r0 = re + b;
        float* i0 = im + b;
#pragma GCC unroll 2
        for (std::size_t m = 0; m < q; m += 8, t += 48) {
            __m256 x0r = _mm256_loadu_ps(r0 + m), x0i = _mm256_loadu_ps(i0 + m);
            __m256 t1r, t1i, t2r, t2i, t3r, t3i;
            r4_mul<Inv>(_mm256_loadu_ps(r0 + q + m), _mm256_loadu_ps(i0 + q + m),
                        _mm256_loadu_ps(t + 16), _mm256_loadu_ps(t + 24), t1r, t1i);
            r4_mul<Inv>(_mm256_loadu_ps(r0 + 2 * q + m), _mm256_loadu_ps(i0 + 2 * q + m),
                        _mm256_loadu_ps(t), _mm256_loadu_ps(t + 8), t2r, t2i);
            r4_mul<Inv>(_mm256_loadu_ps(r0 + 3 * q + m), _mm256_loadu_ps(i0 + 3 * q + m),
                        _mm256_loadu_ps(t + 32), _mm256_loadu_ps(t + 40), t3r, t3i);
            __m256 x1r, x1i, dr, di;
            r4_add_sub(x0r, x0i, x1r, x1i, t1r, t1i);  // x0 ± t1
            r4_add_sub(t2r, t2i, dr, di, t3r, t3i);    // t2 ± t3
            __m256 y2r, y2i;
            r4_add_sub(x0r, x0i, y2r, y2i, t2r, t2i);
            r4_bfly_quarter<Inv>(x1r, x1i, dr, di);
            _mm256_storeu_ps(r0 + m, x0r);
            _mm256_storeu_ps(i0 + m, x0i);
            _mm256_storeu_ps(r0 + q + m, x1r);
            _mm256_storeu_ps(i0 + q + m, x1i);
            _mm256_storeu_ps(r0 + 2 * q + m, y2r);
            _mm256_storeu_ps(i0 + 2 * q + m, y2i);
            _mm256_storeu_ps(r0 + 3 * q + m, dr);
            _mm256_storeu_ps(i0 + 3 * q + m, di);
        }
    }
}

// 64 points as 8 × 8 in registers, without a bit reversal: with
// j = 8·j1 + j2 and k = k1 + 8·k2, an 8-point DFT over j1 (across the eight
// rows), the twiddles W64^(j2·k1), a transpose, and an 8-point DFT over j2;
// register k2 then holds X[8·k2 .. 8·k2 + 7].
template <bool Inv>
__attribute__((target("avx2,fma"))) void r4_transform64(float* re, float* im, const float* tw) {
    __m256 r[8], i[8];
#pragma GCC unroll 8
    for (std::size_t c = 0; c < 8; ++c) {
        r[c] = _mm256_loadu_ps(re + 8 * kRev8[c]);
        i[c] = _mm256_loadu_ps(im + 8 * kRev8[c]);
    }
    r4_dft8<Inv>(r, i);
#pragma GCC unroll 8
    for (std::size_t k1 = 1; k1 < 8; ++k1) {
        r4_mul<Inv>(r[k1], i[k1], _mm256_loadu_ps(tw + 16 * k1), _mm256_loadu_ps(tw + 16 * k1 + 8), r[k1], i[k1]);
    }
    transpose8(r);
    transpose8(i);
    __m256 u[8], v[8];
#pragma GCC unroll 8
    for (std::size_t c = 0; c < 8; ++c) {
        u[c] = r[kRev8[c]];
        v[c] = i[kRev8[c]];
    }
    r4_dft8<Inv>(u, v);
#pragma GCC unroll 8
    for (std::size_t k2 = 0; k2 < 8; ++k2) {
        _mm256_storeu_ps(re + 8 * k2, u[k2]);
        _mm256_storeu_ps(im + 8 * k2, v[k2]);
    }
}

template <bool Inv>
void r4_transform(const FftPlan& plan, float* re, float* im) {
    const std::size_t n = plan.n;
    if (n == 64) {
        r4_transform64<Inv>(re, im, plan.radix4_twiddles.data());
        return;
    }
    r4_first_pass<Inv>(plan, re, im);
    const float* tables = plan.radix4_twiddles.data();
    const bool odd = radix4_starts_with_radix2(n);
    // Passes whose blocks fit kLocalBlock run block by block.
    const std::size_t local = n < kLocalBlock ? n : kLocalBlock;
    const float* tw = tables;
    std::size_t size = 8;
    for (std::size_t base = 0; base < n; base += local) {
        tw = tables;
        size = 8;
        if (odd) {
            r4_radix2_16<Inv>(re + base, im + base, local, tw);
            tw += 16;
            size = 16;
        }
        for (; 4 * size <= local; size *= 4) {
            r4_pass<Inv>(re + base, im + base, local, size, tw);
            tw += 6 * size;
        }
    }
    for (; size < n; size *= 4) {
        r4_pass<Inv>(re, im, n, size, tw);
        tw += 6 * size;
    }
}

}  // namespace

void transform_radix4(const FftPlan& plan, float* re, float* im, bool inverse) {
    if (inverse) {
        r4_transform<true>(plan, re, im);
    } else {
        r4_transform<false>(plan, re, im);
    }
}

#undef KV_R4_TARGET

#endif

}  // namespace kv::dsp::detail
