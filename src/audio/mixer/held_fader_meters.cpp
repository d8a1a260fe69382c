#include "audio/mixer/held_fader_meters.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/silence.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/simd/avx2_transpose.hpp"
#endif

namespace kv::audio {

namespace {

// Silence through finite gains of positive sign gives +0 products: every
// meter reads +0 and the output is silence, without the loop. Any other
// gain (a phase flip makes -0) takes the loop. True when the block was
// silent and is done.
bool held_silence_rt(TrackStrip& s, std::uint32_t n, float gl, float gr) noexcept {
  const auto plus_finite = [](float g) { return std::isfinite(g) && !std::signbit(g); };
  if (!plus_finite(gl) || !plus_finite(gr)) return false;
  // A playing strip shows it in its first frames: those first, so that only
  // a quiet block pays for reading the whole of both channels.
  const std::uint32_t head = std::min<std::uint32_t>(n, 16);
  const float* l = s.in_l.data();
  const float* r = s.in_r.data();
  if (!dsp::all_plus_zero(l, head) || !dsp::all_plus_zero(r, head) || !dsp::all_plus_zero(l + head, n - head) ||
      !dsp::all_plus_zero(r + head, n - head)) {
    return false;
  }
  std::fill_n(s.post_l.data(), n, 0.0F);
  std::fill_n(s.post_r.data(), n, 0.0F);
  StripMeters& m = s.meters;
  m.peak_l = m.peak_r = m.rms_l = m.rms_r = 0.0F;
  m.post_peak_l = m.post_peak_r = m.post_rms_l = m.post_rms_r = 0.0F;
  return true;
}

// The block's peaks and sums of squares, before and after the fader.
struct HeldMeterSums {
  float peak_l = 0.0F, peak_r = 0.0F, sum_l = 0.0F, sum_r = 0.0F;
  float post_peak_l = 0.0F, post_peak_r = 0.0F, post_sum_l = 0.0F, post_sum_r = 0.0F;
};

void store_held_meters(StripMeters& m, const HeldMeterSums& v, std::uint32_t n) noexcept {
  const float frames = static_cast<float>(n);
  m.peak_l = v.peak_l;
  m.peak_r = v.peak_r;
  m.rms_l = n == 0 ? 0.0F : std::sqrt(v.sum_l / frames);
  m.rms_r = n == 0 ? 0.0F : std::sqrt(v.sum_r / frames);
  m.post_peak_l = v.post_peak_l;
  m.post_peak_r = v.post_peak_r;
  m.post_rms_l = n == 0 ? 0.0F : std::sqrt(v.post_sum_l / frames);
  m.post_rms_r = n == 0 ? 0.0F : std::sqrt(v.post_sum_r / frames);
}

// The meter loop of one strip: each sum and peak taken frame after frame as
// the separate meter passes take them, their latencies overlapping.
void held_loop_rt(TrackStrip& s, std::uint32_t n, float gl, float gr) noexcept {
  const float* in_l = s.in_l.data();
  const float* in_r = s.in_r.data();
  float* out_l = s.post_l.data();
  float* out_r = s.post_r.data();
  float pl = 0.0F, pr = 0.0F, sl = 0.0F, sr = 0.0F;
  float ql = 0.0F, qr = 0.0F, tl = 0.0F, tr = 0.0F;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float l = in_l[i];
    const float r = in_r[i];
    const float a = std::fabs(l);
    const float b = std::fabs(r);
    if (a > pl) pl = a;
    if (b > pr) pr = b;
    sl += l * l;
    sr += r * r;
    const float ol = l * gl;
    const float orr = r * gr;
    out_l[i] = ol;
    out_r[i] = orr;
    const float c = std::fabs(ol);
    const float d = std::fabs(orr);
    if (c > ql) ql = c;
    if (d > qr) qr = d;
    tl += ol * ol;
    tr += orr * orr;
  }
  store_held_meters(s.meters, HeldMeterSums{pl, pr, sl, sr, ql, qr, tl, tr}, n);
}

#if defined(__x86_64__)
constexpr std::size_t kHeldLanes = 4;

// Up to four strips in the lanes of one register set, lane k strip k:
// four frames of each strip are loaded and turned so that one register
// holds one frame of every strip, then added into the sums frame by frame.
// A lane with no strip of its own repeats the first strip (the same
// products to the same place) and its meters are dropped.
void held_lanes_rt(const HeldFaderRun* runs, std::size_t count, std::uint32_t n) noexcept {
  std::array<const float*, kHeldLanes> il{}, ir{};
  std::array<float*, kHeldLanes> ol{}, orr{};
  alignas(16) std::array<float, kHeldLanes> gl{}, gr{};
  for (std::size_t k = 0; k < kHeldLanes; ++k) {
    const HeldFaderRun& run = runs[k < count ? k : 0];
    il[k] = run.strip->in_l.data();
    ir[k] = run.strip->in_r.data();
    ol[k] = run.strip->post_l.data();
    orr[k] = run.strip->post_r.data();
    gl[k] = run.gain_left;
    gr[k] = run.gain_right;
  }
  const __m128 glv = _mm_load_ps(gl.data());
  const __m128 grv = _mm_load_ps(gr.data());
  const __m128 gl0 = _mm_set1_ps(gl[0]), gl1 = _mm_set1_ps(gl[1]), gl2 = _mm_set1_ps(gl[2]),
               gl3 = _mm_set1_ps(gl[3]);
  const __m128 gr0 = _mm_set1_ps(gr[0]), gr1 = _mm_set1_ps(gr[1]), gr2 = _mm_set1_ps(gr[2]),
               gr3 = _mm_set1_ps(gr[3]);
  // acc + x with acc as the first operand, as the one-strip loop adds: when
  // both are NaNs the first one's bits come through, and the compiler would
  // otherwise feel free to swap the operands of the vector add.
  const auto accumulate = [](__m128 acc, __m128 x) {
    asm("addps %1, %0" : "+x"(acc) : "x"(x));
    return acc;
  };
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 pl = _mm_setzero_ps(), pr = pl, sl = pl, sr = pl, ql = pl, qr = pl, tl = pl, tr = pl;
  // max(x, peak) is x > peak ? x : peak, as the scalar test: a NaN never
  // becomes the peak.
  const auto frame = [&](__m128 l, __m128 r) {
    pl = _mm_max_ps(_mm_and_ps(l, magnitude), pl);
    pr = _mm_max_ps(_mm_and_ps(r, magnitude), pr);
    sl = accumulate(sl, _mm_mul_ps(l, l));
    sr = accumulate(sr, _mm_mul_ps(r, r));
    const __m128 a = _mm_mul_ps(l, glv);
    const __m128 b = _mm_mul_ps(r, grv);
    ql = _mm_max_ps(_mm_and_ps(a, magnitude), ql);
    qr = _mm_max_ps(_mm_and_ps(b, magnitude), qr);
    tl = accumulate(tl, _mm_mul_ps(a, a));
    tr = accumulate(tr, _mm_mul_ps(b, b));
  };
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 l0 = _mm_loadu_ps(il[0] + i), l1 = _mm_loadu_ps(il[1] + i);
    __m128 l2 = _mm_loadu_ps(il[2] + i), l3 = _mm_loadu_ps(il[3] + i);
    __m128 r0 = _mm_loadu_ps(ir[0] + i), r1 = _mm_loadu_ps(ir[1] + i);
    __m128 r2 = _mm_loadu_ps(ir[2] + i), r3 = _mm_loadu_ps(ir[3] + i);
    _mm_storeu_ps(ol[0] + i, _mm_mul_ps(l0, gl0));
    _mm_storeu_ps(ol[1] + i, _mm_mul_ps(l1, gl1));
    _mm_storeu_ps(ol[2] + i, _mm_mul_ps(l2, gl2));
    _mm_storeu_ps(ol[3] + i, _mm_mul_ps(l3, gl3));
    _mm_storeu_ps(orr[0] + i, _mm_mul_ps(r0, gr0));
    _mm_storeu_ps(orr[1] + i, _mm_mul_ps(r1, gr1));
    _mm_storeu_ps(orr[2] + i, _mm_mul_ps(r2, gr2));
    _mm_storeu_ps(orr[3] + i, _mm_mul_ps(r3, gr3));
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    frame(l0, r0);
    frame(l1, r1);
    frame(l2, r2);
    frame(l3, r3);
  }
  for (; i < n; ++i) {
    const __m128 l = _mm_setr_ps(il[0][i], il[1][i], il[2][i], il[3][i]);
    const __m128 r = _mm_setr_ps(ir[0][i], ir[1][i], ir[2][i], ir[3][i]);
    alignas(16) std::array<float, kHeldLanes> pl_out{}, pr_out{};
    _mm_store_ps(pl_out.data(), _mm_mul_ps(l, glv));
    _mm_store_ps(pr_out.data(), _mm_mul_ps(r, grv));
    for (std::size_t k = 0; k < kHeldLanes; ++k) {
      ol[k][i] = pl_out[k];
      orr[k][i] = pr_out[k];
    }
    frame(l, r);
  }
  alignas(16) std::array<std::array<float, kHeldLanes>, 8> v{};
  _mm_store_ps(v[0].data(), pl);
  _mm_store_ps(v[1].data(), pr);
  _mm_store_ps(v[2].data(), sl);
  _mm_store_ps(v[3].data(), sr);
  _mm_store_ps(v[4].data(), ql);
  _mm_store_ps(v[5].data(), qr);
  _mm_store_ps(v[6].data(), tl);
  _mm_store_ps(v[7].data(), tr);
  for (std::size_t k = 0; k < count; ++k) {
    const HeldMeterSums sums{v[0][k], v[1][k], v[2][k], v[3][k], v[4][k], v[5][k], v[6][k], v[7][k]};
    store_held_meters(runs[k].strip->meters, sums, n);
  }
}

// The same with eight strips in the lanes of the AVX registers, eight
// frames of each turned at a time. Only the wider encodings of the same
// operations: no fused multiply-add is formed.
constexpr std::size_t kHeldWideLanes = 8;
const bool kHeldHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

// acc + x with acc as the first operand (see held_lanes_rt).
__attribute__((target("avx2"), always_inline)) inline __m256 held_accumulate8(__m256 acc, __m256 x) noexcept {
  asm("vaddps %1, %0, %0" : "+x"(acc) : "x"(x));
  return acc;
}

// One channel of eight strips: its products stored and, per lane, its peak
// and sum of squares before and after the fader. One channel at a time
// keeps the eight turned rows, the four sums and the constants in
// registers.
struct HeldWideChannel {
  std::array<const float*, 8> in{};
  std::array<float*, 8> out{};
  alignas(32) std::array<float, 8> gain{};
};

// Per lane: peak, sum of squares, post-fader peak, post-fader sum.
struct HeldWideMeters {
  alignas(32) std::array<std::array<float, 8>, 4> lanes{};
};

__attribute__((target("avx2"))) void held_wide_channel_rt(const HeldWideChannel& c, std::uint32_t n,
                                                          HeldWideMeters& meters) noexcept {
  const __m256 gains = _mm256_load_ps(c.gain.data());
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 peak = _mm256_setzero_ps(), sum = peak, post_peak = peak, post_sum = peak;
  const auto frame = [&](__m256 x) __attribute__((target("avx2"), always_inline)) {
    peak = _mm256_max_ps(_mm256_and_ps(x, magnitude), peak);
    sum = held_accumulate8(sum, _mm256_mul_ps(x, x));
    const __m256 y = _mm256_mul_ps(x, gains);
    post_peak = _mm256_max_ps(_mm256_and_ps(y, magnitude), post_peak);
    post_sum = held_accumulate8(post_sum, _mm256_mul_ps(y, y));
  };
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x[8];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      x[k] = _mm256_loadu_ps(c.in[k] + i);
      _mm256_storeu_ps(c.out[k] + i, _mm256_mul_ps(x[k], _mm256_set1_ps(c.gain[k])));
    }
    dsp::detail::transpose8(x);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) frame(x[j]);
  }
  for (; i < n; ++i) {
    const auto& p = c.in;
    const __m256 x = _mm256_setr_ps(p[0][i], p[1][i], p[2][i], p[3][i], p[4][i], p[5][i], p[6][i], p[7][i]);
    alignas(32) std::array<float, 8> y{};
    _mm256_store_ps(y.data(), _mm256_mul_ps(x, gains));
    for (std::size_t k = 0; k < 8; ++k) c.out[k][i] = y[k];
    frame(x);
  }
  _mm256_store_ps(meters.lanes[0].data(), peak);
  _mm256_store_ps(meters.lanes[1].data(), sum);
  _mm256_store_ps(meters.lanes[2].data(), post_peak);
  _mm256_store_ps(meters.lanes[3].data(), post_sum);
}

// The same with eight strips in the lanes of the AVX registers, eight
// frames of each turned at a time, a channel at a time. Only the wider
// encodings of the same operations: no fused multiply-add is formed.
void held_wide_lanes_rt(const HeldFaderRun* runs, std::size_t count, std::uint32_t n) noexcept {
  HeldWideChannel left, right;
  for (std::size_t k = 0; k < kHeldWideLanes; ++k) {
    const HeldFaderRun& run = runs[k < count ? k : 0];
    left.in[k] = run.strip->in_l.data();
    right.in[k] = run.strip->in_r.data();
    left.out[k] = run.strip->post_l.data();
    right.out[k] = run.strip->post_r.data();
    left.gain[k] = run.gain_left;
    right.gain[k] = run.gain_right;
  }
  HeldWideMeters l, r;
  held_wide_channel_rt(left, n, l);
  held_wide_channel_rt(right, n, r);
  for (std::size_t k = 0; k < count; ++k) {
    const HeldMeterSums sums{l.lanes[0][k], r.lanes[0][k], l.lanes[1][k], r.lanes[1][k],
                             l.lanes[2][k], r.lanes[2][k], l.lanes[3][k], r.lanes[3][k]};
    store_held_meters(runs[k].strip->meters, sums, n);
  }
}

// A group of strips on the widest lanes the machine has that it fills.
void held_group_rt(const HeldFaderRun* runs, std::size_t count, std::uint32_t n) noexcept {
  if (count == 1) {
    held_loop_rt(*runs[0].strip, n, runs[0].gain_left, runs[0].gain_right);
  } else if (count <= kHeldLanes) {
    held_lanes_rt(runs, count, n);
  } else {
    held_wide_lanes_rt(runs, count, n);
  }
}

std::size_t held_group_size() noexcept { return kHeldHasAvx2 ? kHeldWideLanes : kHeldLanes; }
#else
std::size_t held_group_size() noexcept { return 1; }

void held_group_rt(const HeldFaderRun* runs, std::size_t, std::uint32_t n) noexcept {
  held_loop_rt(*runs[0].strip, n, runs[0].gain_left, runs[0].gain_right);
}
#endif

}  // namespace

void held_fader_and_meters_rt(TrackStrip& s, std::uint32_t n, float gl, float gr) noexcept {
  if (held_silence_rt(s, n, gl, gr)) return;
  held_loop_rt(s, n, gl, gr);
}

void held_faders_and_meters_rt(std::span<const HeldFaderRun> runs, std::uint32_t n) noexcept {
  std::array<HeldFaderRun, 8> lanes{};
  const std::size_t group = std::min(held_group_size(), lanes.size());
  std::size_t count = 0;
  for (const HeldFaderRun& run : runs) {
    if (run.strip == nullptr || held_silence_rt(*run.strip, n, run.gain_left, run.gain_right)) continue;
    lanes[count++] = run;
    if (count == group) {
      held_group_rt(lanes.data(), count, n);
      count = 0;
    }
  }
  // A lone strip keeps the one-strip loop: a register set for one lane
  // costs more than it overlaps.
  if (count > 0) held_group_rt(lanes.data(), count, n);
}

}  // namespace kv::audio
