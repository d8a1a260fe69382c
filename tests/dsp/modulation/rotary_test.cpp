// The rotary kind against its laws: the fast sine and one-pole coefficient
// against the functions they approximate, pass-through at mix 0 with the
// rotors frozen, braking and spin-up time constants, balance, width 0 as
// identical microphones, no cabinet resonance at a close microphone, and
// finite output for bad settings.
#include "dsp/modulation/rotary.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kRotaryRate = 48000.0;
constexpr double kRotaryNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRotaryInf = std::numeric_limits<double>::infinity();

// The amplitudes 0.4 and 0.3 add to at most 0.7, so the sum stays inside ±1. It depends on i
// alone, so a test can call it again for the value it expects back.
float tone(std::size_t i) {
  return static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRotaryRate) +
                            0.3 * std::sin(2.0 * std::numbers::pi * 90.0 * static_cast<double>(i) / kRotaryRate));
}

TEST(Rotary, FastSineAndCoefficientFollowTheirFunctions) {
  // The phase counts cycles, not radians: x = 0.25 stands against sin(π/2) = 1. Two cycles on each
  // side of zero take in negative phases and the wrap.
  for (float x = -2.0F; x <= 2.0F; x += 0.001F) {
    ASSERT_NEAR(rotary_fast_sine(x), std::sin(2.0 * std::numbers::pi * x), 2e-5) << x;
  }
  for (const float fc : {20.0F, 800.0F, 2500.0F, 11500.0F, 20000.0F}) {
    EXPECT_NEAR(rotary_fast_coefficient(fc, 48000.0F), 1.0 - std::exp(-2.0 * std::numbers::pi * fc / 48000.0), 1e-6)
        << fc;
  }
}

TEST(Rotary, MixZeroPassesTheInputAndFreezesTheRotors) {
  RotaryState s = new_mod_delay_state(kRotaryRate);
  EXPECT_EQ(s.horn_line.s.size(), 296U);
  set_mod_delay_params(s, {.mix = 0.0});
  for (std::size_t i = 0; i < 1000; ++i) {
    // The right input is the left one negated, so swapped or summed channels would fail.
    const StereoSample y = process_rotary_sample(s, tone(i), -tone(i));
    ASSERT_EQ(y.left, tone(i));
    ASSERT_EQ(y.right, -tone(i));
  }
  // Exact equality after 1000 samples: at mix 0 no rotor step runs, so the phase stays at zero and
  // the horn at its starting speed.
  EXPECT_EQ(s.horn_phase, 0.0);
  EXPECT_EQ(s.horn_speed, 0.8);
}

TEST(Rotary, RotorsSettleAtTheirRateAndBrakeWithTheirTimeConstants) {
  RotaryState s = new_mod_delay_state(kRotaryRate);
  set_mod_delay_params(s, {.rate = 1.0});
  EXPECT_DOUBLE_EQ(s.horn_target, 6.6);
  EXPECT_DOUBLE_EQ(s.drum_target, 5.5);
  for (std::size_t i = 0; i < 20 * 48000; ++i) (void)process_rotary_sample(s, 0.0F, 0.0F);
  EXPECT_NEAR(s.horn_speed, 6.6, 1e-6);
  EXPECT_NEAR(s.drum_speed, 5.5, 1e-3);
  set_mod_delay_params(s, {.rate = 1.0, .brake = 1.0});
  // New settings move the targets, not the speeds, so the decay starts from the speed reached so
  // far. After 1 s the horn is at 6.6 / e, about 2.43, and the drum, with its 1.7 s, at about
  // 3.05.
  const double start = s.horn_speed;
  for (std::size_t i = 0; i < 48000; ++i) (void)process_rotary_sample(s, 0.0F, 0.0F);
  EXPECT_NEAR(s.horn_speed, start * std::exp(-1.0), 1e-3);  // 1 s
  EXPECT_NEAR(s.drum_speed, 5.5 * std::exp(-1.0 / 1.7), 1e-3);
}

TEST(Rotary, BalanceWidthAndMicrophoneDistance) {
  RotaryState s = new_mod_delay_state(kRotaryRate);
  set_mod_delay_params(s, {.balance = 1.0});
  EXPECT_DOUBLE_EQ(s.drum_gain, 0.0);
  EXPECT_DOUBLE_EQ(s.horn_gain, 1.3);

  RotaryState same = new_mod_delay_state(kRotaryRate);
  set_mod_delay_params(same, {.width = 0.0, .mix = 1.0});
  for (std::size_t i = 0; i < 5000; ++i) {
    const StereoSample y = process_rotary_sample(same, tone(i), tone(i));
    ASSERT_EQ(y.left, y.right) << i;
  }

  RotaryState close = new_mod_delay_state(kRotaryRate);
  set_mod_delay_params(close, {.mic_distance = 0.01});
  for (std::size_t i = 0; i < 5000; ++i) (void)process_rotary_sample(close, tone(i), tone(i));
  // Exactly zero after loud input: at this distance the resonance is left out, not only turned
  // down.
  EXPECT_EQ(close.res1, 0.0);
  EXPECT_EQ(close.res2, 0.0);
}

TEST(Rotary, ResetSetsTheSpeedsToTheirTargetsAndClearsTheLines) {
  RotaryState s = new_mod_delay_state(kRotaryRate);
  set_mod_delay_params(s, {.rate = 0.5});
  for (std::size_t i = 0; i < 2000; ++i) (void)process_rotary_sample(s, tone(i), tone(i));
  reset_rotary(s);
  // 2000 samples are only about 42 ms, so exact equality here comes from the reset and not from
  // rotors that had time to settle.
  EXPECT_EQ(s.horn_speed, s.horn_target);
  EXPECT_EQ(s.drum_speed, s.drum_target);
  EXPECT_EQ(s.horn_phase, 0.0);
  for (const float v : s.horn_line.s) ASSERT_EQ(v, 0.0F);
}

TEST(Rotary, BadSettingsAndInputsGiveFiniteSamples) {
  // 1e39 is finite as a double but above the largest float, about 3.4e38, so a finiteness check
  // made before narrowing would let it through.
  for (const double v : {kRotaryNaN, kRotaryInf, -kRotaryInf, 1e39, -1e39}) {
    RotaryState s = new_mod_delay_state(kRotaryRate);
    set_mod_delay_params(s, {v, v, v, v, v, v, v, v});
    for (std::size_t i = 0; i < 3000; ++i) {
      // NaN arrives on sample 0 and on every ninth after it, so one that got into a delay line or
      // filter would show in later outputs.
      const float x = i % 9 == 0 ? std::numeric_limits<float>::quiet_NaN() : tone(i);
      const StereoSample y = process_rotary_sample(s, x, x);
      if (s.mix <= 0.0) continue;  // at mix 0 the input itself comes back
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << v;
    }
  }
}

}  // namespace
}  // namespace kv::dsp
