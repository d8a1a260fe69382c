// The gate, expander, de-esser, sub enhancer and sub boost against their
// formulas: the gate's hold and floor, the expander's static points, the
// de-esser's allpass sum and frequency floor, the filter clamps, and the sub
// boost leaving its state alone while it has nothing to do.
#include "dsp/dynamics/dynamics_kinds.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr float kRate = 48000.0F;

// A burst at 0.5, about -6 dB, opens the gate at its -20 dB threshold, then silence lets the
// envelope decay. The count starts once the envelope is under the close level, so samples spent
// between the two levels do not eat into the hold.
TEST(Gate, HoldsFor2400SamplesAfterTheEnvelopeFallsBelowTheCloseLevel) {
  GateState g;
  const GateParams p{.threshold = -20.0F, .attack = 0.0F, .hold = 0.05F, .release = 0.01F, .range = -60.0F, .on = 1};
  for (int i = 0; i < 1000; ++i) (void)process_gate_sample(g, 0.5F, 0.5F, 0.5F, 0.5F, p, kRate);
  ASSERT_TRUE(g.open);
  // The hold is stored in samples: 0.05 s * 48000 = 2400.
  EXPECT_EQ(g.hold_samples, 2400U);
  // The close level lies 6 dB under the -20 dB threshold, about 0.0501, so a level hovering near
  // the threshold does not make the gate flutter.
  const float close = std::pow(10.0F, -26.0F / 20.0F);
  int below = 0;
  int i = 0;
  // The limit of 10000 ends the loop if the gate stays open; the count below then fails instead of
  // the test hanging.
  for (; i < 10000 && g.open; ++i) {
    (void)process_gate_sample(g, 0.0F, 0.0F, 0.0F, 0.0F, p, kRate);
    if (g.env < close) ++below;
  }
  // 2400 samples held, then the sample that closes it.
  EXPECT_EQ(below, 2401);
}

// The audio pair is 1 while the key pair is silent, so the gate stays shut and the output shows
// its floor directly. One second is 100 release times of 10 ms, enough for the gain to settle.
TEST(Gate, ClosesToItsRangeAndMixesTheDrySignal) {
  struct Case {
    float range;
    float mix;
    float want;  // output for an input of 1 once closed
  } const cases[] = {{-80.0F, 1.0F, 0.0001F}, {-80.0F, 0.5F, 0.5F + 0.5F * 0.0001F}, {-20.0F, 1.0F, 0.1F}};
  for (const Case& c : cases) {
    GateState g;
    const GateParams p{.threshold = -10.0F, .hold = 0.0F, .release = 0.01F, .range = c.range, .mix = c.mix, .on = 1};
    StereoSample y{};
    for (int i = 0; i < 48000; ++i) y = process_gate_sample(g, 1.0F, 1.0F, 0.0F, 0.0F, p, kRate);
    EXPECT_NEAR(y.left, c.want, 1e-6F) << c.range << " " << c.mix;
    // The stored gain excludes the mix: with range -80 and mix 0.5 it is 0.0001 although the
    // output is 0.50005.
    EXPECT_NEAR(g.gain, std::pow(10.0F, c.range / 20.0F), 1e-7F);
  }
}

// At 10 dB under the threshold with ratio 2, mode 0 lowers the level by 10 * (2 - 1) = 10 dB and
// mode 1 raises it by 10 * (1 - 1/2) = 5 dB. The 24 dB range is wide enough to leave both
// untouched.
TEST(Expander, StaticPointsTenDecibelsBelowTheThreshold) {
  struct Case {
    std::uint8_t mode;
    float gain_db;
  } const cases[] = {{0, -10.0F}, {1, 5.0F}};
  for (const Case& c : cases) {
    ExpanderState e;
    const ExpanderParams p{.threshold = -40.0F, .ratio = 2.0F, .range = 24.0F, .mode = c.mode, .on = 1};
    const float a = std::sqrt(1e-5F);  // power -50 dB
    StereoSample y{};
    for (int i = 0; i < 48000; ++i) y = process_expander_sample(e, a, a, p, kRate);
    EXPECT_NEAR(e.gain_db, c.gain_db, 1e-3F);
    EXPECT_NEAR(20.0F * std::log10(y.left / a), c.gain_db, 1e-3F);
  }
  // The range caps the change.
  ExpanderState e;
  // 0.001 is -60 dB, 40 dB under the threshold; ratio 4 would ask for 40 * 3 = 120 dB of cut, so
  // the 12 dB range decides.
  const ExpanderParams p{.threshold = -20.0F, .ratio = 4.0F, .range = 12.0F, .on = 1};
  for (int i = 0; i < 4800; ++i) (void)process_expander_sample(e, 0.001F, 0.001F, p, kRate);
  EXPECT_NEAR(e.gain_db, -12.0F, 1e-4F);
  // Off clears the readout.
  (void)process_expander_sample(e, 0.1F, 0.1F, ExpanderParams{}, kRate);
  EXPECT_EQ(e.gain_db, 0.0F);
  EXPECT_FALSE(e.started);
}

TEST(DeEsser, BelowThresholdSplitModeIsTheAllpassSumAndFrequencyHasAFloor) {
  DeEsserState d;
  const DeEsserParams p{.freq = 500.0F, .threshold = 0.0F, .range = 12.0F, .mode = 0, .on = 1};
  float diff = 0.0F;
  double energy_in = 0.0, energy_out = 0.0;
  // The 3 kHz tone peaks at 0.1, far under the 0 dB threshold, so what changes it is the band
  // split alone. Its energy is summed after the first 4800 samples to leave out the filters'
  // start-up.
  for (int i = 0; i < 48000; ++i) {
    const float x = 0.1F * std::sin(2.0F * 3.14159265F * 3000.0F * static_cast<float>(i) / kRate);
    const StereoSample y = process_deesser_sample(d, x, x, p, kRate);
    diff = std::max(diff, std::fabs(y.left - x));
    if (i > 4800) {
      energy_in += x * x;
      energy_out += y.left * y.left;
    }
  }
  // The requested 500 Hz is raised to the 1000 Hz floor before the filters are designed.
  EXPECT_EQ(d.c_freq[0], 1000.0F);
  EXPECT_EQ(d.gain_reduction, 0.0F);
  EXPECT_GT(diff, 1e-3F);  // not the input: the phase of the crossover
  EXPECT_NEAR(energy_out / energy_in, 1.0, 1e-3);
}

// The 9 kHz tone lies more than 30 dB over the -40 dB threshold, so the reduction runs into its 6
// dB range and stops there.
TEST(DeEsser, LoudSibilanceIsReducedByItsRange) {
  DeEsserState d;
  const DeEsserParams p{.freq = 4000.0F, .threshold = -40.0F, .range = 6.0F, .mode = 1, .on = 1};
  for (int i = 0; i < 48000; ++i) {
    const float x = 0.5F * std::sin(2.0F * 3.14159265F * 9000.0F * static_cast<float>(i) / kRate);
    (void)process_deesser_sample(d, x, x, p, kRate);
  }
  EXPECT_NEAR(d.gain_reduction, 6.0F, 0.1F);
}

TEST(SubEnhancerAndBoost, FrequencyClampsAndIdleState) {
  SubEnhancer s;
  (void)process_subenh_sample(s, 0.1F, 0.1F, {.freq = 10.0F, .on = 1}, kRate);
  EXPECT_EQ(s.c_freq[0], 30.0F);
  SubBoost b;
  set_subboost_params(b, 300.0, 0.5, 0.5, 1.0, 0.0, kRate);
  SubBoost at200;
  set_subboost_params(at200, 200.0, 0.5, 0.5, 1.0, 0.0, kRate);
  // Asking for 300 Hz must give the very coefficients of 200 Hz, the upper limit; exact equality
  // holds because both run the same design after the clamp.
  EXPECT_EQ(b.in_coeffs.b0, at200.in_coeffs.b0);
  EXPECT_EQ(b.in_coeffs.a1, at200.in_coeffs.a1);
  // Zero amount and zero blend are each enough to make the stage idle, so each is tried with the
  // other one non-zero.
  for (const auto& [amount, blend] : {std::pair{0.0, 1.0}, std::pair{0.5, 0.0}}) {
    SubBoost idle;
    set_subboost_params(idle, 90.0, amount, 0.5, blend, 0.3, kRate);
    for (int i = 0; i < 100; ++i) {
      const StereoSample y = process_subboost_sample(idle, 0.7F, -0.3F);
      ASSERT_EQ(y.left, 0.7F);
      ASSERT_EQ(y.right, -0.3F);
    }
    // Exact starting values show that the idle path returns before touching the filter, envelope
    // or sign; running them with a zero result would also pass the output checks above.
    EXPECT_EQ(idle.in_state[0][0], 0.0);
    EXPECT_EQ(idle.env[0], 0.0);
    EXPECT_EQ(idle.sign[0], 1.0);
  }
}

TEST(SubBoost, AddsAnOctaveBelow) {
  SubBoost b;
  set_subboost_params(b, 120.0, 1.0, 0.5, 1.0, 0.0, kRate);
  double re = 0.0, im = 0.0;
  for (int i = 0; i < 96000; ++i) {
    const float x = 0.3F * std::sin(2.0F * 3.14159265F * 100.0F * static_cast<float>(i) / kRate);
    const StereoSample y = process_subboost_sample(b, x, x);
    // The second half is exactly one second: 50 cycles of the 50 Hz probe and 100 of the input.
    // Over whole cycles the input's own 100 Hz cancels, leaving the octave below.
    if (i >= 48000) {
      const double w = 2.0 * 3.141592653589793 * 50.0 * i / kRate;
      re += y.left * std::cos(w);
      im += y.left * std::sin(w);
    }
  }
  // Scaling the correlation by 2 / 48000 turns it into the amplitude of the 50 Hz part.
  EXPECT_GT(2.0 * std::hypot(re, im) / 48000.0, 0.05);
}

TEST(DynamicsKinds, NonFiniteInputNeverLeavesANonFiniteOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  GateState g;
  ExpanderState e;
  DeEsserState d;
  SubEnhancer s;
  SubBoost b;
  set_subboost_params(b, 90.0, 1.0, 1.0, 1.0, 1.0, kRate);
  for (int i = 0; i < 1000; ++i) {
    // Sample 0 is NaN, 11 is infinite and 77, a multiple of both, is NaN, with ordinary samples
    // between them to expose state that stayed poisoned.
    const float x = i % 7 == 0 ? nan : i % 11 == 0 ? inf : 0.3F;
    for (const StereoSample y :
         {process_gate_sample(g, x, x, x, x, {.on = 1}, kRate), process_expander_sample(e, 0.3F, 0.3F, {.on = 1}, kRate),
          process_deesser_sample(d, x, x, {.on = 1}, kRate), process_subenh_sample(s, x, x, {.mode = 1, .on = 1}, kRate),
          process_subboost_sample(b, x, x)}) {
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << i;
    }
    // The expander gets its bad pair once, after the first check; the remaining 999 passes then
    // show that its state has recovered.
    if (i == 0) (void)process_expander_sample(e, nan, inf, {.on = 1}, kRate);
  }
}

}  // namespace
}  // namespace kv::dsp
