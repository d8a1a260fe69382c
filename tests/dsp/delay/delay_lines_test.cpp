// The delay-line primitives against their formulas: exact cubic reads at
// integer delays, the allpass stage as a pure delay and as a flat filter,
// the bucket-brigade line's clock noise on silence, and the pitch shifter's
// windows, rates, pass-through and octave shift.
#include "dsp/delay/delay_lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kDelayLinesRate = 48000.0;

double delay_lines_tone_amp(const std::vector<double>& x, double freq, std::size_t from, std::size_t to) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / kDelayLinesRate;
    re += x[i] * std::cos(w);
    im -= x[i] * std::sin(w);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

TEST(CubicTapRead, IntegerDelaysReturnTheStoredSampleExactly) {
  CircularLine line = new_circular_line(64);
  std::uint32_t seed = 12345;
  std::vector<float> written;
  // Wrap the ring more than once so every read crosses the seam somewhere.
  for (int i = 0; i < 150; ++i) {
    seed = seed * 1664525U + 1013904223U;
    const float v = static_cast<float>(seed >> 8) / 16777216.0F - 0.5F;
    line_push(line, v);
    written.push_back(v);
  }
  for (std::size_t d = 1; d <= 61; ++d) {
    EXPECT_EQ(cubic_tap_read(line, static_cast<double>(d)), written[written.size() - d]) << "delay " << d;
    EXPECT_EQ(cubic_tap_read_f(line, static_cast<float>(d)), written[written.size() - d]) << "delay " << d;
  }
}

TEST(CubicTapRead, DelaysOutsideTheLineAreClamped) {
  CircularLine line = new_circular_line(16);
  for (int i = 1; i <= 16; ++i) line_push(line, static_cast<float>(i));
  struct Case {
    double d;
    double expect;
  } const cases[] = {
      {0.0, 16.0}, {-5.0, 16.0}, {std::nan(""), 16.0}, {13.0, 4.0}, {1e9, 4.0},
      {std::numeric_limits<double>::infinity(), 4.0}, {2.5, 14.5},  // a ramp is read exactly in between
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(cubic_tap_read(line, c.d), c.expect) << c.d;
}

// The modulation oscillators' sine and cosine stand in for the library's: within two ulps
// over the phases the oscillators reach (a few turns either side of 0),
// exact at the quadrant points, and a NaN phase gives NaN, not a trap.
TEST(LfoSin, MatchesTheLibrarySineAndCosineWithinTwoUlps) {
  double worst = 0.0;
  for (int i = -200000; i <= 800000; ++i) {
    const double x = static_cast<double>(i) * 1e-4 * 1.0000003;  // -20 .. 80 rad, off the grid
    for (const bool cosine : {false, true}) {
      const double want = cosine ? std::cos(x) : std::sin(x);
      const double got = cosine ? lfo_cos(x) : lfo_sin(x);
      const double ulp = std::max(std::fabs(std::nextafter(want, 2.0) - want), 1e-300);
      worst = std::max(worst, std::fabs(got - want) / ulp);
    }
  }
  EXPECT_LE(worst, 2.0);
  EXPECT_EQ(lfo_sin(0.0), 0.0);
  EXPECT_NEAR(lfo_sin(std::numbers::pi / 2.0), 1.0, 1e-16);
  EXPECT_NEAR(lfo_sin(std::numbers::pi), std::sin(std::numbers::pi), 1e-16);
  EXPECT_NEAR(lfo_sin(1.5 * std::numbers::pi), -1.0, 1e-16);
  EXPECT_EQ(lfo_cos(0.0), 1.0);
  EXPECT_NEAR(lfo_cos(std::numbers::pi), -1.0, 1e-16);
  EXPECT_TRUE(std::isnan(lfo_sin(std::numeric_limits<double>::quiet_NaN())));
}

TEST(ModulatedDelay, WithoutGainOrDepthIsAPureDelayOfItsCentre) {
  ModulatedDelay st = new_modulated_delay(64, 0.0, 5.0);
  std::vector<double> out;
  for (int i = 0; i < 20; ++i) out.push_back(modulated_delay_process_sample(st, i == 3 ? 1.0 : 0.0));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], i == 8 ? 1.0 : 0.0) << i;
}

TEST(ModulatedDelay, AnAllpassKeepsTheEnergyOfAnImpulse) {
  for (const double g : {0.3, 0.6, -0.7}) {
    ModulatedDelay st = new_modulated_delay(256, g, 37.0);
    double energy = 0.0;
    for (int i = 0; i < 20000; ++i) {
      const double y = modulated_delay_process_sample(st, i == 0 ? 1.0 : 0.0);
      energy += y * y;
    }
    EXPECT_NEAR(energy, 1.0, 1e-6) << "g " << g;
  }
}

TEST(BbdLine, SilenceComesOutAsClockNoiseThroughTheExpandersFloorAndTheReconstruction) {
  BbdLine bbd = new_bbd_line(48000.0F, 4096);
  const float delay = 2000.0F;
  // The formulas on their own: noise at 0.000251, the expander at its
  // floor 0.25, three one-poles at the clock's corner.
  const float period = 1.0F / 48000.0F;
  float fc = 1024.0F / (2.0F * std::max(delay * period, 1e-5F)) * 0.35F;
  fc = std::max(std::min(fc, 0.9F * 24000.0F), 200.0F);
  const float r = std::min(2.0F * std::numbers::pi_v<float> * fc * period, 1.0F);
  std::uint32_t rng = 2654435769U;
  float p1 = 0.0F, p2 = 0.0F, p3 = 0.0F;
  for (int i = 0; i < 5000; ++i) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    const float raw = 0.000251F * (static_cast<float>(rng) * 4.656612873077393e-10F - 1.0F);
    p1 += (0.25F * raw - p1) * r;
    p2 += (p1 - p2) * r;
    p3 += (p2 - p3) * r;
    const BbdOutput y = process_bbd_sample(bbd, 0.0F, delay);
    ASSERT_FLOAT_EQ(y.raw, raw) << i;
    ASSERT_FLOAT_EQ(y.output, p3) << i;
  }
}

TEST(PitchShifter, WindowsRatesAndCapacity) {
  PitchShifter p = new_pitch_shifter(kDelayLinesRate, 120.0);
  set_pitch_shifter_params(p, 0.0, 1.0, 60.0);
  EXPECT_EQ(p.left.window, 2880.0);
  EXPECT_EQ(p.right.window, 3053.0);
  struct Case {
    double semitones;
    double rate;
  } const cases[] = {{-24.0, 0.75}, {24.0, -3.0}, {12.0, -1.0}, {-12.0, 0.5}, {0.0, 0.0}, {99.0, -3.0}};
  for (const Case& c : cases) {
    set_pitch_shifter_params(p, c.semitones, 1.0, 60.0);
    EXPECT_DOUBLE_EQ(p.left.rate, c.rate) << c.semitones;
    EXPECT_DOUBLE_EQ(p.right.rate, c.rate) << c.semitones;
  }
  // A window beyond the line's capacity stops at N/2 - 2 on both sides.
  PitchShifter small = new_pitch_shifter(kDelayLinesRate, 10.0);  // N = 2 * 480 + 8 = 968
  set_pitch_shifter_params(small, 7.0, 0.5, 120.0);
  EXPECT_EQ(small.left.window, 482.0);
  EXPECT_EQ(small.right.window, 482.0);
  // Values that are not numbers do not poison the settings.
  set_pitch_shifter_params(small, std::nan(""), std::nan(""), std::nan(""));
  EXPECT_TRUE(std::isfinite(small.left.rate));
  EXPECT_TRUE(std::isfinite(small.left.window));
  EXPECT_EQ(small.mix, 0.0);
}

TEST(PitchShifter, ZeroSemitonesPassesTheInputWithoutLatency) {
  PitchShifter p = new_pitch_shifter(kDelayLinesRate, 120.0);
  for (int i = 0; i < 1000; ++i) {
    const double x = std::sin(0.01 * i) * 0.7 + 1e-9;
    EXPECT_EQ(pitch_shifter_process_sample(p.left, x), static_cast<double>(static_cast<float>(x)));
  }
}

TEST(PitchShifter, AnOctaveUpDoublesTheFrequency) {
  PitchShifter p = new_pitch_shifter(kDelayLinesRate, 120.0);
  set_pitch_shifter_params(p, 12.0, 1.0, 60.0);
  std::vector<double> out;
  for (int i = 0; i < 48000; ++i) {
    out.push_back(pitch_shifter_process_sample(p.left, std::sin(2.0 * std::numbers::pi * 100.0 * i / kDelayLinesRate)));
  }
  const double at200 = delay_lines_tone_amp(out, 200.0, 9600, 48000);
  const double at100 = delay_lines_tone_amp(out, 100.0, 9600, 48000);
  EXPECT_GT(at200, 0.5);
  EXPECT_GT(20.0 * std::log10(at200 / at100), 20.0);
}

TEST(PitchShifter, ResetClearsTheLinesAndPhasesButKeepsTheSettings) {
  PitchShifter p = new_pitch_shifter(kDelayLinesRate, 120.0);
  set_pitch_shifter_params(p, 5.0, 0.5, 40.0);
  for (int i = 0; i < 3000; ++i) (void)pitch_shifter_process_sample(p.left, 0.5);
  reset_pitch_shifter(p);
  EXPECT_EQ(p.left.phase, 0.0);
  EXPECT_EQ(p.left.line.write, 0U);
  EXPECT_EQ(p.left.window, 1920.0);
  EXPECT_EQ(pitch_shifter_process_sample(p.left, 0.0), 0.0);
}

TEST(SoftLimit, UnchangedWithinUnityAndBoundedBeyond) {
  EXPECT_EQ(soft_limit_recirculating(0.9), 0.9);
  EXPECT_EQ(soft_limit_recirculating(-1.0), -1.0);
  EXPECT_DOUBLE_EQ(soft_limit_recirculating(1.5), 1.0 + std::tanh(0.5));
  EXPECT_DOUBLE_EQ(soft_limit_recirculating(-3.0), -(1.0 + std::tanh(2.0)));
  EXPECT_EQ(soft_limit_recirculating(std::numeric_limits<double>::infinity()), 2.0);
}

}  // namespace
}  // namespace kv::dsp
