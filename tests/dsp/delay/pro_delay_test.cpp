// ProDelay against its formulas: echoes at the exact delay and the
// multi-tap weights, the type-to-mode table, the equal-power mix, spread,
// hold, the reverse grain, bounded feedback, reset, and that no parameter
// value or mode makes a sample non-finite.
#include "dsp/delay/pro_delay.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kProDelayRate = 48000.0;

// Builds a delay whose time is already at its target, so an impulse sent at once is echoed at the
// final distance and not somewhere along a glide towards it.
ProDelay delay_with(ProDelayParams p) {
  ProDelay d = new_pro_delay(kProDelayRate);
  set_pro_delay_params(d, p);
  reset_delay(d);  // the time settles at its target at once
  set_pro_delay_params(d, p);
  return d;
}

// Index i in both channels is the output for input sample i, so an echo's index minus the
// impulse's index is the delay in samples.
struct Echoes {
  std::vector<double> l, r;
};

// Sends one impulse of height amp at sample at, and zeros elsewhere. If at is n or more, the whole
// input is silent. The delay keeps its contents afterwards, which the hold and reset tests rely
// on.
Echoes impulse_run(ProDelay& d, std::size_t n, std::size_t at, double amp, bool right_only = false) {
  Echoes out;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = i == at ? amp : 0.0;
    const DelayStereo y = process_delay_sample(d, right_only ? 0.0 : x, x);
    out.l.push_back(y.left);
    out.r.push_back(y.right);
  }
  return out;
}

TEST(ProDelay, CleanEchoSitsAtTheExactDelay) {
  ProDelay d = delay_with({.time = 0.25, .feedback = 0.0, .mix = 1.0, .taps = 1.0, .mode = 0});
  const Echoes out = impulse_run(d, 30000, 1000, 0.5);
  for (std::size_t i = 0; i < out.l.size(); ++i) {
    // 0.25 s at 48000 Hz is 12000 samples, so the impulse from 1000 returns at 13000. Full mix
    // removes the dry impulse at 1000, and zero feedback means no second echo at 25000.
    const double want = i == 13000 ? 0.5 : 0.0;
    ASSERT_NEAR(out.l[i], want, 1e-6) << i;
    ASSERT_NEAR(out.r[i], want, 1e-6) << i;
  }
}

TEST(ProDelay, MultiTapWeighsItsTapsByOneOverK) {
  ProDelay d = delay_with({.time = 0.25, .feedback = 0.0, .mix = 1.0, .taps = 3.0,
                           .mode = static_cast<std::uint8_t>(ProDelayMode::MultiTap)});
  const Echoes out = impulse_run(d, 14000, 100, 0.5);
  // Three taps split the 12000 samples into steps of 4000. The weights 1, 1/2 and 1/3 are divided
  // by their sum 11/6, giving 6/11, 3/11 and 2/11, which add up to 1.
  EXPECT_NEAR(out.l[4100], 0.5 * 6.0 / 11.0, 1e-6);
  EXPECT_NEAR(out.l[8100], 0.5 * 3.0 / 11.0, 1e-6);
  EXPECT_NEAR(out.l[12100], 0.5 * 2.0 / 11.0, 1e-6);
  double rest = 0.0;
  for (std::size_t i = 0; i < out.l.size(); ++i) {
    if (i != 4100 && i != 8100 && i != 12100) rest = std::max(rest, std::fabs(out.l[i]));
  }
  EXPECT_LT(rest, 1e-6);
}

TEST(ProDelay, TypeSelectsTheMode) {
  struct Case {
    int type;
    double taps;
    ProDelayMode mode;
  } const cases[] = {
      {0, 1, ProDelayMode::Clean},   {0, 3, ProDelayMode::MultiTap}, {2, 1, ProDelayMode::Clean},
      {2, 4, ProDelayMode::MultiTap}, {1, 3, ProDelayMode::PingPong}, {3, 3, ProDelayMode::Tape},
      {4, 1, ProDelayMode::Tape},    {5, 3, ProDelayMode::LoFi},     {6, 3, ProDelayMode::Reverse},
      {7, 3, ProDelayMode::Diffused}, {8, 3, ProDelayMode::Ducking}, {9, 3, ProDelayMode::Clean},
      {200, 3, ProDelayMode::Clean},
  };
  // Types 0 and 2 look at the tap count: one tap gives Clean, several give MultiTap. The other
  // types listed ignore it, and 9 and 200 fall back to Clean even with three taps.
  for (const Case& c : cases) EXPECT_EQ(delay_mode_from_type(c.type, c.taps), c.mode) << c.type << "/" << c.taps;
}

TEST(ProDelay, MixIsEqualPower) {
  struct Case {
    double mix;
    double dry;
  } const cases[] = {{0.0, 1.0}, {0.5, std::sqrt(0.5)}, {1.0, 0.0}};
  for (const Case& c : cases) {
    ProDelay d = delay_with({.time = 0.1, .feedback = 0.0, .mix = c.mix, .taps = 1.0});
    // Ten samples end long before the first echo at 0.1 s, so out.l[2] holds the dry part alone.
    // At mix 0.5 that is 0.8 x 0.7071, about 0.566.
    const Echoes out = impulse_run(d, 10, 2, 0.8);
    EXPECT_NEAR(out.l[2], 0.8 * c.dry, 1e-12) << c.mix;
    if (c.mix == 0.0) {
      EXPECT_EQ(out.l[2], 0.8);
    }
  }
}

// Only the right channel is stretched: the left echo stays at 4800 and the right one follows 864
// samples later.
TEST(ProDelay, SpreadMakesTheRightDelayLonger) {
  ProDelay d = delay_with({.time = 0.1, .feedback = 0.0, .mix = 1.0, .spread = 1.0, .taps = 1.0});
  const Echoes out = impulse_run(d, 7000, 0, 1.0);
  EXPECT_NEAR(out.l[4800], 1.0, 1e-6);
  EXPECT_NEAR(out.r[5664], 1.0, 1e-6);  // 1.18 x 4800
}

TEST(ProDelay, HoldKeepsTheLoopAndShutsTheInputOut) {
  ProDelayParams p{.time = 0.05, .feedback = 0.5, .mix = 1.0, .taps = 1.0};
  ProDelay d = delay_with(p);
  (void)impulse_run(d, 2400, 0, 0.5);  // one echo stored in the line
  p.hold = true;
  set_pro_delay_params(d, p);
  // A loud new input while held: it never comes out.
  double peak = 0.0;
  // 24000 samples are ten passes of the 2400-sample loop. If the 0.9 had entered at sample 10, it
  // would come out at 2410 and lift the peak over the 0.6 bound.
  for (int i = 0; i < 24000; ++i) {
    const DelayStereo y = process_delay_sample(d, i == 10 ? 0.9 : 0.0, 0.0);
    peak = std::max(peak, std::fabs(y.left));
  }
  EXPECT_LT(peak, 0.6);
  EXPECT_GT(peak, 0.3);  // the held echo still circulates at unit gain
}

TEST(ProDelay, ReverseGrainPeriod) {
  ProDelay d = delay_with({.time = 0.1, .mode = static_cast<std::uint8_t>(ProDelayMode::Reverse)});
  // At 0.1 s the range is the full 4800 samples and the period half of it. Half of 0.01 s would be
  // 240 samples, so the floor of 960 applies, and 2 s runs into the ceiling of 8640.
  EXPECT_EQ(d.reverse_period, 2400.0);
  EXPECT_EQ(d.reverse_range, 4800.0);
  set_pro_delay_params(d, {.time = 0.01, .mode = static_cast<std::uint8_t>(ProDelayMode::Reverse)});
  EXPECT_EQ(d.reverse_period, 960.0);
  set_pro_delay_params(d, {.time = 2.0, .mode = static_cast<std::uint8_t>(ProDelayMode::Reverse)});
  EXPECT_EQ(d.reverse_period, 8640.0);
}

TEST(ProDelay, CrossFeedFloorsOfPingPongAndDucking) {
  ProDelay d = delay_with({.width = 0.0, .mode = static_cast<std::uint8_t>(ProDelayMode::PingPong)});
  EXPECT_EQ(d.cross, 0.5);
  // Members left out of the braces take their defaults, so each call here passes a complete new
  // set of parameters and not a change to the previous one.
  set_pro_delay_params(d, {.width = 0.0, .mode = static_cast<std::uint8_t>(ProDelayMode::Ducking)});
  EXPECT_EQ(d.cross, 0.85);
  set_pro_delay_params(d, {.feedback = 7.0});
  EXPECT_EQ(d.feedback, 1.2);
}

TEST(ProDelay, ResetLeavesOnlyTheDrySignal) {
  ProDelayParams p{.time = 0.05, .feedback = 0.9, .mix = 0.5, .taps = 2.0,
                   .mode = static_cast<std::uint8_t>(ProDelayMode::MultiTap)};
  ProDelay d = delay_with(p);
  (void)impulse_run(d, 5000, 0, 0.9);
  reset_delay(d);
  set_pro_delay_params(d, p);
  // The impulse position 5000 lies beyond the 2000 samples, so the input is pure silence and any
  // non-zero output must be left over from before the reset. The run reaches past the first tap,
  // at 1200.
  const Echoes out = impulse_run(d, 2000, 5000, 0.0);
  for (const double v : out.l) ASSERT_EQ(v, 0.0);
}

// Every mode on full-scale noise, with loud feedback and extreme values:
// bounded and finite.
TEST(ProDelay, EveryModeStaysBoundedAndFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  for (std::uint8_t mode = 0; mode <= 9; ++mode) {
    // 1e39 is finite as a double but too large for a float, so it tests narrowing separately from
    // true infinities. 0.5 is the ordinary value for comparison.
    for (const double bad : {nan, inf, -inf, 1e39, 0.5}) {
      ProDelay d = new_pro_delay(kProDelayRate);
      set_pro_delay_params(d, {.time = bad, .feedback = 1.2, .tone = bad, .width = bad, .mix = bad, .wow = bad,
                               .flutter = bad, .saturation = bad, .spread = bad, .taps = bad, .duck = bad,
                               .pitch = bad, .mode = mode});
      std::uint32_t seed = 99;
      double peak = 0.0;
      for (int i = 0; i < 20000; ++i) {
        seed = seed * 1664525U + 1013904223U;
        // The unsigned seed wraps modulo 2^32, and dividing by 2^31 and subtracting 1 maps it to
        // -1 up to just below 1. The fixed start makes each run repeat the same noise.
        const double x = static_cast<double>(seed) / 2147483648.0 - 1.0;
        // The single NaN comes early, so if it were stored, the feedback loop would have the rest
        // of the run to bring it back.
        const DelayStereo y = process_delay_sample(d, x, i == 7 ? nan : -x);
        // The cast makes the message show a number, since a std::uint8_t prints as a character.
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << int(mode) << " " << bad;
        peak = std::max(peak, std::fabs(y.left));
      }
      EXPECT_LT(peak, 20.0) << int(mode) << " " << bad;
    }
  }
}

}  // namespace
}  // namespace kv::dsp
