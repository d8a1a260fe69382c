/*
 * Checks the sweep generator at two levels: first how raw settings are clamped, then the samples
 * made from the clamped settings. Expected values come from fixed sample values and from the
 * closed form of an exponential sine sweep, recomputed inside the tests. Clamping comes first
 * because sample counts, fade lengths and gain all derive from its result, so a changed range also
 * shows up in the sample tests. Each test builds its own settings and shares no state with the
 * others.
 */
#include "acoustics/sweep/measurement_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

namespace kv::acoustics {
namespace measurement_sweep_tests {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// All eight arguments are doubles, so two swapped ones still compile. The rate comes fourth, after
// the duration and before the fades.
SweepParams params(double f1, double f2, double duration, double rate, double fade_in, double fade_out, double tail,
                   double level) {
  return SweepParams{.f1 = f1, .f2 = f2, .duration_s = duration, .sample_rate = rate, .fade_in_s = fade_in,
                     .fade_out_s = fade_out, .tail_s = tail, .level_dbfs = level};
}

// The order matters because later ranges depend on earlier results: the rate bounds f1 and f2, the
// clamped f1 sets the floor of f2, and the clamped duration caps both fades. With f1 30000 at
// 48000 Hz, f1 becomes 0.45 * 48000 = 21600, and f2 40000 becomes 0.4995 * 48000 = 23976.
TEST(SweepParamsClamp, EachSettingLandsInItsRangeInOrder) {
  struct Case {
    const char* what;
    SweepParams raw;
    SweepParams want;
  };
  const Case cases[] = {
      {"defaults stay", params(20, 20000, 10, 48000, 0.05, 0.02, 2, -12),
       params(20, 20000, 10, 48000, 0.05, 0.02, 2, -12)},
      {"rate 0 is 8000 and f2 follows it", params(20, 20000, 10, 0, 0, 0, 0, 0),
       params(20, 3996, 10, 8000, 0, 0, 0, 0)},
      {"rate NaN is 8000", params(20, 20000, 10, kNaN, 0, 0, 0, 0), params(20, 3996, 10, 8000, 0, 0, 0, 0)},
      {"f2 below f1 is raised to 1.001 f1", params(1000, 500, 1, 48000, 0, 0, 0, 0),
       params(1000, 1001, 1, 48000, 0, 0, 0, 0)},
      {"f1 0 is 1 Hz", params(0, 20000, 1, 48000, 0, 0, 0, 0), params(1, 20000, 1, 48000, 0, 0, 0, 0)},
      {"f1 above 0.45 rate", params(30000, 40000, 1, 48000, 0, 0, 0, 0),
       params(21600, 23976, 1, 48000, 0, 0, 0, 0)},
      {"f2 99999 is 0.4995 rate", params(20, 99999, 1, 48000, 0, 0, 0, 0), params(20, 23976, 1, 48000, 0, 0, 0, 0)},
      {"duration 1000 s is 600 s", params(20, 20000, 1000, 48000, 0, 0, 0, 0),
       params(20, 20000, 600, 48000, 0, 0, 0, 0)},
      {"duration 0.01 s is 0.1 s", params(20, 20000, 0.01, 48000, 0, 0, 0, 0),
       params(20, 20000, 0.1, 48000, 0, 0, 0, 0)},
      {"fades beyond half the duration", params(20, 20000, 2, 48000, 5, 1.5, 0, 0),
       params(20, 20000, 2, 48000, 1, 1, 0, 0)},
      {"negative fades and tail are 0", params(20, 20000, 2, 48000, -1, -1, -1, 0),
       params(20, 20000, 2, 48000, 0, 0, 0, 0)},
      {"tail above 60 s", params(20, 20000, 2, 48000, 0, 0, 90, 0), params(20, 20000, 2, 48000, 0, 0, 60, 0)},
      {"level +6 is 0", params(20, 20000, 2, 48000, 0, 0, 0, 6), params(20, 20000, 2, 48000, 0, 0, 0, 0)},
      {"level -90 is -60", params(20, 20000, 2, 48000, 0, 0, 0, -90), params(20, 20000, 2, 48000, 0, 0, 0, -60)},
      {"NaN settings take the low end", params(kNaN, kNaN, kNaN, 48000, kNaN, kNaN, kNaN, kNaN),
       params(1, 1.001, 0.1, 48000, 0, 0, 0, -60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // NaN compares unequal to everything, so a NaN that survives clamping fails the comparisons
    // below.
    const SweepParams got = sanitize_sweep_params(c.raw);
    EXPECT_DOUBLE_EQ(got.sample_rate, c.want.sample_rate);
    EXPECT_DOUBLE_EQ(got.f1, c.want.f1);
    EXPECT_DOUBLE_EQ(got.f2, c.want.f2);
    EXPECT_DOUBLE_EQ(got.duration_s, c.want.duration_s);
    EXPECT_DOUBLE_EQ(got.fade_in_s, c.want.fade_in_s);
    EXPECT_DOUBLE_EQ(got.fade_out_s, c.want.fade_out_s);
    EXPECT_DOUBLE_EQ(got.tail_s, c.want.tail_s);
    EXPECT_DOUBLE_EQ(got.level_dbfs, c.want.level_dbfs);
  }
}

TEST(MeasurementSweep, DefaultSweepAt48kHzHasItsKnownSamples) {
  const std::vector<float> s = generate_sweep(SweepParams{});
  // 10 s of sweep plus a 2 s tail at 48000 Hz gives 576000 samples, while sweep_frames leaves the
  // tail out. A wrong size must stop the test here, since the points below index into the vector.
  ASSERT_EQ(s.size(), 576000U);
  EXPECT_EQ(sweep_frames(SweepParams{}), 480000U);
  struct Point {
    std::size_t n;
    float value;
  };
  // The points cover both ends, the 2400-sample fade-in at 1000, its end at 2400, the middle, and
  // 479000, just before the 960-sample fade-out begins at 479040.
  const Point points[] = {
      {0, 0.0F}, {1000, 0.045009848F}, {2400, 0.027516853F}, {240000, -0.17217267F}, {479000, 0.22038005F},
      {479999, 0.0F},
  };
  for (const Point& p : points) EXPECT_NEAR(s[p.n], p.value, 2e-7) << "sample " << p.n;
  EXPECT_TRUE(std::all_of(s.begin() + 480000, s.end(), [](float x) { return x == 0.0F; }));
  float peak = 0.0F;
  for (float x : s) peak = std::max(peak, std::fabs(x));
  // -12 dBFS as a linear gain: 10^(-12/20) = 0.25118864.
  EXPECT_NEAR(peak, 0.25118864F, 2e-7);
}

TEST(MeasurementSweep, LengthsFadesAndLevelFollowTheClampedSettings) {
  // 1 s and a 2 s tail: three seconds of samples, the last two silent.
  const std::vector<float> s = generate_sweep(params(20, 20000, 1, 48000, 0, 0, 2, 0));
  ASSERT_EQ(s.size(), 144000U);
  EXPECT_TRUE(std::all_of(s.begin() + 48000, s.end(), [](float x) { return x == 0.0F; }));
  // Without fades the ends keep the raw sine; the first sample is sin 0.
  const double k = 1.0 / std::log(1000.0);
  // The phase is 2 pi f1 k (e^(t/k) - 1) with k = duration / ln(f2/f1). Its slope gives the
  // frequency f1 e^(t/k), which runs from 20 Hz at t = 0 to 20 * 1000 = 20000 Hz at t = 1 s.
  const auto raw = [&](double n) {
    return std::sin(2.0 * std::numbers::pi * 20.0 * k * (std::exp(n / (48000.0 * k)) - 1.0));
  };
  EXPECT_EQ(s[0], 0.0F);
  EXPECT_NEAR(s[1], raw(1), 1e-7);
  EXPECT_NEAR(s[47999], raw(47999), 1e-6);
  // A nonzero last sample shows that a zero-length fade leaves the end alone.
  EXPECT_NE(s[47999], 0.0F);

  // A fade-in keeps the first sample at 0 and a fade-out ends on 0.
  const std::vector<float> faded = generate_sweep(params(20, 20000, 1, 48000, 0.1, 0.1, 0, 0));
  ASSERT_EQ(faded.size(), 48000U);
  EXPECT_EQ(faded[0], 0.0F);
  EXPECT_EQ(faded[47999], 0.0F);
  EXPECT_NEAR(faded[2400], raw(2400) * 0.5, 1e-6);  // halfway through the 4800-sample fade
  EXPECT_NEAR(faded[24000], raw(24000), 1e-6);       // untouched middle

  // The level scales every sample; +6 dBFS clamps to 0 dBFS.
  const std::vector<float> quiet = generate_sweep(params(20, 20000, 1, 48000, 0, 0, 0, -20));
  const std::vector<float> loud = generate_sweep(params(20, 20000, 1, 48000, 0, 0, 0, 6));
  // -20 dBFS is a gain of 10^(-20/20) = 0.1.
  EXPECT_NEAR(quiet[24000], raw(24000) * 0.1, 1e-7);
  EXPECT_NEAR(loud[24000], raw(24000), 1e-7);

  // Raw settings are clamped first: 0.01 s at rate 0 is 0.1 s at 8000 Hz.
  EXPECT_EQ(generate_sweep(params(20, 20000, 0.01, 0, 0, 0, 0, 0)).size(), 800U);
}

TEST(MeasurementSweep, StaysBelowItsLevelAndEndsNearItsEndFrequency) {
  const SweepParams p = params(100, 8000, 2, 48000, 0.05, 0.05, 0, -6);
  const std::vector<float> s = generate_sweep(p);
  const float limit = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [&](float x) { return std::isfinite(x) && std::fabs(x) <= limit; }));
  // Zero crossings over the last 0.2 s before the fade-out: the frequency
  // there lies between its values at the window's ends.
  const std::size_t from = 96000 - 2400 - 9600;
  const std::size_t to = 96000 - 2400;
  std::size_t crossings = 0;
  // Zero counts as non-negative, so a sample of exactly 0 between opposite signs adds one
  // crossing, not two.
  for (std::size_t n = from + 1; n < to; ++n) crossings += (s[n - 1] < 0.0F) != (s[n] < 0.0F) ? 1 : 0;
  const double secs = static_cast<double>(to - from) / 48000.0;
  // A sine crosses zero twice per cycle, hence the division by 2.
  const double f_mean = static_cast<double>(crossings) / (2.0 * secs);
  const double k = 2.0 / std::log(80.0);
  const auto freq = [&](double n) { return 100.0 * std::exp(n / 48000.0 / k); };
  // The window covers 1.75 s to 1.95 s, where the sweep rises from about 4626 Hz to about 7170 Hz.
  // The 1% margins absorb the rounding of a whole crossing count.
  EXPECT_GT(f_mean, freq(static_cast<double>(from)) * 0.99);
  EXPECT_LT(f_mean, freq(static_cast<double>(to)) * 1.01);
}

}  // namespace measurement_sweep_tests
}  // namespace kv::acoustics
