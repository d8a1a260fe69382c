// The leveler and its 10 ms block meter against their formulas: the
// published 48 kHz K-weighting and the designed set elsewhere, the block and
// ring arithmetic, the ladder, the gain decision with its tolerance, range,
// gate and step hysteresis, the side-chain's ladder top, and the reset.
#include "dsp/leveler/leveler.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kLevelerRate = 48000.0;

float sine(double freq, double amp, std::size_t i, double rate = kLevelerRate) {
  return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
}

// Runs `n` samples of a 1 kHz sine (identical channels) through the leveler.
void feed(Leveler& lv, double amp, std::size_t n, std::size_t& at) {
  for (std::size_t i = 0; i < n; ++i, ++at) {
    const float x = sine(1000.0, amp, at);
    (void)process_leveler_sample(lv, x, x, 0.0F, 0.0F);
  }
}

TEST(KBlockMeter, UsesThePublishedSetWithinOneHertzOf48kAndTheDesignElsewhere) {
  KStage shelf, hp;
  for (const double rate : {48000.0, 47999.2, 48000.9}) {
    k_weighting_stages(rate, shelf, hp);
    EXPECT_EQ(shelf.b0, 1.53512485958697) << rate;
    EXPECT_EQ(shelf.b1, -2.69169618940638);
    EXPECT_EQ(shelf.b2, 1.19839281085285);
    EXPECT_EQ(shelf.a1, -1.69065929318241);
    EXPECT_EQ(shelf.a2, 0.73248077421585);
    EXPECT_EQ(hp.b0, 1.0);
    EXPECT_EQ(hp.b1, -2.0);
    EXPECT_EQ(hp.b2, 1.0);
    EXPECT_EQ(hp.a1, -1.99004745483398);
    EXPECT_EQ(hp.a2, 0.99007225036621);
  }
  // Just outside the window the design runs, and lands next to the published set.
  k_weighting_stages(48001.0, shelf, hp);
  EXPECT_NE(shelf.b0, 1.53512485958697);
  EXPECT_NEAR(shelf.b0, 1.53512485958697, 1e-4);
  EXPECT_NEAR(shelf.a1, -1.69065929318241, 1e-4);
  EXPECT_NEAR(hp.a1, -1.99004745483398, 1e-4);
  EXPECT_NEAR(hp.a2, 0.99007225036621, 1e-4);
  // At 44.1 kHz the designed shelf still has its +4 dB high-frequency plateau.
  k_weighting_stages(44100.0, shelf, hp);
  const double dc_gain = (shelf.b0 + shelf.b1 + shelf.b2) / (1.0 + shelf.a1 + shelf.a2);
  const double nyq_gain = (shelf.b0 - shelf.b1 + shelf.b2) / (1.0 - shelf.a1 + shelf.a2);
  EXPECT_NEAR(dc_gain, 1.0, 1e-9);
  EXPECT_NEAR(20.0 * std::log10(nyq_gain), 4.0, 0.1);
}

TEST(KBlockMeter, BlocksOfTenMillisecondsAndAThirtyBlockRing) {
  struct Case {
    double rate;
    std::uint32_t block;
  } const cases[] = {{48000.0, 480}, {44100.0, 441}, {96000.0, 960}, {20.0, 1}};
  for (const Case& c : cases) EXPECT_EQ(new_k_block_meter(c.rate).block_len, c.block) << c.rate;

  // A 1 kHz tone of amplitude 0.5 on both channels counts once: its mean
  // square 0.125 raised by the weighting's +0.691 dB at 1 kHz.
  for (const double rate : {48000.0, 44100.0}) {
    KBlockMeter m = new_k_block_meter(rate);
    EXPECT_EQ(m.short_term, -std::numeric_limits<double>::infinity());
    int blocks = 0;
    BlockMeterStep last;
    for (std::size_t i = 0; i < static_cast<std::size_t>(rate); ++i) {
      const float x = sine(1000.0, 0.5, i, rate);
      const BlockMeterStep s = push_loudness_meter(m, x, x);
      if (s.block_done) {
        ++blocks;
        last = s;
      }
    }
    EXPECT_EQ(blocks, 100) << rate;
    EXPECT_EQ(m.ring_fill, 30U);
    EXPECT_NEAR(m.short_term, 10.0 * std::log10(0.125), 0.05) << rate;
    EXPECT_NEAR(last.value, m.ring_sum / 30.0, 1e-15);
    EXPECT_NEAR(m.momentary, m.short_term, 0.02);
  }
  // Different channels add: a tone on the left only reads 3 dB under the
  // same tone on both with the channels summed.
  KBlockMeter left_only = new_k_block_meter(kLevelerRate);
  KBlockMeter both = new_k_block_meter(kLevelerRate);
  for (std::size_t i = 0; i < 48000; ++i) {
    const float x = sine(1000.0, 0.5, i);
    (void)push_loudness_meter(left_only, x, 0.0);
    (void)push_loudness_meter(both, x, -x);  // stereo block: both channels count
  }
  EXPECT_NEAR(both.short_term - left_only.short_term, 10.0 * std::log10(2.0), 0.01);
}

TEST(KBlockMeter, NonFiniteInputCountsAsSilence) {
  KBlockMeter m = new_k_block_meter(kLevelerRate);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < 4800; ++i) {
    const float x = sine(1000.0, 0.5, i);
    (void)push_loudness_meter(m, i == 100 ? nan : x, i == 200 ? std::numeric_limits<double>::infinity() : x);
  }
  EXPECT_TRUE(std::isfinite(m.short_term));
  EXPECT_TRUE(std::isfinite(m.ring_sum));
}

TEST(Leveler, LadderStepsDownFromTheTarget) {
  struct Case {
    double target, levels, spread;
    std::uint64_t count;
    std::vector<double> want;
  } const cases[] = {
      {-14.0, 3.0, 6.0, 3, {-26.0, -20.0, -14.0}},
      {-18.0, 1.0, 6.0, 1, {-18.0}},
      {-20.0, 4.0, -3.0, 4, {-29.0, -26.0, -23.0, -20.0}},  // |spread|
      {-20.0, 2.5, 4.0, 3, {-28.0, -24.0, -20.0}},          // 2.5 rounds half away from zero
      {-20.0, 9.0, 2.0, 4, {-26.0, -24.0, -22.0, -20.0}},
  };
  for (const Case& c : cases) {
    Leveler lv = new_leveler(kLevelerRate);
    set_leveler_params(lv, {.target = c.target, .levels = c.levels, .spread = c.spread});
    ASSERT_EQ(lv.level_count, c.count) << c.target;
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(lv.ladder[i], c.want[i]) << c.target << " " << i;
  }
}

TEST(Leveler, ParameterUpdateDerivesGainStepAndTrim) {
  Leveler lv = new_leveler(kLevelerRate);
  EXPECT_DOUBLE_EQ(lv.gain_step, 1.0 - std::exp(-1.0 / (2.0 * kLevelerRate)));
  set_leveler_params(lv, {.speed = 0.2, .range = -3.0, .input_gain = 6.0, .tolerance = -1.0});
  EXPECT_DOUBLE_EQ(lv.gain_step, 1.0 - std::exp(-1.0 / (0.3 * kLevelerRate)));  // speed floor 0.3 s
  EXPECT_EQ(lv.range, 0.0);
  EXPECT_EQ(lv.tolerance, 0.0);
  EXPECT_DOUBLE_EQ(lv.output_trim, std::pow(10.0, 6.0 / 20.0));
  // A level index beyond a shrunken ladder is pulled in.
  set_leveler_params(lv, {.levels = 4.0});
  lv.level_index = 3;
  set_leveler_params(lv, {.levels = 2.0});
  EXPECT_EQ(lv.level_index, 1);
  // A NaN keeps the value in force.
  set_leveler_params(lv, {.target = std::numeric_limits<double>::quiet_NaN(), .levels = 2.0});
  EXPECT_EQ(lv.target, -18.0);
}

TEST(Leveler, RaisesASteadySignalSixDecibelsUnderTheTargetByFourAndAHalf) {
  // The tone's loudness first, then a target 6 dB above it.
  KBlockMeter probe = new_k_block_meter(kLevelerRate);
  for (std::size_t i = 0; i < 48000; ++i) {
    const float x = sine(1000.0, 0.1, i);
    (void)push_loudness_meter(probe, x, x);
  }
  const double e = probe.short_term;

  Leveler lv = new_leveler(kLevelerRate);
  set_leveler_params(lv, {.target = e + 6.0, .speed = 2.0, .range = 12.0, .tolerance = 1.5});
  std::size_t at = 0;
  // 29 blocks of open gate: nothing decided yet.
  feed(lv, 0.1, 480 * 29, at);
  EXPECT_EQ(lv.gain, 1.0);
  EXPECT_EQ(lv.level_index, -1);
  feed(lv, 0.1, 480, at);
  EXPECT_NEAR(lv.gain_db, 4.5, 0.02);
  EXPECT_NEAR(lv.gain_db, lv.target - lv.last_short_term - 1.5, 1e-9);
  EXPECT_DOUBLE_EQ(lv.gain_target, std::pow(10.0, lv.gain_db / 20.0));
  // The first decision takes effect at once (then one smoothing step).
  EXPECT_NEAR(lv.gain, lv.gain_target, 1e-12);
  EXPECT_EQ(lv.level_index, 0);

  // Within the tolerance: no correction; beyond the range: clamped.
  struct Case {
    double offset, tolerance, range, want;
  } const cases[] = {{1.0, 1.5, 12.0, 0.0}, {-1.4, 1.5, 12.0, 0.0}, {-6.0, 1.5, 12.0, -4.5},
                     {20.0, 1.5, 12.0, 12.0}, {-20.0, 0.0, 3.0, -3.0}};
  for (const Case& c : cases) {
    Leveler w = new_leveler(kLevelerRate);
    set_leveler_params(w, {.target = e + c.offset, .range = c.range, .tolerance = c.tolerance});
    std::size_t k = 0;
    feed(w, 0.1, 480 * 30, k);
    EXPECT_NEAR(w.gain_db, c.want, 0.02) << c.offset;
    // The output is the input times that gain.
    const float x = sine(1000.0, 0.1, k);
    const StereoSample y = process_leveler_sample(w, x, x, 0.0F, 0.0F);
    EXPECT_NEAR(y.left, x * std::pow(10.0, w.gain_db / 20.0), 1e-6) << c.offset;
  }
}

TEST(Leveler, SilenceKeepsTheGateClosedAndTheGainGlidesAtItsSpeed) {
  Leveler lv = new_leveler(kLevelerRate);
  set_leveler_params(lv, {.speed = 1.0});
  lv.gain_target = 2.0;
  // Silence: blocks complete but the gate stays shut, so the target stays.
  for (std::size_t i = 0; i < 48000; ++i) (void)process_leveler_sample(lv, 0.0F, 0.0F, 0.0F, 0.0F);
  EXPECT_FALSE(lv.gate_open);
  EXPECT_EQ(lv.active_blocks, 0U);
  EXPECT_EQ(lv.gain_target, 2.0);
  // One time constant (1 s) covers 1 - 1/e of the way.
  EXPECT_NEAR(lv.gain, 1.0 + (1.0 - std::exp(-1.0)), 1e-4);
}

TEST(Leveler, GateOpensAtMinus48AndClosesUnderMinus54) {
  Leveler lv = new_leveler(kLevelerRate);
  set_leveler_params(lv, {});
  std::size_t at = 0;
  // About -51 (between the two thresholds) does not open a closed gate.
  const double amp = std::pow(10.0, (-51.0 + 3.0103) / 20.0);
  feed(lv, amp, 480 * 5, at);
  EXPECT_FALSE(lv.gate_open);
  feed(lv, 0.1, 480 * 5, at);
  EXPECT_TRUE(lv.gate_open);
  // Once open, the same level keeps it open.
  feed(lv, amp, 480 * 5, at);
  EXPECT_TRUE(lv.gate_open);
  EXPECT_EQ(lv.active_blocks, 10U);
  feed(lv, amp / 10.0, 480 * 2, at);
  EXPECT_FALSE(lv.gate_open);
  EXPECT_EQ(lv.active_blocks, 0U);
}

TEST(Leveler, MovesToAnotherStepOnlyBeyondTheMidpointByOneAndAHalf) {
  Leveler lv = new_leveler(kLevelerRate);
  set_leveler_params(lv, {.target = -14.0, .range = 24.0, .tolerance = 0.0, .levels = 3.0, .spread = 6.0});
  // Ladder -26/-20/-14; a steady tone near -20 picks the middle step.
  const auto amp_for = [](double lufs) { return std::pow(10.0, (lufs + 3.0103) / 20.0); };
  std::size_t at = 0;
  feed(lv, amp_for(-20.0), 480 * 30, at);
  ASSERT_EQ(lv.level_index, 1);
  // The smoothed level drifts towards -16.2: past the midpoint (-17) but not
  // 1.5 dB beyond it, so the step stays.
  lv.smoothed = -16.2;
  lv.smoothing_step = 0.0;  // hold the smoothed level where the test puts it
  feed(lv, amp_for(-16.2), 480, at);
  EXPECT_EQ(lv.level_index, 1);
  lv.smoothed = -15.4;
  feed(lv, amp_for(-15.4), 480, at);
  EXPECT_EQ(lv.level_index, 2);
  lv.smoothed = -18.4;  // towards -20 but only 1.4 under the midpoint
  feed(lv, amp_for(-18.4), 480, at);
  EXPECT_EQ(lv.level_index, 2);
  lv.smoothed = -18.6;
  feed(lv, amp_for(-18.6), 480, at);
  EXPECT_EQ(lv.level_index, 1);
}

TEST(Leveler, SideChainMovesTheTopOfTheLadderWithinTwelveDecibels) {
  struct Case {
    double key_lufs, offset, want_top;
  } const cases[] = {{-30.0, 6.0, -24.0}, {-40.0, 0.0, -30.0}, {-10.0, 6.0, -6.0}};
  for (const Case& c : cases) {
    Leveler lv = new_leveler(kLevelerRate);
    set_leveler_params(lv, {.target = -18.0, .levels = 2.0, .spread = 6.0, .sc_offset = c.offset, .sc_on = true});
    const double amp = std::pow(10.0, (c.key_lufs + 3.0103) / 20.0);
    for (std::size_t i = 0; i < 480 * 29; ++i) {
      const float k = sine(1000.0, amp, i);
      (void)process_leveler_sample(lv, 0.0F, 0.0F, k, k);
    }
    EXPECT_FALSE(lv.sc_valid);
    EXPECT_EQ(lv.ladder[1], -18.0);
    for (std::size_t i = 480 * 29; i < 480 * 30; ++i) {
      const float k = sine(1000.0, amp, i);
      (void)process_leveler_sample(lv, 0.0F, 0.0F, k, k);
    }
    ASSERT_TRUE(lv.sc_valid) << c.key_lufs;
    EXPECT_NEAR(lv.ladder[1], c.want_top, 0.05) << c.key_lufs;
    EXPECT_NEAR(lv.ladder[0], c.want_top - 6.0, 0.05) << c.key_lufs;
    // An sc_offset change with the side-chain on rebuilds from the new level
    // only once the meter has seen it; the parameter update keeps the top.
    set_leveler_params(lv, {.target = -18.0, .levels = 2.0, .spread = 6.0, .sc_offset = c.offset + 1.0, .sc_on = true});
    EXPECT_NEAR(lv.ladder[1], c.want_top, 0.05);
  }
  // Without sc_on the key is never measured.
  Leveler off = new_leveler(kLevelerRate);
  set_leveler_params(off, {});
  for (std::size_t i = 0; i < 48000; ++i) (void)process_leveler_sample(off, 0.0F, 0.0F, 0.5F, 0.5F);
  EXPECT_EQ(off.sc_meter.ring_fill, 0U);
}

TEST(Leveler, ResetStartsAgainFromTheTarget) {
  Leveler lv = new_leveler(kLevelerRate);
  set_leveler_params(lv, {.target = -30.0, .levels = 2.0, .sc_on = true});
  std::size_t at = 0;
  feed(lv, 0.3, 48000, at);
  ASSERT_TRUE(lv.gain_started);
  ASSERT_NE(lv.gain, 1.0);
  reset_leveler(lv);
  EXPECT_EQ(lv.gain, 1.0);
  EXPECT_EQ(lv.gain_target, 1.0);
  EXPECT_EQ(lv.level_index, -1);
  EXPECT_EQ(lv.active_blocks, 0U);
  EXPECT_FALSE(lv.gate_open || lv.gain_started || lv.smoothed_started || lv.sc_valid);
  EXPECT_EQ(lv.main_meter.ring_fill, 0U);
  EXPECT_EQ(lv.main_meter.short_term, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(lv.ladder[1], -30.0);
  EXPECT_EQ(lv.ladder[0], -36.0);
}

}  // namespace
}  // namespace kv::dsp
