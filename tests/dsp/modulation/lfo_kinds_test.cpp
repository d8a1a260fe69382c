// Tremolo, auto-pan, ring modulator, vibrato and resonator against their
// laws: gain swings and the right channel's quarter-cycle lead, the pan
// angle, exact sign flips, exact vibrato delay, the comb's period and its
// identity without feedback, line lengths at 48 kHz, and finite output for
// every bad setting.
#include "dsp/modulation/lfo_kinds.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

// At this rate a millisecond is 48 samples, so most expected positions are whole numbers: 7 ms is
// 336 samples and a 5 Hz cycle is 9600.
constexpr double kLfoKindsRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A 32-bit xorshift step gives repeatable noise. The top 24 bits fit a float exactly, so dividing
// by 2^23 and subtracting 1 lands in [-1, 1). The seed must not be zero, because zero would shift
// to zero for good.
float noise(std::uint32_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return static_cast<float>(seed >> 8) / 8388608.0F - 1.0F;
}

// Shape 3 runs as 2p - 1, so 0.75 gives 0.5. Shape 2 stops at plus or minus the limit passed in,
// and 7 and 255 must give the sine's values.
TEST(LfoShape, FourShapesAndUnknownValuesAsSine) {
  struct Case {
    std::uint32_t shape;
    double p, expect;
  } const cases[] = {
      {0, 0.25, 1.0},  {1, 0.0, 1.0},   {1, 0.5, -1.0}, {1, 0.25, 0.0},        {2, 0.49, kSoftSquare},
      {2, 0.5, -kSoftSquare}, {3, 0.0, -1.0}, {3, 0.75, 0.5}, {7, 0.25, 1.0}, {255, 0.75, -1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(lfo_shape(c.shape, c.p, kSoftSquare), c.expect, 1e-12) << c.shape << " " << c.p;
}

TEST(Tremolo, FullDepthSwingsFromZeroToOneWithTheRightAQuarterCycleAhead) {
  TremoloState s = new_tremolo(kLfoKindsRate);
  set_tremolo_params(s, 5.0, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(s.increment, 1.0 / 9600.0);
  std::vector<float> l, r;
  for (int i = 0; i < 9600; ++i) {
    const StereoSample y = process_tremolo_sample(s, 1.0F, 1.0F);
    l.push_back(y.left);
    r.push_back(y.right);
  }
  // Left peaks a quarter cycle in (sample 2400), right at once.
  EXPECT_NEAR(l[2400], 1.0F, 1e-6);
  EXPECT_NEAR(l[7200], 0.0F, 1e-6);
  EXPECT_NEAR(r[0], 1.0F, 1e-6);
  // The right channel's phase here is 0.5 + 0.25 = 0.75, the sine's lowest point, so its gain is
  // 0. The left starts at phase 0, where the gain is (1 + 0) / 2 = 0.5.
  EXPECT_NEAR(r[4800], 0.0F, 1e-6);
  EXPECT_NEAR(l[0], 0.5F, 1e-6);
}

TEST(Tremolo, DepthZeroReturnsTheInputBitForBit) {
  TremoloState t = new_tremolo(kLfoKindsRate);
  AutopanState a = new_autopan(kLfoKindsRate);
  set_tremolo_params(t, 5.0, 0.0, 1.0);
  // A NaN depth has to act like depth 0, so the auto-pan is held to the same exact equality as the
  // tremolo.
  set_autopan_params(a, 5.0, kNaN, 1.0);
  std::uint32_t seed = 99;
  for (int i = 0; i < 1000; ++i) {
    const float x = noise(seed);
    const float z = noise(seed);
    const StereoSample yt = process_tremolo_sample(t, x, z);
    const StereoSample ya = process_autopan_sample(a, x, z);
    ASSERT_EQ(yt.left, x);
    ASSERT_EQ(yt.right, z);
    ASSERT_EQ(ya.left, x);
    ASSERT_EQ(ya.right, z);
  }
}

TEST(Autopan, SquareAtFullDepthPansAlmostFully) {
  AutopanState s = new_autopan(kLfoKindsRate);
  set_autopan_params(s, 1.0, 1.0, 2.0);
  const StereoSample first = process_autopan_sample(s, 1.0F, 1.0F);
  // The shape value s maps to the angle (s + 1) * pi / 4. A value of 0 would give pi / 4 and unity
  // gain on both sides through the sqrt2 factor, while a value near 1 gives almost pi / 2, leaving
  // the left near zero.
  const double theta_hi = (kSoftSquare + 1.0) * std::numbers::pi / 4.0;
  EXPECT_NEAR(first.left, std::numbers::sqrt2 * std::cos(theta_hi), 1e-6);
  EXPECT_NEAR(first.right, std::numbers::sqrt2 * std::sin(theta_hi), 1e-6);
  EXPECT_LT(first.left, 3e-5F);
  // Starts at 1 because the first sample is already consumed. At 1 Hz half a cycle is 24000
  // samples, so the next call is the first one in the opposite half.
  for (int i = 1; i < 24000; ++i) (void)process_autopan_sample(s, 1.0F, 1.0F);
  const StereoSample second = process_autopan_sample(s, 1.0F, 1.0F);  // p = 0.5
  EXPECT_NEAR(second.left, std::numbers::sqrt2, 1e-4);
  EXPECT_LT(second.right, 3e-5F);
}

TEST(Ringmod, SquareAtFullMixFlipsTheSignEveryHalfPeriodExactly) {
  RingmodState s = new_ringmod(kLfoKindsRate);
  set_ringmod_params(s, 100.0, 1.0, 2.0);
  std::uint32_t seed = 7;
  for (int i = 0; i < 4800; ++i) {
    const float x = noise(seed);
    const StereoSample y = process_ringmod_sample(s, x, -x);
    // The phase is a running sum: at a flip the rounding decides the side.
    if (i % 240 == 0 && i > 0) continue;
    // A 100 Hz carrier has a 480-sample period: samples 1 to 239 keep their sign and 241 to 479
    // are inverted. Exact equality requires the carrier to be exactly 1 or -1 here, unlike the
    // softened square of the auto-pan.
    const float sign = (i / 240) % 2 == 0 ? 1.0F : -1.0F;
    ASSERT_EQ(y.left, sign * x) << i;
    ASSERT_EQ(y.right, -sign * x) << i;
  }
}

TEST(Ringmod, MixZeroIsTheInputAndNonFiniteInputIsSilence) {
  RingmodState s = new_ringmod(kLfoKindsRate);
  set_ringmod_params(s, 333.0, 0.0, 0.0);
  EXPECT_EQ(process_ringmod_sample(s, 0.3F, -0.2F).left, 0.3F);
  // Bad input must be silenced even at mix 0, where the dry signal would otherwise carry it
  // straight to the output.
  const StereoSample y = process_ringmod_sample(s, std::numeric_limits<float>::quiet_NaN(),
                                                std::numeric_limits<float>::infinity());
  EXPECT_EQ(y.left, 0.0F);
  EXPECT_EQ(y.right, 0.0F);
}

TEST(Vibrato, DepthZeroDelaysBothChannelsBySevenMilliseconds) {
  VibratoState s = new_vibrato(kLfoKindsRate);
  EXPECT_EQ(s.left.size(), 724U);
  set_vibrato_params(s, 5.0, 0.0, 1.0, 0.0);
  std::uint32_t seed = 3;
  std::vector<float> in;
  for (int i = 0; i < 3000; ++i) {
    in.push_back(noise(seed));
    const StereoSample y = process_vibrato_sample(s, in.back(), -in.back());
    // The line starts silent, so the first 336 outputs are 0. The delay is a whole number of
    // samples, which is why the comparison can be exact.
    const float expect = i >= 336 ? in[i - 336] : 0.0F;
    ASSERT_EQ(y.left, expect) << i;
    ASSERT_EQ(y.right, -expect) << i;
  }
}

TEST(Vibrato, FullDepthSweepsTheDelayByFiveMilliseconds) {
  // A ramp makes the read position visible: out = n - delay.
  VibratoState s = new_vibrato(kLfoKindsRate);
  set_vibrato_params(s, 5.0, 1.0, 1.0, 3.0);  // saw: delay 336 - 240 at p = 0
  double lo = 1e9, hi = -1e9;
  for (int i = 0; i < 12000; ++i) {
    const float x = static_cast<float>(i);
    const StereoSample y = process_vibrato_sample(s, x, x);
    // Early reads reach back before the ramp began and return 0, which would falsify the delay:
    // sample 0 would count as a delay of 0. The remaining 11000 samples still cover a full
    // 9600-sample sweep, from 336 - 240 = 96 up to nearly 336 + 240 = 576.
    if (i < 1000) continue;
    const double delay = static_cast<double>(i) - y.left;
    lo = std::min(lo, delay);
    hi = std::max(hi, delay);
  }
  EXPECT_NEAR(lo, 96.0, 0.1);
  EXPECT_NEAR(hi, 576.0, 0.1);
}

// The wet path carries the input itself plus the fed-back echo, so with feedback 0 both sides of
// the mix are equal. The tolerance leaves room for rounding in the blend.
TEST(Resonator, WithoutFeedbackTheOutputIsTheInputAtAnyMix) {
  for (const double mix : {0.0, 0.3, 1.0}) {
    ResonatorState s = new_resonator(kLfoKindsRate);
    EXPECT_EQ(s.left.size(), 1204U);
    set_resonator_params(s, 220.0, 0.0, mix);
    EXPECT_NEAR(s.period, 218.1818181818, 1e-9);
    std::uint32_t seed = 5;
    for (int i = 0; i < 3000; ++i) {
      const float x = noise(seed);
      const StereoSample y = process_resonator_sample(s, x, x);
      ASSERT_NEAR(y.left, x, 1e-7) << mix << " " << i;
    }
  }
}

TEST(Resonator, FeedbackRingsAtThePeriodAndLowFrequenciesStayInTheLine) {
  ResonatorState s = new_resonator(kLfoKindsRate);
  set_resonator_params(s, 200.0, 0.9, 1.0);  // period 240 samples
  std::vector<float> out;
  for (int i = 0; i < 1000; ++i) out.push_back(process_resonator_sample(s, i == 0 ? 1.0F : 0.0F, 0.0F).left);
  // The first echo is read one period later through the damping one-pole
  // (0.7 of the value) and the feedback.
  std::size_t peak = 1;
  // Skips sample 0, which holds the impulse itself, and stops before the second echo at 480.
  for (std::size_t i = 1; i < 400; ++i) {
    if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
  }
  EXPECT_EQ(peak, 240U);
  EXPECT_NEAR(out[240], 0.9 * 0.7, 1e-6);
  // 5 Hz would need 9600 samples, but the period is held at 1200, which fits the 1204-sample line.
  set_resonator_params(s, 5.0, 0.9, 1.0);
  EXPECT_DOUBLE_EQ(s.period, 1200.0);
  // Infinite feedback must end at 0.99, below 1 so that the echoes still die away, and a mix of
  // minus infinity at 0.
  set_resonator_params(s, kNaN, kInf, -kInf);
  EXPECT_DOUBLE_EQ(s.period, 1200.0);
  EXPECT_DOUBLE_EQ(s.feedback, 0.99);
  EXPECT_DOUBLE_EQ(s.mix, 0.0);
}

TEST(LfoKinds, BadSettingsAndInputsNeverGiveANonFiniteSample) {
  // 1e39 is finite as a double but beyond the float range, so narrowing it would give infinity.
  // 300 is an ordinary number far outside what a depth or mix can use.
  const double bad[] = {kNaN, kInf, -kInf, 1e39, -1e39, 300.0};
  for (const double v : bad) {
    TremoloState t = new_tremolo(kLfoKindsRate);
    AutopanState a = new_autopan(kLfoKindsRate);
    VibratoState vb = new_vibrato(kLfoKindsRate);
    RingmodState rm = new_ringmod(kLfoKindsRate);
    ResonatorState rs = new_resonator(kLfoKindsRate);
    set_tremolo_params(t, v, v, v);
    set_autopan_params(a, v, v, v);
    set_vibrato_params(vb, v, v, v, v);
    set_ringmod_params(rm, v, v, v);
    set_resonator_params(rs, v, v, v);
    std::uint32_t seed = 11;
    // 5000 samples pass through the 724- and 1204-sample lines several times, so a bad value
    // stored in a line would have time to come back out.
    for (int i = 0; i < 5000; ++i) {
      const float x = noise(seed);
      const StereoSample ys[] = {process_tremolo_sample(t, x, x), process_autopan_sample(a, x, x),
                                 process_vibrato_sample(vb, x, x), process_ringmod_sample(rm, x, x),
                                 process_resonator_sample(rs, x, x)};
      for (const StereoSample& y : ys) ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << v;
    }
  }
}

}  // namespace
}  // namespace kv::dsp
