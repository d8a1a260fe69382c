/*
 * Plays one decoded asset by stepping a fractional source position once per output frame and
 * adding the interpolated samples to the caller's buffers. A start turns the request's seconds
 * into source frames and resets the fades; a stop only raises a flag, which the render loop turns
 * into a fade-out. A source that ends moves to `finished`, so rendering does not release it.
 */
#include "audio/engine/audition.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kv::audio {

namespace {

float sample_at(const DecodedAudio& a, std::int64_t frame, std::uint16_t channel) noexcept {
  // Frames outside the asset read as silence, so the four-point interpolation needs no special
  // case at either end.
  if (frame < 0 || static_cast<std::uint64_t>(frame) >= a.frames) return 0.0F;
  // A mono asset asked for channel 1 yields channel 0, which puts it on both sides.
  const std::uint16_t c = std::min<std::uint16_t>(channel, static_cast<std::uint16_t>(a.channels - 1));
  return a.samples[static_cast<std::size_t>(frame) * a.channels + c];
}

// Catmull-Rom between the two frames around `position`; silence outside.
float cubic(const DecodedAudio& a, double position, std::uint16_t channel) noexcept {
  // Written as a negated comparison so that a NaN position is silent too, instead of reaching the
  // integer cast.
  if (!(position >= 0.0) || position >= static_cast<double>(a.frames)) return 0.0F;
  const double whole = std::floor(position);
  const auto i = static_cast<std::int64_t>(whole);
  const auto t = static_cast<float>(position - whole);
  const float p0 = sample_at(a, i - 1, channel);
  const float p1 = sample_at(a, i, channel);
  const float p2 = sample_at(a, i + 1, channel);
  const float p3 = sample_at(a, i + 2, channel);
  return p1 + 0.5F * t * (p2 - p0 + t * (2.0F * p0 - 5.0F * p1 + 4.0F * p2 - p3 + t * (3.0F * (p1 - p2) + p3 - p0)));
}

void finish(AuditionPlayer& p) noexcept {
  p.finished = std::move(p.source);
  p.source.reset();
  p.loop_start = 0.0;
  p.fade_gain = 0.0F;
  p.stopping = false;
  p.position = 0.0;
}

}  // namespace

SharedDecodedAudio start_audition_rt(AuditionPlayer& p, AuditionRequest& request, float output_rate) noexcept {
  SharedDecodedAudio previous = std::move(p.source);
  p.source = std::move(request.audio);
  // A request without audio leaves the player idle, with the old source still handed back.
  if (!p.source) return previous;
  const auto s = static_cast<double>(p.source->sample_rate);
  const auto f = static_cast<double>(p.source->frames);
  const double r = output_rate;
  const double last = std::max(f - 1.0, 0.0);

  // A 44100 Hz asset on a 48000 Hz output advances 0.91875 source frames per output frame at rate
  // 1.
  const double speed_factor = (s != 0.0 && r > 0.0) ? s / r : 1.0;
  const double rate = std::isnan(request.rate) ? 1.0 : std::clamp(request.rate, 0.01, 16.0);
  p.step = rate * speed_factor;
  const double end = request.loop_secs > 0.0 ? std::min(request.loop_secs * s, f) : f;
  p.loop_start = std::min(std::max(request.loop_start_secs, 0.0) * s, last);
  // A region of one frame or less, or one with a NaN bound, falls back to the whole asset: start
  // 0.5 s with end 0.25 s plays everything.
  if (!(end > p.loop_start + 1.0)) {
    p.loop_start = 0.0;
    p.loop_end = f;
  } else {
    p.loop_end = end;
  }
  p.position = std::min(std::max(request.start_secs, 0.0) * s, last);
  p.gain = std::isnan(request.gain) ? 0.0F : std::clamp(request.gain, 0.0F, 4.0F);
  p.looping = request.loop;
  p.fade_gain = 0.0F;
  // At 48000 Hz the step is 1/144, a full fade in 144 output frames.
  p.fade_step = r > 0.0 ? static_cast<float>(1.0 / (r * 0.003)) : 1.0F;
  p.stopping = false;
  p.wrapped = false;
  // Capped at a quarter of the region so the two edge ramps cannot overlap: 100 source frames
  // allow 25.
  const double crossfade = std::min(s * 0.003, std::max(p.loop_end - p.loop_start, 0.0) * 0.25);
  p.crossfade = std::isnan(crossfade) ? s * 0.003 : crossfade;
  return previous;
}

void stop_audition_rt(AuditionPlayer& p) noexcept {
  if (p.source) p.stopping = true;
}

void render_audition_rt(AuditionPlayer& p, float* left, float* right, std::uint32_t frames) noexcept {
  if (!p.source) return;
  const DecodedAudio& a = *p.source;
  const bool edges = p.crossfade > 0.0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (p.position >= p.loop_end) {
      if (!p.looping) {
        finish(p);
        return;
      }
      // Subtracting the length keeps the fractional overshoot, which a jump to `loop_start` would
      // lose.
      p.position -= p.loop_end - p.loop_start;
      p.wrapped = true;
    }
    const float l = cubic(a, p.position, 0);
    const float r = cubic(a, p.position, 1);
    float edge = 1.0F;
    if (edges) {
      // The ramp up from `loop_start` applies only after a wrap; the first pass is covered by
      // `fade_gain`.
      const double fade_in = (p.wrapped && p.position >= p.loop_start) ? (p.position - p.loop_start) / p.crossfade : 1.0;
      edge = static_cast<float>(std::clamp(std::min((p.loop_end - p.position) / p.crossfade, fade_in), 0.0, 1.0));
    }
    const float g = p.gain * p.fade_gain * edge;
    left[i] += l * g;
    right[i] += r * g;
    p.position += p.step;
    if (p.stopping) {
      // Falls from the current gain, so a stop during the fade-in does not jump.
      p.fade_gain -= p.fade_step;
      if (p.fade_gain <= 0.0F) {
        finish(p);
        return;
      }
    } else if (p.fade_gain < 1.0F) {
      p.fade_gain = std::min(1.0F, p.fade_gain + p.fade_step);
    }
  }
}

}  // namespace kv::audio
