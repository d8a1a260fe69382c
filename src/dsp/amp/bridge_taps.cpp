#include "dsp/amp/bridge_taps.hpp"

#include <immintrin.h>

namespace kv::dsp::detail {

namespace {

// Eight rows of eight in place: row j lane k becomes row k lane j.
__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256 r[8]) noexcept {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight outputs: per group of eight taps, the eight table rows and the
// eight data windows are turned so that a register holds one tap of all
// eight outputs; each lane then multiplies and adds exactly as the scalar
// loop does (separate multiply and add, taps in order).
__attribute__((target("avx2"))) void interpolate8_avx2(const float* table, const float* data,
                                                       const std::int32_t* phase, const std::int32_t* start,
                                                       float* out) noexcept {
    // Fully unrolled so that the arrays live in registers.
    const float* rows[8];
    const float* wins[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        rows[j] = table + kBridgeTaps * static_cast<std::size_t>(phase[j]);
        wins[j] = data + start[j];
    }
    __m256 acc = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (std::size_t c = 0; c < kBridgeTaps; c += 8) {
        __m256 t[8];
        __m256 d[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) t[j] = _mm256_loadu_ps(rows[j] + c);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) d[j] = _mm256_loadu_ps(wins[j] + c);
        transpose8(t);
        transpose8(d);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) acc = _mm256_add_ps(acc, _mm256_mul_ps(t[k], d[k]));
    }
    _mm256_storeu_ps(out, acc);
}

__attribute__((target("avx2"))) void interpolate_avx2(const float* table, const float* data,
                                                      const std::int32_t* phase, const std::int32_t* start,
                                                      std::size_t count, float* out) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) interpolate8_avx2(table, data, phase + i, start + i, out + i);
    if (i == count) return;
    // The last few: padded with copies of the last output, whose results
    // are dropped.
    std::int32_t p[8];
    std::int32_t s[8];
    float o[8];
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t at = i + j < count ? i + j : count - 1;
        p[j] = phase[at];
        s[j] = start[at];
    }
    interpolate8_avx2(table, data, p, s, o);
    for (std::size_t j = 0; i + j < count; ++j) out[i + j] = o[j];
}

const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

}  // namespace

void interpolate_taps_scalar(const float* table, const float* data, const std::int32_t* phase,
                             const std::int32_t* start, std::size_t count, float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const float* taps = table + kBridgeTaps * static_cast<std::size_t>(phase[i]);
        const float* win = data + start[i];
        float acc = 0.0f;
        for (std::size_t k = 0; k < kBridgeTaps; ++k) acc += taps[k] * win[k];
        out[i] = acc;
    }
}

void interpolate_taps(const float* table, const float* data, const std::int32_t* phase, const std::int32_t* start,
                      std::size_t count, float* out) noexcept {
    if (kHasAvx2) {
        interpolate_avx2(table, data, phase, start, count, out);
        return;
    }
    interpolate_taps_scalar(table, data, phase, start, count, out);
}

}  // namespace kv::dsp::detail
