// Chorus, flanger and phaser against their laws: the flanger and a one-voice
// chorus as pure delays, the chorus limits, the flanger's inverted
// feedback, the phaser's stage rounding and its notch where two stages
// turn the phase by half a cycle, and finite output for bad settings.
#include "dsp/modulation/sweep_kinds.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kSweepKindsRate = 48000.0;
constexpr double kSweepKindsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSweepKindsInf = std::numeric_limits<double>::infinity();

// A xorshift step on a seed the caller owns, so equal seeds give equal noise. The seed must not be
// zero, because zero maps to itself. The top 24 bits fit a float exactly and give values from -1
// up to just under 1.
float sweep_kinds_noise(std::uint32_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return static_cast<float>(seed >> 8) / 8388608.0F - 1.0F;
}

// Correlates x with a cosine and a sine at freq and scales by 2/N, which gives the amplitude of a
// sine at that frequency whatever its phase. The span must not be empty and should hold whole
// cycles, or other content leaks in: 200 Hz over 2400 samples is exactly 10 cycles.
double tone_amp(const std::vector<double>& x, double freq, std::size_t from, std::size_t to) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / kSweepKindsRate;
    re += x[i] * std::cos(w);
    im -= x[i] * std::sin(w);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

TEST(Flanger, WithoutSweepOrFeedbackIsAPureDelayOfTheCentreLessOne) {
  FlangerState s = new_short_mod_delay(kSweepKindsRate);
  EXPECT_EQ(s.left_line.s.size(), 872U);
  set_flanger_params(s, {.rate = 0.3, .manual = 0.0, .depth = 0.0, .feedback = 0.0, .width = 0.5, .mix = 1.0});
  // A centre of 48 samples is 1 ms at 48 kHz.
  EXPECT_DOUBLE_EQ(s.centre, 48.0);
  std::uint32_t seed = 1;
  std::vector<float> in;
  for (int i = 0; i < 2000; ++i) {
    in.push_back(0.5F * sweep_kinds_noise(seed));
    const StereoSample y = process_flanger_sample(s, in.back(), -in.back());
    // The sample just written already counts as delay 1, so a centre of 48 returns the input of 47
    // samples ago. The delay is a whole number of samples, so nothing is interpolated and the
    // match is exact.
    const float want = i >= 47 ? in[i - 47] : 0.0F;
    ASSERT_EQ(y.left, want) << i;
    ASSERT_EQ(y.right, -want) << i;
  }
}

TEST(Flanger, NegativeFeedbackInvertsTheRecirculatedSignal) {
  FlangerState s = new_short_mod_delay(kSweepKindsRate);
  set_flanger_params(s, {.rate = 0.3, .manual = 0.0, .depth = 0.0, .feedback = -0.95, .width = 0.5, .mix = 1.0});
  std::vector<double> out;
  // A single unit impulse on the left; the right input stays silent.
  for (int i = 0; i < 300; ++i) out.push_back(process_flanger_sample(s, i == 0 ? 1.0F : 0.0F, 0.0F).left);
  EXPECT_EQ(out[47], 1.0);
  // The second pass comes back one more period later, inverted and smeared
  // by the 7 kHz feedback smoother.
  double second = 0.0;
  // Summing over 20 samples collects the pulse that the smoother spreads out. A smoother with
  // unity gain at DC keeps the sum near the feedback of -0.95, so -0.8 leaves room for what falls
  // outside the window.
  for (std::size_t i = 90; i < 110; ++i) second += out[i];
  EXPECT_LT(second, -0.8);
}

TEST(Flanger, BucketBrigadeModeStaysFiniteAndDelays) {
  FlangerState s = new_short_mod_delay(kSweepKindsRate);
  set_flanger_params(s, {.rate = 0.3, .manual = 0.5, .depth = 0.0, .feedback = 0.0, .width = 0.5, .mix = 1.0,
                         .mode = 1.0, .buckets = 1e9});
  // The request for 1e9 buckets is held at 4096.
  EXPECT_EQ(s.left_bbd.stages, 4096.0F);
  std::vector<double> out;
  for (std::size_t i = 0; i < 4800; ++i) {
    const double t = static_cast<double>(i) / kSweepKindsRate;
    out.push_back(process_flanger_sample(s, static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 200.0 * t)), 0.0F).left);
    ASSERT_TRUE(std::isfinite(out.back()));
  }
  // The first 2400 samples are left out as settling time. Of the 0.3 input amplitude at least a
  // third must come through the bucket-brigade path, so a silent output fails although it is
  // finite.
  EXPECT_GT(tone_amp(out, 200.0, 2400, 4800), 0.1);
}

TEST(Chorus, MixZeroReturnsTheInputExactly) {
  ChorusState s = new_bbd_pair(kSweepKindsRate);
  EXPECT_EQ(s.left_line.s.size(), 2264U);
  set_chorus_params(s, {.mix = 0.0});
  std::uint32_t seed = 2;
  for (int i = 0; i < 2000; ++i) {
    const float x = sweep_kinds_noise(seed);
    const StereoSample y = process_chorus_sample(s, x, -x);
    ASSERT_EQ(y.left, x);
    ASSERT_EQ(y.right, -x);
  }
}

TEST(Chorus, OneVoiceWithoutSweepIsADelayThroughTheOutputSmoother) {
  ChorusState s = new_bbd_pair(kSweepKindsRate);
  set_chorus_params(s, {.rate = 1.0, .delay = 8.0, .depth = 0.0, .width = 1.0, .voices = 1.0, .feedback = 0.0,
                        .mix = 1.0});
  // The reference smoother's coefficient at 9 kHz is 1 - exp(-1.178), about 0.692.
  const double c = 1.0 - std::exp(-2.0 * std::numbers::pi * 9000.0 / kSweepKindsRate);
  std::uint32_t seed = 4;
  std::vector<float> in;
  double smooth = 0.0;
  for (int i = 0; i < 3000; ++i) {
    in.push_back(0.5F * sweep_kinds_noise(seed));
    const StereoSample y = process_chorus_sample(s, in.back(), 0.0);
    // 384 samples of delay: the sample just written is at delay 1.
    smooth += c * ((i >= 383 ? in[i - 383] : 0.0F) - smooth);
    ASSERT_NEAR(y.left, smooth, 1e-6) << i;
  }
}

TEST(Chorus, SettingsAreLimited) {
  // The expected centre and sweep are in samples: a delay of 8 ms gives 384, and the sweep is 0.6
  // of the centre times the depth. At 35 ms that would be 1008 samples, so the 12 ms limit of 576
  // applies. A NaN or minus infinite delay falls to 1 ms, a NaN voice count to one voice.
  struct Case {
    double voices, delay, depth;
    std::uint64_t want_voices;
    double want_centre, want_sweep;
  } const cases[] = {
      {0.0, 8.0, 1.0, 1, 384.0, 0.6 * 8.0 * 48.0},
      {1.0, 8.0, 0.0, 1, 384.0, 0.0},
      {2.5, 50.0, 1.0, 3, 1680.0, 576.0},  // delay limited to 35 ms, sweep to 12 ms
      {9.0, kSweepKindsNaN, kSweepKindsInf, 4, 48.0, 0.6 * 48.0},
      {kSweepKindsNaN, -kSweepKindsInf, 0.5, 1, 48.0, 0.3 * 48.0},
  };
  for (const Case& c : cases) {
    ChorusState s = new_bbd_pair(kSweepKindsRate);
    set_chorus_params(s, {.delay = c.delay, .depth = c.depth, .voices = c.voices});
    EXPECT_EQ(s.voice_count, c.want_voices) << c.voices;
    EXPECT_NEAR(s.centre, c.want_centre, 1e-9) << c.delay;
    EXPECT_NEAR(s.sweep, c.want_sweep, 1e-9) << c.depth;
  }
}

TEST(Chorus, ResetPutsTheVoicePhasesBackAtTheirStart) {
  ChorusState s = new_bbd_pair(kSweepKindsRate);
  set_chorus_params(s, {.voices = 4.0, .mix = 1.0});
  // A thousand samples move the phases and fill the lines, so the values checked below can only
  // come from the reset.
  for (int i = 0; i < 1000; ++i) (void)process_chorus_sample(s, 0.5, 0.5);
  reset_chorus(s);
  EXPECT_DOUBLE_EQ(s.phase[0], 0.0);
  EXPECT_DOUBLE_EQ(s.phase[1], std::numbers::pi / 2.0);
  EXPECT_DOUBLE_EQ(s.phase[2], std::numbers::pi);
  EXPECT_DOUBLE_EQ(s.phase[3], 3.0 * std::numbers::pi / 2.0);
  // At mix 1 only delayed sound is heard, so an exact zero means that nothing of the earlier 0.5
  // input is left.
  EXPECT_EQ(process_chorus_sample(s, 0.0, 0.0).left, 0.0F);
}

TEST(Phaser, StagesRoundToEvenCountsWithinTwelve) {
  // Odd counts go up to the next even one, as 7 to 8, and the result is held between 2 and 12, so
  // 13 gives 12. NaN takes the lower limit.
  struct Case {
    double stages;
    std::uint64_t want;
  } const cases[] = {{7.0, 8}, {1.0, 2}, {6.0, 6}, {12.0, 12}, {13.0, 12}, {0.0, 2}, {kSweepKindsNaN, 2}, {kSweepKindsInf, 12}};
  for (const Case& c : cases) {
    PhaserState s = new_phaser(kSweepKindsRate);
    set_phaser_params(s, {.stages = c.stages});
    EXPECT_EQ(s.stages, c.want) << c.stages;
  }
}

TEST(Phaser, TwoStagesNotchWhereTheirPhaseTurnsHalfACycle) {
  PhaserState s = new_phaser(kSweepKindsRate);
  // Depth 0 stops the sweep, so the corners stay at the centre times each stage's spread and the
  // notch can be computed beforehand.
  set_phaser_params(s, {.rate = 1.0, .depth = 0.0, .centre = 1000.0, .feedback = 0.0, .stages = 2.0, .mix = 1.0});
  // Each stage turns -π/2 at its (prewarped) corner; two corners a quarter
  // octave apart turn -π together at their prewarped geometric mean.
  const double k1 = std::tan(std::numbers::pi * 1000.0 * s.spread[0] / kSweepKindsRate);
  const double k2 = std::tan(std::numbers::pi * 1000.0 * s.spread[1] / kSweepKindsRate);
  // A first-order all-pass turns the phase by -2·atan(w/k). At w = √(k1·k2) the two arctangents
  // add up to π/2, so the turn is -π and the shifted signal cancels the dry one.
  const double notch = std::atan(std::sqrt(k1 * k2)) * kSweepKindsRate / std::numbers::pi;
  std::vector<double> at_notch, low;
  for (std::size_t i = 0; i < 48000; ++i) {
    const double t = static_cast<double>(i) / kSweepKindsRate;
    const StereoSample y =
        process_phaser_sample(s, static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * notch * t)),
                              static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 30.0 * t)));
    at_notch.push_back(y.left);
    low.push_back(y.right);
  }
  // The second half of the run is measured, after the filters have settled. At 30 Hz, far below
  // the corners, the phase hardly turns, so nearly the whole 0.5 amplitude must remain.
  EXPECT_LT(tone_amp(at_notch, notch, 24000, 48000), 1e-3);
  EXPECT_GT(tone_amp(low, 30.0, 24000, 48000), 0.49);
}

TEST(SweepKinds, BadSettingsAndInputsNeverGiveANonFiniteSample) {
  const double bad[] = {kSweepKindsNaN, kSweepKindsInf, -kSweepKindsInf, 1e39, -1e39};
  const float inputs[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5F, -0.5F};
  for (const double v : bad) {
    // Both mode values are run so that every bad setting also meets the bucket-brigade path. The
    // initialisers are positional: mode is the eighth setting of the chorus but the seventh of the
    // flanger, where the bucket count follows it.
    for (const double mode : {0.0, 1.0}) {
      ChorusState c = new_bbd_pair(kSweepKindsRate);
      FlangerState f = new_short_mod_delay(kSweepKindsRate);
      PhaserState p = new_phaser(kSweepKindsRate);
      set_chorus_params(c, {v, v, v, v, v, v, v, mode});
      set_flanger_params(f, {v, v, v, v, v, v, mode, v});
      set_phaser_params(p, {v, v, v, v, v, v, v, v});
      std::uint32_t seed = 8;
      for (int i = 0; i < 3000; ++i) {
        // Every eleventh sample comes from the table, where i % 4 walks through all four entries:
        // samples 0, 11, 22 and 33 take NaN, -0.5, 0.5 and infinity.
        const float x = i % 11 == 0 ? inputs[i % 4] : sweep_kinds_noise(seed);
        const StereoSample ys[] = {process_chorus_sample(c, x, x), process_flanger_sample(f, x, x),
                                   process_phaser_sample(p, x, x)};
        for (const StereoSample& y : ys) ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << v;
      }
    }
  }
}

}  // namespace
}  // namespace kv::dsp
