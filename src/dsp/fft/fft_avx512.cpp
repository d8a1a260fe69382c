// The 16-lane (AVX-512) stages of the radix-2 transform, which
// transform_vector (fft_avx2.cpp) runs from detail::kAvx512MinLength points
// on. Same butterflies as the scalar path (no fused multiply-add), so the
// same values. Compiled for x86-64 only; run after a processor check.
#include "dsp/fft/detail/fft_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>
#include <bit>

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector, which the uninitialised-use warnings report once inlined (GCC bug
// 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace kv::dsp::detail {
namespace {

// Sixteen-lane versions of the wide stages, for processors with AVX-512.
struct Lanes16 {
    // One vector of sixteen radix-2 butterflies in split form: ar and ai hold the upper inputs, br
    // and bi the lower ones, and butterfly16 overwrites them with the sums and differences.
    __m512 ar, ai, br, bi;
};

// Computes t = w·b with w = c + i·s, then leaves a + t in a and a - t in b. The inverse multiplies
// by c - i·s instead, so both directions read the same tables. Neither direction scales its
// result.
__attribute__((target("avx512f"))) inline void butterfly16(Lanes16& v, __m512 c, __m512 s,
                                                           bool inverse) {
    __m512 tr;
    __m512 ti;
    if (!inverse) {
        tr = _mm512_sub_ps(_mm512_mul_ps(c, v.br), _mm512_mul_ps(s, v.bi));
        ti = _mm512_add_ps(_mm512_mul_ps(c, v.bi), _mm512_mul_ps(s, v.br));
    } else {
        tr = _mm512_add_ps(_mm512_mul_ps(s, v.bi), _mm512_mul_ps(c, v.br));
        ti = _mm512_sub_ps(_mm512_mul_ps(c, v.bi), _mm512_mul_ps(s, v.br));
    }
    // The differences need the old a, so they are taken before a is overwritten with the sums.
    const __m512 nbr = _mm512_sub_ps(v.ar, tr);
    const __m512 nbi = _mm512_sub_ps(v.ai, ti);
    v.ar = _mm512_add_ps(v.ar, tr);
    v.ai = _mm512_add_ps(v.ai, ti);
    v.br = nbr;
    v.bi = nbi;
}

// Returns t[m·stride] to t[(m + 15)·stride], one table entry per lane. A table built for n points
// serves a smaller stage this way, because a stage of size points uses every (n / size)-th entry.
__attribute__((target("avx512f"))) inline __m512 load_strided16(const float* t, std::size_t m,
                                                                std::size_t stride) {
    if (stride == 1) return _mm512_loadu_ps(t + m);
    if (stride == 2) {
        // Indices 0 to 15 pick from the first vector and 16 to 31 from the second, so the even
        // ones keep every other float of 32 contiguous ones. The load also reads t[2m + 31], which
        // is not used but must lie within the table.
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24,
                                               26, 28, 30);
        return _mm512_permutex2var_ps(_mm512_loadu_ps(t + 2 * m), even,
                                      _mm512_loadu_ps(t + 2 * m + 16));
    }
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // With m = 16 and stride = 4 the lanes get 64, 68, ... 124. The products are signed 32-bit
    // values, so the largest table index must stay below 2^31.
    const __m512i idx = _mm512_mullo_epi32(
        _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(m))),
        _mm512_set1_epi32(static_cast<int>(stride)));
    return _mm512_i32gather_ps(idx, t, 4);
}

// As avx_stage_pair, sixteen m at a time (needs size >= 32). The m range is
// walked in tiles of up to four 16-lane chunks whose twiddles are loaded
// once; every block then runs the tile over short contiguous runs, which
// keeps large transforms from thrashing the cache with power-of-two strides.
struct PairTwiddles {
    // c1, s1 belong to the stage of size points at m. The other two pairs belong to the stage of
    // 2·size points: c2a, s2a at m, and c2b, s2b at m + q.
    __m512 c1, s1, c2a, s2a, c2b, s2b;
};

// Runs two consecutive stages on sixteen columns of one block of 4q points, so memory is read and
// written once for both. r0 and i0 point at the column in the first quarter. The four runs lie q
// apart and must not overlap, hence q >= 16.
__attribute__((target("avx512f"))) inline void pair_butterflies16(float* r0, float* i0,
                                                                  std::size_t q,
                                                                  const PairTwiddles& t,
                                                                  bool inverse) {
    Lanes16 x{_mm512_loadu_ps(r0), _mm512_loadu_ps(i0), _mm512_loadu_ps(r0 + q),
              _mm512_loadu_ps(i0 + q)};
    Lanes16 y{_mm512_loadu_ps(r0 + 2 * q), _mm512_loadu_ps(i0 + 2 * q),
              _mm512_loadu_ps(r0 + 3 * q), _mm512_loadu_ps(i0 + 3 * q)};
    // In the first stage, quarters 0 and 1 form one sub-block and quarters 2 and 3 the next. Both
    // sit at the same m, so they share a twiddle.
    butterfly16(x, t.c1, t.s1, inverse);
    butterfly16(y, t.c1, t.s1, inverse);
    // The second stage pairs points 2q apart, so the halves are regrouped across x and y. The pair
    // (q1, q3) starts q further into its block, which is why it takes the c2b twiddle.
    Lanes16 u{x.ar, x.ai, y.ar, y.ai};  // (q0, q2)
    Lanes16 w{x.br, x.bi, y.br, y.bi};  // (q1, q3)
    butterfly16(u, t.c2a, t.s2a, inverse);
    butterfly16(w, t.c2b, t.s2b, inverse);
    _mm512_storeu_ps(r0, u.ar);
    _mm512_storeu_ps(i0, u.ai);
    // u holds quarters 0 and 2 and w holds 1 and 3, so the stores interleave the two to put each
    // result back in its own quarter.
    _mm512_storeu_ps(r0 + q, w.ar);
    _mm512_storeu_ps(i0 + q, w.ai);
    _mm512_storeu_ps(r0 + 2 * q, u.br);
    _mm512_storeu_ps(i0 + 2 * q, u.bi);
    _mm512_storeu_ps(r0 + 3 * q, w.br);
    _mm512_storeu_ps(i0 + 3 * q, w.bi);
}

// Transposes a 16 × 16 matrix in place, so that lane c of r[k] becomes lane k of r[c]. It first
// transposes 4 × 4 pieces inside the 128-bit lanes, then moves whole lanes between registers.
__attribute__((target("avx512f"))) inline void transpose16(__m512 r[16]) {
    __m512 a[16];
    for (int k = 0; k < 8; ++k) {
        a[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    __m512 b[16];
    for (int k = 0; k < 4; ++k) {
        // Afterwards 128-bit lane L of b[4k + j] holds column 4L + j of rows 4k to 4k + 3. For
        // example, lane 2 of b[5] is column 9 of rows 4 to 7.
        b[4 * k] = _mm512_shuffle_ps(a[4 * k], a[4 * k + 2], 0x44);
        b[4 * k + 1] = _mm512_shuffle_ps(a[4 * k], a[4 * k + 2], 0xEE);
        b[4 * k + 2] = _mm512_shuffle_ps(a[4 * k + 1], a[4 * k + 3], 0x44);
        b[4 * k + 3] = _mm512_shuffle_ps(a[4 * k + 1], a[4 * k + 3], 0xEE);
    }
    for (int q = 0; q < 4; ++q) {
        // 0x88 takes lanes 0 and 2 of each operand, 0xDD lanes 1 and 3. So c0 and d0 carry columns
        // q and 8 + q, c1 and d1 columns 4 + q and 12 + q, and the second round separates each
        // pair.
        const __m512 c0 = _mm512_shuffle_f32x4(b[q], b[4 + q], 0x88);
        const __m512 c1 = _mm512_shuffle_f32x4(b[q], b[4 + q], 0xDD);
        const __m512 d0 = _mm512_shuffle_f32x4(b[8 + q], b[12 + q], 0x88);
        const __m512 d1 = _mm512_shuffle_f32x4(b[8 + q], b[12 + q], 0xDD);
        r[q] = _mm512_shuffle_f32x4(c0, d0, 0x88);
        r[8 + q] = _mm512_shuffle_f32x4(c0, d0, 0xDD);
        r[4 + q] = _mm512_shuffle_f32x4(c1, d1, 0x88);
        r[12 + q] = _mm512_shuffle_f32x4(c1, d1, 0xDD);
    }
}

// Four-bit bit reversal, for example 1 (0001) to 8 (1000). It is its own inverse, so the same
// table orders the rows on loading and on storing.
constexpr std::size_t kRev4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// The 16-lane form of avx_permute_first3 (n >= 256): i = (h, mid, l) with
// four-bit h and l, sixteen rows per block, and the first four stages
// (sizes 2 to 16) done between whole registers before the transpose.
struct Block256 {
    // Before the transpose a register is one row of the block and each lane an independent
    // 16-point column.
    __m512 re[16];
    __m512 im[16];
};

__attribute__((target("avx512f"))) inline void load_block16(const float* re, const float* im,
                                                            std::size_t base,
                                                            std::size_t row_stride, Block256& b) {
    for (std::size_t c = 0; c < 16; ++c) {
        // Register c takes the row whose high four bits are the reversal of c, so the columns are
        // already in the order the decimation-in-time stages expect.
        const std::size_t at = base + kRev4[c] * row_stride;
        b.re[c] = _mm512_loadu_ps(re + at);
        b.im[c] = _mm512_loadu_ps(im + at);
    }
}

// Runs a 16-point transform down each of the sixteen columns at once. All lanes of a register
// share the same m, so each twiddle is broadcast rather than loaded as a vector.
__attribute__((target("avx512f"))) inline void first_four_stages(Block256& b, const float* tc,
                                                                 const float* ts, bool inverse) {
    // tc/ts hold the twiddles of sizes 2, 4, 8, 16 in order: 1 + 2 + 4 + 8.
    std::size_t t = 0;
    for (std::size_t size = 2; size <= 16; size *= 2) {
        const std::size_t half = size / 2;
        for (std::size_t m = 0; m < half; ++m) {
            const __m512 c = _mm512_set1_ps(tc[t + m]);
            const __m512 sn = _mm512_set1_ps(ts[t + m]);
            for (std::size_t s = 0; s < 16; s += size) {
                Lanes16 v{b.re[s + m], b.im[s + m], b.re[s + half + m], b.im[s + half + m]};
                if (m == 0) {
                    // Twiddle (1, -0): same sums, products dropped (see butterfly8_unit).
                    const __m512 nbr = _mm512_sub_ps(v.ar, v.br);
                    const __m512 nbi = _mm512_sub_ps(v.ai, v.bi);
                    v.ar = _mm512_add_ps(v.ar, v.br);
                    v.ai = _mm512_add_ps(v.ai, v.bi);
                    v.br = nbr;
                    v.bi = nbi;
                } else {
                    butterfly16(v, c, sn, inverse);
                }
                b.re[s + m] = v.ar;
                b.im[s + m] = v.ai;
                b.re[s + half + m] = v.br;
                b.im[s + half + m] = v.bi;
            }
        }
        // The offset runs 0, 1, 3, 7 for sizes 2, 4, 8, 16. Size 8 with m = 3 therefore reads
        // entry 3 + 3 = 6.
        t += half;
    }
}

// Writes a finished block at base, which the caller derives from the reversed mid. It transposes b
// in place, so b no longer holds columns afterwards.
__attribute__((target("avx512f"))) inline void store_block16(float* re, float* im,
                                                             std::size_t base,
                                                             std::size_t row_stride, Block256& b) {
    transpose16(b.re);
    transpose16(b.im);
    for (std::size_t r = 0; r < 16; ++r) {
        // After the transpose, register r holds the sixteen outputs of column r. Column index l
        // becomes the reversed high bits of the target, so column 1 goes to row 8, which for n =
        // 256 starts at element 128.
        const std::size_t at = base + kRev4[r] * row_stride;
        _mm512_storeu_ps(re + at, b.re[r]);
        _mm512_storeu_ps(im + at, b.im[r]);
    }
}

}  // namespace

// Runs the stages of size and 2·size points in one pass over the arrays, so 2·size must not exceed
// n. With n = 1024 and size = 128, q is 64, the strides are 8 and 4, and one tile of four chunks
// runs over four blocks of 256 points.
__attribute__((target("avx512f"))) void avx512_stage_pair(const FftPlan& plan, float* re,
                                                          float* im, std::size_t size,
                                                          bool inverse) {
    constexpr std::size_t kTile = 4;
    const std::size_t n = plan.n;
    const std::size_t q = size / 2;
    const std::size_t stride1 = n / size;
    const std::size_t stride2 = n / (2 * size);
    const float* ct = plan.cos_table.data();
    const float* sn = plan.sin_table.data();
    PairTwiddles tw[kTile];
    for (std::size_t m0 = 0; m0 < q; m0 += 16 * kTile) {
        // q is a power of two of at least 16, so this division is exact. Only q = 16 or 32 gives a
        // short tile, of one or two chunks.
        const std::size_t chunks = std::min(kTile, (q - m0) / 16);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t m = m0 + 16 * c;
            tw[c] = {load_strided16(ct, m, stride1),     load_strided16(sn, m, stride1),
                     load_strided16(ct, m, stride2),     load_strided16(sn, m, stride2),
                     load_strided16(ct, m + q, stride2), load_strided16(sn, m + q, stride2)};
        }
        for (std::size_t blk = 0; blk < n; blk += 2 * size) {
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t at = blk + m0 + 16 * c;
                pair_butterflies16(re + at, im + at, q, tw[c], inverse);
            }
        }
    }
}

// Runs a single stage of size points, sixteen butterflies at a time. size must be at least 32:
// with a smaller half, the two runs of a butterfly would overlap.
__attribute__((target("avx512f"))) void avx512_stage_wide(const FftPlan& plan, float* re,
                                                          float* im, std::size_t size,
                                                          bool inverse) {
    const std::size_t n = plan.n;
    const std::size_t half = size / 2;
    const std::size_t stride = n / size;
    const float* ct = plan.cos_table.data();
    const float* sn = plan.sin_table.data();
    // The loop over m is the outer one, so each twiddle vector is loaded once and reused for every
    // block.
    for (std::size_t m = 0; m < half; m += 16) {
        const __m512 c = load_strided16(ct, m, stride), s = load_strided16(sn, m, stride);
        for (std::size_t blk = 0; blk < n; blk += size) {
            float* ra = re + blk + m;
            float* ia = im + blk + m;
            Lanes16 v{_mm512_loadu_ps(ra), _mm512_loadu_ps(ia), _mm512_loadu_ps(ra + half),
                      _mm512_loadu_ps(ia + half)};
            butterfly16(v, c, s, inverse);
            _mm512_storeu_ps(ra, v.ar);
            _mm512_storeu_ps(ia, v.ai);
            _mm512_storeu_ps(ra + half, v.br);
            _mm512_storeu_ps(ia + half, v.bi);
        }
    }
}

// Does the bit reversal and the stages of 2 to 16 points in one pass, in place. Later stages can
// then start at 32 points on data in bit-reversed order.
__attribute__((target("avx512f"))) void avx512_permute_first4(const FftPlan& plan, float* re,
                                                              float* im, bool inverse) {
    const std::size_t n = plan.n;
    const std::size_t row_stride = n / 16;
    const std::size_t mids = n / 256;
    const float* ct = plan.cos_table.data();
    const float* sn = plan.sin_table.data();
    float tc[15];
    float ts[15];
    std::size_t t = 0;
    for (std::size_t size = 2; size <= 16; size *= 2) {
        for (std::size_t m = 0; m < size / 2; ++m, ++t) {
            // Packs the 1 + 2 + 4 + 8 twiddles next to each other in the order first_four_stages
            // reads them. The stride n / size picks them from the full table.
            tc[t] = ct[m * (n / size)];
            ts[t] = sn[m * (n / size)];
        }
    }
    const std::size_t* rev = plan.bit_reverse.data();
    for (std::size_t mid = 0; mid < mids; ++mid) {
        // Index mid << 4 has zero high and low fields, so its reversal is rev(mid) << 4. With n =
        // 1024, mid = 1 gives index 16, reversed 32, so mid_r = 2.
        const std::size_t mid_r = mids == 1 ? 0 : (rev[mid << 4] >> 4);
        // The pair was already exchanged when the smaller mid came up; doing it again would
        // transform the data twice.
        if (mid_r < mid) continue;
        if (mid + 1 < mids && row_stride >= 512) {
            // Large transforms: the 32 row streams outrun the hardware
            // prefetcher, so fetch the next block's rows ahead.
            const std::size_t next = (mid + 1) * 16;
            for (std::size_t c = 0; c < 16; ++c) {
                _mm_prefetch(reinterpret_cast<const char*>(re + next + c * row_stride), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(im + next + c * row_stride), _MM_HINT_T0);
            }
        }
        Block256 a;
        load_block16(re, im, mid * 16, row_stride, a);
        if (mid_r == mid) {
            first_four_stages(a, tc, ts, inverse);
            store_block16(re, im, mid * 16, row_stride, a);
        } else {
            Block256 b;
            // Each block's destination is the other's source, so both must be in registers before
            // either is stored.
            load_block16(re, im, mid_r * 16, row_stride, b);
            first_four_stages(a, tc, ts, inverse);
            store_block16(re, im, mid_r * 16, row_stride, a);
            first_four_stages(b, tc, ts, inverse);
            store_block16(re, im, mid * 16, row_stride, b);
        }
    }
}


}  // namespace kv::dsp::detail

#endif
