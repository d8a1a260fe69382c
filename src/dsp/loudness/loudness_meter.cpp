#include "dsp/loudness/loudness_meter.hpp"
#include "dsp/loudness/loudness_pair.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/simd/avx2_transpose.hpp"
#endif

#include "core/util/convert.hpp"

namespace kv::dsp {
namespace {

struct Coeffs {
    double b0, b1, b2, a1, a2;
};

bool finite(const Coeffs& c) {
    return std::isfinite(static_cast<float>(c.b0)) && std::isfinite(static_cast<float>(c.b1)) &&
           std::isfinite(static_cast<float>(c.b2)) && std::isfinite(static_cast<float>(c.a1)) &&
           std::isfinite(static_cast<float>(c.a2));
}

void set_coeffs(KWeightSection& s, const Coeffs& c) {
    s.b0 = static_cast<float>(c.b0);
    s.b1 = static_cast<float>(c.b1);
    s.b2 = static_cast<float>(c.b2);
    s.a1 = static_cast<float>(c.a1);
    s.a2 = static_cast<float>(c.a2);
}

void clear_memory(KWeightSection& s) { s.x1 = s.x2 = s.y1 = s.y2 = 0.0f; }

void design(LoudnessMeter& m, float rate) {
    m.sample_rate = rate;
    Coeffs shelf{};
    Coeffs hp{};
    if (std::abs(rate - 48000.0f) < 1.0f) {
        shelf = {1.5351249f, -2.6916962f, 1.1983928f, -1.6906593f, 0.73248076f};
        hp = {1.0, -2.0, 1.0, -1.9900475f, 0.99007225f};
    } else {
        const double r = rate;
        {
            const double k = std::tan(5284.078578647628 / r);
            const double q = 0.7071752369554196;
            const double vh = 1.5848647011308556;
            const double vb = 1.2587209302325617;
            const double a0 = 1.0 + k / q + k * k;
            shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0,
                     (vh - vb * k / q + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                     (1.0 - k / q + k * k) / a0};
        }
        {
            const double k = std::tan(119.8061151453059 / r);
            const double q = 0.5003270373238773;
            const double a0 = 1.0 + k / q + k * k;
            hp = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
        }
    }
    if (finite(shelf) && finite(hp)) {
        for (KWeightSection* s : {&m.left_shelf, &m.right_shelf}) set_coeffs(*s, shelf);
        for (KWeightSection* s : {&m.left_highpass, &m.right_highpass}) set_coeffs(*s, hp);
    } else if (m.left_shelf.b0 == 0.0f) {
        // A rate that designs nothing and no earlier design: measure unweighted.
        const Coeffs pass{1.0, 0.0, 0.0, 0.0, 0.0};
        for (KWeightSection* s : {&m.left_shelf, &m.right_shelf, &m.left_highpass, &m.right_highpass}) {
            set_coeffs(*s, pass);
        }
    }
    for (KWeightSection* s : {&m.left_shelf, &m.right_shelf, &m.left_highpass, &m.right_highpass}) {
        clear_memory(*s);
    }
    const double len = std::round(0.1 * static_cast<double>(rate));
    m.block_length = std::max<std::uint32_t>(1, core::saturate_cast<std::uint32_t>(len));
}

inline float flush(float v) { return std::fabs(v) < 1e-15f ? 0.0f : v; }

inline float run_section(KWeightSection& s, float x) {
    const float y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = flush(s.y1);
    s.y1 = flush(y);
    return y;
}

// K-weighted square of one sample; a channel whose memories went non-finite
// is cleared and the sample counts as silence.
inline float weighted_square(KWeightSection& shelf, KWeightSection& hp, float x) {
    const float y = run_section(hp, run_section(shelf, x));
    if (!std::isfinite(shelf.y1) || !std::isfinite(hp.y1) || !std::isfinite(shelf.x1) ||
        !std::isfinite(hp.x1)) {
        clear_memory(shelf);
        clear_memory(hp);
        return 0.0f;
    }
    return y * y;
}

void close_block(LoudnessMeter& m) {
    const double ms = (m.block_sum_left + m.block_sum_right) / m.block_position;
    m.block_sum_left = 0.0;
    m.block_sum_right = 0.0;
    m.block_position = 0;
    if (!(ms > 0.0)) return;
    const double block = 10.0 * std::log10(ms) - 0.691;
    if (block < -70.0) return;
    m.gated_sum += ms;
    m.gated_count += 1;
    const double gated = 10.0 * std::log10(m.gated_sum / static_cast<double>(m.gated_count)) - 0.691;
    if (block >= gated - 10.0) {
        m.relative_sum += ms;
        m.relative_count += 1;
    }
    const double result =
        m.relative_count != 0
            ? 10.0 * std::log10(m.relative_sum / static_cast<double>(m.relative_count)) - 0.691
            : gated;
    m.integrated = std::max(static_cast<float>(result), -100.0f);
}

}  // namespace

namespace {

// One channel's two sections in locals.
struct KWeightPair {
    KWeightSection shelf;
    KWeightSection hp;
};

inline float run_pair(KWeightPair& p, float x) { return run_section(p.hp, run_section(p.shelf, x)); }

bool memories_finite(const KWeightPair& p) {
    return std::isfinite(p.shelf.y1) && std::isfinite(p.hp.y1) && std::isfinite(p.shelf.x1) &&
           std::isfinite(p.hp.x1);
}

// A span that changes nothing: every memory +0, every input +0 and both
// sections' b0 positive, so each output is +0 (the sum starts from +0 and
// only adds zeros), the memories stay +0 and the sums add +0.
bool span_at_rest(const LoudnessMeter& m, const float* left, const float* right, std::size_t i,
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
// Both channels at once, left in lane 0 and right in lane 1, with each
// section's arithmetic in the same order as run_section. The flush of the
// output memories is left out of the recurrence (it would lengthen every
// sample's dependency chain): instead the span records whether any output
// fell below the flush threshold (zero included). If none did and the
// memories are finite, the flush never acted and every value is the one the
// flushed, checked loop makes, bit for bit; otherwise the caller runs the
// span that way from the state it started with. Returns true when done.
// Four channels' K-weighting sections side by side, one channel per lane:
// the coefficients, the memories and whether any output met the flush
// threshold.
struct KWeightLanes {
    __m128 sb0, sb1, sb2, sa1, sa2, hb0, hb1, hb2, ha1, ha2;
    __m128 sx1, sx2, sy1, sy2, hx1, hx2, hy1, hy2;
    __m128 small = _mm_setzero_ps();
};

// Lane k from pairs[k]'s shelf and high-pass sections.
KWeightLanes load_lanes(const std::array<KWeightPair, 4>& pairs) {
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
KWeightPair pair_from_stored_lanes(KWeightPair p, const float (&lanes)[8][Lanes], std::size_t lane) {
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
KWeightPair pair_from_lane(KWeightPair p, const KWeightLanes& k, std::size_t lane) {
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

bool feed_span_paired(LoudnessMeter& m, const float* left, const float* right, std::size_t i,
                      std::size_t end) {
    const KWeightPair l0{m.left_shelf, m.left_highpass};
    const KWeightPair r0{m.right_shelf, m.right_highpass};
    // Lanes 2 and 3 hold all-zero sections; nothing reads them.
    KWeightLanes k = load_lanes({l0, r0, KWeightPair{}, KWeightPair{}});
    __m128d sums = _mm_setr_pd(m.block_sum_left, m.block_sum_right);
    for (std::size_t n = i; n < end; ++n) {
        const __m128 yh = step_lanes(k, _mm_unpacklo_ps(_mm_load_ss(left + n), _mm_load_ss(right + n)));
        sums = _mm_add_pd(sums, _mm_cvtps_pd(_mm_mul_ps(yh, yh)));
    }
    if ((_mm_movemask_ps(k.small) & 3) != 0) return false;
    const KWeightPair l = pair_from_lane(l0, k, 0);
    const KWeightPair r = pair_from_lane(r0, k, 1);
    if (!memories_finite(l) || !memories_finite(r)) return false;
    m.left_shelf = l.shelf;
    m.left_highpass = l.hp;
    m.right_shelf = r.shelf;
    m.right_highpass = r.hp;
    alignas(16) double out[2];
    _mm_store_pd(out, sums);
    m.block_sum_left = out[0];
    m.block_sum_right = out[1];
    return true;
}
#endif

#if defined(__SSE2__)
// Two meters' spans side by side: the first meter's left and right in lanes
// 0 and 1, the second's in lanes 2 and 3, each lane with the arithmetic of
// feed_span_paired. A meter whose lanes met the flush threshold or whose
// memories end non-finite is left as it was and reported false (the caller
// runs its span alone); the other is done.
// The AVX2 clone only takes the three-operand encodings of the same
// operations (no fused multiply-add is formed), which saves the register
// copies the two-operand forms need.
__attribute__((target_clones("avx2", "default"))) std::array<bool, 2> feed_span_quad(LoudnessMeter& a, const float* al, const float* ar, LoudnessMeter& b,
                                   const float* bl, const float* br, std::size_t i, std::size_t end) {
    const std::array<LoudnessMeter*, 2> meters{&a, &b};
    KWeightLanes k = load_lanes({KWeightPair{a.left_shelf, a.left_highpass}, KWeightPair{a.right_shelf, a.right_highpass},
                                 KWeightPair{b.left_shelf, b.left_highpass}, KWeightPair{b.right_shelf, b.right_highpass}});
    __m128d sums_a = _mm_setr_pd(a.block_sum_left, a.block_sum_right);
    __m128d sums_b = _mm_setr_pd(b.block_sum_left, b.block_sum_right);
    for (std::size_t n = i; n < end; ++n) {
        const __m128 yh = step_lanes(k, _mm_setr_ps(al[n], ar[n], bl[n], br[n]));
        const __m128 sq = _mm_mul_ps(yh, yh);
        sums_a = _mm_add_pd(sums_a, _mm_cvtps_pd(sq));
        sums_b = _mm_add_pd(sums_b, _mm_cvtps_pd(_mm_movehl_ps(sq, sq)));
    }
    const int small_mask = _mm_movemask_ps(k.small);
    alignas(16) double sums[2][2];
    _mm_store_pd(sums[0], sums_a);
    _mm_store_pd(sums[1], sums_b);
    std::array<bool, 2> done{};
    for (std::size_t mi = 0; mi < 2; ++mi) {
        if (((small_mask >> (2 * mi)) & 3) != 0) continue;
        LoudnessMeter& m = *meters[mi];
        const KWeightPair l = pair_from_lane(KWeightPair{m.left_shelf, m.left_highpass}, k, 2 * mi);
        const KWeightPair r = pair_from_lane(KWeightPair{m.right_shelf, m.right_highpass}, k, 2 * mi + 1);
        if (!memories_finite(l) || !memories_finite(r)) continue;
        m.left_shelf = l.shelf;
        m.left_highpass = l.hp;
        m.right_shelf = r.shelf;
        m.right_highpass = r.hp;
        m.block_sum_left = sums[mi][0];
        m.block_sum_right = sums[mi][1];
        done[mi] = true;
    }
    return done;
}
#endif

// Spans shorter than this take the one-channel loop.
constexpr std::size_t kPairedSpanMin = 8;

// Samples [i, end) of one gating block, both channels together, with the
// finiteness of the memories checked once at the end instead of after every
// sample. A non-finite memory never turns finite again on its own (every
// output carries the previous output's term), so finite memories at the
// end mean no sample met the per-sample clearing, and the sums are exactly
// those of the checked loop; otherwise the span is run again checked from
// the state it started with.
void feed_span(LoudnessMeter& m, const float* left, const float* right, std::size_t i, std::size_t end) {
    if (span_at_rest(m, left, right, i, end)) return;
#if defined(__SSE2__)
    if (end - i >= kPairedSpanMin && feed_span_paired(m, left, right, i, end)) return;
#endif
    KWeightPair l{m.left_shelf, m.left_highpass};
    KWeightPair r{m.right_shelf, m.right_highpass};
    double sum_l = m.block_sum_left;
    double sum_r = m.block_sum_right;
    for (std::size_t k = i; k < end; ++k) {
        const float yl = run_pair(l, left[k]);
        const float yr = run_pair(r, right[k]);
        sum_l += yl * yl;
        sum_r += yr * yr;
    }
    if (memories_finite(l) && memories_finite(r)) {
        m.left_shelf = l.shelf;
        m.left_highpass = l.hp;
        m.right_shelf = r.shelf;
        m.right_highpass = r.hp;
        m.block_sum_left = sum_l;
        m.block_sum_right = sum_r;
        return;
    }
    for (std::size_t k = i; k < end; ++k) {
        m.block_sum_left += weighted_square(m.left_shelf, m.left_highpass, left[k]);
        m.block_sum_right += weighted_square(m.right_shelf, m.right_highpass, right[k]);
    }
}

#if defined(__x86_64__)
const bool kLoudnessHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

// Eight channels' K-weighting sections side by side in AVX lanes, as
// KWeightLanes holds four.
struct KWeightWideLanes {
    __m256 sb0, sb1, sb2, sa1, sa2, hb0, hb1, hb2, ha1, ha2;
    __m256 sx1, sx2, sy1, sy2, hx1, hx2, hy1, hy2;
    __m256 small;
};

__attribute__((target("avx2"))) KWeightWideLanes load_wide_lanes(const std::array<KWeightPair, 8>& p) {
    auto lanes_of = [&](auto field) __attribute__((target("avx2"), always_inline)) {
        return _mm256_setr_ps(field(p[0]), field(p[1]), field(p[2]), field(p[3]), field(p[4]), field(p[5]),
                              field(p[6]), field(p[7]));
    };
    KWeightWideLanes k;
    k.sb0 = lanes_of([](const KWeightPair& q) { return q.shelf.b0; });
    k.sb1 = lanes_of([](const KWeightPair& q) { return q.shelf.b1; });
    k.sb2 = lanes_of([](const KWeightPair& q) { return q.shelf.b2; });
    k.sa1 = lanes_of([](const KWeightPair& q) { return q.shelf.a1; });
    k.sa2 = lanes_of([](const KWeightPair& q) { return q.shelf.a2; });
    k.hb0 = lanes_of([](const KWeightPair& q) { return q.hp.b0; });
    k.hb1 = lanes_of([](const KWeightPair& q) { return q.hp.b1; });
    k.hb2 = lanes_of([](const KWeightPair& q) { return q.hp.b2; });
    k.ha1 = lanes_of([](const KWeightPair& q) { return q.hp.a1; });
    k.ha2 = lanes_of([](const KWeightPair& q) { return q.hp.a2; });
    k.sx1 = lanes_of([](const KWeightPair& q) { return q.shelf.x1; });
    k.sx2 = lanes_of([](const KWeightPair& q) { return q.shelf.x2; });
    k.sy1 = lanes_of([](const KWeightPair& q) { return q.shelf.y1; });
    k.sy2 = lanes_of([](const KWeightPair& q) { return q.shelf.y2; });
    k.hx1 = lanes_of([](const KWeightPair& q) { return q.hp.x1; });
    k.hx2 = lanes_of([](const KWeightPair& q) { return q.hp.x2; });
    k.hy1 = lanes_of([](const KWeightPair& q) { return q.hp.y1; });
    k.hy2 = lanes_of([](const KWeightPair& q) { return q.hp.y2; });
    k.small = _mm256_setzero_ps();
    return k;
}

// section_lanes on eight lanes: the same operations in the same order.
__attribute__((target("avx2"), always_inline)) inline __m256 section_wide(__m256 x, __m256 b0, __m256 b1, __m256 b2,
                                                                          __m256 a1, __m256 a2, __m256& x1,
                                                                          __m256& x2, __m256& y1, __m256& y2) {
    const __m256 y = _mm256_sub_ps(
        _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b0, x), _mm256_mul_ps(b1, x1)), _mm256_mul_ps(b2, x2)),
                      _mm256_mul_ps(a1, y1)),
        _mm256_mul_ps(a2, y2));
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// step_lanes on eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 step_wide(KWeightWideLanes& k, __m256 x) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 threshold = _mm256_set1_ps(1e-15f);
    const __m256 ys = section_wide(x, k.sb0, k.sb1, k.sb2, k.sa1, k.sa2, k.sx1, k.sx2, k.sy1, k.sy2);
    const __m256 yh = section_wide(ys, k.hb0, k.hb1, k.hb2, k.ha1, k.ha2, k.hx1, k.hx2, k.hy1, k.hy2);
    k.small = _mm256_or_ps(k.small, _mm256_cmp_ps(_mm256_and_ps(ys, magnitude), threshold, _CMP_LT_OQ));
    k.small = _mm256_or_ps(k.small, _mm256_cmp_ps(_mm256_and_ps(yh, magnitude), threshold, _CMP_LT_OQ));
    return yh;
}

// `p` with wide lane `lane`'s memories.
__attribute__((target("avx2"))) KWeightPair pair_from_wide_lane(KWeightPair p, const KWeightWideLanes& k,
                                                                std::size_t lane) {
    alignas(32) float lanes[8][8];
    _mm256_store_ps(lanes[0], k.sx1);
    _mm256_store_ps(lanes[1], k.sx2);
    _mm256_store_ps(lanes[2], k.sy1);
    _mm256_store_ps(lanes[3], k.sy2);
    _mm256_store_ps(lanes[4], k.hx1);
    _mm256_store_ps(lanes[5], k.hx2);
    _mm256_store_ps(lanes[6], k.hy1);
    _mm256_store_ps(lanes[7], k.hy2);
    return pair_from_stored_lanes(p, lanes, lane);
}

// Four meters' spans side by side, meter m's left and right in lanes 2m
// and 2m + 1, each lane with the arithmetic of feed_span_quad; eight
// samples of every channel are loaded and turned at a time. A meter whose
// lanes met the flush threshold or whose memories end non-finite is left as
// it was and reported false; the others are done.
__attribute__((target("avx2"))) std::array<bool, 4> feed_span_eight(const std::array<LoudnessMeter*, 4>& meters,
                                                                    const std::array<const float*, 8>& ch,
                                                                    std::size_t i, std::size_t end) {
    std::array<KWeightPair, 8> pairs;
    for (std::size_t mi = 0; mi < 4; ++mi) {
        pairs[2 * mi] = KWeightPair{meters[mi]->left_shelf, meters[mi]->left_highpass};
        pairs[2 * mi + 1] = KWeightPair{meters[mi]->right_shelf, meters[mi]->right_highpass};
    }
    KWeightWideLanes k = load_wide_lanes(pairs);
    __m256d sums_lo = _mm256_setr_pd(meters[0]->block_sum_left, meters[0]->block_sum_right,
                                     meters[1]->block_sum_left, meters[1]->block_sum_right);
    __m256d sums_hi = _mm256_setr_pd(meters[2]->block_sum_left, meters[2]->block_sum_right,
                                     meters[3]->block_sum_left, meters[3]->block_sum_right);
    const auto sample = [&](__m256 x) __attribute__((target("avx2"), always_inline)) {
        const __m256 yh = step_wide(k, x);
        const __m256 sq = _mm256_mul_ps(yh, yh);
        sums_lo = _mm256_add_pd(sums_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(sq)));
        sums_hi = _mm256_add_pd(sums_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(sq, 1)));
    };
    std::size_t n = i;
    for (; n + 8 <= end; n += 8) {
        __m256 x[8];
#pragma GCC unroll 8
        for (std::size_t c = 0; c < 8; ++c) x[c] = _mm256_loadu_ps(ch[c] + n);
        detail::transpose8(x);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < 8; ++j) sample(x[j]);
    }
    for (; n < end; ++n) {
        sample(_mm256_setr_ps(ch[0][n], ch[1][n], ch[2][n], ch[3][n], ch[4][n], ch[5][n], ch[6][n], ch[7][n]));
    }
    const int small_mask = _mm256_movemask_ps(k.small);
    alignas(32) double sums[2][4];
    _mm256_store_pd(sums[0], sums_lo);
    _mm256_store_pd(sums[1], sums_hi);
    std::array<bool, 4> done{};
    for (std::size_t mi = 0; mi < 4; ++mi) {
        if (((small_mask >> (2 * mi)) & 3) != 0) continue;
        LoudnessMeter& m = *meters[mi];
        const KWeightPair l = pair_from_wide_lane(pairs[2 * mi], k, 2 * mi);
        const KWeightPair r = pair_from_wide_lane(pairs[2 * mi + 1], k, 2 * mi + 1);
        if (!memories_finite(l) || !memories_finite(r)) continue;
        m.left_shelf = l.shelf;
        m.left_highpass = l.hp;
        m.right_shelf = r.shelf;
        m.right_highpass = r.hp;
        m.block_sum_left = sums[mi / 2][2 * (mi % 2)];
        m.block_sum_right = sums[mi / 2][2 * (mi % 2) + 1];
        done[mi] = true;
    }
    return done;
}
#endif

}  // namespace

float measure_block_loudness(LoudnessMeter& meter, std::span<const float> left,
                             std::span<const float> right, std::size_t n, float sample_rate) {
    if (!(sample_rate == meter.sample_rate)) design(meter, sample_rate);
    n = std::min({n, left.size(), right.size()});
    std::size_t i = 0;
    while (i < n) {
        const std::size_t room = meter.block_length > meter.block_position
                                     ? meter.block_length - meter.block_position
                                     : 1;
        const std::size_t end = std::min(n, i + room);
        feed_span(meter, left.data(), right.data(), i, end);
        meter.block_position += static_cast<std::uint32_t>(end - i);
        i = end;
        if (meter.block_position >= meter.block_length) close_block(meter);
    }
    return meter.integrated;
}

void measure_block_loudness_pair(LoudnessMeter& a, std::span<const float> a_left, std::span<const float> a_right,
                                 LoudnessMeter& b, std::span<const float> b_left, std::span<const float> b_right,
                                 std::size_t n, float sample_rate) {
    if (!(sample_rate == a.sample_rate)) design(a, sample_rate);
    if (!(sample_rate == b.sample_rate)) design(b, sample_rate);
    const std::size_t na = std::min({n, a_left.size(), a_right.size()});
    const std::size_t nb = std::min({n, b_left.size(), b_right.size()});
    if (na != nb || a.block_length != b.block_length || a.block_position != b.block_position) {
        (void)measure_block_loudness(a, a_left, a_right, na, sample_rate);
        (void)measure_block_loudness(b, b_left, b_right, nb, sample_rate);
        return;
    }
    std::size_t i = 0;
    while (i < na) {
        const std::size_t room = a.block_length > a.block_position ? a.block_length - a.block_position : 1;
        const std::size_t end = std::min(na, i + room);
        const bool rest_a = span_at_rest(a, a_left.data(), a_right.data(), i, end);
        const bool rest_b = span_at_rest(b, b_left.data(), b_right.data(), i, end);
        std::array<bool, 2> done{rest_a, rest_b};
#if defined(__SSE2__)
        if (!rest_a && !rest_b && end - i >= kPairedSpanMin) {
            done = feed_span_quad(a, a_left.data(), a_right.data(), b, b_left.data(), b_right.data(), i, end);
        }
#endif
        if (!done[0]) feed_span(a, a_left.data(), a_right.data(), i, end);
        if (!done[1]) feed_span(b, b_left.data(), b_right.data(), i, end);
        for (LoudnessMeter* m : {&a, &b}) {
            m->block_position += static_cast<std::uint32_t>(end - i);
            if (m->block_position >= m->block_length) close_block(*m);
        }
        i = end;
    }
}

void reset_loudness_meter(LoudnessMeter& meter) {
    meter.block_sum_left = 0.0;
    meter.block_sum_right = 0.0;
    meter.gated_sum = 0.0;
    meter.gated_count = 0;
    meter.relative_sum = 0.0;
    meter.relative_count = 0;
    for (KWeightSection* s : {&meter.left_shelf, &meter.right_shelf, &meter.left_highpass,
                              &meter.right_highpass}) {
        clear_memory(*s);
    }
    meter.block_position = 0;
    meter.integrated = -100.0f;
}

void measure_block_loudness_four(std::span<const LoudnessFeed, 4> feeds, std::size_t n, float sample_rate) {
    std::array<std::size_t, 4> lengths{};
    for (std::size_t k = 0; k < 4; ++k) {
        LoudnessMeter& m = *feeds[k].meter;
        if (!(sample_rate == m.sample_rate)) design(m, sample_rate);
        lengths[k] = std::min({n, feeds[k].left.size(), feeds[k].right.size()});
    }
    // Four meters share a pass only on AVX2 lanes and at the same point of
    // their gating blocks; otherwise they go in pairs.
#if defined(__x86_64__)
    bool in_step = kLoudnessHasAvx2;
#else
    bool in_step = false;
#endif
    for (std::size_t k = 1; k < 4 && in_step; ++k) {
        const LoudnessMeter& a = *feeds[0].meter;
        const LoudnessMeter& b = *feeds[k].meter;
        in_step = lengths[k] == lengths[0] && a.block_length == b.block_length && a.block_position == b.block_position;
    }
    if (!in_step) {
        for (std::size_t k = 0; k < 4; k += 2) {
            measure_block_loudness_pair(*feeds[k].meter, feeds[k].left, feeds[k].right, *feeds[k + 1].meter,
                                        feeds[k + 1].left, feeds[k + 1].right, n, sample_rate);
        }
        return;
    }
#if defined(__x86_64__)
    const std::array<LoudnessMeter*, 4> meters{feeds[0].meter, feeds[1].meter, feeds[2].meter, feeds[3].meter};
    const std::array<const float*, 8> channels{feeds[0].left.data(), feeds[0].right.data(), feeds[1].left.data(),
                                               feeds[1].right.data(), feeds[2].left.data(), feeds[2].right.data(),
                                               feeds[3].left.data(), feeds[3].right.data()};
    const std::size_t total = lengths[0];
    std::size_t i = 0;
    while (i < total) {
        const LoudnessMeter& first = *meters[0];
        const std::size_t room = first.block_length > first.block_position ? first.block_length - first.block_position : 1;
        const std::size_t end = std::min(total, i + room);
        std::array<bool, 4> rest{};
        for (std::size_t k = 0; k < 4; ++k) rest[k] = span_at_rest(*meters[k], channels[2 * k], channels[2 * k + 1], i, end);
        std::array<bool, 4> done = rest;
        if (end - i >= kPairedSpanMin) {
            if (!rest[0] && !rest[1] && !rest[2] && !rest[3]) {
                done = feed_span_eight(meters, channels, i, end);
            } else {
                for (std::size_t k = 0; k < 4; k += 2) {
                    if (rest[k] || rest[k + 1]) continue;
                    const std::array<bool, 2> d = feed_span_quad(*meters[k], channels[2 * k], channels[2 * k + 1],
                                                                 *meters[k + 1], channels[2 * k + 2],
                                                                 channels[2 * k + 3], i, end);
                    done[k] = d[0];
                    done[k + 1] = d[1];
                }
            }
        }
        for (std::size_t k = 0; k < 4; ++k) {
            if (!done[k]) feed_span(*meters[k], channels[2 * k], channels[2 * k + 1], i, end);
        }
        for (LoudnessMeter* m : meters) {
            m->block_position += static_cast<std::uint32_t>(end - i);
            if (m->block_position >= m->block_length) close_block(*m);
        }
        i = end;
    }
#endif
}

}  // namespace kv::dsp
