// The shared tables' edge cases (Basic frame 0, factory frame peaks, the
// grain kernel), FM carriers by algorithm and the wavetable's frame mixing
// and sample import.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "synth/osc/oscillator.hpp"

namespace kv::synth {
namespace {

constexpr float kTablesFmWavetableSr = 48000.0F;

// The amplitude of `hz` in x (Hann-windowed DFT).
double amplitude_at(const std::vector<float>& x, double hz) {
  double re = 0.0, im = 0.0, wsum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kTablesFmWavetableSr;
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(x.size()));
    re += x[i] * w * std::cos(a);
    im += x[i] * w * std::sin(a);
    wsum += w;
  }
  return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

std::vector<float> tables_fm_wavetable_render(Oscillator& osc, std::size_t skip, std::size_t n) {
  for (std::size_t i = 0; i < skip; ++i) (void)render_oscillator_sample(osc, kTablesFmWavetableSr);
  std::vector<float> out(n);
  for (float& s : out) s = render_oscillator_sample(osc, kTablesFmWavetableSr);
  return out;
}

std::vector<float> cycle(double harmonic, double amplitude) {
  std::vector<float> f(kWavetableFrameLen);
  for (std::size_t i = 0; i < f.size(); ++i) {
    f[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * harmonic * static_cast<double>(i) / 2048.0));
  }
  return f;
}

TEST(SharedTables, BasicFrameZeroAndFactoryPeaks) {
  EXPECT_NEAR(factory_frames(0)[0][512], 1.0F, 1e-6F);
  for (std::uint8_t set = 0; set < 5; ++set) {
    const auto frames = factory_frames(set);
    ASSERT_FALSE(frames.empty()) << int(set);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      float peak = 0.0F;
      for (float v : frames[f]) peak = std::max(peak, std::fabs(v));
      EXPECT_NEAR(peak, 1.0F, 1e-6F) << "set " << int(set) << " frame " << f;
    }
  }
}

TEST(SharedTables, EveryKernelPhaseSumsToOne) {
  const auto& k = shared_tables().grain_kernel;
  for (std::size_t p = 0; p < 256; ++p) {
    float sum = 0.0F;
    for (std::size_t t = 0; t < 8; ++t) sum += k[p * 8 + t];
    EXPECT_NEAR(sum, 1.0F, 1e-5F) << p;
  }
}

// Ratios 1 to 4 and full levels: algorithm 0 without modulation sounds
// operator 1 alone; algorithm 5 averages the four carriers.
TEST(Fm, CarriersByAlgorithm) {
  struct Case { float algorithm; std::array<double, 4> amplitudes; };
  for (const Case c : {Case{0.0F, {1.0, 0.0, 0.0, 0.0}}, Case{5.0F, {0.25, 0.25, 0.25, 0.25}}}) {
    Oscillator o = new_oscillator(3, 0, 1);
    for (auto [name, v] : {std::pair{"algorithm", c.algorithm}, {"mod_index", 0.0F}, {"master_feedback", 0.0F},
                           {"op2_ratio", 2.0F}, {"op3_ratio", 3.0F}, {"op4_ratio", 4.0F}, {"op1_level", 1.0F},
                           {"op2_level", 1.0F}, {"op3_level", 1.0F}, {"op4_level", 1.0F}}) {
      set_oscillator_param(o, name, v);
    }
    set_oscillator_frequency(o, 375.0F);
    const auto x = tables_fm_wavetable_render(o, 256, 4096);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(amplitude_at(x, 375.0 * static_cast<double>(k + 1)), c.amplitudes[k], 0.01)
          << "algorithm " << c.algorithm << ", harmonic " << k + 1;
    }
  }
}

TEST(Wavetable, ImportNeedsEnoughSamplesAndScalesOnlyLoudOnes) {
  std::vector<float> two = cycle(1.0, 0.5);
  const auto second = cycle(2.0, 0.5);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(build_imported_wavetable(two, 3), nullptr);
  EXPECT_EQ(build_imported_wavetable(two, 0), nullptr);
  struct Case { double amplitude; float peak; };
  for (const Case c : {Case{0.5, 0.5F}, Case{2.0, 1.0F}}) {
    std::vector<float> s = cycle(1.0, c.amplitude);
    const auto b = cycle(3.0, c.amplitude / 2.0);
    s.insert(s.end(), b.begin(), b.end());
    const auto set = build_imported_wavetable(s, 2);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->name, "Custom");
    ASSERT_EQ(set->frames.size(), 2U);
    float peak = 0.0F;
    for (float v : set->frames[0].levels[0]) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, c.peak, 1e-4F) << c.amplitude;
    Oscillator o = new_oscillator(0, 0, 1);
    set_oscillator_param(o, "frame_position", 0.7F);
    ASSERT_TRUE(import_wavetable_set(o, set));
    const auto* w = std::get_if<WavetableOsc>(o.state.get());
    EXPECT_EQ(w->preset, 255);
    EXPECT_EQ(w->frame_position, 0.0F);
    EXPECT_EQ(w->smoothed_position, 0.0F);
  }
}

// One frame plays the same at every position; two frames at 0.5 play half
// of each.
TEST(Wavetable, FramePositionMixesTwoFramesAndIgnoresOne) {
  const auto a = cycle(1.0, 1.0);
  std::vector<float> ab = a;
  const auto b = cycle(3.0, 1.0);
  ab.insert(ab.end(), b.begin(), b.end());
  const auto one = build_imported_wavetable(a, 1);
  const auto two = build_imported_wavetable(ab, 2);
  std::vector<std::vector<float>> outs;
  for (float pos : {0.0F, 1.0F}) {
    Oscillator o = new_oscillator(0, 0, 1);
    ASSERT_TRUE(import_wavetable_set(o, one));
    set_oscillator_param(o, "morph_smooth", 0.0F);
    set_oscillator_param(o, "frame_position", pos);
    set_oscillator_frequency(o, 375.0F);
    outs.push_back(tables_fm_wavetable_render(o, 0, 1024));
  }
  EXPECT_EQ(outs[0], outs[1]);
  Oscillator o = new_oscillator(0, 0, 1);
  ASSERT_TRUE(import_wavetable_set(o, two));
  set_oscillator_param(o, "morph_smooth", 0.0F);
  set_oscillator_param(o, "frame_position", 0.5F);
  set_oscillator_frequency(o, 375.0F);
  const auto x = tables_fm_wavetable_render(o, 16, 4096);
  EXPECT_NEAR(amplitude_at(x, 375.0), 0.5, 0.01);
  EXPECT_NEAR(amplitude_at(x, 1125.0), 0.5, 0.01);
}

// The phase step, band level and morph coefficient are kept between samples
// for their last arguments; a new frequency, rate or morph time mid-note must
// take effect on the next sample.
TEST(Wavetable, RetuneRateAndMorphChangesTakeEffectMidNote) {
  std::vector<float> ab = cycle(1.0, 1.0);
  const auto b = cycle(3.0, 1.0);
  ab.insert(ab.end(), b.begin(), b.end());
  Oscillator o = new_oscillator(0, 0, 1);
  ASSERT_TRUE(import_wavetable_set(o, build_imported_wavetable(ab, 2)));
  set_oscillator_param(o, "morph_smooth", 0.0F);
  set_oscillator_param(o, "frame_position", 0.0F);
  set_oscillator_frequency(o, 375.0F);
  const auto first = tables_fm_wavetable_render(o, 16, 4096);
  EXPECT_NEAR(amplitude_at(first, 375.0), 1.0, 0.01);
  set_oscillator_frequency(o, 750.0F);
  const auto second = tables_fm_wavetable_render(o, 0, 4096);
  EXPECT_NEAR(amplitude_at(second, 750.0), 1.0, 0.01);
  EXPECT_LT(amplitude_at(second, 375.0), 0.01);
  // The same frequency at half the rate argument steps twice as far per sample.
  std::vector<float> third(4096);
  for (float& s : third) s = render_oscillator_sample(o, kTablesFmWavetableSr / 2.0F);
  EXPECT_NEAR(amplitude_at(third, 1500.0), 1.0, 0.01);
  // A slow morph time, then an instant one: the move to the third harmonic
  // lands at once only if the coefficient follows the new setting.
  set_oscillator_param(o, "morph_smooth", 1.0F);
  (void)tables_fm_wavetable_render(o, 0, 64);
  set_oscillator_param(o, "morph_smooth", 0.0F);
  set_oscillator_param(o, "frame_position", 1.0F);
  const auto fourth = tables_fm_wavetable_render(o, 1, 4096);
  EXPECT_NEAR(amplitude_at(fourth, 3.0 * 750.0), 1.0, 0.01);
  EXPECT_LT(amplitude_at(fourth, 750.0), 0.01);
}

}  // namespace
}  // namespace kv::synth
