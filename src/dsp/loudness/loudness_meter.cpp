// The loudness meter: the K-weighting filters' design, the gating blocks
// and the integrated value, fed one meter at a time.
#include "dsp/loudness/loudness_meter.hpp"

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
}  // namespace

namespace detail {

void design_k_weighting(LoudnessMeter& m, float rate) {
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

}  // namespace detail

namespace {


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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

#if defined(__SSE2__)
// Both channels at once, left in lane 0 and right in lane 1, with each
// section's arithmetic in the same order as run_section. The flush of the
// output memories is left out of the recurrence (it would lengthen every
// sample's dependency chain): instead the span records whether any output
// fell below the flush threshold (zero included). If none did and the
// memories are finite, the flush never acted and every value is the one the
// flushed, checked loop makes, bit for bit; otherwise the caller runs the
// span that way from the state it started with. Returns true when done.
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

}  // namespace

namespace detail {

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

}  // namespace detail

float measure_block_loudness(LoudnessMeter& meter, std::span<const float> left,
                             std::span<const float> right, std::size_t n, float sample_rate) {
    if (!(sample_rate == meter.sample_rate)) design_k_weighting(meter, sample_rate);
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

}  // namespace kv::dsp
