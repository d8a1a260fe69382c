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
// Strips per lane set: four in SSE registers, eight in AVX ones when the
// machine has AVX2.
constexpr std::size_t kHeldLanes = 4;
constexpr std::size_t kHeldWideLanes = 8;
const bool kHeldHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

// acc + x with acc as the first operand, as the one-strip loop adds: when
// both are NaNs the first one's bits come through, and the compiler would
// otherwise feel free to swap the operands of the vector add.
inline __m128 held_accumulate4(__m128 acc, __m128 x) noexcept {
  asm("addps %1, %0" : "+x"(acc) : "x"(x));
  return acc;
}

// One channel of the strips in a lane set: the ends of the strips' buffers
// and the gains, lane k strip k.
template <std::size_t Lanes>
struct HeldLaneChannel {
  std::array<const float*, Lanes> in{};
  std::array<float*, Lanes> out{};
  alignas(32) std::array<float, Lanes> gain{};
};

// Per lane: peak, sum of squares, post-fader peak, post-fader sum.
template <std::size_t Lanes>
struct HeldLaneMeters {
  alignas(32) std::array<std::array<float, Lanes>, 4> lanes{};
};

// One channel of up to four strips: four frames of each strip are loaded
// and turned so that one register holds one frame of every strip, then
// added into the sums frame by frame. One channel at a time keeps the
// turned rows, the four sums and the constants in registers.
void held_channel_rt(const HeldLaneChannel<kHeldLanes>& c, std::uint32_t n, HeldLaneMeters<kHeldLanes>& meters) noexcept {
  const __m128 gains = _mm_load_ps(c.gain.data());
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 peak = _mm_setzero_ps(), sum = peak, post_peak = peak, post_sum = peak;
  // max(x, peak) is x > peak ? x : peak, as the scalar test: a NaN never
  // becomes the peak.
  const auto frame = [&](__m128 x) {
    peak = _mm_max_ps(_mm_and_ps(x, magnitude), peak);
    sum = held_accumulate4(sum, _mm_mul_ps(x, x));
    const __m128 y = _mm_mul_ps(x, gains);
    post_peak = _mm_max_ps(_mm_and_ps(y, magnitude), post_peak);
    post_sum = held_accumulate4(post_sum, _mm_mul_ps(y, y));
  };
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 x0 = _mm_loadu_ps(c.in[0] + i), x1 = _mm_loadu_ps(c.in[1] + i);
    __m128 x2 = _mm_loadu_ps(c.in[2] + i), x3 = _mm_loadu_ps(c.in[3] + i);
    _mm_storeu_ps(c.out[0] + i, _mm_mul_ps(x0, _mm_set1_ps(c.gain[0])));
    _mm_storeu_ps(c.out[1] + i, _mm_mul_ps(x1, _mm_set1_ps(c.gain[1])));
    _mm_storeu_ps(c.out[2] + i, _mm_mul_ps(x2, _mm_set1_ps(c.gain[2])));
    _mm_storeu_ps(c.out[3] + i, _mm_mul_ps(x3, _mm_set1_ps(c.gain[3])));
    _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
    frame(x0);
    frame(x1);
    frame(x2);
    frame(x3);
  }
  for (; i < n; ++i) {
    const __m128 x = _mm_setr_ps(c.in[0][i], c.in[1][i], c.in[2][i], c.in[3][i]);
    alignas(16) std::array<float, kHeldLanes> y{};
    _mm_store_ps(y.data(), _mm_mul_ps(x, gains));
    for (std::size_t k = 0; k < kHeldLanes; ++k) c.out[k][i] = y[k];
    frame(x);
  }
  _mm_store_ps(meters.lanes[0].data(), peak);
  _mm_store_ps(meters.lanes[1].data(), sum);
  _mm_store_ps(meters.lanes[2].data(), post_peak);
  _mm_store_ps(meters.lanes[3].data(), post_sum);
}

// Each channel of the runs' strips through `channel`, lane k strip k. A
// lane with no strip of its own repeats the first strip (the same products
// to the same place) and its meters are dropped.
template <std::size_t Lanes, typename Channel>
void held_lane_set_rt(const HeldFaderRun* runs, std::size_t count, std::uint32_t n, Channel channel) noexcept {
  HeldLaneChannel<Lanes> left, right;
  for (std::size_t k = 0; k < Lanes; ++k) {
    const HeldFaderRun& run = runs[k < count ? k : 0];
    left.in[k] = run.strip->in_l.data();
    right.in[k] = run.strip->in_r.data();
    left.out[k] = run.strip->post_l.data();
    right.out[k] = run.strip->post_r.data();
    left.gain[k] = run.gain_left;
    right.gain[k] = run.gain_right;
  }
  HeldLaneMeters<Lanes> l, r;
  channel(left, n, l);
  channel(right, n, r);
  for (std::size_t k = 0; k < count; ++k) {
    const HeldMeterSums sums{l.lanes[0][k], r.lanes[0][k], l.lanes[1][k], r.lanes[1][k],
                             l.lanes[2][k], r.lanes[2][k], l.lanes[3][k], r.lanes[3][k]};
    store_held_meters(runs[k].strip->meters, sums, n);
  }
}

// held_accumulate4 on eight lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 held_accumulate8(__m256 acc, __m256 x) noexcept {
  asm("vaddps %1, %0, %0" : "+x"(acc) : "x"(x));
  return acc;
}

// held_channel_rt on eight strips in the lanes of the AVX registers, eight
// frames of each turned at a time. Only the wider encodings of the same
// operations: no fused multiply-add is formed.
__attribute__((target("avx2"))) void held_wide_channel_rt(const HeldLaneChannel<kHeldWideLanes>& c, std::uint32_t n,
                                                          HeldLaneMeters<kHeldWideLanes>& meters) noexcept {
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

// A group of strips on the widest lanes the machine has that it fills.
void held_group_rt(const HeldFaderRun* runs, std::size_t count, std::uint32_t n) noexcept {
  if (count == 1) {
    held_loop_rt(*runs[0].strip, n, runs[0].gain_left, runs[0].gain_right);
  } else if (count <= kHeldLanes) {
    held_lane_set_rt<kHeldLanes>(runs, count, n, held_channel_rt);
  } else {
    held_lane_set_rt<kHeldWideLanes>(runs, count, n, held_wide_channel_rt);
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
