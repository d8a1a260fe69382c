// The small colour kinds against their laws: lofi's hold rate and
// quantiser, the autofilter's resonance at its cutoff, the exciter's
// pass-through and high-band drive, bitcrush's levels and fractional hold,
// the imager's width and mono bass; non-finite input and extreme settings
// never give a non-finite sample.
#include "dsp/colour/colour_kinds.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kColourKindsRate = 48000.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Amplitude of `freq` in x[from, to).
double tone_amp(const std::vector<double>& x, double freq, std::size_t from, std::size_t to) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / kColourKindsRate;
    re += x[i] * std::cos(w);
    im -= x[i] * std::sin(w);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

float colour_sine(double freq, std::size_t i, double amp = 0.5) {
  return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / kColourKindsRate));
}

TEST(Lofi, HoldRateAndStepsFollowToneAndBits) {
  struct Case {
    double bits, tone, phase_step, steps;
  } const cases[] = {
      {10.0, 18000.0, 0.75, 1024.0},            // holds at 36 kHz
      {10.0, 200.0, 6000.0 / kColourKindsRate, 1024.0},    // the hold rate never drops below 6 kHz
      {10.0, 5000.0, 10000.0 / kColourKindsRate, 1024.0},  // twice the tone
      {10.0, 1e9, 0.75, 1024.0},                // tone limited to 18 kHz
      {10.4, 3500.0, 7000.0 / kColourKindsRate, 1024.0},   // bits rounded
      {10.5, 3500.0, 7000.0 / kColourKindsRate, 2048.0},
      {0.0, 3500.0, 7000.0 / kColourKindsRate, 2.0},  // at least one bit
      {99.0, 3500.0, 7000.0 / kColourKindsRate, 65536.0},
      {kNaN, kNaN, 6000.0 / kColourKindsRate, 2.0},
  };
  for (const Case& c : cases) {
    Lofi s = new_lofi(kColourKindsRate);
    set_lofi_params(s, c.bits, c.tone, 1.0);
    EXPECT_DOUBLE_EQ(s.phase_step, c.phase_step) << c.bits << " " << c.tone;
    EXPECT_DOUBLE_EQ(s.steps, c.steps) << c.bits << " " << c.tone;
  }
}

TEST(Lofi, SteadyInputSettlesOnItsQuantisedValue) {
  Lofi s = new_lofi(kColourKindsRate);
  set_lofi_params(s, 2.0, 3500.0, 1.0);  // steps 4: 0.3 holds 0.25
  float last = 0.0F;
  for (int i = 0; i < 4800; ++i) last = process_lofi_sample(s, 0.3F, -0.3F).left;
  EXPECT_NEAR(last, 0.25F, 1e-6);
  // Mix 0.5: half the quantised value, half the input.
  set_lofi_params(s, 2.0, 3500.0, 0.5);
  for (int i = 0; i < 4800; ++i) last = process_lofi_sample(s, 0.3F, -0.3F).left;
  EXPECT_NEAR(last, 0.275F, 1e-6);
}

TEST(Lofi, TheFirstSampleAfterAResetTakesANewHeldValue) {
  Lofi s = new_lofi(kColourKindsRate);
  set_lofi_params(s, 16.0, 200.0, 1.0);  // hold every 8th sample
  for (int i = 0; i < 100; ++i) (void)process_lofi_sample(s, 0.5F, 0.5F);
  reset_lofi(s);
  (void)process_lofi_sample(s, -0.75F, -0.75F);
  EXPECT_DOUBLE_EQ(s.held[0], -0.75);
  EXPECT_DOUBLE_EQ(s.held[1], -0.75);
}

TEST(Autofilter, ResonanceAtTheCutoffIsQWithoutDepth) {
  struct Case {
    double res, q;
  } const cases[] = {{0.5, 0.7}, {18.0, 12.0}, {9.25, 0.7 + 11.3 * 0.5}};
  for (const Case& c : cases) {
    Autofilter s = new_autofilter(kColourKindsRate);
    set_autofilter_params(s, 1000.0, 3.0, 0.0, c.res);
    std::vector<double> out;
    for (std::size_t i = 0; i < 48000; ++i) out.push_back(process_autofilter_sample(s, colour_sine(1000.0, i), 0.0F).left);
    EXPECT_NEAR(tone_amp(out, 1000.0, 24000, 48000) / 0.5, c.q, c.q * 0.01) << c.res;
  }
}

TEST(Autofilter, PassesLowFrequenciesAndCutsHighOnes) {
  Autofilter s = new_autofilter(kColourKindsRate);
  set_autofilter_params(s, 1000.0, 1.0, 0.0, 0.5);
  std::vector<double> lo, hi;
  for (std::size_t i = 0; i < 48000; ++i) {
    const StereoSample y = process_autofilter_sample(s, colour_sine(50.0, i), colour_sine(8000.0, i));
    lo.push_back(y.left);
    hi.push_back(y.right);
  }
  EXPECT_NEAR(tone_amp(lo, 50.0, 24000, 48000), 0.5, 0.005);
  EXPECT_LT(tone_amp(hi, 8000.0, 24000, 48000), 0.5 / 50.0);  // three octaves up: about -36 dB
}

TEST(Exciter, AmountZeroIsBitExactAndHighBandsGainHarmonics) {
  Exciter s = new_exciter(kColourKindsRate);
  set_exciter_params(s, 3000.0, 0.0);
  for (std::size_t i = 0; i < 1000; ++i) {
    const float x = colour_sine(5000.0, i);
    const StereoSample y = process_exciter_sample(s, x, -x);
    ASSERT_EQ(y.left, x);
    ASSERT_EQ(y.right, -x);
  }
  set_exciter_params(s, 3000.0, 1.0);
  std::vector<double> low, high;
  for (std::size_t i = 0; i < 48000; ++i) {
    const StereoSample y = process_exciter_sample(s, colour_sine(60.0, i), colour_sine(6000.0, i));
    low.push_back(y.left);
    high.push_back(y.right);
  }
  // 60 Hz is far below the 3 kHz high-pass: almost nothing is added.
  EXPECT_NEAR(tone_amp(low, 60.0, 24000, 48000), 0.5, 0.002);
  // 6 kHz passes the high-pass and is shaped: the fundamental grows and an
  // even harmonic appears (the curve is asymmetric).
  EXPECT_GT(tone_amp(high, 6000.0, 24000, 48000), 0.9);
  EXPECT_GT(tone_amp(high, 12000.0, 24000, 48000), 0.005);
}

TEST(Bitcrush, OneBitGivesOnlyTheTwoExtremes) {
  Bitcrush s;
  set_bitcrush_params(s, 1.0, 1.0, 1.0);
  EXPECT_DOUBLE_EQ(s.levels, 1.0);
  for (std::size_t i = 0; i < 2000; ++i) {
    const StereoSample y = process_bitcrush_sample(s, colour_sine(440.0, i, 0.9), colour_sine(330.0, i, 0.9));
    ASSERT_TRUE(y.left == 1.0F || y.left == -1.0F) << i;
    ASSERT_TRUE(y.right == 1.0F || y.right == -1.0F) << i;
  }
}

TEST(Bitcrush, AFractionalRateRenewsOnAverageEveryRateSamples) {
  struct Case {
    double rate;
    int renewals;
  } const cases[] = {{1.0, 1000}, {2.5, 400}, {4.0, 250}, {0.2, 1000}, {kNaN, 1000}, {1e30, 32}, {kInf, 32}};
  for (const Case& c : cases) {
    Bitcrush s;
    set_bitcrush_params(s, 16.0, c.rate, 1.0);
    int renewals = 0;
    double last = -2.0;
    // A rate beyond the key's 32 samples holds for 32: it must not freeze.
    for (int i = 0; i < (c.rate > 32.0 ? 1024 : 1000); ++i) {
      const float x = static_cast<float>(i) / 1000.0F - 0.5F;  // every sample a new level
      (void)process_bitcrush_sample(s, x, x);
      if (s.held[0] != last) ++renewals;
      last = s.held[0];
    }
    EXPECT_EQ(renewals, c.renewals) << c.rate;
  }
}

TEST(Imager, WidthMonoAndMixFollowTheMidSideLaw) {
  struct Case {
    double width, mono, mix;
    float l, r;
  } const cases[] = {
      {0.0, 0.0, 1.0, 0.5F, 0.5F},     // width 0: the mid on both sides
      {2.0, 0.0, 1.0, 1.3F, -0.3F},    // width 2: the side doubled (mid 0.5, side 0.4)
      {1.0, 0.0, 1.0, 0.9F, 0.1F},     // unity
      {2.0, 1.0, 1.0, 0.5F, 0.5F},     // mono wins
      {0.0, 0.0, 0.5, 0.7F, 0.3F},     // half way between mid and input
      {kInf, kNaN, kNaN, 0.9F, 0.1F},  // mix NaN counts as 0: the input
  };
  for (const Case& c : cases) {
    Imager s = new_imager(kColourKindsRate);
    set_imager_params(s, c.width, c.mono, c.mix, 0.0);
    const StereoSample y = process_imager_sample(s, 0.9F, 0.1F);
    EXPECT_NEAR(y.left, c.l, 1e-6) << c.width << " " << c.mono << " " << c.mix;
    EXPECT_NEAR(y.right, c.r, 1e-6) << c.width << " " << c.mono << " " << c.mix;
  }
}

TEST(Imager, BassMonoTakesLowFrequenciesOutOfTheSide) {
  Imager s = new_imager(kColourKindsRate);
  set_imager_params(s, 1.0, 0.0, 1.0, 400.0);
  EXPECT_NEAR(s.bass_coef, std::exp(-2.0 * std::numbers::pi * 400.0 / kColourKindsRate), 1e-15);
  std::vector<double> low, high;
  for (std::size_t i = 0; i < 48000; ++i) {
    const float a = colour_sine(30.0, i);
    low.push_back(process_imager_sample(s, a, -a).left);
  }
  reset_imager(s);
  for (std::size_t i = 0; i < 48000; ++i) {
    const float a = colour_sine(8000.0, i);
    high.push_back(process_imager_sample(s, a, -a).left);
  }
  // The side keeps what the one-pole low-pass leaves: 0.5 · |1 - H(f)|.
  const auto kept = [&](double f) {
    const double a = s.bass_coef;
    const double w = 2.0 * std::numbers::pi * f / kColourKindsRate;
    const double re = 1.0 - a * std::cos(w), im = a * std::sin(w);
    const double den = re * re + im * im;
    // H = (1 - a) / (re + j im)
    const double hr = (1.0 - a) * re / den, hi = -(1.0 - a) * im / den;
    return 0.5 * std::hypot(1.0 - hr, -hi);
  };
  EXPECT_LT(tone_amp(low, 30.0, 24000, 48000), 0.05);
  EXPECT_NEAR(tone_amp(low, 30.0, 24000, 48000), kept(30.0), 1e-3);
  EXPECT_NEAR(tone_amp(high, 8000.0, 24000, 48000), kept(8000.0), 1e-3);
}

TEST(ColourKinds, NonFiniteInputAndExtremeSettingsGiveFiniteSamples) {
  const double bad[] = {kNaN, kInf, -kInf, 1e39, -1e39};
  const float inputs[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5F,
                          -std::numeric_limits<float>::infinity(), 1e30F};
  for (const double v : bad) {
    Lofi lofi = new_lofi(kColourKindsRate);
    Autofilter af = new_autofilter(kColourKindsRate);
    Exciter ex = new_exciter(kColourKindsRate);
    Bitcrush bc;
    Imager im = new_imager(kColourKindsRate);
    set_lofi_params(lofi, v, v, v);
    set_autofilter_params(af, v, v, v, v);
    set_exciter_params(ex, v, v);
    set_bitcrush_params(bc, v, v, v);
    set_imager_params(im, v, v, v, v);
    for (int i = 0; i < 500; ++i) {
      const float x = inputs[i % 5];
      const StereoSample ys[] = {process_lofi_sample(lofi, x, 0.25F), process_autofilter_sample(af, x, 0.25F),
                                 process_exciter_sample(ex, x, 0.25F), process_bitcrush_sample(bc, x, 0.25F),
                                 process_imager_sample(im, x, 0.25F)};
      for (std::size_t k = 0; k < 5; ++k) {
        // Exciter and lofi at a mix or amount of 0 hand the input back.
        if ((k == 0 && lofi.mix <= 0.0) || (k == 2 && ex.amount <= 0.0)) continue;
        ASSERT_TRUE(std::isfinite(ys[k].left) && std::isfinite(ys[k].right)) << "kind " << k << " value " << v;
      }
    }
  }
}

}  // namespace
}  // namespace kv::dsp
