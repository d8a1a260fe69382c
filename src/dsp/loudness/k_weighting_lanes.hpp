// The K-weighting both loudness files run: one section's step with its
// flush, a channel's two sections, and (SSE2) up to four channels' sections
// side by side in vector lanes. Inline, so the feeding loops of
// loudness_meter.cpp and loudness_pair.cpp keep them in registers.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/loudness/loudness_meter.hpp"

namespace kv::dsp::detail {

inline float flush_denormal(float v) { return std::fabs(v) < 1e-15f ? 0.0f : v; }

inline float run_section(KWeightSection& s, float x) {
    const float y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = flush_denormal(s.y1);
    s.y1 = flush_denormal(y);
    return y;
}

// One channel's two sections in locals.
struct KWeightPair {
    KWeightSection shelf;
    KWeightSection hp;
};

inline float run_pair(KWeightPair& p, float x) { return run_section(p.hp, run_section(p.shelf, x)); }

inline bool memories_finite(const KWeightPair& p) {
    return std::isfinite(p.shelf.y1) && std::isfinite(p.hp.y1) && std::isfinite(p.shelf.x1) &&
           std::isfinite(p.hp.x1);
}

// A span that changes nothing: every memory +0, every input +0 and both
// sections' b0 positive, so each output is +0 (the sum starts from +0 and
// only adds zeros), the memories stay +0 and the sums add +0.
inline bool span_at_rest(const LoudnessMeter& m, const float* left, const float* right, std::size_t i,
                  std::size_t end) {
    std::uint32_t bits = 0;
    for (const KWeightSection* s : {&m.left_shelf, &m.left_highpass, &m.right_shelf, &m.right_highpass}) {
        if (!(s->b0 > 0.0f)) return false;
        bits |= std::bit_cast<std::uint32_t>(s->x1) | std::bit_cast<std::uint32_t>(s->x2) |
                std::bit_cast<std::uint32_t>(s->y1) | std::bit_cast<std::uint32_t>(s->y2);
    }
    if (bits != 0) return false;
    for (std::size_t k = i; k < end; ++k) {
        bits |= std::bit_cast<std::uint32_t>(left[k]) | std::bit_cast<std::uint32_t>(right[k]);
    }
    return bits == 0;
}

#if defined(__SSE2__)
// Four channels' K-weighting sections side by side, one channel per lane:
// the coefficients, the memories and whether any output met the flush
// threshold.
struct KWeightLanes {
    __m128 sb0, sb1, sb2, sa1, sa2, hb0, hb1, hb2, ha1, ha2;
    __m128 sx1, sx2, sy1, sy2, hx1, hx2, hy1, hy2;
    __m128 small = _mm_setzero_ps();
};

// Lane k from pairs[k]'s shelf and high-pass sections.
inline KWeightLanes load_lanes(const std::array<KWeightPair, 4>& pairs) {
    auto lanes_of = [&](auto field) {
        return _mm_setr_ps(field(pairs[0]), field(pairs[1]), field(pairs[2]), field(pairs[3]));
    };
    KWeightLanes k;
    k.sb0 = lanes_of([](const KWeightPair& p) { return p.shelf.b0; });
    k.sb1 = lanes_of([](const KWeightPair& p) { return p.shelf.b1; });
    k.sb2 = lanes_of([](const KWeightPair& p) { return p.shelf.b2; });
    k.sa1 = lanes_of([](const KWeightPair& p) { return p.shelf.a1; });
    k.sa2 = lanes_of([](const KWeightPair& p) { return p.shelf.a2; });
    k.hb0 = lanes_of([](const KWeightPair& p) { return p.hp.b0; });
    k.hb1 = lanes_of([](const KWeightPair& p) { return p.hp.b1; });
    k.hb2 = lanes_of([](const KWeightPair& p) { return p.hp.b2; });
    k.ha1 = lanes_of([](const KWeightPair& p) { return p.hp.a1; });
    k.ha2 = lanes_of([](const KWeightPair& p) { return p.hp.a2; });
    k.sx1 = lanes_of([](const KWeightPair& p) { return p.shelf.x1; });
    k.sx2 = lanes_of([](const KWeightPair& p) { return p.shelf.x2; });
    k.sy1 = lanes_of([](const KWeightPair& p) { return p.shelf.y1; });
    k.sy2 = lanes_of([](const KWeightPair& p) { return p.shelf.y2; });
    k.hx1 = lanes_of([](const KWeightPair& p) { return p.hp.x1; });
    k.hx2 = lanes_of([](const KWeightPair& p) { return p.hp.x2; });
    k.hy1 = lanes_of([](const KWeightPair& p) { return p.hp.y1; });
    k.hy2 = lanes_of([](const KWeightPair& p) { return p.hp.y2; });
    return k;
}

// One section's step in every lane: b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2,
// in run_section's order, then the history moves on.
inline __m128 section_lanes(__m128 x, __m128 b0, __m128 b1, __m128 b2, __m128 a1, __m128 a2, __m128& x1, __m128& x2,
                            __m128& y1, __m128& y2) {
    const __m128 y = _mm_sub_ps(
        _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, x), _mm_mul_ps(b1, x1)), _mm_mul_ps(b2, x2)), _mm_mul_ps(a1, y1)),
        _mm_mul_ps(a2, y2));
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// One sample in every lane, each section's arithmetic in the order of
// run_section without its flush; returns the high-pass outputs.
inline __m128 step_lanes(KWeightLanes& k, __m128 x) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 threshold = _mm_set1_ps(1e-15f);
    const __m128 ys = section_lanes(x, k.sb0, k.sb1, k.sb2, k.sa1, k.sa2, k.sx1, k.sx2, k.sy1, k.sy2);
    const __m128 yh = section_lanes(ys, k.hb0, k.hb1, k.hb2, k.ha1, k.ha2, k.hx1, k.hx2, k.hy1, k.hy2);
    k.small = _mm_or_ps(k.small, _mm_cmplt_ps(_mm_and_ps(ys, magnitude), threshold));
    k.small = _mm_or_ps(k.small, _mm_cmplt_ps(_mm_and_ps(yh, magnitude), threshold));
    return yh;
}

// `p` with the memories of lane `lane`, from the eight memory registers
// stored in the order shelf x1, x2, y1, y2, then high-pass x1, x2, y1, y2.
template <std::size_t Lanes>
inline KWeightPair pair_from_stored_lanes(KWeightPair p, const float (&lanes)[8][Lanes], std::size_t lane) {
    p.shelf.x1 = lanes[0][lane];
    p.shelf.x2 = lanes[1][lane];
    p.shelf.y1 = lanes[2][lane];
    p.shelf.y2 = lanes[3][lane];
    p.hp.x1 = lanes[4][lane];
    p.hp.x2 = lanes[5][lane];
    p.hp.y1 = lanes[6][lane];
    p.hp.y2 = lanes[7][lane];
    return p;
}

// `p` with lane `lane`'s memories.
inline KWeightPair pair_from_lane(KWeightPair p, const KWeightLanes& k, std::size_t lane) {
    alignas(16) float lanes[8][4];
    _mm_store_ps(lanes[0], k.sx1);
    _mm_store_ps(lanes[1], k.sx2);
    _mm_store_ps(lanes[2], k.sy1);
    _mm_store_ps(lanes[3], k.sy2);
    _mm_store_ps(lanes[4], k.hx1);
    _mm_store_ps(lanes[5], k.hx2);
    _mm_store_ps(lanes[6], k.hy1);
    _mm_store_ps(lanes[7], k.hy2);
    return pair_from_stored_lanes(p, lanes, lane);
}
#endif

// Spans shorter than this take the one-channel loop.
constexpr std::size_t kPairedSpanMin = 8;

// The filters' coefficients for a sample rate (loudness_meter.cpp).
void design_k_weighting(LoudnessMeter& m, float rate);
// The gating block's mean square into the integrated value.
void close_block(LoudnessMeter& m);
// Samples [i, end) of one gating block, both channels together.
void feed_span(LoudnessMeter& m, const float* left, const float* right, std::size_t i, std::size_t end);

}  // namespace kv::dsp::detail
