// The AVX2 form of the radix-2 transform, and the vector transform's order
// of stages (the 16-lane stages it calls on AVX-512 processors live in
// fft_avx512.cpp). Each butterfly is the scalar one (same operands, same
// operation order, no fused multiply-add); only loop order and lane grouping
// differ, plus one shortcut: butterflies with the twiddle (1, -0) skip their
// products, which for finite input can only change the sign of an exact
// zero. Compiled for x86-64 only; run after a processor check.
#include "dsp/fft/detail/fft_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/simd/avx2_transpose.hpp"

#include <algorithm>
#include <bit>

namespace kv::dsp::detail {
namespace {

// Eight butterflies at once: a and b hold re/im of the upper and lower
// halves, c and s the twiddles. Same operation order as scalar_stage.
struct Lanes {
    __m256 ar, ai, br, bi;
};

__attribute__((target("avx2"))) inline void butterfly8(Lanes& v, __m256 c, __m256 s,
                                                         bool inverse) {
    __m256 tr;
    __m256 ti;
    if (!inverse) {
        tr = _mm256_sub_ps(_mm256_mul_ps(c, v.br), _mm256_mul_ps(s, v.bi));
        ti = _mm256_add_ps(_mm256_mul_ps(c, v.bi), _mm256_mul_ps(s, v.br));
    } else {
        tr = _mm256_add_ps(_mm256_mul_ps(s, v.bi), _mm256_mul_ps(c, v.br));
        ti = _mm256_sub_ps(_mm256_mul_ps(c, v.bi), _mm256_mul_ps(s, v.br));
    }
    const __m256 nbr = _mm256_sub_ps(v.ar, tr);
    const __m256 nbi = _mm256_sub_ps(v.ai, ti);
    v.ar = _mm256_add_ps(v.ar, tr);
    v.ai = _mm256_add_ps(v.ai, ti);
    v.br = nbr;
    v.bi = nbi;
}

// The first four stages (sizes 2, 4, 8 and 16) on one 16-value group held in
// registers: (r1, r2) and (i1, i2) are re and im of the group.
struct Group16 {
    __m256 r1, r2, i1, i2;
};

__attribute__((target("avx2"))) inline __m256 twiddle4x2(const float* t, std::size_t st) {
    return _mm256_setr_ps(t[0], t[st], t[2 * st], t[3 * st], t[0], t[st], t[2 * st], t[3 * st]);
}

__attribute__((target("avx2"))) void avx_first_stages(const FftPlan& plan, float* re, float* im,
                                                      bool inverse) {
    const std::size_t n = plan.n;
    const float* ct = plan.cos_table.data();
    const float* sn = plan.sin_table.data();
    const __m256 c2 = _mm256_set1_ps(ct[0]);
    const __m256 s2 = _mm256_set1_ps(sn[0]);
    const std::size_t st4 = n / 4;
    const __m256 c4 = _mm256_setr_ps(ct[0], ct[st4], ct[0], ct[st4], ct[0], ct[st4], ct[0], ct[st4]);
    const __m256 s4 = _mm256_setr_ps(sn[0], sn[st4], sn[0], sn[st4], sn[0], sn[st4], sn[0], sn[st4]);
    const __m256 c8 = twiddle4x2(ct, n / 8);
    const __m256 s8 = twiddle4x2(sn, n / 8);
    const std::size_t st16 = n / 16;
    const __m256 c16 = _mm256_setr_ps(ct[0], ct[st16], ct[2 * st16], ct[3 * st16], ct[4 * st16],
                                      ct[5 * st16], ct[6 * st16], ct[7 * st16]);
    const __m256 s16 = _mm256_setr_ps(sn[0], sn[st16], sn[2 * st16], sn[3 * st16], sn[4 * st16],
                                      sn[5 * st16], sn[6 * st16], sn[7 * st16]);
    for (std::size_t i = 0; i < n; i += 16) {
        Group16 g{_mm256_loadu_ps(re + i), _mm256_loadu_ps(re + i + 8), _mm256_loadu_ps(im + i),
                  _mm256_loadu_ps(im + i + 8)};
        {  // size 2: pairs (x0, x1)
            Lanes v{_mm256_shuffle_ps(g.r1, g.r2, _MM_SHUFFLE(2, 0, 2, 0)),
                    _mm256_shuffle_ps(g.i1, g.i2, _MM_SHUFFLE(2, 0, 2, 0)),
                    _mm256_shuffle_ps(g.r1, g.r2, _MM_SHUFFLE(3, 1, 3, 1)),
                    _mm256_shuffle_ps(g.i1, g.i2, _MM_SHUFFLE(3, 1, 3, 1))};
            butterfly8(v, c2, s2, inverse);
            g = {_mm256_unpacklo_ps(v.ar, v.br), _mm256_unpackhi_ps(v.ar, v.br),
                 _mm256_unpacklo_ps(v.ai, v.bi), _mm256_unpackhi_ps(v.ai, v.bi)};
        }
        {  // size 4: blocks (a0 a1 b0 b1)
            Lanes v{_mm256_shuffle_ps(g.r1, g.r2, _MM_SHUFFLE(1, 0, 1, 0)),
                    _mm256_shuffle_ps(g.i1, g.i2, _MM_SHUFFLE(1, 0, 1, 0)),
                    _mm256_shuffle_ps(g.r1, g.r2, _MM_SHUFFLE(3, 2, 3, 2)),
                    _mm256_shuffle_ps(g.i1, g.i2, _MM_SHUFFLE(3, 2, 3, 2))};
            butterfly8(v, c4, s4, inverse);
            g = {_mm256_shuffle_ps(v.ar, v.br, _MM_SHUFFLE(1, 0, 1, 0)),
                 _mm256_shuffle_ps(v.ar, v.br, _MM_SHUFFLE(3, 2, 3, 2)),
                 _mm256_shuffle_ps(v.ai, v.bi, _MM_SHUFFLE(1, 0, 1, 0)),
                 _mm256_shuffle_ps(v.ai, v.bi, _MM_SHUFFLE(3, 2, 3, 2))};
        }
        {  // size 8: blocks (a0..a3 b0..b3)
            Lanes v{_mm256_permute2f128_ps(g.r1, g.r2, 0x20), _mm256_permute2f128_ps(g.i1, g.i2, 0x20),
                    _mm256_permute2f128_ps(g.r1, g.r2, 0x31), _mm256_permute2f128_ps(g.i1, g.i2, 0x31)};
            butterfly8(v, c8, s8, inverse);
            g = {_mm256_permute2f128_ps(v.ar, v.br, 0x20), _mm256_permute2f128_ps(v.ar, v.br, 0x31),
                 _mm256_permute2f128_ps(v.ai, v.bi, 0x20), _mm256_permute2f128_ps(v.ai, v.bi, 0x31)};
        }
        {  // size 16: the group is one block
            Lanes v{g.r1, g.i1, g.r2, g.i2};
            butterfly8(v, c16, s16, inverse);
            g = {v.ar, v.br, v.ai, v.bi};
        }
        _mm256_storeu_ps(re + i, g.r1);
        _mm256_storeu_ps(re + i + 8, g.r2);
        _mm256_storeu_ps(im + i, g.i1);
        _mm256_storeu_ps(im + i + 8, g.i2);
    }
}

constexpr std::size_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Bit reversal fused with the stages of sizes 2, 4 and 8 (n >= 64). Write
// i = (h, mid, l) with h the top and l the bottom three bits: the 64 values
// sharing one mid land, transposed, on the 64 values of rev(mid). Loading the
// eight rows h in bit-reversed order makes each register one "column" of the
// permuted sequence, so the first three stages are butterflies between whole
// registers with one broadcast twiddle each; a transpose then stores rows.
struct Block64 {
    __m256 re[8];
    __m256 im[8];
};

__attribute__((target("avx2"))) inline void load_block(const float* re, const float* im,
                                                       std::size_t base, std::size_t row_stride,
                                                       Block64& b) {
    for (std::size_t c = 0; c < 8; ++c) {
        const std::size_t at = base + kRev3[c] * row_stride;
        b.re[c] = _mm256_loadu_ps(re + at);
        b.im[c] = _mm256_loadu_ps(im + at);
    }
}

// Butterfly with the twiddle of k = 0, (1, -0): the products are dropped.
// The sums are the same values; only the sign of an exact zero may differ.
__attribute__((target("avx2"))) inline void butterfly8_unit(Lanes& v) {
    const __m256 nbr = _mm256_sub_ps(v.ar, v.br);
    const __m256 nbi = _mm256_sub_ps(v.ai, v.bi);
    v.ar = _mm256_add_ps(v.ar, v.br);
    v.ai = _mm256_add_ps(v.ai, v.bi);
    v.br = nbr;
    v.bi = nbi;
}

__attribute__((target("avx2"))) inline void first_three_stages(Block64& b, const __m256* tc,
                                                               const __m256* ts, bool inverse) {
    // tc/ts: twiddle 0 for size 2; twiddles 0, 1 of size 4; 0..3 of size 8.
    std::size_t t = 0;
    for (std::size_t size = 2; size <= 8; size *= 2) {
        const std::size_t half = size / 2;
        for (std::size_t s = 0; s < 8; s += size) {
            for (std::size_t m = 0; m < half; ++m) {
                Lanes v{b.re[s + m], b.im[s + m], b.re[s + half + m], b.im[s + half + m]};
                if (m == 0) {
                    butterfly8_unit(v);
                } else {
                    butterfly8(v, tc[t + m], ts[t + m], inverse);
                }
                b.re[s + m] = v.ar;
                b.im[s + m] = v.ai;
                b.re[s + half + m] = v.br;
                b.im[s + half + m] = v.bi;
            }
        }
        t += half;
    }
}

__attribute__((target("avx2"))) inline void store_block(float* re, float* im, std::size_t base,
                                                        std::size_t row_stride, Block64& b) {
    transpose8(b.re);
    transpose8(b.im);
    for (std::size_t r = 0; r < 8; ++r) {
        const std::size_t at = base + kRev3[r] * row_stride;
        _mm256_storeu_ps(re + at, b.re[r]);
        _mm256_storeu_ps(im + at, b.im[r]);
    }
}

__attribute__((target("avx2"))) void avx_permute_first3(const FftPlan& plan, float* re, float* im,
                                                        bool inverse) {
    const std::size_t n = plan.n;
    const std::size_t row_stride = n / 8;
    const std::size_t mids = n / 64;
    const unsigned mid_bits = static_cast<unsigned>(std::countr_zero(mids));
    const float* ct = plan.cos_table.data();
    const float* sn = plan.sin_table.data();
    __m256 tc[7];
    __m256 ts[7];
    std::size_t t = 0;
    for (std::size_t size = 2; size <= 8; size *= 2) {
        for (std::size_t m = 0; m < size / 2; ++m, ++t) {
            tc[t] = _mm256_set1_ps(ct[m * (n / size)]);
            ts[t] = _mm256_set1_ps(sn[m * (n / size)]);
        }
    }
    const std::size_t* rev = plan.bit_reverse.data();
    for (std::size_t mid = 0; mid < mids; ++mid) {
        // rev(mid) over mid_bits bits, read from the plan's table.
        const std::size_t mid_r = mid_bits == 0 ? 0 : (rev[mid << 3] >> 3);
        if (mid_r < mid) continue;
        Block64 a;
        load_block(re, im, mid * 8, row_stride, a);
        if (mid_r == mid) {
            first_three_stages(a, tc, ts, inverse);
            store_block(re, im, mid * 8, row_stride, a);
        } else {
            Block64 b;
            load_block(re, im, mid_r * 8, row_stride, b);
            first_three_stages(a, tc, ts, inverse);
            store_block(re, im, mid_r * 8, row_stride, a);
            first_three_stages(b, tc, ts, inverse);
            store_block(re, im, mid * 8, row_stride, b);
        }
    }
}

// Eight twiddles k = (m + j)·stride, j = 0..7.
__attribute__((target("avx2"))) inline void load_twiddles(const float* ct, const float* sn,
                                                          std::size_t m, std::size_t stride,
                                                          __m256& c, __m256& s) {
    if (stride == 1) {
        c = _mm256_loadu_ps(ct + m);
        s = _mm256_loadu_ps(sn + m);
    } else if (stride == 2) {
        // Even entries of two contiguous vectors, then the lanes put in order.
        const __m256 c_lo = _mm256_loadu_ps(ct + 2 * m);
        const __m256 c_hi = _mm256_loadu_ps(ct + 2 * m + 8);
        const __m256 s_lo = _mm256_loadu_ps(sn + 2 * m);
        const __m256 s_hi = _mm256_loadu_ps(sn + 2 * m + 8);
        c = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(c_lo, c_hi, _MM_SHUFFLE(2, 0, 2, 0))),
            _MM_SHUFFLE(3, 1, 2, 0)));
        s = _mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(s_lo, s_hi, _MM_SHUFFLE(2, 0, 2, 0))),
            _MM_SHUFFLE(3, 1, 2, 0)));
    } else {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i idx = _mm256_mullo_epi32(
            _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(m))),
            _mm256_set1_epi32(static_cast<int>(stride)));
        c = _mm256_i32gather_ps(ct, idx, 4);
        s = _mm256_i32gather_ps(sn, idx, 4);
    }
}

// Two consecutive stages, sizes S and 2S (S >= 16), on each 2S block: the
// four quarters q0..q3 go through stage S as (q0,q1), (q2,q3) and then
// through stage 2S as (q0,q2), (q1,q3), eight m at a time in registers.
__attribute__((target("avx2"))) void avx_stage_pair(const FftPlan& plan, float* re, float* im,
                                                    std::size_t size, bool inverse) {
    const std::size_t n = plan.n;
    const std::size_t q = size / 2;  // quarter of the 2S block
    const std::size_t stride1 = n / size;
    const std::size_t stride2 = n / (2 * size);
    const float* ct = plan.cos_table.data();
    const float* sn = plan.sin_table.data();
    for (std::size_t m = 0; m < q; m += 8) {
        __m256 c1, s1, c2a, s2a, c2b, s2b;
        load_twiddles(ct, sn, m, stride1, c1, s1);
        load_twiddles(ct, sn, m, stride2, c2a, s2a);
        load_twiddles(ct, sn, m + q, stride2, c2b, s2b);
        for (std::size_t blk = 0; blk < n; blk += 2 * size) {
            float* r0 = re + blk + m;
            float* i0 = im + blk + m;
            Lanes x{_mm256_loadu_ps(r0), _mm256_loadu_ps(i0), _mm256_loadu_ps(r0 + q),
                    _mm256_loadu_ps(i0 + q)};
            Lanes y{_mm256_loadu_ps(r0 + 2 * q), _mm256_loadu_ps(i0 + 2 * q),
                    _mm256_loadu_ps(r0 + 3 * q), _mm256_loadu_ps(i0 + 3 * q)};
            butterfly8(x, c1, s1, inverse);
            butterfly8(y, c1, s1, inverse);
            Lanes u{x.ar, x.ai, y.ar, y.ai};  // (q0, q2)
            Lanes w{x.br, x.bi, y.br, y.bi};  // (q1, q3)
            butterfly8(u, c2a, s2a, inverse);
            butterfly8(w, c2b, s2b, inverse);
            _mm256_storeu_ps(r0, u.ar);
            _mm256_storeu_ps(i0, u.ai);
            _mm256_storeu_ps(r0 + q, w.ar);
            _mm256_storeu_ps(i0 + q, w.ai);
            _mm256_storeu_ps(r0 + 2 * q, u.br);
            _mm256_storeu_ps(i0 + 2 * q, u.bi);
            _mm256_storeu_ps(r0 + 3 * q, w.br);
            _mm256_storeu_ps(i0 + 3 * q, w.bi);
        }
    }
}

// One stage of size 32 and up.
__attribute__((target("avx2"))) void avx_stage_wide(const FftPlan& plan, float* re, float* im,
                                                    std::size_t size, bool inverse) {
    const std::size_t n = plan.n;
    const std::size_t half = size / 2;
    const std::size_t stride = n / size;
    const float* ct = plan.cos_table.data();
    const float* sn = plan.sin_table.data();
    for (std::size_t m = 0; m < half; m += 8) {
        __m256 c, s;
        load_twiddles(ct, sn, m, stride, c, s);
        for (std::size_t blk = 0; blk < n; blk += size) {
            float* ra = re + blk + m;
            float* ia = im + blk + m;
            Lanes v{_mm256_loadu_ps(ra), _mm256_loadu_ps(ia), _mm256_loadu_ps(ra + half),
                    _mm256_loadu_ps(ia + half)};
            butterfly8(v, c, s, inverse);
            _mm256_storeu_ps(ra, v.ar);
            _mm256_storeu_ps(ia, v.ai);
            _mm256_storeu_ps(ra + half, v.br);
            _mm256_storeu_ps(ia + half, v.bi);
        }
    }
}
}  // namespace

// Transforms of 16 and 32 points whose input the caller already placed in
// bit-reversed order: the stages of transform_vector without its permutation.
void transform_vector_small_bit_reversed(const FftPlan& plan, float* re, float* im, bool inverse) {
    avx_first_stages(plan, re, im, inverse);
    if (plan.n == 32) avx_stage_wide(plan, re, im, 32, inverse);
}

// `wide` adds the 16-lane stages (the caller checked AVX-512 support).
void transform_vector(const FftPlan& plan, float* re, float* im, bool inverse, bool wide) {
    std::size_t size;
    if (wide && plan.n >= 256) {
        avx512_permute_first4(plan, re, im, inverse);
        size = 32;
    } else if (plan.n >= 64) {
        avx_permute_first3(plan, re, im, inverse);
        size = 16;
    } else {
        permute_scalar(plan, re, im);
        avx_first_stages(plan, re, im, inverse);
        size = 32;
    }
    for (; size * 2 <= plan.n; size *= 4) {
        if (wide && size >= 32) {
            avx512_stage_pair(plan, re, im, size, inverse);
        } else {
            avx_stage_pair(plan, re, im, size, inverse);
        }
    }
    if (size <= plan.n) {
        if (wide && size >= 32) {
            avx512_stage_wide(plan, re, im, size, inverse);
        } else {
            avx_stage_wide(plan, re, im, size, inverse);
        }
    }
}

}  // namespace kv::dsp::detail

#endif
