// The warp render with the stretch library's own routines: every method
// stretches a two-tone clip keeping its pitches and the switch point, and a
// transposition with formant preservation keeps the spectral envelope where
// a plain one moves it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/clips/offline_stretchers.hpp"
#include "audio/mixer/clips/warp_render.hpp"
#include "clip_test_support.hpp"
#include "core/tempo/tempo_map.hpp"
#include "stretch/fft/stretch_fft.hpp"

namespace kv::audio {
namespace {

constexpr double kLibraryWarpRenderRate = 48000.0;

// 440 Hz for the first second, then 660 Hz, phase-continuous.
std::shared_ptr<const DecodedAudio> two_tones(std::uint16_t channels, std::size_t frames = 96000) {
  std::vector<float> s(frames * channels);
  double phase = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    const double hz = f < 48000 ? 440.0 : 660.0;
    for (std::size_t c = 0; c < channels; ++c) s[f * channels + c] = static_cast<float>(0.5 * std::sin(phase));
    // Advancing a running phase, instead of computing the sine from the frame number, keeps the
    // wave unbroken where the pitch changes. A jump there would add a false crossing or shift one.
    phase += 2.0 * std::numbers::pi * hz / kLibraryWarpRenderRate;
  }
  return make_decoded_audio(std::move(s), 48000, channels);
}

std::vector<float> channel(const DecodedAudio& a, std::size_t c) {
  std::vector<float> out(a.frames);
  for (std::size_t f = 0; f < a.frames; ++f) out[f] = a.samples[f * a.channels + c];
  return out;
}

// Measures pitch from rising zero crossings, placed between samples by linear interpolation: the
// periods between the first and last crossing, divided by the time they span. It returns 0 with
// fewer than two crossings, and the extra size check lets `to` lie beyond the end of x.
double zero_crossing_hz(std::span<const float> x, std::size_t from, std::size_t to) {
  double first = -1.0, last = -1.0;
  int count = 0;
  for (std::size_t i = from + 1; i < to && i < x.size(); ++i) {
    if (x[i - 1] < 0.0F && x[i] >= 0.0F) {
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0.0) first = at;
      last = at;
      ++count;
    }
  }
  return count < 2 ? 0.0 : static_cast<double>(count - 1) * kLibraryWarpRenderRate / (last - first);
}

// Where the tone changes: the first 10 ms window from `from` whose
// frequency is nearer the second tone than the first.
double switch_seconds(std::span<const float> x, double low, double high) {
  // The window moves in 1 ms steps and its middle is reported. With 440 and 660 Hz it counts as
  // switched once it measures above 550 Hz. Windows without a measurable pitch are passed over,
  // and if none qualifies the -1 fails the caller's comparison.
  for (std::size_t at = 0; at + 480 < x.size(); at += 48) {
    const double hz = zero_crossing_hz(x, at, at + 480);
    if (hz > 0.0 && std::abs(hz - high) < std::abs(hz - low)) return static_cast<double>(at + 240) / kLibraryWarpRenderRate;
  }
  return -1.0;
}

WarpRenderInputs library_inputs(std::string algorithm, std::shared_ptr<const DecodedAudio> src, double target,
                        std::optional<double> semitones = std::nullopt) {
  WarpRenderInputs in;
  in.algorithm = std::move(algorithm);
  // Reads the stored name, since the parameter has just been moved from.
  in.pitch_formants = in.algorithm == "elastique-pro-pitch";
  in.source = std::move(src);
  in.target_seconds = target;
  in.semitones = semitones;
  return in;
}

TEST(LibraryWarpRender, EveryMethodKeepsPitchesAndTheSwitchPoint) {
  struct Case {
    const char* algorithm;
    double target;  // seconds
    std::uint16_t channels;
  };
  const Case cases[] = {
      {"phase-vocoder", 3.0, 2},       {"phase-vocoder", 3.0, 1},  {"rubber_band", 3.0, 2},
      {"elastique-pro-universal", 3.0, 2}, {"elastique-pro-universal", 2.5, 1},
      {"phase-vocoder", 2.05, 2},  // within 3.5 % of 1: the SOLA band
  };
  for (const Case& c : cases) {
    const auto rendered = render_warped_clip(library_inputs(c.algorithm, two_tones(c.channels), c.target), library_stretchers());
    ASSERT_TRUE(rendered.has_value()) << c.algorithm << ": " << rendered.error().message;
    const auto& r = **rendered;
    // Rounded rather than truncated, because a product such as 2.05 × 48000 can land a hair below
    // the whole number 98400.
    const auto frames = static_cast<std::size_t>(std::round(c.target * kLibraryWarpRenderRate));
    ASSERT_EQ(r.frames, frames) << c.algorithm;
    ASSERT_EQ(r.channels, c.channels) << c.algorithm;
    // The source switches at 1 s of 2 s, so a uniform stretch puts the switch at half the target:
    // 1.5 s for a 3 s render.
    const double half = c.target / 2.0;
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      const std::vector<float> x = channel(r, ch);
      const auto edge = static_cast<std::size_t>(half * kLibraryWarpRenderRate);
      // 100 ms are left out at both ends and on both sides of the switch, so edge effects and the
      // transition stay out of the pitch measurement.
      EXPECT_NEAR(zero_crossing_hz(x, 4800, edge - 4800), 440.0, 1.0) << c.algorithm << " " << c.target;
      EXPECT_NEAR(zero_crossing_hz(x, edge + 4800, frames - 4800), 660.0, 1.0) << c.algorithm << " " << c.target;
      EXPECT_NEAR(switch_seconds(x, 440.0, 660.0), half, 0.04) << c.algorithm << " " << c.target;
    }
  }
}

TEST(LibraryWarpRender, TapeAndTranspositionMovePitch) {
  struct Case {
    const char* algorithm;
    double target;
    std::optional<double> semitones;
    double first_hz;
  };
  // Tape couples pitch to speed: 2 s played over 3 s lowers 440 Hz to about 293.3 Hz. In the other
  // cases only the semitones move the pitch: +3 gives about 523.3 Hz, and -12 gives 220 Hz even
  // though the clip is also stretched by 1.5.
  const Case cases[] = {
      {"tape", 3.0, std::nullopt, 440.0 / 1.5},
      {"phase-vocoder", 2.0, 3.0, 440.0 * std::exp2(3.0 / 12.0)},
      {"phase-vocoder", 3.0, -12.0, 220.0},
      {"elastique-pro-universal", 2.0, 3.0, 440.0 * std::exp2(3.0 / 12.0)},
  };
  for (const Case& c : cases) {
    const auto rendered =
        render_warped_clip(library_inputs(c.algorithm, two_tones(1), c.target, c.semitones), library_stretchers());
    ASSERT_TRUE(rendered.has_value()) << c.algorithm;
    const std::vector<float> x = channel(**rendered, 0);
    const auto edge = static_cast<std::size_t>(c.target / 2.0 * kLibraryWarpRenderRate);
    EXPECT_NEAR(zero_crossing_hz(x, 4800, edge - 4800), c.first_hz, 1.0) << c.algorithm;
    // The tones keep their 660 / 440 = 1.5 relation under any of these shifts, and the tolerance
    // is scaled by the same factor.
    EXPECT_NEAR(zero_crossing_hz(x, edge + 4800, x.size() - 4800), c.first_hz * 1.5, 1.5) << c.algorithm;
  }
}

// Centroid of the magnitude spectrum between 300 and 6000 Hz, averaged over
// 4096-point Hann frames.
double centroid(std::span<const float> x) {
  constexpr std::size_t n = 4096;
  const auto plan = stretch::new_stretch_fft_plan(n);
  std::vector<float> frame(n), re(n / 2 + 1), im(n / 2 + 1);
  std::vector<double> mag(n / 2 + 1, 0.0);
  // Frames overlap by half and stay 4096 samples away from both ends, so x needs at least 12288
  // samples; a shorter input leaves the sums at zero and the final division without a meaning.
  for (std::size_t at = 4096; at + n + 4096 <= x.size(); at += n / 2) {
    for (std::size_t i = 0; i < n; ++i) {
      frame[i] = x[at + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    }
    stretch::real_fft_forward(plan, frame, re, im);
    // The sum is left undivided by the number of frames, because that factor cancels in weighted /
    // sum.
    for (std::size_t k = 0; k <= n / 2; ++k) mag[k] += std::hypot(re[k], im[k]);
  }
  double sum = 0.0, weighted = 0.0;
  for (std::size_t k = 0; k <= n / 2; ++k) {
    const double hz = static_cast<double>(k) * kLibraryWarpRenderRate / n;
    if (hz < 300.0 || hz > 6000.0) continue;
    sum += mag[k];
    weighted += mag[k] * hz;
  }
  return weighted / sum;
}

TEST(LibraryWarpRender, FormantPreservationKeepsTheEnvelope) {
  // A 150 Hz harmonic tone whose partials follow a resonance at 1.2 kHz.
  std::vector<float> s(96000, 0.0F);
  // Partials run from 150 to 3900 Hz. The eighth, at 1200 Hz, gets the full 0.3, while its
  // neighbours but one at 900 and 1500 Hz get 0.3 / 2.44, about 0.12. This peak is the envelope
  // that the centroid follows.
  for (int h = 1; h * 150.0 < 4000.0; ++h) {
    const double f = h * 150.0;
    const double amp = 0.3 / (1.0 + std::pow((f - 1200.0) / 250.0, 2.0));
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i] += static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / kLibraryWarpRenderRate));
    }
  }
  const double source = centroid(s);
  const auto src = make_decoded_audio(s, 48000, 1);
  // The target equals the source's 2 s, so only the transposition acts on the spectrum.
  const auto kept = render_warped_clip(library_inputs("elastique-pro-pitch", src, 2.0, 3.0), library_stretchers());
  const auto moved = render_warped_clip(library_inputs("phase-vocoder", src, 2.0, 3.0), library_stretchers());
  ASSERT_TRUE(kept.has_value() && moved.has_value());
  EXPECT_NEAR(centroid((*kept)->samples) / source, 1.0, 0.04);
  // Three semitones multiply frequencies by about 1.189. The 1.12 limit sits below that factor,
  // yet well above the 1.04 allowed for the render that keeps its envelope.
  EXPECT_GE(centroid((*moved)->samples) / source, 1.12);
}

// A render is played like any clip audio: from the installed player set,
// under the allocation guard, its samples reaching the strip.
TEST(LibraryWarpRender, APlayerSetHoldingARenderPlaysUnderTheGuard) {
  const auto rendered = render_warped_clip(library_inputs("elastique-pro-universal", two_tones(2), 3.0), library_stretchers());
  ASSERT_TRUE(rendered.has_value());
  const SharedDecodedAudio render = *rendered;
  const core::TempoMap map = core::build_tempo_map({}, 120.0);
  ClipPlayback pb;
  auto list = make_owned<ClipPlayerList>();
  AudioClipPlayer clip;
  clip.track_id = "t1";
  clip.source = render;
  clip.start_beats = 0.0;
  clip.length_beats = 6.0;
  clip.gain = 1.0F;
  list->players.push_back(std::move(clip));
  // Has to precede the install call, which moves the list away.
  auto storage = make_active_clip_storage(*list);
  (void)install_clip_players_rt(pb, std::move(list), std::move(storage), testing::test_resolver());
  testing::TestStrips strips(2, 512);
  std::vector<double> times(512);
  double secs = 0.0;
  std::size_t matched = 0;
  // 200 blocks of 512 frames are 102400 frames, about 2.13 s, so playback stays inside the 3 s
  // render.
  for (int block = 0; block < 200; ++block) {
    convert_clip_times_rt(pb, map);
    strips.clear();
    {
      const RtGuardScope rt;
      prepare_clip_players_rt(pb, {secs, 512, 48000.0F, true, false});
      for (std::size_t f = 0; f < 512; ++f) {
        secs += 1.0 / kLibraryWarpRenderRate;
        times[f] = secs;
      }
      render_clip_players_rt(pb, strips.view(), times, 512);
    }
    // Away from the de-click fades each frame is the render's (a frame off
    // would miss by more than 0.02 on these tones).
    for (std::size_t f = 0; f < 512; ++f) {
      // The clip starts at 0 and the rates match, so the time gives the render's frame directly.
      // Rounding to the nearest frame absorbs the small error that adding to secs gathers over the
      // blocks.
      const auto at = static_cast<std::size_t>(std::llround(times[f] * kLibraryWarpRenderRate));
      if (at < 4800 || at + 4800 >= render->frames) continue;
      // The render is interleaved stereo, so 2 × at is the left sample.
      ASSERT_NEAR(strips.left[pb.players->players[0].strip_row][f], render->samples[2 * at], 5e-3F) << at;
      ++matched;
    }
  }
  // About 97600 frames are expected to match. The limit makes sure the comparison above really
  // ran.
  EXPECT_GT(matched, 50000U);
}

}  // namespace
}  // namespace kv::audio
