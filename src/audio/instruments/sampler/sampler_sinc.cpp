// The sampler's windowed-sinc reads: the kernel's weights for a position
// and speed (SSE and AVX2), and the mono and stereo reads with their
// whole-position and edge cases.
#include "audio/instruments/sampler/sampler_sinc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <mutex>
#include <numbers>

#include "audio/instruments/sampler/sampler_cubic.hpp"
#include "audio/instruments/sampler/sampler_sinc_kernel.hpp"

namespace kv::audio {

namespace {

using detail::ceil_whole;
using detail::floor_whole;
using detail::readable_frames_of;
using detail::kPhaseRow;
using detail::outside;
using detail::phase_major;
using detail::table_ready;
using detail::TapRange;
using detail::taps_of;

float cubic_point(const DecodedAudio& s, std::int64_t i, std::size_t stride, std::size_t channel,
                  std::int64_t frames) noexcept {
  if (i < 0 || i >= frames) return 0.0F;
  return s.samples[static_cast<std::size_t>(i) * stride + channel];
}

// Eight partial sums: a stereo tap j adds its left product to lane
// 2 * (j % 4) and its right to the lane after; a mono tap j adds to lane
// j % 8. The vector loops and the scalar tails keep exactly this
// assignment, so a read gives the same bits whichever loop took a tap.
using Lanes4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

// At most 16 / (1 / 4) * 2 + 1 taps, padded to whole groups of eight.
constexpr std::size_t kMaxTaps = 136;

Lanes4 load4(const float* p) noexcept {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

using Lanes8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// The kernel weight of every tap from r.first to r.last, a vector of taps
// at a time: distance, table index and fraction in vector registers, then
// the two table points per tap and the blend. The distance is taken as the
// position's fraction minus a whole tap offset, so its float rounding is
// relative to the distance itself: nearly exact at the centre, where the
// kernel is steep, and never worse than 1/500 of a table point at the
// edge, where the window has flattened it. The index is the truncation,
// which is the floor here since the distance is never negative. Both forms
// compute each lane alike, so they give the same weights.
// Table points k and k + 1 as one 8-byte value (the processor's gather
// loads every point on its own and is slower than this on many machines).
using Pairs2 = double __attribute__((vector_size(16)));
using Pairs4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline double point_pair(const float* table, std::uint32_t k) noexcept {
  double v;
  std::memcpy(&v, table + k, sizeof v);
  return v;
}

struct WeightSetup {
  std::size_t n = 0;
  float fraction = 0.0F;
  float first_offset = 0.0F;  // tap r.first minus floor(position)
  float scale = 0.0F;
  // The phase-major rows when the taps lie a whole crossing apart (else
  // nullptr), and where tap j's point is expected in them: at
  // before_base - j for the taps j < centre (at or before the position,
  // crossings counting down), at after_base + j for the others.
  const float* rows = nullptr;
  std::int32_t centre = 0;
  std::int32_t before_base = 0;
  std::int32_t after_base = 0;
};

// Where table point k lies in the phase-major rows.
constexpr std::int32_t row_address(std::int32_t k) noexcept { return (k & 1023) * 16 + (k >> 10); }

// The table index of a tap at whole offset `offset` from floor(position),
// computed as the vector loops compute it, lane for lane.
[[gnu::always_inline]] inline std::int32_t tap_index(const WeightSetup& ws, float offset) noexcept {
  const float d = ws.fraction - offset;
  return static_cast<std::int32_t>((d < 0.0F ? -d : d) * ws.scale);
}

[[gnu::always_inline]] inline WeightSetup weight_setup(double position, const TapRange& r,
                                                       const float* table) noexcept {
  const auto ip = static_cast<double>(floor_whole(position));
  WeightSetup ws{static_cast<std::size_t>(r.last - r.first + 1), static_cast<float>(position - ip),
                 static_cast<float>(static_cast<double>(r.first) - ip),
                 static_cast<float>(r.cf * kSincPointsPerCrossing)};
  if (ws.scale == 1024.0F && table == table_ready.load(std::memory_order_acquire)) {
    // Tap centre - 1 is the frame at floor(position), tap centre the one
    // after it; the other taps follow them a crossing further out each.
    ws.rows = phase_major;
    ws.centre = 1 - static_cast<std::int32_t>(ws.first_offset);
    ws.before_base = row_address(tap_index(ws, 0.0F)) + ws.centre - 1;
    ws.after_base = row_address(tap_index(ws, 1.0F)) - ws.centre;
  }
  return ws;
}

std::size_t kernel_weights_sse(const float* table, const WeightSetup& ws, float* w) noexcept {
  const Lanes4 step{0.0F, 1.0F, 2.0F, 3.0F};
  for (std::size_t j = 0; j < ws.n; j += 4) {
    const Lanes4 d = ws.fraction - (ws.first_offset + static_cast<float>(j) + step);
    const Lanes4 u = (d < 0.0F ? -d : d) * ws.scale;
    const Ints4 k = __builtin_convertvector(u, Ints4);
    const Lanes4 frac = u - __builtin_convertvector(k, Lanes4);
    const Ints4 inside = (k >= 0) & (k <= 16383);
    const Ints4 kk = inside ? k : 0;
    // Each tap's two neighbouring points come in one 8-byte load.
    const Pairs2 p01{point_pair(table, kk[0]), point_pair(table, kk[1])};
    const Pairs2 p23{point_pair(table, kk[2]), point_pair(table, kk[3])};
    const auto a = reinterpret_cast<Lanes4>(p01);
    const auto b = reinterpret_cast<Lanes4>(p23);
    const Lanes4 lo = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    const Lanes4 hi = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    const Lanes4 wt = lo + (hi - lo) * frac;
    const Lanes4 kept = inside ? wt : Lanes4{};
    std::memcpy(w + j, &kept, sizeof kept);
  }
  return ws.n;
}

__attribute__((target("avx2"), always_inline)) inline Lanes8 load8(const float* p) noexcept {
  Lanes8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("avx2"), always_inline)) inline Lanes8 reversed8(const float* p) noexcept {
  const Lanes8 v = load8(p);
  return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

// Eight taps' points from the phase-major rows when every tap in use is
// where its crossing puts it (true), as whole vectors: the taps before the
// centre read a row backwards, the ones after it forwards. `lo` gets
// table[k], `hi` table[k + 1], the same values a load per tap gives.
__attribute__((target("avx2"), always_inline)) inline bool row_points8(const WeightSetup& ws, std::size_t j,
                                                                       const Ints8& k, const Ints8& inside,
                                                                       Lanes8& lo, Lanes8& hi) noexcept {
  const auto j0 = static_cast<std::int32_t>(j);
  const Ints8 lane = j0 + Ints8{0, 1, 2, 3, 4, 5, 6, 7};
  const Ints8 before = lane < ws.centre;
  const Ints8 expected = before ? ws.before_base - lane : ws.after_base + lane;
  const Ints8 miss = inside & (((k & 1023) << 4) + (k >> 10) != expected);
  if (_mm256_testz_si256(reinterpret_cast<__m256i>(miss), reinterpret_cast<__m256i>(miss)) == 0) return false;
  // Only the side(s) some lane is on are loaded; each stays within the
  // rows' padding.
  if (j0 + 7 < ws.centre) {
    const float* back = ws.rows + (ws.before_base - j0 - 7);
    lo = reversed8(back);
    hi = reversed8(back + kPhaseRow);
  } else if (j0 >= ws.centre) {
    const float* ahead = ws.rows + (ws.after_base + j0);
    lo = load8(ahead);
    hi = load8(ahead + kPhaseRow);
  } else {
    const float* back = ws.rows + (ws.before_base - j0 - 7);
    const float* ahead = ws.rows + (ws.after_base + j0);
    lo = before ? reversed8(back) : load8(ahead);
    hi = before ? reversed8(back + kPhaseRow) : load8(ahead + kPhaseRow);
  }
  return true;
}

// Which tap of a round of eight each lane holds. In tap order lane i holds
// tap i. In pair order (kPaired) lanes 0, 1, 4, 5 hold taps 0-3 and lanes
// 2, 3, 6, 7 taps 4-7: the order in which points loaded a tap at a time
// come apart into table[k] and table[k + 1] within each half of the
// register, and in which a stereo round's doubled weights come out of the
// weights within each half too.
template <bool kPaired>
__attribute__((target("avx2"), always_inline)) inline Lanes8 lane_taps8() noexcept {
  if constexpr (kPaired) {
    return Lanes8{0.0F, 1.0F, 4.0F, 5.0F, 2.0F, 3.0F, 6.0F, 7.0F};
  } else {
    return Lanes8{0.0F, 1.0F, 2.0F, 3.0F, 4.0F, 5.0F, 6.0F, 7.0F};
  }
}

// The whole offsets from floor(position) of taps 0..7 in lane order; a
// loop adds 8 a round (exact: whole numbers far below 2^24).
template <bool kPaired = false>
__attribute__((target("avx2"), always_inline)) inline Lanes8 first_offsets8(const WeightSetup& ws) noexcept {
  return ws.first_offset + lane_taps8<kPaired>();
}

// Eight taps at a time in the wider registers: taps j..j+7 at whole
// offsets `offset`, in the lane order of kPaired. Without FMA, so every
// lane rounds as in the form above, and the same weights in fewer steps:
// the distance's sign bit cleared (a -0 only reaches the blend as a zero
// fraction, which leaves the point as it is), and a tap inside the table
// exactly when its distance is below 16384 points. kRows: ws.rows is set
// (a speed of 1 or less with the process-wide table); each form gets its
// own loop.
template <bool kRows, bool kPaired = false>
__attribute__((target("avx2"), always_inline)) inline Lanes8 weights8(const float* table, const WeightSetup& ws,
                                                                      std::size_t j, Lanes8 offset) noexcept {
  static_assert(!(kRows && kPaired), "the rows give their points in tap order");
  const Lanes8 d = ws.fraction - offset;
  const Lanes8 u = reinterpret_cast<Lanes8>(reinterpret_cast<Ints8>(d) & 0x7FFFFFFF) * ws.scale;
  const Ints8 k = __builtin_convertvector(u, Ints8);
  const Lanes8 frac = u - __builtin_convertvector(k, Lanes8);
  const Ints8 inside = u < 16384.0F;
  if constexpr (kRows) {
    Lanes8 lo;
    Lanes8 hi;
    if (row_points8(ws, j, k, inside, lo, hi)) {
      const Lanes8 wt = lo + (hi - lo) * frac;
      return inside ? wt : Lanes8{};
    }
  }
  const Ints8 kk = inside ? k : 0;
  // The indexes go through memory: eight plain loads cost less than taking
  // each lane out of the register.
  alignas(32) std::uint32_t at[8];
  std::memcpy(at, &kk, sizeof at);
  Lanes8 lo;
  Lanes8 hi;
  if constexpr (kPaired) {
    // Taps 0-3 (lanes 0, 1, 4, 5) then taps 4-7 (lanes 2, 3, 6, 7), each
    // half of the register splitting into its lanes' points in one step.
    const Pairs4 p0{point_pair(table, at[0]), point_pair(table, at[1]), point_pair(table, at[4]),
                    point_pair(table, at[5])};
    const Pairs4 p1{point_pair(table, at[2]), point_pair(table, at[3]), point_pair(table, at[6]),
                    point_pair(table, at[7])};
    const auto a = reinterpret_cast<Lanes8>(p0);
    const auto b = reinterpret_cast<Lanes8>(p1);
    lo = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
    hi = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
  } else {
    const Pairs4 p0{point_pair(table, at[0]), point_pair(table, at[1]), point_pair(table, at[2]),
                    point_pair(table, at[3])};
    const Pairs4 p1{point_pair(table, at[4]), point_pair(table, at[5]), point_pair(table, at[6]),
                    point_pair(table, at[7])};
    const auto a = reinterpret_cast<Lanes8>(p0);
    const auto b = reinterpret_cast<Lanes8>(p1);
    lo = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
    hi = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
  }
  const Lanes8 wt = lo + (hi - lo) * frac;
  return inside ? wt : Lanes8{};
}

template <bool kRows>
__attribute__((target("avx2"))) std::size_t kernel_weights_avx2(const float* table, const WeightSetup ws,
                                                                 float* w) noexcept {
  Lanes8 offset = first_offsets8(ws);
  for (std::size_t j = 0; j < ws.n; j += 8, offset += 8.0F) {
    const Lanes8 kept = weights8<kRows>(table, ws, j, offset);
    std::memcpy(w + j, &kept, sizeof kept);
  }
  return ws.n;
}

// The first `count` of eight samples (0..8); the rest read as 0 without
// touching memory past them.
__attribute__((target("avx2"), always_inline)) inline Lanes8 load8_first(const float* p, std::int32_t count,
                                                                         Ints8& mask) noexcept {
  const Ints8 lane{0, 1, 2, 3, 4, 5, 6, 7};
  mask = lane < count;
  return reinterpret_cast<Lanes8>(_mm256_maskload_ps(p, reinterpret_cast<__m256i>(mask)));
}

// The weights of taps 0-3 and of taps 4-7, each doubled in place, from a
// round's weights in the lane order of kPaired.
template <bool kPaired>
__attribute__((target("avx2"), always_inline)) inline void doubled8(Lanes8 wt, Lanes8& first,
                                                                    Lanes8& second) noexcept {
  if constexpr (kPaired) {
    first = __builtin_shufflevector(wt, wt, 0, 0, 1, 1, 4, 4, 5, 5);
    second = __builtin_shufflevector(wt, wt, 2, 2, 3, 3, 6, 6, 7, 7);
  } else {
    first = __builtin_shufflevector(wt, wt, 0, 0, 1, 1, 2, 2, 3, 3);
    second = __builtin_shufflevector(wt, wt, 4, 4, 5, 5, 6, 6, 7, 7);
  }
}

// A two-channel read, eight taps a round: their weights as above, kept in
// registers, then the sixteen samples in two loads against the weights
// doubled in place. The one eight-lane sum holds what the four-wide form
// keeps in two (lanes 0-3 and 4-7), tap for tap in the same order, so both
// give the same bits. Past the last whole round the lanes of missing taps
// keep their sums as they are.
template <bool kRows>
__attribute__((target("avx2"))) StereoRead sinc_pair_avx2(const float* table, const WeightSetup ws,
                                                          const float* data, float cf) noexcept {
  constexpr bool kPaired = !kRows;
  Lanes8 acc{};
  Lanes8 offset = first_offsets8<kPaired>(ws);
  std::size_t j = 0;
  for (; j + 8 <= ws.n; j += 8, offset += 8.0F) {
    Lanes8 w0;
    Lanes8 w1;
    doubled8<kPaired>(weights8<kRows, kPaired>(table, ws, j, offset), w0, w1);
    acc += load8(data + 2 * j) * w0;
    acc += load8(data + 2 * j + 8) * w1;
  }
  if (j < ws.n) {
    Lanes8 w0;
    Lanes8 w1;
    doubled8<kPaired>(weights8<kRows, kPaired>(table, ws, j, offset), w0, w1);
    const auto count = static_cast<std::int32_t>(2 * (ws.n - j));  // 2..14 samples left
    Ints8 m0;
    Ints8 m1;
    const Lanes8 d0 = load8_first(data + 2 * j, std::min(count, 8), m0);
    const Lanes8 d1 = load8_first(data + 2 * j + 8, std::max(count - 8, 0), m1);
    acc = m0 ? acc + d0 * w0 : acc;
    acc = m1 ? acc + d1 * w1 : acc;
  }
  return {cf * ((acc[0] + acc[2]) + (acc[4] + acc[6])), cf * ((acc[1] + acc[3]) + (acc[5] + acc[7]))};
}

// A mono read the same way: tap j in lane j % 8.
template <bool kRows>
__attribute__((target("avx2"))) float sinc_mono_avx2(const float* table, const WeightSetup ws, const float* data,
                                                     float cf) noexcept {
  Lanes8 acc{};
  Lanes8 offset = first_offsets8(ws);
  std::size_t j = 0;
  for (; j + 8 <= ws.n; j += 8, offset += 8.0F) acc += load8(data + j) * weights8<kRows>(table, ws, j, offset);
  if (j < ws.n) {
    const Lanes8 wt = weights8<kRows>(table, ws, j, offset);
    Ints8 m;
    const Lanes8 d = load8_first(data + j, static_cast<std::int32_t>(ws.n - j), m);
    acc = m ? acc + d * wt : acc;
  }
  const Lanes4 s = __builtin_shufflevector(acc, acc, 0, 1, 2, 3) + __builtin_shufflevector(acc, acc, 4, 5, 6, 7);
  return cf * ((s[0] + s[1]) + (s[2] + s[3]));
}

const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
std::atomic<bool> four_wide_forced{false};

bool wide() noexcept { return kHasAvx2 && !four_wide_forced.load(std::memory_order_relaxed); }

std::size_t kernel_weights(const float* table, double position, const TapRange& r, float* w) noexcept {
  const WeightSetup ws = weight_setup(position, r, table);
  if (!wide()) return kernel_weights_sse(table, ws, w);
  return ws.rows != nullptr ? kernel_weights_avx2<true>(table, ws, w) : kernel_weights_avx2<false>(table, ws, w);
}

// A whole position at a speed of 1 or less: every other tap's weight is
// the table at a whole crossing, tiny, so when the sample's own term
// outweighs all of them (see kWholeReadTapBound) every float sum the taps
// would form rounds back to that term, and the read is the term itself.
// The margin's 2^26 leaves the rest below a quarter of the term's last
// bit, so no addition on the way can round away from it. Only for samples
// known to hold numbers (an infinity or NaN would carry through the taps).
constexpr float kWholeReadMargin = kWholeReadTapBound * 67108864.0F;

[[gnu::always_inline]] inline bool whole_position(const DecodedAudio& sample, double position, float speed) noexcept {
  // position is within 0..frames here, so the truncation is its floor.
  return sample.samples_bounded && speed <= 1.0F &&
         static_cast<double>(static_cast<std::int64_t>(position)) == position;
}

// The largest magnitude of `count` samples from `p`, eight at a time.
float peak_of(const float* p, std::size_t count) noexcept {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 m0 = _mm_setzero_ps();
  __m128 m1 = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    m0 = _mm_max_ps(m0, _mm_and_ps(_mm_loadu_ps(p + i), magnitude));
    m1 = _mm_max_ps(m1, _mm_and_ps(_mm_loadu_ps(p + i + 4), magnitude));
  }
  alignas(16) float m[4];
  _mm_store_ps(m, _mm_max_ps(m0, m1));
  float peak = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  for (; i < count; ++i) peak = std::max(peak, std::abs(p[i]));
  return peak;
}

// The centre term of a whole read, when it decides the sum alone; `peak`
// is the largest magnitude among the samples of every tap the read takes.
bool whole_term(float value, float centre, float peak, float& term) noexcept {
  term = value * centre;
  const float m = std::abs(term);
  return m >= std::numeric_limits<float>::min() && m > peak * kWholeReadMargin;
}

[[gnu::always_inline]] inline StereoRead sinc_pair(const DecodedAudio& sample, double position, float speed,
                                                   const float* table, std::int64_t frames,
                                                   std::size_t stride) noexcept {
  const TapRange r = taps_of(position, speed, frames);
  if (r.last < r.first) return {};
  const float* data = sample.samples.data() + static_cast<std::size_t>(r.first) * stride;
  if (stride == 2 && whole_position(sample, position, speed)) {
    const float* frame = sample.samples.data() + static_cast<std::size_t>(position) * 2;
    const float peak = peak_of(data, static_cast<std::size_t>(r.last - r.first + 1) * 2);
    StereoRead own;
    if (whole_term(frame[0], table[0], peak, own.left) && whole_term(frame[1], table[0], peak, own.right)) {
      return own;
    }
  }
  const auto cf = static_cast<float>(r.cf);
  if (stride == 2 && wide()) {
    const WeightSetup ws = weight_setup(position, r, table);
    return ws.rows != nullptr ? sinc_pair_avx2<true>(table, ws, data, cf) : sinc_pair_avx2<false>(table, ws, data, cf);
  }
  alignas(16) float w[kMaxTaps];
  const std::size_t n = kernel_weights(table, position, r, w);
  Lanes4 a0{};
  Lanes4 a1{};
  std::size_t j = 0;
  if (stride == 2) {
    for (; j + 4 <= n; j += 4) {
      const Lanes4 wv = load4(w + j);
      a0 += load4(data + 2 * j) * __builtin_shufflevector(wv, wv, 0, 0, 1, 1);
      a1 += load4(data + 2 * j + 4) * __builtin_shufflevector(wv, wv, 2, 2, 3, 3);
    }
  }
  for (; j < n; ++j) {
    const float* frame = data + j * stride;
    Lanes4& a = (j & 2U) != 0 ? a1 : a0;
    const std::size_t lane = 2 * (j & 1U);
    a[lane] += frame[0] * w[j];
    a[lane + 1] += frame[1] * w[j];
  }
  return {cf * ((a0[0] + a0[2]) + (a1[0] + a1[2])), cf * ((a0[1] + a0[3]) + (a1[1] + a1[3]))};
}

float sinc_mono(const DecodedAudio& sample, double position, float speed, const float* table,
                std::int64_t frames) noexcept {
  const TapRange r = taps_of(position, speed, frames);
  if (r.last < r.first) return 0.0F;
  const float* data = sample.samples.data() + static_cast<std::size_t>(r.first);
  if (whole_position(sample, position, speed)) {
    float own = 0.0F;
    const float peak = peak_of(data, static_cast<std::size_t>(r.last - r.first + 1));
    if (whole_term(sample.samples[static_cast<std::size_t>(position)], table[0], peak, own)) return own;
  }
  const auto cf = static_cast<float>(r.cf);
  if (wide()) {
    const WeightSetup ws = weight_setup(position, r, table);
    return ws.rows != nullptr ? sinc_mono_avx2<true>(table, ws, data, cf) : sinc_mono_avx2<false>(table, ws, data, cf);
  }
  alignas(16) float w[kMaxTaps];
  const std::size_t n = kernel_weights(table, position, r, w);
  Lanes4 a0{};
  Lanes4 a1{};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    a0 += load4(data + j) * load4(w + j);
    a1 += load4(data + j + 4) * load4(w + j + 4);
  }
  for (; j < n; ++j) {
    Lanes4& a = (j & 4U) != 0 ? a1 : a0;
    a[j & 3U] += data[j] * w[j];
  }
  const Lanes4 s = a0 + a1;
  return cf * ((s[0] + s[1]) + (s[2] + s[3]));
}

}  // namespace

float read_sample_with_table(const DecodedAudio& sample, double position, int channel, float speed,
                             const float* table) noexcept {
  const std::size_t stride = channels_of(sample);
  const std::int64_t frames = readable_frames_of(sample, stride);
  if (outside(position, frames)) return 0.0F;
  const std::size_t ch = stride >= 2 && channel == 1 ? 1 : 0;
  if (table == nullptr) {
    const auto i = static_cast<std::int64_t>(std::floor(position));
    const auto x = static_cast<float>(position - static_cast<double>(i));
    const float ym1 = cubic_point(sample, i - 1, stride, ch, frames);
    const float y0 = cubic_point(sample, i, stride, ch, frames);
    const float y1 = cubic_point(sample, i + 1, stride, ch, frames);
    const float y2 = cubic_point(sample, i + 2, stride, ch, frames);
    const float c1 = (y1 - ym1) / 2.0F;
    const float c2 = ym1 - 2.5F * y0 + 2.0F * y1 - y2 / 2.0F;
    const float c3 = 1.5F * (y0 - y1) + (y2 - ym1) / 2.0F;
    return ((c3 * x + c2) * x + c1) * x + y0;
  }
  if (stride < 2) return sinc_mono(sample, position, speed, table, frames);
  // One channel of a multi-channel sample: the pair's own sums, so a single
  // read and a pair read agree to the bit.
  const StereoRead pair = sinc_pair(sample, position, speed, table, frames, stride);
  return ch == 0 ? pair.left : pair.right;
}

float read_sample_interpolated(const DecodedAudio& sample, double position, int channel, float speed) noexcept {
  return read_sample_with_table(sample, position, channel, speed, sampler_sinc_table());
}

StereoRead read_sample_pair(const DecodedAudio& sample, double position, float speed, const float* table) noexcept {
  const std::size_t stride = channels_of(sample);
  const std::int64_t frames = readable_frames_of(sample, stride);
  if (table == nullptr) return detail::cubic_pair(sample.samples.data(), stride, frames, position);
  if (outside(position, frames)) return {};
  if (stride < 2) {
    const float left = sinc_mono(sample, position, speed, table, frames);
    return {left, left};
  }
  return sinc_pair(sample, position, speed, table, frames, stride);
}

void select_sinc_kernel_for_tests(SincKernelPath path) noexcept {
  four_wide_forced.store(path == SincKernelPath::FourWide, std::memory_order_relaxed);
}

}  // namespace kv::audio
