#include "audio/mixer/clips/warp_render.hpp"

#include <algorithm>
#include <cmath>

#include "audio/mixer/clips/buffer_conversions.hpp"
#include "audio/mixer/clips/wsola.hpp"

namespace kv::audio {

namespace {

constexpr double kUnityTolerance = 1e-4;
constexpr double kSolaBand = 0.035;
constexpr std::size_t kMinWsolaLength = 2048;

core::Status need(bool present, std::string_view routine, std::string_view algorithm) {
  if (present) return {};
  return core::fail("the " + std::string(routine) + " needed by the \"" + std::string(algorithm) +
                    "\" warp algorithm is not available");
}


// One grain plan on the pair's mid signal applied to both channels, so they
// keep their phase relation.
void wsola_pair(ChannelBuffers& ch, double ratio, std::span<const std::size_t> onsets, std::size_t guard) {
  const std::size_t len = std::min(ch[0].size(), ch[1].size());
  const std::vector<float> mid = mid_of_pair(ch[0], ch[1], 0, len);
  const WsolaPlan plan = plan_wsola_grains(mid, ratio, onsets, guard);
  const std::vector<float> window = hann_1024();
  const std::size_t target = stretched_length(mid.size(), ratio);
  for (auto& c : ch) c = overlap_add_grains(c, plan.grains, plan.padded_length, window, target);
}

core::Status vocoder(ChannelBuffers& ch, double ratio, const WarpRenderInputs& in, const OfflineStretchers& s,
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
      const auto guard = std::max<std::size_t>(
          static_cast<std::size_t>(choice.onset_guard_ms * sr / 1000.0), 1);
      if (ch.size() == 1) {
        const auto onsets = detect_onsets(ch[0], static_cast<float>(sr));
        ch[0] = wsola_stretch(ch[0], u, onsets, guard);
      } else {
        const std::size_t len = std::min(ch[0].size(), ch[1].size());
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
      return vocoder(ch, u, in, s, options);
    default:
      return {};
  }
}

core::Status shift_pitch(ChannelBuffers& ch, const WarpMethodChoice& choice, double sr, const WarpRenderInputs& in,
                         const OfflineStretchers& s, const StretchOptions& options) {
  const double p = in.semitones.value_or(0.0);
  const bool pitch_change = std::abs(p) >= kUnityTolerance;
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
      const std::vector<std::size_t> lengths{ch[0].size(), ch[1].size()};
      wsola_pair(ch, r, {}, 0);
      for (std::size_t c = 0; c < ch.size(); ++c) ch[c] = resample_sinc(ch[c], lengths[c]);
      return {};
    }
    default:
      break;
  }
  if (pitch_change) {
    const ChannelBuffers unshifted = ch;
    if (auto ok = vocoder(ch, std::exp2(p / 12.0), in, s, options); !ok) return ok;
    for (std::size_t c = 0; c < ch.size(); ++c) ch[c] = resample_sinc(ch[c], unshifted[c].size());
    if (formant_change || in.pitch_formants) {
      if (auto ok = need(s.preserve_formants != nullptr, "formant preservation", in.algorithm); !ok) return ok;
      for (std::size_t c = 0; c < ch.size(); ++c) ch[c] = s.preserve_formants(unshifted[c], ch[c], sr, factor);
    }
  } else if (formant_change) {
    if (auto ok = need(s.preserve_formants != nullptr, "formant preservation", in.algorithm); !ok) return ok;
    for (auto& c : ch) {
      const std::vector<float> copy = c;
      c = s.preserve_formants(copy, copy, sr, factor);
    }
  }
  return {};
}

}  // namespace

WarpMethodChoice choose_warp_method(std::string_view name) noexcept {
  if (name == "tape") return {WarpMethod::Tape, 0.0};
  if (name == "standard-plucked") return {WarpMethod::Wsola, 8.0};
  if (name == "rubber_band" || name == "standard-percussion") return {WarpMethod::Wsola, 18.0};
  if (name == "elastique-pro-universal") return {WarpMethod::HarmonicPercussive, 0.0};
  return {WarpMethod::PhaseVocoder, 0.0};
}

double warp_stretch_ratio(double frames, double sample_rate, double target_seconds) noexcept {
  const double duration = frames / sample_rate;
  if (duration <= 1e-6 || std::isnan(target_seconds)) return 1.0;
  return std::clamp(target_seconds / duration, 1.0 / 32.0, 32.0);
}

core::Result<std::shared_ptr<DecodedAudio>> render_warped_clip(const WarpRenderInputs& in,
                                                               const OfflineStretchers& s) {
  if (!in.source) return core::fail("the clip has no decoded audio to warp");
  const DecodedAudio& src = *in.source;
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
