// The chain limiter against its formulas: the ceiling is never passed, the
// look-ahead delays exactly, the knee around the threshold, the release
// mode 2 hold, automatic gain, the sliding maximum and the meter.
#include "dsp/limiter/pro_limiter.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kRate = 48000.0;

ProLimiter limiter(LimiterParams p) {
  ProLimiter lim = new_pro_limiter(kRate);
  p.on = 1;
  set_limiter_params(lim, p);
  return lim;
}

TEST(ProLimiter, NeverPassesTheCeiling) {
  for (const double ceiling : {-0.3, -1.0, -6.0}) {
    ProLimiter lim = limiter({.threshold = -3.0, .ceiling = ceiling});
    const double c = std::pow(10.0, ceiling / 20.0);
    double peak = 0.0;
    for (int i = 0; i < 48000; ++i) {
      const double x = 2.0 * std::cos(2.0 * std::numbers::pi * 1000.0 * i / kRate);
      const LimiterStereo y = process_limiter_sample(lim, x, -x);
      peak = std::max({peak, std::fabs(y.left), std::fabs(y.right)});
    }
    EXPECT_LE(peak, c) << ceiling;
    EXPECT_GT(peak, 0.9 * c) << ceiling;
    EXPECT_GT(take_limiter_meter(lim), 6.0);
    EXPECT_EQ(take_limiter_meter(lim), 0.0);
  }
}

TEST(ProLimiter, QuietSignalIsOnlyDelayedByTheLookahead) {
  struct Case {
    double lookahead_ms;
    std::size_t samples;
  } const cases[] = {{3.0, 144}, {0.0, 0}, {10.0, 480}};
  for (const Case& c : cases) {
    ProLimiter lim = limiter({.threshold = -3.0, .ceiling = -1.0, .lookahead = c.lookahead_ms, .dc_removal = 0});
    EXPECT_EQ(lim.lookahead_samples, c.samples);
    std::vector<double> in, out;
    for (int i = 0; i < 4800; ++i) {
      const double x = 0.1 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate);
      in.push_back(x);
      out.push_back(process_limiter_sample(lim, x, x).left);
    }
    for (std::size_t i = c.samples; i < in.size(); ++i) {
      ASSERT_NEAR(out[i], in[i - c.samples], 1e-7) << c.lookahead_ms << " " << i;
    }
  }
}

TEST(ProLimiter, KneeActsOnlyAroundTheThreshold) {
  // Threshold -3, ceiling -0.3, knee 1: a steady peak level P settles at
  // the knee's gain between -3.5 and -2.5 dB and at unity between -2.5 and
  // -0.3 dB.
  struct Case {
    double level_db;
    double max_reduction_db;
    double min_reduction_db;
  } const cases[] = {{-2.0, 0.0, 0.0}, {-0.5, 0.0, 0.0}, {-2.8, 0.5, 0.2}, {-4.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    ProLimiter lim = limiter({.threshold = -3.0, .ceiling = -0.3, .knee = 1.0, .dc_removal = 0});
    const double a = std::pow(10.0, c.level_db / 20.0);
    // A slow fade-in: no step for the inter-sample estimate to overshoot.
    for (int i = 0; i < 240000; ++i) {
      const double x = a * std::min(1.0, i / 48000.0);
      (void)process_limiter_sample(lim, x, x);
    }
    (void)take_limiter_meter(lim);
    for (int i = 0; i < 480; ++i) (void)process_limiter_sample(lim, a, a);
    const double gr = take_limiter_meter(lim);
    EXPECT_LE(gr, c.max_reduction_db + 0.01) << c.level_db << " gain " << lim.left.gain;
    EXPECT_GE(gr, c.min_reduction_db) << c.level_db << " gain " << lim.left.gain;
  }
}

TEST(ProLimiter, ReleaseModeTwoHoldsFor48Samples) {
  ProLimiter lim = limiter({.threshold = -6.0, .ceiling = -6.0, .lookahead = 0.0, .knee = 0.0, .dc_removal = 0});
  // A steady level: the estimate settles within a few samples; after its
  // last new reduction the gain stays for 48 samples, then releases.
  std::vector<double> gains;
  for (int i = 0; i < 120; ++i) {
    (void)process_limiter_sample(lim, 1.0, 1.0);
    gains.push_back(lim.left.gain);
  }
  std::size_t drop = 0;
  for (std::size_t i = 1; i < 40; ++i) {
    if (gains[i] < gains[i - 1]) drop = i;
  }
  ASSERT_GT(drop, 0U);
  for (std::size_t k = 1; k <= 48; ++k) ASSERT_EQ(gains[drop + k], gains[drop]) << k;
  EXPECT_GT(gains[drop + 49], gains[drop]);
}

TEST(ProLimiter, AutoGainOnlyEverLowers) {
  ProLimiter up = limiter({.input_gain = 6.0, .auto_gain = -6.0});
  EXPECT_NEAR(up.output_gain, std::pow(10.0, -6.0 / 20.0), 1e-12);
  ProLimiter down = limiter({.input_gain = -6.0, .auto_gain = 6.0});
  EXPECT_EQ(down.output_gain, 1.0);
}

TEST(WindowMax, SlidingMaximumOverItsLength) {
  WindowMax w;
  w.values.assign(kLimiterRing, 0.0F);
  w.index.assign(kLimiterRing, 0);
  w.length = 3;
  const float in[] = {1, 5, 2, 3, 1, 0, 0, 7, 6};
  const float want[] = {1, 5, 5, 5, 3, 3, 1, 7, 7};
  for (std::size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(window_max_push(w, in[i]), want[i]) << i;
  WindowMax none;
  none.values.assign(kLimiterRing, 0.0F);
  none.index.assign(kLimiterRing, 0);
  EXPECT_EQ(window_max_push(none, 4.0F), 4.0F);
  EXPECT_EQ(window_max_push(none, 1.0F), 1.0F);
}

}  // namespace
}  // namespace kv::dsp
