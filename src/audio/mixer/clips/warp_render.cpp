/*
 * Renders a clip to a new length and pitch offline. The algorithm name picks a method and the
 * target duration a ratio; the channels are then stretched, pitch-shifted, peak-guarded and
 * interleaved into a new asset, leaving the source untouched. Pitch shifts stretch by the pitch
 * ratio and resample back to the old length. A second entry point shifts one buffer, and a third
 * gives a mostly silent signal the same treatment but computes just the window around its held
 * samples, turning to the second when that window cannot be worked out.
 */
#include "audio/mixer/clips/warp_render.hpp"

#include <algorithm>
#include <cmath>

#include "audio/mixer/clips/buffer_conversions.hpp"
#include "audio/mixer/clips/wsola.hpp"

namespace kv::audio {

namespace {

// Serves both as a distance of the stretch ratio from 1 and as a pitch change in semitones.
constexpr double kUnityTolerance = 1e-4;
constexpr double kSolaBand = 0.035;
constexpr std::size_t kMinWsolaLength = 2048;

// Lets a render fail with a readable message when a routine pointer is null, before anything calls
// through it.
core::Status need(bool present, std::string_view routine, std::string_view algorithm) {
  if (present) return {};
  return core::fail("the " + std::string(routine) + " needed by the \"" + std::string(algorithm) +
                    "\" warp algorithm is not available");
}


// One grain plan on the pair's mid signal applied to both channels, so they
// keep their phase relation.
void wsola_pair(ChannelBuffers& ch, double ratio, std::span<const std::size_t> onsets, std::size_t guard) {
  // The shorter channel sets the plan and the target, so both channels come out equally long even
  // if they went in uneven.
  const std::size_t len = std::min(ch[0].size(), ch[1].size());
  const std::vector<float> mid = mid_of_pair(ch[0], ch[1], 0, len);
  const WsolaPlan plan = plan_wsola_grains(mid, ratio, onsets, guard);
  const std::vector<float> window = hann_1024();
  const std::size_t target = stretched_length(mid.size(), ratio);
  for (auto& c : ch) c = overlap_add_grains(c, plan.grains, plan.padded_length, window, target);
}

// Replaces the channels in place; a single channel takes the mono routine, while a pair goes
// through in one call. Each routine is checked separately, so a table may lack the one that is not
// used.
core::Status warp_render_vocoder(ChannelBuffers& ch, double ratio, const WarpRenderInputs& in, const OfflineStretchers& s,
                     const StretchOptions& options) {
  if (ch.size() == 1) {
    if (auto ok = need(s.vocoder_mono != nullptr, "phase vocoder", in.algorithm); !ok) return ok;
    ch[0] = s.vocoder_mono(ch[0], ratio, options);
  } else {
    if (auto ok = need(s.phase_vocoder != nullptr, "phase vocoder", in.algorithm); !ok) return ok;
    ch = s.phase_vocoder(ch, ratio, options);
  }
  return {};
}

core::Status stretch(ChannelBuffers& ch, const WarpMethodChoice& choice, double u, double sr,
                     const WarpRenderInputs& in, const OfflineStretchers& s, const StretchOptions& options) {
  if (std::abs(u - 1.0) < kUnityTolerance) return {};
  if (choice.method == WarpMethod::Tape) {
    for (auto& c : ch) c = resample_sinc(c, stretched_length(c.size(), u));
    return {};
  }
  if (std::abs(u - 1.0) <= kSolaBand) {
    if (auto ok = need(s.sola != nullptr, "SOLA stretch", in.algorithm); !ok) return ok;
    ch = s.sola(ch, u, sr);
    return {};
  }
  switch (choice.method) {
    case WarpMethod::Wsola: {
      if (ch[0].size() < kMinWsolaLength) return {};
      // Milliseconds to frames, cut down and at least 1: 8 ms at 44100 Hz is 352.8, so 352.
      const auto guard = std::max<std::size_t>(
          static_cast<std::size_t>(choice.onset_guard_ms * sr / 1000.0), 1);
      if (ch.size() == 1) {
        const auto onsets = detect_onsets(ch[0], static_cast<float>(sr));
        ch[0] = wsola_stretch(ch[0], u, onsets, guard);
      } else {
        const std::size_t len = std::min(ch[0].size(), ch[1].size());
        // Onsets come from the mid signal, giving both channels one shared list that matches the
        // shared grain plan.
        const auto onsets = detect_onsets(mid_of_pair(ch[0], ch[1], 0, len), static_cast<float>(sr));
        wsola_pair(ch, u, onsets, guard);
      }
      return {};
    }
    case WarpMethod::HarmonicPercussive:
      if (auto ok = need(s.hpss != nullptr, "harmonic/percussive stretch", in.algorithm); !ok) return ok;
      ch = s.hpss(ch, u, sr, options);
      return {};
    case WarpMethod::PhaseVocoder:
      return warp_render_vocoder(ch, u, in, s, options);
    default:
      return {};
  }
}

// Runs after the stretch and keeps the lengths it left. Tape returns at once, as its pitch follows
// its speed, and the WSOLA branch does not read the formant settings.
core::Status shift_pitch(ChannelBuffers& ch, const WarpMethodChoice& choice, double sr, const WarpRenderInputs& in,
                         const OfflineStretchers& s, const StretchOptions& options) {
  const double p = in.semitones.value_or(0.0);
  const bool pitch_change = std::abs(p) >= kUnityTolerance;
  // Semitones to a frequency factor: 12 gives 2, -12 gives 0.5, and no setting gives 1.
  const float factor = in.formant_shift ? static_cast<float>(std::exp2(*in.formant_shift / 12.0)) : 1.0F;
  const bool formant_change = std::abs(factor - 1.0F) >= 1e-4F;
  switch (choice.method) {
    case WarpMethod::Tape:
      return {};
    case WarpMethod::Wsola: {
      if (!in.semitones || !pitch_change || ch[0].size() < kMinWsolaLength) return {};
      if (ch.size() == 1) {
        auto shifted = pitch_shift_buffer(ch[0], p, false, sr, s);
        if (!shifted) return std::unexpected(shifted.error());
        ch[0] = std::move(*shifted);
        return {};
      }
      const double r = std::exp2(p / 12.0);
      // Taken before the stretch overwrites the channels. At +12 semitones r is 2, so 48000
      // samples become about 96000, and resampling to 48000 doubles the pitch.
      const std::vector<std::size_t> lengths{ch[0].size(), ch[1].size()};
      wsola_pair(ch, r, {}, 0);
      for (std::size_t c = 0; c < ch.size(); ++c) ch[c] = resample_sinc(ch[c], lengths[c]);
      return {};
    }
    default:
      break;
  }
  if (pitch_change) {
    // Kept for two uses: its sizes are the lengths to return to, and its channels are the
    // reference for the formants.
    const ChannelBuffers unshifted = ch;
    if (auto ok = warp_render_vocoder(ch, std::exp2(p / 12.0), in, s, options); !ok) return ok;
    for (std::size_t c = 0; c < ch.size(); ++c) ch[c] = resample_sinc(ch[c], unshifted[c].size());
    if (formant_change || in.pitch_formants) {
      if (auto ok = need(s.preserve_formants != nullptr, "formant preservation", in.algorithm); !ok) return ok;
      for (std::size_t c = 0; c < ch.size(); ++c) ch[c] = s.preserve_formants(unshifted[c], ch[c], sr, factor);
    }
  } else if (formant_change) {
    if (auto ok = need(s.preserve_formants != nullptr, "formant preservation", in.algorithm); !ok) return ok;
    for (auto& c : ch) {
      // With no pitch change the channel is its own reference, so the factor alone moves the
      // formants.
      const std::vector<float> copy = c;
      c = s.preserve_formants(copy, copy, sr, factor);
    }
  }
  return {};
}

}  // namespace

// The second value is the onset guard in milliseconds, read by the WSOLA stretch alone. An unknown
// name gets the phase vocoder rather than an error.
WarpMethodChoice choose_warp_method(std::string_view name) noexcept {
  if (name == "tape") return {WarpMethod::Tape, 0.0};
  if (name == "standard-plucked") return {WarpMethod::Wsola, 8.0};
  if (name == "rubber_band" || name == "standard-percussion") return {WarpMethod::Wsola, 18.0};
  if (name == "elastique-pro-universal") return {WarpMethod::HarmonicPercussive, 0.0};
  return {WarpMethod::PhaseVocoder, 0.0};
}

double warp_stretch_ratio(double frames, double sample_rate, double target_seconds) noexcept {
  const double duration = frames / sample_rate;
  // An empty clip has no usable duration, and NaN would pass through the clamp, so both give 1.
  // Otherwise 96000 frames at 48000 Hz with a target of 3 s give 1.5, and a target of 100 s is
  // held at 32.
  if (duration <= 1e-6 || std::isnan(target_seconds)) return 1.0;
  return std::clamp(target_seconds / duration, 1.0 / 32.0, 32.0);
}

core::Result<std::shared_ptr<DecodedAudio>> render_warped_clip(const WarpRenderInputs& in,
                                                               const OfflineStretchers& s) {
  if (!in.source) return core::fail("the clip has no decoded audio to warp");
  const DecodedAudio& src = *in.source;
  // A missing rate counts as 1 Hz to avoid dividing by zero, and the result carries that rate too.
  const double sr = src.sample_rate == 0 ? 1.0 : static_cast<double>(src.sample_rate);
  const WarpMethodChoice choice = choose_warp_method(in.algorithm);
  const double u = warp_stretch_ratio(static_cast<double>(readable_frames(src)), sr, in.target_seconds);
  const StretchOptions options;

  ChannelBuffers ch;
  if (channels_of(src) >= 2) {
    StereoBuffers pair = split_stereo_channels(src);
    ch.push_back(std::move(pair.left));
    ch.push_back(std::move(pair.right));
  } else {
    ch.push_back(downmix_to_mono(src));
  }
  if (auto ok = stretch(ch, choice, u, sr, in, s, options); !ok) return std::unexpected(ok.error());
  if (auto ok = shift_pitch(ch, choice, sr, in, s, options); !ok) return std::unexpected(ok.error());

  std::vector<std::vector<float>*> all;
  for (auto& c : ch) all.push_back(&c);
  apply_peak_guard(all);

  auto out = std::make_shared<DecodedAudio>();
  out->sample_rate = static_cast<std::uint32_t>(sr);
  if (ch.size() == 1) {
    out->channels = 1;
    out->frames = ch[0].size();
    out->samples = std::move(ch[0]);
  } else {
    // The methods may leave channels of different lengths; the longer one is cut so that every
    // frame has both samples.
    const std::size_t n = std::min(ch[0].size(), ch[1].size());
    out->channels = 2;
    out->frames = n;
    out->samples.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      out->samples[2 * i] = ch[0][i];
      out->samples[2 * i + 1] = ch[1][i];
    }
  }
  return out;
}

core::Result<std::vector<float>> pitch_shift_buffer(std::span<const float> x, double p, bool preserve_formants,
                                                    double sample_rate, const OfflineStretchers& s) {
  // Short input or a negligible shift returns a plain copy, which skips the peak guard as well.
  if (x.size() < kMinWsolaLength || std::abs(p) < kUnityTolerance) return std::vector<float>(x.begin(), x.end());
  const std::vector<float> stretched = wsola_stretch(x, std::exp2(p / 12.0), {}, 0);
  std::vector<float> result = resample_sinc(stretched, x.size());
  if (preserve_formants) {
    if (s.preserve_formants == nullptr) return core::fail("formant preservation is not available");
    result = s.preserve_formants(x, result, sample_rate, 1.0F);
  }
  std::vector<float>* one[] = {&result};
  apply_peak_guard(one);
  return result;
}

}  // namespace kv::audio

namespace kv::audio {

namespace {

// First i in [0, n) for which `past(i)` holds (n when none); `past` must be
// false and then true along i.
template <typename Past>
std::size_t warp_render_first_where(std::size_t n, Past past) {
  // The answer stays within [lo, hi]. With n = 8 and `past` true from 5, the probes 4, 6 and 5
  // narrow it to 5.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (past(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Samples outside the held part read as zero. With offset 1000, 500 held samples and the window
// [900, 1100), entries 100 to 199 receive the first 100 held samples. `to` must not be below
// `from`.
std::vector<float> held_window(const SparseSignal& x, std::size_t from, std::size_t to) {
  std::vector<float> w(to - from, 0.0F);
  const std::size_t lo = std::max(from, x.offset);
  const std::size_t hi = std::min(to, x.offset + x.held.size());
  for (std::size_t i = lo; i < hi; ++i) w[i - from] = x.held[i - x.offset];
  return w;
}

// The frame hop of formant preservation: a window handed to it must start
// on a multiple of this to keep its frames where the whole signal has them.
constexpr std::size_t kFormantHop = 512;
// Beyond the reach of a formant frame (2048) on either side.
constexpr std::size_t kFormantMargin = 4096;

}  // namespace

core::Result<ShiftedSpan> pitch_shift_span(const SparseSignal& x, double p, bool preserve_formants,
                                           double sample_rate, const OfflineStretchers& s) {
  const std::size_t n = x.length;
  if (n < kMinWsolaLength || std::abs(p) < kUnityTolerance) return ShiftedSpan{x.offset, {x.held.begin(), x.held.end()}};
  if (preserve_formants && s.preserve_formants == nullptr) return core::fail("formant preservation is not available");
  // The fallback: spells out the silence and shifts the full signal, for cases where the
  // resampler's read ranges are not available or the window comes back with the wrong size.
  const auto whole = [&]() -> core::Result<ShiftedSpan> {
    const std::vector<float> full = held_window(x, 0, n);
    auto shifted = pitch_shift_buffer(full, p, preserve_formants, sample_rate, s);
    if (!shifted) return std::unexpected(shifted.error());
    return ShiftedSpan{0, std::move(*shifted)};
  };

  const double r = std::exp2(p / 12.0);
  const std::size_t held_from = x.offset;
  const std::size_t held_to = x.offset + x.held.size();
  // The stretched signal: M samples, of which only [o_first, o_last) can
  // be non-zero (the grains that read held samples).
  const bool copied = !(r > 0.0) || !std::isfinite(r) || std::abs(r - 1.0) < 1e-4;  // wsola_stretch's own rule
  WsolaPlan plan;
  // These values hold when the stretch is a plain copy. A shift of 0.001 semitones passes the test
  // at the top, yet its r is about 1.00006, close enough to 1 for that.
  std::size_t m = n;
  std::size_t o_first = held_from, o_last = held_to;
  if (!copied) {
    plan = plan_wsola_grains(x, r, {}, 0);
    m = std::min(plan.padded_length, stretched_length(n, r));
    // Starts as an inverted range, so if no grain touches the held samples it stays empty and the
    // result is silence.
    o_first = m;
    o_last = 0;
    for (std::size_t g = 0; g < plan.grains.size(); ++g) {
      const std::int64_t at = plan.grains[g];
      // Skips a grain whose input frame ends before the held samples or starts after them. The
      // comparison is signed, so a negative start would not wrap to a huge index.
      if (at + static_cast<std::int64_t>(kWsolaFrame) <= static_cast<std::int64_t>(held_from) ||
          at >= static_cast<std::int64_t>(held_to)) {
        continue;
      }
      o_first = std::min(o_first, kWsolaHop * g);
      o_last = std::max(o_last, std::min(kWsolaHop * g + kWsolaFrame, m));
    }
  }
  if (o_first >= o_last || held_from >= held_to) return ShiftedSpan{0, {}};  // silence in, silence out

  // Outputs of the conversion back to n samples that read the span.
  auto reads = [&](std::size_t i) { return resample_sinc_reads(m, n, i, 1); };
  // The searches below dereference each result they probe, so the two ends are tested first.
  if (!reads(0) || !reads(n - 1)) return whole();
  // Outputs in [r0, r1) are those whose read range overlaps [o_first, o_last). Both searches rely
  // on the read ranges moving forward with i.
  const std::size_t r0 = warp_render_first_where(n, [&](std::size_t i) { return reads(i)->last > o_first; });
  const std::size_t r1 = warp_render_first_where(n, [&](std::size_t i) { return reads(i)->first >= o_last; });
  const std::size_t lo = std::min(held_from, r0);
  // Testing against the margin first avoids unsigned wrap near the start. For lo = 10000, 5904 is
  // left and rounds down to 5632, which is 11 hops; for lo = 3000 the window starts at 0.
  const std::size_t from = (lo > kFormantMargin ? lo - kFormantMargin : 0) / kFormantHop * kFormantHop;
  const std::size_t to = std::min(n, std::max(held_to, r1) + kFormantMargin);

  // Works backwards from the wanted outputs to the stretched samples they read, so that no others
  // have to be built.
  const std::optional<SampleRange> need = resample_sinc_reads(m, n, from, to - from);
  if (!need) return whole();
  const std::vector<float> window(hann_1024());
  const std::vector<float> stretched =
      copied ? held_window(x, need->first, need->last)
             : overlap_add_grains_range(x, plan.grains, plan.padded_length, window, need->first,
                                        need->last - need->first);
  // The buffer holds just part of the stretched signal, so its start index and both full lengths
  // go along to keep the sample positions those of a whole conversion.
  ShiftedSpan out{from, resample_sinc_window(stretched, need->first, m, n, from, to - from)};
  if (out.samples.size() != to - from) return whole();
  if (preserve_formants) {
    // Cut to the same window as the shifted samples, so the two line up index for index.
    const std::vector<float> unshifted = held_window(x, from, to);
    out.samples = s.preserve_formants(unshifted, out.samples, sample_rate, 1.0F);
  }
  // Resampled outputs left out of the window read nothing but silence, so leaving them out hides
  // no peak from the guard.
  std::vector<float>* one[] = {&out.samples};
  apply_peak_guard(one);
  return out;
}

}  // namespace kv::audio
