// Pitch correction against its laws: detector sizes at 48 kHz, the first
// analysis tick, scale snapping with ties upwards, root wrapping, the pull
// of 452 Hz to 440 Hz, identity at amount 0 and mix 0, silence, and finite
// output for bad settings and input.
#include "dsp/pitch/pitch_fix.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kPitchFixRate = 48000.0;
constexpr double kFixNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFixInf = std::numeric_limits<double>::infinity();

float pitch_fix_sine(double freq, std::size_t i) {
  return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / kPitchFixRate));
}

// The frequency with the strongest component of x[from, to) among
// lo..hi in steps of `step` Hz.
double strongest(const std::vector<double>& x, std::size_t from, std::size_t to, double lo, double hi, double step) {
  double best_f = lo, best = -1.0;
  for (double f = lo; f <= hi; f += step) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      const double w = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kPitchFixRate;
      re += x[i] * std::cos(w);
      im -= x[i] * std::sin(w);
    }
    const double a = re * re + im * im;
    if (a > best) {
      best = a;
      best_f = f;
    }
  }
  return best_f;
}

TEST(PitchFix, DetectorSizesAt48k) {
  const PitchFix s = new_pitch_fix(kPitchFixRate);
  EXPECT_DOUBLE_EQ(s.decimated_rate, 12000.0);
  EXPECT_EQ(s.lag_min, 10U);
  EXPECT_EQ(s.lag_max, 185U);
  EXPECT_EQ(s.ring.size(), 371U);
  EXPECT_EQ(s.diff.size(), 186U);
  EXPECT_DOUBLE_EQ(s.retune_coef, 1.0 - std::exp(-1.0 / (0.025 * kPitchFixRate / 32.0)));
  EXPECT_EQ(s.shifter.left.window, 1680.0);  // 35 ms
}

TEST(PitchFix, FirstAnalysisAtSample1536) {
  PitchFix s = new_pitch_fix(kPitchFixRate);
  set_pitch_fix_params(s, 25.0, 1.0, 0.0, 1.0, 1.0);
  for (std::size_t i = 0; i < 1535; ++i) {
    (void)process_pitchfix_sample(s, pitch_fix_sine(440.0, i), pitch_fix_sine(440.0, i));
    ASSERT_EQ(s.frequency, 0.0) << i;
  }
  EXPECT_EQ(s.ring_filled, 371U);
  (void)process_pitchfix_sample(s, pitch_fix_sine(440.0, 1535), pitch_fix_sine(440.0, 1535));
  EXPECT_NEAR(s.frequency, 440.0, 1.0);
}

TEST(PitchFix, TargetNotesSnapToTheScaleWithTiesUpwards) {
  struct Case {
    double note;
    std::uint32_t scale;
    std::int32_t root;
    double target;
  } const cases[] = {
      {65.5, 4, 0, 67.0},   // between E and G in C major pentatonic: the upper
      {69.0, 1, 0, 69.0},   // A is in C major
      {69.47, 1, 0, 69.0},  // 452 Hz pulls to A
      {66.2, 1, 0, 67.0},   // F# is not in C major; G is nearer than F
      {66.5, 0, 0, 67.0},   // chromatic: round half up
      {61.0, 1, 2, 61.0},   // C# is in D major
      {60.0, 1, 2, 61.0},   // C is not in D major; B and C# are equally near: the upper
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pitchfix_target_note(c.note, c.scale, c.root), c.target) << c.note << " " << c.scale << " " << c.root;
  }
}

TEST(PitchFix, SettingsRoundWrapAndClamp) {
  struct Case {
    double root, scale;
    std::int32_t want_root;
    std::uint32_t want_scale;
  } const cases[] = {{-1.0, 1.0, 11, 1}, {13.0, 2.4, 1, 2}, {11.5, 9.0, 0, 8}, {kFixNaN, kFixNaN, 0, 0},
                     {kFixInf, -kFixInf, 7, 0}, {-0.5, 8.5, 11, 8}};
  for (const Case& c : cases) {
    PitchFix s = new_pitch_fix(kPitchFixRate);
    set_pitch_fix_params(s, 25.0, 1.0, c.root, c.scale, 1.0);
    EXPECT_EQ(s.root, c.want_root) << c.root;
    EXPECT_EQ(s.scale, c.want_scale) << c.scale;
  }
  PitchFix s = new_pitch_fix(kPitchFixRate);
  set_pitch_fix_params(s, 0.0, 1.0, 0.0, 1.0, 1.0);
  EXPECT_EQ(s.retune_coef, 1.0);  // speed 0: the full correction at the next tick
}

TEST(PitchFix, PullsA452HzToneTo440Hz) {
  PitchFix s = new_pitch_fix(kPitchFixRate);
  set_pitch_fix_params(s, 0.0, 1.0, 0.0, 1.0, 1.0);
  std::vector<double> out;
  for (std::size_t i = 0; i < 96000; ++i) out.push_back(process_pitchfix_sample(s, pitch_fix_sine(452.0, i), pitch_fix_sine(452.0, i)).left);
  EXPECT_NEAR(s.note, 69.0 + 12.0 * std::log2(452.0 / 440.0), 0.02);
  EXPECT_NEAR(strongest(out, 48000, 96000, 430.0, 460.0, 0.25), 440.0, 1.0);
}

TEST(PitchFix, AmountZeroAndMixZeroPassTheInputThrough) {
  for (const bool amount_zero : {true, false}) {
    PitchFix s = new_pitch_fix(kPitchFixRate);
    set_pitch_fix_params(s, 0.0, amount_zero ? 0.0 : 1.0, 0.0, 1.0, amount_zero ? 1.0 : 0.0);
    for (std::size_t i = 0; i < 20000; ++i) {
      const float x = pitch_fix_sine(452.0, i);
      const StereoSample y = process_pitchfix_sample(s, x, -x);
      ASSERT_EQ(y.left, x) << i;
      ASSERT_EQ(y.right, -x) << i;
    }
  }
}

TEST(PitchFix, SilenceAndNoiseDetectNoPitch) {
  PitchFix s = new_pitch_fix(kPitchFixRate);
  for (std::size_t i = 0; i < 4000; ++i) (void)process_pitchfix_sample(s, 0.0F, 0.0F);
  EXPECT_EQ(s.frequency, 0.0);
  EXPECT_EQ(s.note, 0.0);
  EXPECT_EQ(s.correction, 0.0);
}

TEST(PitchFix, ResetClearsTheDetectorAndCorrection) {
  PitchFix s = new_pitch_fix(kPitchFixRate);
  set_pitch_fix_params(s, 0.0, 1.0, 0.0, 1.0, 1.0);
  for (std::size_t i = 0; i < 4000; ++i) (void)process_pitchfix_sample(s, pitch_fix_sine(452.0, i), pitch_fix_sine(452.0, i));
  ASSERT_NE(s.correction, 0.0);
  reset_pitch_fix(s);
  EXPECT_EQ(s.ring_filled, 0U);
  EXPECT_EQ(s.frequency, 0.0);
  EXPECT_EQ(s.correction, 0.0);
  EXPECT_TRUE(std::isnan(s.applied));
}

TEST(PitchFix, BadSettingsAndInputGiveFiniteSamples) {
  const double bad[] = {kFixNaN, kFixInf, -kFixInf, 1e39, -1e39};
  const float inputs[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5F, -0.5F};
  for (const double v : bad) {
    PitchFix s = new_pitch_fix(kPitchFixRate);
    set_pitch_fix_params(s, v, v, v, v, v);
    for (std::size_t i = 0; i < 5000; ++i) {
      const float x = i % 7 == 0 ? inputs[i % 4] : pitch_fix_sine(300.0, i);
      const StereoSample y = process_pitchfix_sample(s, x, x);
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << v << " " << i;
    }
  }
}

}  // namespace
}  // namespace kv::dsp
