#include "audio/mixer/clips/clip_player.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/mixer/clips/first_where.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

// The de-click floor: 3 ms, shorter only for clips under 12 ms.
double fade_floor(double length_secs) noexcept { return std::min(0.25 * length_secs, 0.003); }

double source_position(const AudioClipPlayer& p, double t) noexcept {
  return static_cast<double>(p.source->sample_rate) * (t * p.rate + p.source_offset_secs);
}

float catmull_rom(float y0, float y1, float y2, float y3, float u) noexcept {
  const float c0 = y1;
  const float c1 = 0.5F * (y2 - y0);
  const float c2 = y0 - 2.5F * y1 + 2.0F * y2 - 0.5F * y3;
  const float c3 = 0.5F * (y3 - y0) + 1.5F * (y1 - y2);
  return ((c3 * u + c2) * u + c1) * u + c0;
}

}  // namespace

void normalise_clip_player(AudioClipPlayer& player) noexcept {
  if (!(player.fade_in_secs >= 0.0)) player.fade_in_secs = 0.0;
  if (!(player.fade_out_secs >= 0.0)) player.fade_out_secs = 0.0;
  auto bend = [](float b) { return std::isfinite(b) ? std::clamp(b, -1.0F, 1.0F) : 0.0F; };
  player.fade_in_bend = bend(player.fade_in_bend);
  player.fade_out_bend = bend(player.fade_out_bend);
}

StereoFrame read_clip_frame(const DecodedAudio& source, double x) noexcept {
  if (!(x >= 0.0)) return {};
  const auto frames = static_cast<std::int64_t>(std::min<std::uint64_t>(readable_frames(source), INT64_MAX));
  const auto i = core::saturate_cast<std::int64_t>(std::floor(x));
  if (i >= frames) return {};
  const std::size_t c = channels_of(source);
  const std::size_t right = c >= 2 ? 1 : 0;
  std::int64_t idx[4];
  for (int k = 0; k < 4; ++k) idx[k] = std::clamp<std::int64_t>(i - 1 + k, 0, frames - 1);
  const auto u = static_cast<float>(x - static_cast<double>(i));
  const float* s = source.samples.data();
  auto at = [&](int k, std::size_t ch) { return s[static_cast<std::size_t>(idx[k]) * c + ch]; };
  return {catmull_rom(at(0, 0), at(1, 0), at(2, 0), at(3, 0), u),
          catmull_rom(at(0, right), at(1, right), at(2, right), at(3, right), u)};
}

double fade_shape(double x, float bend) noexcept {
  if (!(x > 0.0)) return 0.0;
  if (x >= 1.0) return 1.0;
  if (std::abs(bend) > 1e-9F) {
    const double b = static_cast<double>(std::clamp(bend, -1.0F, 1.0F));
    return std::pow(x, std::pow(3.0, -b));
  }
  return std::sin(x * std::numbers::pi / 2.0);
}

double effective_fade_in(const AudioClipPlayer& p) noexcept {
  return std::min(std::fmax(p.fade_in_secs, fade_floor(p.length_secs)), p.length_secs);
}

double effective_fade_out(const AudioClipPlayer& p) noexcept {
  return std::min(std::fmax(p.fade_out_secs, fade_floor(p.length_secs)), p.length_secs);
}

float fade_gain(const AudioClipPlayer& p, double t) noexcept {
  const double fade_in = effective_fade_in(p);
  const double fade_out = effective_fade_out(p);
  double g = static_cast<double>(p.gain);
  if (fade_in > 0.0 && t < fade_in) g = fade_shape(t / fade_in, p.fade_in_bend) * static_cast<double>(p.gain);
  const double left = p.length_secs - t;
  if (fade_out > 0.0 && left < fade_out) g *= fade_shape(left / fade_out, p.fade_out_bend);
  return static_cast<float>(g);
}

void render_clip_span_rt(const AudioClipPlayer& player, std::span<const double> sample_times, std::size_t first,
                         std::size_t end, std::span<float> left, std::span<float> right) noexcept {
  for (std::size_t i = first; i < end; ++i) {
    const double t = sample_times[i] - player.start_secs;
    const StereoFrame f = read_clip_frame(*player.source, source_position(player, t));
    const float g = fade_gain(player, t);
    left[i] += f.left * g;
    right[i] += f.right * g;
  }
}

namespace {

constexpr std::uint32_t kNegativeZero = 0x80000000U;

// The body between the fades, where every frame lies inside the clip and
// the source and the gain is the clip's own: the same samples as
// read_clip_frame, with its bounds work done once. A position inside the
// source is never negative, so truncation is its floor; away from the
// source's first and last frames no index needs clamping. On a
// whole-sample position (rate 1 at the engine's rate keeps them whole) the
// interpolation is skipped: with u = 0 the polynomial gives its middle
// sample exactly when no term can overflow (samples within +-1e30) and that
// sample is not -0 (the one value the added zero products turn into +0).
struct ClipBody {
  const float* s;
  std::int64_t frames;
  std::size_t c;
  std::size_t rc;
  double rate;
  float gain;
  bool whole_samples;
};

ClipBody clip_body_of(const AudioClipPlayer& p) noexcept {
  const DecodedAudio& src = *p.source;
  const std::size_t c = channels_of(src);
  return {src.samples.data(),
          static_cast<std::int64_t>(std::min<std::uint64_t>(readable_frames(src), INT64_MAX)),
          c,
          c >= 2 ? std::size_t{1} : std::size_t{0},
          static_cast<double>(src.sample_rate),
          p.gain,
          src.samples_bounded};
}

void add_clip_body_frame_rt(const AudioClipPlayer& p, const ClipBody& b, double time, float& left,
                            float& right) noexcept {
  const std::size_t c = b.c;
  const std::size_t rc = b.rc;
  const double x = b.rate * ((time - p.start_secs) * p.rate + p.source_offset_secs);
  const auto k = static_cast<std::int64_t>(x);
  StereoFrame f;
  if (k >= 1 && k + 2 < b.frames) {
    const float* a = b.s + static_cast<std::size_t>(k - 1) * c;
    const double frac = x - static_cast<double>(k);
    const float l1 = a[c];
    const float r1 = a[c + rc];
    if (b.whole_samples && frac == 0.0 && std::bit_cast<std::uint32_t>(l1) != kNegativeZero &&
        std::bit_cast<std::uint32_t>(r1) != kNegativeZero) {
      f = {l1, r1};
    } else {
      const auto u = static_cast<float>(frac);
      f = {catmull_rom(a[0], l1, a[2 * c], a[3 * c], u), catmull_rom(a[rc], r1, a[2 * c + rc], a[3 * c + rc], u)};
    }
  } else {
    f = read_clip_frame(*p.source, x);
  }
  left += f.left * b.gain;
  right += f.right * b.gain;
}

#if defined(__SSE2__)
// The stereo body's constants in vector form, set once per span.
struct StereoBodyLanes {
  __m128d start, speed, offset, rate, lo, hi;
  __m128 gain, whole_ok;
};

StereoBodyLanes stereo_body_lanes(const AudioClipPlayer& p, const ClipBody& b, double last_start) noexcept {
  return {_mm_set1_pd(p.start_secs), _mm_set1_pd(p.rate), _mm_set1_pd(p.source_offset_secs),
          _mm_set1_pd(b.rate),       _mm_set1_pd(1.0),    _mm_set1_pd(last_start),
          _mm_set1_ps(b.gain),       b.whole_samples ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : _mm_setzero_ps()};
}

// Two frames' Catmull-Rom reads of an interleaved stereo source, lanes
// (left, right) of each frame side by side, with catmull_rom's operations
// in its order; `whole` (per frame, all ones) picks the middle sample as
// the scalar read does.
[[gnu::always_inline]] inline __m128 catmull_rom_pair(const float* a, const float* b, __m128 u,
                                                      __m128 whole) noexcept {
  const __m128 a01 = _mm_loadu_ps(a);
  const __m128 a23 = _mm_loadu_ps(a + 4);
  const __m128 b01 = _mm_loadu_ps(b);
  const __m128 b23 = _mm_loadu_ps(b + 4);
  const __m128 y0 = _mm_movelh_ps(a01, b01);
  const __m128 y1 = _mm_movehl_ps(b01, a01);
  const __m128 y2 = _mm_movelh_ps(a23, b23);
  const __m128 y3 = _mm_movehl_ps(b23, a23);
  const __m128 half = _mm_set1_ps(0.5F);
  const __m128 c1 = _mm_mul_ps(half, _mm_sub_ps(y2, y0));
  const __m128 c2 = _mm_sub_ps(
      _mm_add_ps(_mm_sub_ps(y0, _mm_mul_ps(_mm_set1_ps(2.5F), y1)), _mm_mul_ps(_mm_set1_ps(2.0F), y2)),
      _mm_mul_ps(half, y3));
  const __m128 c3 = _mm_add_ps(_mm_mul_ps(half, _mm_sub_ps(y3, y0)), _mm_mul_ps(_mm_set1_ps(1.5F), _mm_sub_ps(y1, y2)));
  const __m128 cr =
      _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(c3, u), c2), u), c1), u), y1);
  // A -0 middle sample on either side sends its frame through the
  // polynomial, as in the scalar read.
  const __m128i negative_zero = _mm_cmpeq_epi32(_mm_castps_si128(y1), _mm_set1_epi32(INT32_MIN));
  const __m128 either = _mm_castsi128_ps(
      _mm_or_si128(negative_zero, _mm_shuffle_epi32(negative_zero, _MM_SHUFFLE(2, 3, 0, 1))));
  const __m128 take = _mm_andnot_ps(either, whole);
  return _mm_or_ps(_mm_and_ps(take, y1), _mm_andnot_ps(take, cr));
}

// Frames [i, i + 4) of an interleaved stereo source when all four read
// inside the source away from its ends: the scalar frame read's values,
// four frames at a time. False (nothing done) otherwise.
[[gnu::always_inline]] inline bool add_stereo_body_quad_rt(const StereoBodyLanes& v, const float* s,
                                                           const double* times, float* left, float* right) noexcept {
  auto position = [&](const double* t) {
    return _mm_mul_pd(v.rate, _mm_add_pd(_mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(t), v.start), v.speed), v.offset));
  };
  const __m128d x01 = position(times);
  const __m128d x23 = position(times + 2);
  // k >= 1 and k + 2 < frames for the truncation k of each position.
  const __m128d inside = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(x01, v.lo), _mm_cmplt_pd(x01, v.hi)),
                                    _mm_and_pd(_mm_cmpge_pd(x23, v.lo), _mm_cmplt_pd(x23, v.hi)));
  if (_mm_movemask_pd(inside) != 3) return false;
  const __m128i k01 = _mm_cvttpd_epi32(x01);
  const __m128i k23 = _mm_cvttpd_epi32(x23);
  const __m128d f01 = _mm_sub_pd(x01, _mm_cvtepi32_pd(k01));
  const __m128d f23 = _mm_sub_pd(x23, _mm_cvtepi32_pd(k23));
  const __m128 u01 = _mm_cvtpd_ps(f01);
  const __m128 u23 = _mm_cvtpd_ps(f23);
  const __m128 whole01 = _mm_and_ps(v.whole_ok, _mm_castpd_ps(_mm_cmpeq_pd(f01, _mm_setzero_pd())));
  const __m128 whole23 = _mm_and_ps(v.whole_ok, _mm_castpd_ps(_mm_cmpeq_pd(f23, _mm_setzero_pd())));
  // Frame k - 1 of each position, where its four read frames start.
  alignas(16) std::int32_t k[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm_unpacklo_epi64(k01, k23));
  auto at = [&](int j) { return s + static_cast<std::size_t>(k[j] - 1) * 2; };
  const __m128 r01 = catmull_rom_pair(at(0), at(1), _mm_unpacklo_ps(u01, u01), whole01);
  const __m128 r23 = catmull_rom_pair(at(2), at(3), _mm_unpacklo_ps(u23, u23), whole23);
  const __m128 l = _mm_shuffle_ps(r01, r23, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 r = _mm_shuffle_ps(r01, r23, _MM_SHUFFLE(3, 1, 3, 1));
  _mm_storeu_ps(left, _mm_add_ps(_mm_loadu_ps(left), _mm_mul_ps(l, v.gain)));
  _mm_storeu_ps(right, _mm_add_ps(_mm_loadu_ps(right), _mm_mul_ps(r, v.gain)));
  return true;
}
#endif

// The AVX2 clone only takes the three-operand encodings of the same
// operations (no fused multiply-add is formed).
__attribute__((target_clones("avx2", "default"))) void add_clip_body_rt(
    const AudioClipPlayer& p, std::span<const double> sample_times, std::size_t first, std::size_t end,
    std::span<float> left, std::span<float> right) noexcept {
  const ClipBody b = clip_body_of(p);
  std::size_t i = first;
#if defined(__SSE2__)
  // Interleaved stereo, four frames at a time: a position below frames - 2
  // (and below 2^31, for the 32-bit truncation) truncates to a k with
  // k + 2 < frames.
  if (b.c == 2 && b.frames > 3) {
    const StereoBodyLanes v =
        stereo_body_lanes(p, b, static_cast<double>(std::min<std::int64_t>(b.frames - 2, INT32_MAX)));
    for (; i + 4 <= end; i += 4) {
      if (add_stereo_body_quad_rt(v, b.s, sample_times.data() + i, left.data() + i, right.data() + i)) continue;
      for (std::size_t j = i; j < i + 4; ++j) add_clip_body_frame_rt(p, b, sample_times[j], left[j], right[j]);
    }
  }
#endif
  for (; i < end; ++i) add_clip_body_frame_rt(p, b, sample_times[i], left[i], right[i]);
}

// The direct read over frames [m, n), whose sample times do not fall.
void render_direct_run_rt(const AudioClipPlayer& player, const StripInput& input,
                          std::span<const double> sample_times, std::size_t m, std::size_t n) noexcept {
  const double length = player.length_secs;
  // The whole run against the clip at once: its times rise, so its first
  // and last say whether any frame can sound.
  if (sample_times[n - 1] < player.start_secs || sample_times[m] - player.start_secs >= length) return;
  const auto source_frames = static_cast<double>(readable_frames(*player.source));
  auto t_of = [&](std::size_t i) { return sample_times[i] - player.start_secs; };
  auto p_of = [&](std::size_t i) { return source_position(player, t_of(i)); };

  // The audible span and its fade regions by binary search; the body
  // between the fades needs no fade evaluation.
  const std::size_t b = first_where(m, n, [&](std::size_t i) { return t_of(i) >= 0.0 && p_of(i) >= 0.0; });
  const std::size_t e =
      first_where(b, n, [&](std::size_t i) { return !(t_of(i) < length && p_of(i) < source_frames); });
  if (b >= e) return;
  const double fade_in = effective_fade_in(player);
  const double fade_out = effective_fade_out(player);
  const std::size_t fi = first_where(b, e, [&](std::size_t i) { return t_of(i) >= fade_in; });
  const std::size_t fo = first_where(b, e, [&](std::size_t i) { return length - t_of(i) <= fade_out; });
  if (fi > fo) {
    render_clip_span_rt(player, sample_times, b, e, input.left, input.right);
    return;
  }
  render_clip_span_rt(player, sample_times, b, fi, input.left, input.right);
  add_clip_body_rt(player, sample_times, fi, fo, input.left, input.right);
  render_clip_span_rt(player, sample_times, fo, e, input.left, input.right);
}

}  // namespace

SampleTimeRuns rising_time_runs(std::span<const double> sample_times, std::size_t frames) noexcept {
  SampleTimeRuns runs;
  const std::size_t n = std::min(frames, sample_times.size());
  runs.bounds[0] = 0;
  if (n == 0) return runs;
  std::size_t count = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (sample_times[i] >= sample_times[i - 1]) continue;
    if (!(sample_times[i] < sample_times[i - 1]) || count == kMaxTimeRuns) return SampleTimeRuns{};  // NaN, or too many
    runs.bounds[count++] = i;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(sample_times[i])) return SampleTimeRuns{};
  }
  runs.bounds[count] = n;
  runs.count = count;
  return runs;
}

void render_track_audio_clips_rt(const AudioClipPlayer& player, const StripInputs& strips,
                                 std::span<const double> sample_times, std::size_t frames,
                                 const SampleTimeRuns& runs) noexcept {
  if (player.strip_row >= strips.count) return;
  const StripInput input = strip_input_rt(strips, player.strip_row);
  const std::size_t n = std::min({frames, input.left.size(), input.right.size(), sample_times.size()});
  if (n == 0) return;
  const double length = player.length_secs;

  // Stretched part: the ranges the stretcher delivered (from the clip's
  // first frame in the block, and again after a loop wrap). Frames it could
  // not deliver fall to the direct path.
  const ClipStretcher* stretched =
      player.stretcher && player.stretcher->range_count > 0 ? player.stretcher.get() : nullptr;
  if (stretched != nullptr) {
    const ClipStretcher& s = *stretched;
    for (std::size_t k = 0; k < s.range_count; ++k) {
      const std::size_t end = std::min({s.ranges[k].end, n, s.out_left.size()});
      for (std::size_t i = s.ranges[k].first; i < end; ++i) {
        const double t = sample_times[i] - player.start_secs;
        if (!(t >= 0.0 && t < length)) continue;
        const float g = fade_gain(player, t);
        input.left[i] += s.out_left[i] * g;
        input.right[i] += s.out_right[i] * g;
      }
    }
  }
  auto delivered = [&](std::size_t i) {
    for (std::size_t k = 0; k < stretched->range_count; ++k) {
      if (i >= stretched->ranges[k].first && i < stretched->ranges[k].end) return true;
    }
    return false;
  };

  // Direct part: the rest of the block read from the source at `rate`.
  if (!player.source) return;
  const bool runs_cover = runs.count > 0 && runs.bounds[runs.count] >= n;
  if (stretched != nullptr || !runs_cover || !(player.rate >= 0.0)) {
    // Frame by frame: around stretched ranges, times that are not numbers,
    // or a reversed read.
    const auto source_frames = static_cast<double>(readable_frames(*player.source));
    for (std::size_t i = 0; i < n; ++i) {
      const double t = sample_times[i] - player.start_secs;
      if (!(t >= 0.0 && t < length)) continue;
      if (stretched != nullptr && delivered(i)) continue;
      const double p = source_position(player, t);
      if (!(p >= 0.0 && p < source_frames)) continue;
      const StereoFrame f = read_clip_frame(*player.source, p);
      const float g = fade_gain(player, t);
      input.left[i] += f.left * g;
      input.right[i] += f.right * g;
    }
    return;
  }
  for (std::size_t k = 0; k < runs.count; ++k) {
    const std::size_t a = runs.bounds[k];
    const std::size_t e = std::min(runs.bounds[k + 1], n);
    if (a < e) render_direct_run_rt(player, input, sample_times, a, e);
  }
}

void render_track_audio_clips_rt(const AudioClipPlayer& player, const StripInputs& strips,
                                 std::span<const double> sample_times, std::size_t frames,
                                 bool ascending) noexcept {
  const std::size_t n = std::min(frames, sample_times.size());
  SampleTimeRuns runs;
  if (ascending) {
    runs.bounds[0] = 0;
    runs.bounds[1] = n;
    runs.count = n > 0 ? 1 : 0;
  } else {
    runs = rising_time_runs(sample_times, n);
  }
  render_track_audio_clips_rt(player, strips, sample_times, frames, runs);
}

}  // namespace kv::audio
