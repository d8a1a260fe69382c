/*
 * Renders clips to a new length and pitch and checks which stretch method a name selects, the
 * shape of the result, and the peak guard. The tests build a sine source, put it in render inputs
 * and pass those to the renderer with a set of stretch routines. An empty set covers the paths
 * that need no such routine and the one that must fail for lack of it. The recording set hands
 * audio back unchanged and counts calls in shared statics, so a test has to reset them before the
 * render whose calls it counts.
 */
#include "audio/mixer/clips/warp_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kv::audio {
namespace {

// The signal differs per channel, so mixed-up channels show. A channel count of 0 still gets
// storage for one channel.
std::shared_ptr<const DecodedAudio> source(std::uint16_t channels, std::size_t frames, float amp = 0.5F) {
  auto a = std::make_shared<DecodedAudio>();
  a->channels = channels;
  a->frames = frames;
  a->sample_rate = 48000;
  a->samples.resize(frames * std::max<std::uint16_t>(channels, 1));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < std::max<std::uint16_t>(channels, 1); ++c) {
      // Channel c is a sine at 330 * (c + 1) Hz: 330 Hz on the first, 660 Hz on the second.
      a->samples[f * std::max<std::uint16_t>(channels, 1) + c] =
          amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * 330.0 * (c + 1) * f / 48000.0));
    }
  }
  return a;
}

// Records which stretch-library routines ran; each returns its input.
struct Calls {
  static inline int sola = 0, hpss = 0, vocoder = 0, formants = 0;
  static inline float factor = 0.0F;
  // Leaves factor as it was, so factor means something only when formants has counted a call since
  // the reset.
  static void reset() { sola = hpss = vocoder = formants = 0; }
};

OfflineStretchers recording() {
  OfflineStretchers s;
  s.sola = [](const ChannelBuffers& ch, double, double) { ++Calls::sola; return ch; };
  s.hpss = [](const ChannelBuffers& ch, double, double, const StretchOptions&) { ++Calls::hpss; return ch; };
  s.phase_vocoder = [](const ChannelBuffers& ch, double, const StretchOptions&) { ++Calls::vocoder; return ch; };
  s.vocoder_mono = [](std::span<const float> x, double, const StretchOptions&) {
    ++Calls::vocoder;
    return std::vector<float>(x.begin(), x.end());
  };
  s.preserve_formants = [](std::span<const float>, std::span<const float> shifted, double, float f) {
    ++Calls::formants;
    Calls::factor = f;
    return std::vector<float>(shifted.begin(), shifted.end());
  };
  return s;
}

WarpRenderInputs inputs(const char* algorithm, std::shared_ptr<const DecodedAudio> src, double target) {
  WarpRenderInputs in;
  in.algorithm = algorithm;
  in.source = std::move(src);
  in.target_seconds = target;
  // Set from the name alone, so a test that wants formants kept has only to choose this algorithm.
  in.pitch_formants = in.algorithm == "elastique-pro-pitch";
  return in;
}

TEST(WarpRender, MethodNamesAreExact) {
  EXPECT_EQ(choose_warp_method("tape").method, WarpMethod::Tape);
  // Matching is case-sensitive: an unknown spelling falls to the phase vocoder, as the empty name
  // does below.
  EXPECT_EQ(choose_warp_method("Tape").method, WarpMethod::PhaseVocoder);
  EXPECT_EQ(choose_warp_method("rubber_band").method, WarpMethod::Wsola);
  EXPECT_EQ(choose_warp_method("standard-plucked").onset_guard_ms, 8.0);
  EXPECT_EQ(choose_warp_method("standard-percussion").onset_guard_ms, 18.0);
  EXPECT_EQ(choose_warp_method("elastique-pro-universal").method, WarpMethod::HarmonicPercussive);
  EXPECT_EQ(choose_warp_method("elastique-pro-pitch").method, WarpMethod::PhaseVocoder);
  EXPECT_EQ(choose_warp_method("").method, WarpMethod::PhaseVocoder);
}

TEST(WarpRender, StretchRatioIsClamped) {
  // One second stretched to 100 would be a ratio of 100, which is held to 32; a target of 0 is
  // held to the inverse limit.
  EXPECT_DOUBLE_EQ(warp_stretch_ratio(48000, 48000, 100.0), 32.0);
  EXPECT_DOUBLE_EQ(warp_stretch_ratio(48000, 48000, 0.0), 1.0 / 32.0);
  EXPECT_DOUBLE_EQ(warp_stretch_ratio(48000, 48000, 1.5), 1.5);
  // An empty source has no duration to divide by, so its ratio is 1 whatever the target.
  EXPECT_DOUBLE_EQ(warp_stretch_ratio(0, 48000, 3.0), 1.0);
}

TEST(WarpRender, SameDurationCopiesAndTapeIgnoresPitch) {
  const auto src = source(2, 9600);
  // 9600 frames at 48000 Hz last 0.2 s, exactly the target, so the samples must come back
  // identical.
  auto copy = render_warped_clip(inputs("rubber_band", src, 0.2), {});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ((*copy)->samples, src->samples);

  WarpRenderInputs tape = inputs("tape", src, 0.4);
  // An octave of shift must not alter the length, which follows from the target: 0.4 s * 48000 =
  // 19200 frames.
  tape.semitones = 12.0;
  auto out = render_warped_clip(tape, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)->frames, 19200U);
  EXPECT_EQ((*out)->channels, 2);
  EXPECT_EQ((*out)->sample_rate, 48000U);
}

TEST(WarpRender, WsolaPairKeepsChannelsTogetherAndShortClipsAreCopied) {
  auto twin = std::make_shared<DecodedAudio>(*source(1, 24000));
  twin->channels = 2;
  twin->frames = 24000;
  std::vector<float> inter(48000);
  // Reads the mono samples, so it has to run before they are replaced by the interleaved ones.
  for (std::size_t i = 0; i < 24000; ++i) inter[2 * i] = inter[2 * i + 1] = twin->samples[i];
  twin->samples = inter;
  // 24000 frames are 0.5 s, so the ratio is 1.5 and 36000 frames are due.
  WarpRenderInputs in = inputs("rubber_band", twin, 0.75);
  in.formant_shift = 5.0;  // ignored by WSOLA
  in.semitones = 2.0;
  Calls::reset();
  auto out = render_warped_clip(in, recording());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)->frames, 36000U);
  // Both channels went in identical, so any step that treated them differently would break this
  // exact equality.
  for (std::size_t i = 0; i < 36000; ++i) ASSERT_EQ((*out)->samples[2 * i], (*out)->samples[2 * i + 1]);
  EXPECT_EQ(Calls::formants, 0);

  // The target asks for 4800 frames, but a source of 2000 keeps its length instead of being
  // stretched.
  auto small = render_warped_clip(inputs("standard-percussion", source(2, 2000), 0.1), {});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ((*small)->frames, 2000U);
}

TEST(WarpRender, SixChannelsGiveStereoFromTheFirstTwo) {
  const auto src = source(6, 4800);
  // The target equals the source's 0.1 s, so samples can be compared exactly; frame 100 starts at
  // index 600 in six channels and 200 in two.
  auto out = render_warped_clip(inputs("tape", src, 0.1), {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)->channels, 2);
  EXPECT_EQ((*out)->samples[2 * 100], src->samples[6 * 100]);
  EXPECT_EQ((*out)->samples[2 * 100 + 1], src->samples[6 * 100 + 1]);
}

TEST(WarpRender, PeakGuardScalesOnlyLoudResults) {
  // An amplitude of 1.5 goes over full scale, so the result is scaled down to a peak of 0.999.
  auto loud = render_warped_clip(inputs("tape", source(1, 4800, 1.5F), 0.2), {});
  ASSERT_TRUE(loud.has_value());
  float peak = 0.0F;
  for (float v : (*loud)->samples) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.999F, 1e-6F);
  const auto quiet_src = source(1, 4800, 0.5F);
  auto quiet = render_warped_clip(inputs("tape", quiet_src, 0.1), {});
  EXPECT_EQ((*quiet)->samples, quiet_src->samples);
}

TEST(WarpRender, StretchLibraryRoutinesByMethod) {
  const auto src = source(1, 9600);
  Calls::reset();
  ASSERT_TRUE(render_warped_clip(inputs("rubber_band", src, 0.2 * 1.03), recording()).has_value());
  EXPECT_EQ(Calls::sola, 1);  // near unity: SOLA whatever the name but tape

  // The target is the source's own length, so the vocoder call comes from the pitch change alone.
  WarpRenderInputs pitch = inputs("elastique-pro-pitch", src, 0.2);
  pitch.semitones = 3.0;
  Calls::reset();
  ASSERT_TRUE(render_warped_clip(pitch, recording()).has_value());
  EXPECT_EQ(Calls::vocoder, 1);
  EXPECT_EQ(Calls::formants, 1);
  EXPECT_EQ(Calls::factor, 1.0F);

  // Twice the length and a shift, but without pitch_formants, so the formant routine must stay
  // unused.
  WarpRenderInputs universal = inputs("elastique-pro-universal", src, 0.4);
  universal.semitones = 3.0;
  Calls::reset();
  ASSERT_TRUE(render_warped_clip(universal, recording()).has_value());
  EXPECT_EQ(Calls::hpss, 1);
  EXPECT_EQ(Calls::formants, 0);

  // Without the library those methods report it rather than pass audio through.
  const auto missing = render_warped_clip(universal, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("elastique-pro-universal"), std::string::npos);
}

}  // namespace
}  // namespace kv::audio
