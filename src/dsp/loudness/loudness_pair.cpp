// Two or four loudness meters fed in one pass, their channels side by side
// in SSE2 or AVX2 lanes.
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

#include "dsp/loudness/k_weighting_lanes.hpp"

namespace kv::dsp {
namespace {

using detail::close_block;
using detail::design_k_weighting;
using detail::feed_span;
using detail::flush_denormal;
using detail::kPairedSpanMin;
using detail::KWeightPair;
using detail::memories_finite;
using detail::run_pair;
using detail::run_section;
using detail::span_at_rest;
#if defined(__SSE2__)
using detail::KWeightLanes;
using detail::load_lanes;
using detail::pair_from_lane;
using detail::pair_from_stored_lanes;
using detail::section_lanes;
using detail::step_lanes;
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
    // Indexed by mi below, so meter mi owns lanes 2 * mi and 2 * mi + 1. The two meters must be
    // distinct objects: both states are loaded before the loop and written back after it, so a
    // shared one would keep only the second result.
    const std::array<LoudnessMeter*, 2> meters{&a, &b};
    KWeightLanes k = load_lanes({KWeightPair{a.left_shelf, a.left_highpass}, KWeightPair{a.right_shelf, a.right_highpass},
                                 KWeightPair{b.left_shelf, b.left_highpass}, KWeightPair{b.right_shelf, b.right_highpass}});
    __m128d sums_a = _mm_setr_pd(a.block_sum_left, a.block_sum_right);
    __m128d sums_b = _mm_setr_pd(b.block_sum_left, b.block_sum_right);
    for (std::size_t n = i; n < end; ++n) {
        const __m128 yh = step_lanes(k, _mm_setr_ps(al[n], ar[n], bl[n], br[n]));
        // The square is taken in float and only then widened to double, as feed_span does with yl
        // * yl. Widening first would round differently and the sums would no longer match the
        // scalar loop.
        const __m128 sq = _mm_mul_ps(yh, yh);
        sums_a = _mm_add_pd(sums_a, _mm_cvtps_pd(sq));
        // _mm_cvtps_pd converts only the two low lanes, so movehl first brings lanes 2 and 3, the
        // second meter's squares, down.
        sums_b = _mm_add_pd(sums_b, _mm_cvtps_pd(_mm_movehl_ps(sq, sq)));
    }
    // One bit per lane, set if a filter output in that lane fell below the flush threshold at some
    // point in the span.
    const int small_mask = _mm_movemask_ps(k.small);
    alignas(16) double sums[2][2];
    _mm_store_pd(sums[0], sums_a);
    _mm_store_pd(sums[1], sums_b);
    std::array<bool, 2> done{};
    for (std::size_t mi = 0; mi < 2; ++mi) {
        // Example: small_mask 0b0100 gives 0 for the first meter and 1 for the second, so the
        // first is stored and the second keeps its starting filters and sums for the caller's
        // rerun.
        if (((small_mask >> (2 * mi)) & 3) != 0) continue;
        LoudnessMeter& m = *meters[mi];
        // The lanes supply only the memories; the coefficients come from the meter's own sections,
        // which the loop never changed.
        const KWeightPair l = pair_from_lane(KWeightPair{m.left_shelf, m.left_highpass}, k, 2 * mi);
        const KWeightPair r = pair_from_lane(KWeightPair{m.right_shelf, m.right_highpass}, k, 2 * mi + 1);
        // NaN is not below the threshold, so the mask alone does not catch it; this check does. It
        // must come before the first write to m, since a rejected meter has to stay as it was.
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

#if defined(__x86_64__)
// Set during static initialization. Code that runs earlier, from another file's initializers, sees
// false and takes the pair path, which gives the same results.
const bool kLoudnessHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

// Eight channels' K-weighting sections side by side in AVX lanes, as
// KWeightLanes holds four.
struct KWeightWideLanes {
    // Prefix s is the shelf section and h the high-pass that follows it; the coefficients stay
    // constant over a span.
    __m256 sb0, sb1, sb2, sa1, sa2, hb0, hb1, hb2, ha1, ha2;
    // Input and output memories of both sections, moved on by one sample at each step_wide call.
    __m256 sx1, sx2, sy1, sy2, hx1, hx2, hy1, hy2;
    // Sticky mask: a lane's bits, once set by an output below the flush threshold, stay set to the
    // end of the span.
    __m256 small;
};

__attribute__((target("avx2"))) KWeightWideLanes load_wide_lanes(const std::array<KWeightPair, 8>& p) {
    // A lambda does not take over the target attribute of the function around it, so it names avx2
    // itself; without that the intrinsic inside could not be inlined. setr puts p[0] in lane 0, so
    // pair j lands in lane j.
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
    // Float addition is not associative, so the grouping ((b0*x + b1*x1) + b2*x2 - a1*y1) - a2*y2
    // is part of the result. Regrouping or fusing the multiply-adds would break the bit-for-bit
    // match with the scalar path.
    const __m256 y = _mm256_sub_ps(
        _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b0, x), _mm256_mul_ps(b1, x1)), _mm256_mul_ps(b2, x2)),
                      _mm256_mul_ps(a1, y1)),
        _mm256_mul_ps(a2, y2));
    // The older memory is overwritten first; the other order would copy the new sample into both
    // and lose the previous one.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// step_lanes on eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 step_wide(KWeightWideLanes& k, __m256 x) {
    // Clears the sign bit, so the comparisons below see absolute values.
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 threshold = _mm256_set1_ps(1e-15f);
    const __m256 ys = section_wide(x, k.sb0, k.sb1, k.sb2, k.sa1, k.sa2, k.sx1, k.sx2, k.sy1, k.sy2);
    const __m256 yh = section_wide(ys, k.hb0, k.hb1, k.hb2, k.ha1, k.ha2, k.hx1, k.hx2, k.hy1, k.hy2);
    // The shelf output is tested as well as the high-pass output, because both are kept as
    // memories the scalar path would flush. The ordered comparison is false for NaN, which is left
    // to the finiteness check at the end.
    k.small = _mm256_or_ps(k.small, _mm256_cmp_ps(_mm256_and_ps(ys, magnitude), threshold, _CMP_LT_OQ));
    k.small = _mm256_or_ps(k.small, _mm256_cmp_ps(_mm256_and_ps(yh, magnitude), threshold, _CMP_LT_OQ));
    return yh;
}

// `p` with wide lane `lane`'s memories.
__attribute__((target("avx2"))) KWeightPair pair_from_wide_lane(KWeightPair p, const KWeightWideLanes& k,
                                                                std::size_t lane) {
    // Each row holds one memory for all eight lanes, so a channel's state is a column.
    // _mm256_store_ps needs the 32-byte alignment.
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
    // Kept past the loop: the coefficients here are joined with the final memories when the
    // results are written back.
    std::array<KWeightPair, 8> pairs;
    for (std::size_t mi = 0; mi < 4; ++mi) {
        pairs[2 * mi] = KWeightPair{meters[mi]->left_shelf, meters[mi]->left_highpass};
        pairs[2 * mi + 1] = KWeightPair{meters[mi]->right_shelf, meters[mi]->right_highpass};
    }
    KWeightWideLanes k = load_wide_lanes(pairs);
    // Sums follow the lane order: the low vector holds meters 0 and 1, the high one meters 2 and
    // 3, left before right.
    __m256d sums_lo = _mm256_setr_pd(meters[0]->block_sum_left, meters[0]->block_sum_right,
                                     meters[1]->block_sum_left, meters[1]->block_sum_right);
    __m256d sums_hi = _mm256_setr_pd(meters[2]->block_sum_left, meters[2]->block_sum_right,
                                     meters[3]->block_sum_left, meters[3]->block_sum_right);
    // Advances all eight channels by one sample, changing k and both sum vectors through the
    // captured references. Calls must follow time order, since each depends on the memories the
    // last one left.
    const auto sample = [&](__m256 x) __attribute__((target("avx2"), always_inline)) {
        const __m256 yh = step_wide(k, x);
        const __m256 sq = _mm256_mul_ps(yh, yh);
        sums_lo = _mm256_add_pd(sums_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(sq)));
        sums_hi = _mm256_add_pd(sums_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(sq, 1)));
    };
    std::size_t n = i;
    // A span of 4410 samples makes 551 rounds here, 4408 samples, and leaves 2 for the loop below.
    for (; n + 8 <= end; n += 8) {
        __m256 x[8];
#pragma GCC unroll 8
        // Unaligned loads, because a span may start at any sample of the caller's buffers.
        for (std::size_t c = 0; c < 8; ++c) x[c] = _mm256_loadu_ps(ch[c] + n);
        // Before this x[c] holds eight consecutive samples of channel c; afterwards x[j] holds
        // sample n + j of all eight channels, with channel c in lane c.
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
        // Meter 3, for example, reads sums[1][2] and sums[1][3], the upper half of sums_hi.
        m.block_sum_left = sums[mi / 2][2 * (mi % 2)];
        m.block_sum_right = sums[mi / 2][2 * (mi % 2) + 1];
        done[mi] = true;
    }
    return done;
}
#endif

}  // namespace

void measure_block_loudness_pair(LoudnessMeter& a, std::span<const float> a_left, std::span<const float> a_right,
                                 LoudnessMeter& b, std::span<const float> b_left, std::span<const float> b_right,
                                 std::size_t n, float sample_rate) {
    // Designing comes before the comparison below because it can change block_length. It also
    // clears the filter memories but leaves block_position alone.
    if (!(sample_rate == a.sample_rate)) design_k_weighting(a, sample_rate);
    if (!(sample_rate == b.sample_rate)) design_k_weighting(b, sample_rate);
    const std::size_t na = std::min({n, a_left.size(), a_right.size()});
    const std::size_t nb = std::min({n, b_left.size(), b_right.size()});
    // A shared pass cuts both meters' input at the same samples, so they need equal lengths and
    // the same place in equally long blocks. Otherwise each runs alone with its own cuts.
    if (na != nb || a.block_length != b.block_length || a.block_position != b.block_position) {
        (void)measure_block_loudness(a, a_left, a_right, na, sample_rate);
        (void)measure_block_loudness(b, b_left, b_right, nb, sample_rate);
        return;
    }
    std::size_t i = 0;
    while (i < na) {
        // The position can exceed the length after a rate change: at 3000 of 4800, a switch to
        // 8000 Hz makes the length 800. The room is then 1, and the block closes with 3001
        // samples, the count close_block divides by.
        const std::size_t room = a.block_length > a.block_position ? a.block_length - a.block_position : 1;
        const std::size_t end = std::min(na, i + room);
        // True means this meter needs no filtering for the span; feed_span makes the same test and
        // returns at once.
        const bool rest_a = span_at_rest(a, a_left.data(), a_right.data(), i, end);
        const bool rest_b = span_at_rest(b, b_left.data(), b_right.data(), i, end);
        std::array<bool, 2> done{rest_a, rest_b};
#if defined(__SSE2__)
        // With one meter at rest the other goes to feed_span, which can still run its two channels
        // in lanes.
        if (!rest_a && !rest_b && end - i >= kPairedSpanMin) {
            done = feed_span_quad(a, a_left.data(), a_right.data(), b, b_left.data(), b_right.data(), i, end);
        }
#endif
        // Covers spans too short for lanes, a meter whose partner rests, and one the lanes
        // rejected; the last still has its starting state, so no sample counts twice.
        if (!done[0]) feed_span(a, a_left.data(), a_right.data(), i, end);
        if (!done[1]) feed_span(b, b_left.data(), b_right.data(), i, end);
        // The position moves on by whichever path fed the span. It is at least 1 when close_block
        // divides by it, and close_block sets it back to 0.
        for (LoudnessMeter* m : {&a, &b}) {
            m->block_position += static_cast<std::uint32_t>(end - i);
            if (m->block_position >= m->block_length) close_block(*m);
        }
        i = end;
    }
}

void measure_block_loudness_four(std::span<const LoudnessFeed, 4> feeds, std::size_t n, float sample_rate) {
    std::array<std::size_t, 4> lengths{};
    // All four rates are settled before the comparison below, since a new design can change a
    // meter's block length.
    for (std::size_t k = 0; k < 4; ++k) {
        LoudnessMeter& m = *feeds[k].meter;
        if (!(sample_rate == m.sample_rate)) design_k_weighting(m, sample_rate);
        lengths[k] = std::min({n, feeds[k].left.size(), feeds[k].right.size()});
    }
    // Four meters share a pass only on AVX2 lanes and at the same point of
    // their gating blocks; otherwise they go in pairs.
#if defined(__x86_64__)
    bool in_step = kLoudnessHasAvx2;
#else
    bool in_step = false;
#endif
    // Comparing each meter with the first is enough, as equality carries over to the others.
    for (std::size_t k = 1; k < 4 && in_step; ++k) {
        const LoudnessMeter& a = *feeds[0].meter;
        const LoudnessMeter& b = *feeds[k].meter;
        in_step = lengths[k] == lengths[0] && a.block_length == b.block_length && a.block_position == b.block_position;
    }
    if (!in_step) {
        // The pair function clamps n and compares its two meters itself, so two that are in step
        // still share a pass even if the other two are not.
        for (std::size_t k = 0; k < 4; k += 2) {
            measure_block_loudness_pair(*feeds[k].meter, feeds[k].left, feeds[k].right, *feeds[k + 1].meter,
                                        feeds[k + 1].left, feeds[k + 1].right, n, sample_rate);
        }
        return;
    }
#if defined(__x86_64__)
    const std::array<LoudnessMeter*, 4> meters{feeds[0].meter, feeds[1].meter, feeds[2].meter, feeds[3].meter};
    // Left and right of meter k sit at 2k and 2k + 1, the lane order feed_span_eight expects.
    const std::array<const float*, 8> channels{feeds[0].left.data(), feeds[0].right.data(), feeds[1].left.data(),
                                               feeds[1].right.data(), feeds[2].left.data(), feeds[2].right.data(),
                                               feeds[3].left.data(), feeds[3].right.data()};
    const std::size_t total = lengths[0];
    std::size_t i = 0;
    while (i < total) {
        // One meter can stand for all four: they start at equal positions and lengths, advance by
        // the same count and close their blocks together.
        const LoudnessMeter& first = *meters[0];
        const std::size_t room = first.block_length > first.block_position ? first.block_length - first.block_position : 1;
        const std::size_t end = std::min(total, i + room);
        std::array<bool, 4> rest{};
        for (std::size_t k = 0; k < 4; ++k) rest[k] = span_at_rest(*meters[k], channels[2 * k], channels[2 * k + 1], i, end);
        // Resting meters start as done, so the fallback loop skips them.
        std::array<bool, 4> done = rest;
        if (end - i >= kPairedSpanMin) {
            if (!rest[0] && !rest[1] && !rest[2] && !rest[3]) {
                done = feed_span_eight(meters, channels, i, end);
            } else {
                for (std::size_t k = 0; k < 4; k += 2) {
                    // Example: if only meter 0 rests, meter 1 falls through to feed_span while
                    // meters 2 and 3 still share four lanes.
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
            // A meter the lanes rejected is run again here from its untouched state, before its
            // position moves on.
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
