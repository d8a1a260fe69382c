// A track's audio clips played into its strips' inputs: fades, the
// frame read, the runs of rising sample times and the direct render.
#include "audio/mixer/clips/clip_player.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "audio/mixer/clips/catmull_rom.hpp"
#include "audio/mixer/clips/first_where.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

using detail::catmull_rom;

// The de-click floor: 3 ms, shorter only for clips under 12 ms.
double fade_floor(double length_secs) noexcept { return std::min(0.25 * length_secs, 0.003); }

double source_position(const AudioClipPlayer& p, double t) noexcept {
  return static_cast<double>(p.source->sample_rate) * (t * p.rate + p.source_offset_secs);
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

  // A live-warped clip is heard only through its stretcher: the ranges it
  // delivered (from the clip's first frame in the block, and again after a
  // loop wrap). Where it delivered nothing, past the warped source's end,
  // the clip is silent; the source read at `rate` would be the unwarped
  // audio over again.
  if (player.stretcher) {
    const ClipStretcher& s = *player.stretcher;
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
    return;
  }

  // Direct: the source read at `rate`.
  if (!player.source) return;
  const bool runs_cover = runs.count > 0 && runs.bounds[runs.count] >= n;
  if (!runs_cover || !(player.rate >= 0.0)) {
    // Frame by frame: times that are not numbers, or a reversed read.
    const auto source_frames = static_cast<double>(readable_frames(*player.source));
    for (std::size_t i = 0; i < n; ++i) {
      const double t = sample_times[i] - player.start_secs;
      if (!(t >= 0.0 && t < length)) continue;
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
