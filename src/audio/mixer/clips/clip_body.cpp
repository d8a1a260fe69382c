// A clip's body between its fades, where every frame lies inside the clip
// and the source: its frames added with their bounds work done once, eight
// at a time on AVX2.
#include "audio/mixer/clips/clip_player.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "audio/mixer/clips/catmull_rom.hpp"

namespace kv::audio {

namespace {

using detail::catmull_rom;

constexpr std::uint32_t kNegativeZero = 0x80000000U;

// A source is far larger than any cache and its frames are met once, a
// block's worth per clip at a time, each block starting on lines the
// hardware has not seen coming. Asking for the next block's stretch now
// (the span just read, continued at the same pace) lets those lines arrive
// while the rest of this block is mixed. A hint only: nothing is read.
void prefetch_next_read(const AudioClipPlayer& p, std::span<const double> sample_times, std::size_t first,
                        std::size_t end) noexcept {
  if (end <= first) return;
  const DecodedAudio& src = *p.source;
  const double rate = static_cast<double>(src.sample_rate);
  auto frame_at = [&](std::size_t i) {
    return rate * ((sample_times[i] - p.start_secs) * p.rate + p.source_offset_secs);
  };
  const double from = frame_at(end - 1) + 3.0;  // past the last frame the span's interpolation read
  // A fast read skips most of a long stretch: no more than a few frames per
  // output frame are asked for.
  const double to = from + std::min(frame_at(end - 1) - frame_at(first), 4.0 * static_cast<double>(end - first)) + 1.0;
  const double frames = static_cast<double>(readable_frames(src));
  if (!(from >= 0.0 && from < frames && to > from)) return;
  const std::size_t c = channels_of(src);
  const char* at = reinterpret_cast<const char*>(src.samples.data() + static_cast<std::size_t>(from) * c);
  const char* stop = reinterpret_cast<const char*>(src.samples.data() + static_cast<std::size_t>(std::min(to, frames)) * c);
  for (; at < stop; at += 64) __builtin_prefetch(at);
}

// The body between the fades, where every frame lies inside the clip and
// the source and the gain is the clip's own: the same samples as
// read_clip_frame, with its bounds work done once. A position inside the
// source is never negative, so truncation is its floor; away from the
// source's first and last frames no index needs clamping. On a
// whole-sample position (rate 1 at the engine's rate keeps them whole) the
// interpolation is skipped: with u = 0 the polynomial gives its middle
// sample exactly when no term can overflow (samples within +-1e30) and that
// sample is not -0 (the one value the added zero products turn into +0).
//
// `Channels` is the source's channel count, a constant for stereo and mono
// sources (the common cases) so their frame addressing needs no
// multiplications; `Whole` is whether the source is bounded as above. Both
// only shape the code: every frame is computed alike.
template <class Channels>
struct ClipBodyRead {
  const DecodedAudio* src;
  const double* times;
  const float* s;
  std::int64_t frames;
  Channels c;
  double rate;
  double start;
  double speed;
  double offset;
  float gain;
  float* out_l;
  float* out_r;
};

template <class Channels>
ClipBodyRead<Channels> clip_body_read(const AudioClipPlayer& p, std::span<const double> sample_times,
                                      std::span<float> left, std::span<float> right, Channels channels) noexcept {
  const DecodedAudio& src = *p.source;
  return {&src,
          sample_times.data(),
          src.samples.data(),
          static_cast<std::int64_t>(std::min<std::uint64_t>(readable_frames(src), INT64_MAX)),
          channels,
          static_cast<double>(src.sample_rate),
          p.start_secs,
          p.rate,
          p.source_offset_secs,
          p.gain,
          left.data(),
          right.data()};
}

template <class Channels>
[[gnu::always_inline]] inline double body_position(const ClipBodyRead<Channels>& b, std::size_t i) noexcept {
  return b.rate * ((b.times[i] - b.start) * b.speed + b.offset);
}

// Frame i at its source position x.
template <bool Whole, class Channels>
[[gnu::always_inline]] inline void add_clip_body_frame_rt(const ClipBodyRead<Channels>& b, std::size_t i,
                                                          double x) noexcept {
  const std::size_t c = b.c;
  const std::size_t rc = c >= 2 ? 1 : 0;
  const auto k = static_cast<std::int64_t>(x);
  StereoFrame f;
  if (k >= 1 && k + 2 < b.frames) {
    const float* a = b.s + static_cast<std::size_t>(k - 1) * c;
    const double frac = x - static_cast<double>(k);
    const float l1 = a[c];
    const float r1 = a[c + rc];
    if (Whole && frac == 0.0 && std::bit_cast<std::uint32_t>(l1) != kNegativeZero &&
        std::bit_cast<std::uint32_t>(r1) != kNegativeZero) {
      f = {l1, r1};
    } else {
      const auto u = static_cast<float>(frac);
      f = {catmull_rom(a[0], l1, a[2 * c], a[3 * c], u), catmull_rom(a[rc], r1, a[2 * c + rc], a[3 * c + rc], u)};
    }
  } else {
    f = read_clip_frame(*b.src, x);
  }
  b.out_l[i] += f.left * b.gain;
  b.out_r[i] += f.right * b.gain;
}

template <bool Whole, class Channels>
void add_clip_body_frames_rt(const ClipBodyRead<Channels>& b, std::size_t first, std::size_t end) noexcept {
  for (std::size_t i = first; i < end; ++i) add_clip_body_frame_rt<Whole>(b, i, body_position(b, i));
}

#if defined(__x86_64__)
// Eight frames at a time for a bounded stereo or mono source, where the
// processor has AVX2: the eight positions computed side by side (the same
// double operations, in the same order, as the frame read; the target adds
// no fused multiply-add), and each frame whose position is the whole frame
// base + j (its lane j, base the nearest whole frame to the first
// position) taken from one run of consecutive samples when its samples are
// not -0: exactly the frame read's whole-sample result. A position a
// rounding step off whole (at the engine's rate about one group in three
// has some) truncates to frame base + j or the one before it: such a group
// is interpolated in lanes, catmull_rom's operations in its order on
// neighbours drawn from five runs of consecutive samples, which for a
// whole position off its lane gives its middle sample as the frame read
// does (see above). Anything else (a source end, other rates) goes through
// the frame read one frame at a time.
constexpr std::size_t kClipBodyGroup = 8;

// Lanes in the order 0 1 4 5 2 3 6 7 (what the in-lane shuffles give) back
// to 0..7.
__attribute__((target("avx2"), always_inline)) inline __m256 clip_body_in_order(__m256 v) noexcept {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight consecutive frames from `frame` on, left and right in lane order (a
// mono source's one channel on both sides).
template <class Channels>
__attribute__((target("avx2"), always_inline)) inline void clip_body_run8(const float* s, std::int64_t frame,
                                                                          __m256& l, __m256& r) noexcept {
  if constexpr (Channels::value == 2) {
    const __m256 a = _mm256_loadu_ps(s + 2 * frame);
    const __m256 c = _mm256_loadu_ps(s + 2 * frame + 8);
    l = clip_body_in_order(_mm256_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0)));
    r = clip_body_in_order(_mm256_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1)));
  } else {
    l = r = _mm256_loadu_ps(s + frame);
  }
}

__attribute__((target("avx2"), always_inline)) inline __m256 catmull_rom8(__m256 y0, __m256 y1, __m256 y2, __m256 y3,
                                                                         __m256 u) noexcept {
  const __m256 half = _mm256_set1_ps(0.5F);
  const __m256 c1 = _mm256_mul_ps(half, _mm256_sub_ps(y2, y0));
  const __m256 c2 = _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(y0, _mm256_mul_ps(_mm256_set1_ps(2.5F), y1)),
                                                _mm256_mul_ps(_mm256_set1_ps(2.0F), y2)),
                                  _mm256_mul_ps(half, y3));
  const __m256 c3 = _mm256_add_ps(_mm256_mul_ps(half, _mm256_sub_ps(y3, y0)),
                                  _mm256_mul_ps(_mm256_set1_ps(1.5F), _mm256_sub_ps(y1, y2)));
  return _mm256_add_ps(
      _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c3, u), c2), u), c1), u), y1);
}

// The group at frame i whose positions x_lo, x_hi each truncate to frame
// base + j or base + j - 1 (base >= 2, so every read neighbour lies inside
// the source): lanes in `take` get their whole-sample run0 values, the
// others the interpolation the frame read gives them. False (nothing
// written) when some position lies further off.
template <class Channels>
__attribute__((target("avx2"), always_inline)) inline bool add_near_whole_group_avx2_rt(
    const ClipBodyRead<Channels>& b, std::size_t i, std::int64_t base, __m256d x_lo, __m256d x_hi, __m256 l0,
    __m256 r0, __m256 take, __m256 gain) noexcept {
  const __m128i k_lo = _mm256_cvttpd_epi32(x_lo);
  const __m128i k_hi = _mm256_cvttpd_epi32(x_hi);
  const __m256i k = _mm256_inserti128_si256(_mm256_castsi128_si256(k_lo), k_hi, 1);
  const __m256i d = _mm256_sub_epi32(k, _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(base)),
                                                         _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256i back = _mm256_cmpeq_epi32(d, _mm256_set1_epi32(-1));
  const __m256i near = _mm256_or_si256(back, _mm256_cmpeq_epi32(d, _mm256_setzero_si256()));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(near)) != 0xFF) return false;
  const __m128 u_lo = _mm256_cvtpd_ps(_mm256_sub_pd(x_lo, _mm256_cvtepi32_pd(k_lo)));
  const __m128 u_hi = _mm256_cvtpd_ps(_mm256_sub_pd(x_hi, _mm256_cvtepi32_pd(k_hi)));
  const __m256 u = _mm256_insertf128_ps(_mm256_castps128_ps256(u_lo), u_hi, 1);
  // Runs of the frames from base - 2 to base + 2 on: lane j of run m is
  // frame base + j + m, so a lane truncated one frame back takes each
  // neighbour from the run before.
  __m256 l[5];
  __m256 r[5];
  clip_body_run8<Channels>(b.s, base - 2, l[0], r[0]);
  clip_body_run8<Channels>(b.s, base - 1, l[1], r[1]);
  l[2] = l0;
  r[2] = r0;
  clip_body_run8<Channels>(b.s, base + 1, l[3], r[3]);
  clip_body_run8<Channels>(b.s, base + 2, l[4], r[4]);
  const __m256 from_back = _mm256_castsi256_ps(back);
  auto pick = [&](const __m256* run, int m) __attribute__((target("avx2"))) {
    return _mm256_blendv_ps(run[m + 1], run[m], from_back);
  };
  const __m256 left = catmull_rom8(pick(l, 0), pick(l, 1), pick(l, 2), pick(l, 3), u);
  const __m256 fl = _mm256_blendv_ps(left, l0, take);
  __m256 fr = fl;  // a mono source's right side is its left
  if constexpr (Channels::value == 2) {
    fr = _mm256_blendv_ps(catmull_rom8(pick(r, 0), pick(r, 1), pick(r, 2), pick(r, 3), u), r0, take);
  }
  _mm256_storeu_ps(b.out_l + i, _mm256_add_ps(_mm256_loadu_ps(b.out_l + i), _mm256_mul_ps(fl, gain)));
  _mm256_storeu_ps(b.out_r + i, _mm256_add_ps(_mm256_loadu_ps(b.out_r + i), _mm256_mul_ps(fr, gain)));
  return true;
}

template <class Channels>
__attribute__((target("avx2"))) void add_whole_clip_body_frames_avx2_rt(ClipBodyRead<Channels> b, std::size_t first,
                                                                        std::size_t end) noexcept {
  static_assert(Channels::value == 1 || Channels::value == 2);
  const __m256d rate = _mm256_set1_pd(b.rate);
  const __m256d start = _mm256_set1_pd(b.start);
  const __m256d speed = _mm256_set1_pd(b.speed);
  const __m256d offset = _mm256_set1_pd(b.offset);
  const __m256d lanes_lo = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
  const __m256d lanes_hi = _mm256_set_pd(7.0, 6.0, 5.0, 4.0);
  const __m256 gain = _mm256_set1_ps(b.gain);
  const __m256i negative_zero = _mm256_set1_epi32(static_cast<std::int32_t>(kNegativeZero));
  // The highest base whose group, and the two frames after it that an
  // interpolation reads, lie inside the source; within 32-bit lanes.
  const std::int64_t last_base = std::min<std::int64_t>(b.frames - static_cast<std::int64_t>(kClipBodyGroup) - 2,
                                                        INT32_MAX - static_cast<std::int64_t>(kClipBodyGroup));
  auto position = [&](const double* t) __attribute__((target("avx2"))) {
    return _mm256_mul_pd(rate, _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(t), start), speed), offset));
  };
  std::size_t i = first;
  for (; i + kClipBodyGroup <= end; i += kClipBodyGroup) {
    const __m256d x_lo = position(b.times + i);
    const __m256d x_hi = position(b.times + i + 4);
    // A first position that is not a number or beyond the integers gives
    // INT64_MIN, which fails the bounds.
    const std::int64_t base = _mm_cvtsd_si64(_mm256_castpd256_pd128(x_lo));
    unsigned taken = 0;
    if (base >= 1 && base <= last_base) {
      const __m256d whole_base = _mm256_set1_pd(static_cast<double>(base));
      const __m256d whole_lo = _mm256_cmp_pd(x_lo, _mm256_add_pd(whole_base, lanes_lo), _CMP_EQ_OQ);
      const __m256d whole_hi = _mm256_cmp_pd(x_hi, _mm256_add_pd(whole_base, lanes_hi), _CMP_EQ_OQ);
      const __m256 whole = clip_body_in_order(
          _mm256_shuffle_ps(_mm256_castpd_ps(whole_lo), _mm256_castpd_ps(whole_hi), _MM_SHUFFLE(2, 0, 2, 0)));
      __m256 l;
      __m256 r;
      clip_body_run8<Channels>(b.s, base, l, r);
      const __m256i signed_zero = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_castps_si256(l), negative_zero),
                                                  _mm256_cmpeq_epi32(_mm256_castps_si256(r), negative_zero));
      const __m256 take = _mm256_andnot_ps(_mm256_castsi256_ps(signed_zero), whole);
      taken = static_cast<unsigned>(_mm256_movemask_ps(take));
      if (taken == 0xFF) {
        _mm256_storeu_ps(b.out_l + i, _mm256_add_ps(_mm256_loadu_ps(b.out_l + i), _mm256_mul_ps(l, gain)));
        _mm256_storeu_ps(b.out_r + i, _mm256_add_ps(_mm256_loadu_ps(b.out_r + i), _mm256_mul_ps(r, gain)));
        continue;
      }
      if (base >= 2 && add_near_whole_group_avx2_rt(b, i, base, x_lo, x_hi, l, r, take, gain)) continue;
      if (taken != 0) {
        const __m256 ol = _mm256_loadu_ps(b.out_l + i);
        const __m256 orr = _mm256_loadu_ps(b.out_r + i);
        _mm256_storeu_ps(b.out_l + i, _mm256_blendv_ps(ol, _mm256_add_ps(ol, _mm256_mul_ps(l, gain)), take));
        _mm256_storeu_ps(b.out_r + i, _mm256_blendv_ps(orr, _mm256_add_ps(orr, _mm256_mul_ps(r, gain)), take));
      }
    }
    alignas(32) double x[kClipBodyGroup];
    _mm256_store_pd(x, x_lo);
    _mm256_store_pd(x + 4, x_hi);
    for (unsigned rest = ~taken & 0xFFU; rest != 0; rest &= rest - 1) {
      const auto j = static_cast<std::size_t>(__builtin_ctz(rest));
      add_clip_body_frame_rt<true>(b, i + j, x[j]);
    }
  }
  add_clip_body_frames_rt<true>(b, i, end);
}

const bool kClipBodyHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);

template <class Channels>
void add_whole_clip_body_frames_rt(const ClipBodyRead<Channels>& b, std::size_t first, std::size_t end) noexcept {
  if (kClipBodyHasAvx2) {
    add_whole_clip_body_frames_avx2_rt(b, first, end);
  } else {
    add_clip_body_frames_rt<true>(b, first, end);
  }
}
#else
template <class Channels>
void add_whole_clip_body_frames_rt(const ClipBodyRead<Channels>& b, std::size_t first, std::size_t end) noexcept {
  add_clip_body_frames_rt<true>(b, first, end);
}
#endif

}  // namespace

void add_clip_body_rt(const AudioClipPlayer& p, std::span<const double> sample_times, std::size_t first,
                      std::size_t end, std::span<float> left, std::span<float> right) noexcept {
  if (first >= end) return;
  const DecodedAudio& src = *p.source;
  const std::size_t c = channels_of(src);
  using Mono = std::integral_constant<std::size_t, 1>;
  using Stereo = std::integral_constant<std::size_t, 2>;
  if (c == 2 && src.samples_bounded) {
    add_whole_clip_body_frames_rt(clip_body_read(p, sample_times, left, right, Stereo{}), first, end);
  } else if (c == 1 && src.samples_bounded) {
    add_whole_clip_body_frames_rt(clip_body_read(p, sample_times, left, right, Mono{}), first, end);
  } else if (c == 2) {
    add_clip_body_frames_rt<false>(clip_body_read(p, sample_times, left, right, Stereo{}), first, end);
  } else if (src.samples_bounded) {
    add_clip_body_frames_rt<true>(clip_body_read(p, sample_times, left, right, c), first, end);
  } else {
    add_clip_body_frames_rt<false>(clip_body_read(p, sample_times, left, right, c), first, end);
  }
  prefetch_next_read(p, sample_times, first, end);
}

}  // namespace kv::audio
