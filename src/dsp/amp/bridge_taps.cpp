#include "dsp/amp/bridge_taps.hpp"

#include <immintrin.h>

#include "dsp/simd/avx2_transpose.hpp"

namespace kv::dsp::detail {

namespace {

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
