#include "audio/mixer/clips/wsola.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mixer/clips/warp_render.hpp"

namespace kv::audio {
namespace {

std::vector<float> sine(std::size_t n, double freq, double rate, float amp = 0.5F) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

// Rising zero crossings per sample over [from, to).
double crossing_rate(const std::vector<float>& x, std::size_t from, std::size_t to) {
  int n = 0;
  for (std::size_t i = from + 1; i < to; ++i) n += (x[i - 1] < 0.0F && x[i] >= 0.0F) ? 1 : 0;
  return static_cast<double>(n) / static_cast<double>(to - from);
}

// Silence with noise bursts starting at the given samples.
std::vector<float> bursts(std::size_t n, std::vector<std::size_t> starts, float level = 0.5F) {
  std::vector<float> x(n, 0.0F);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  for (std::size_t s : starts) {
    for (std::size_t i = s; i < std::min(n, s + 2400); ++i) x[i] = level * u(rng) * std::exp(-float(i - s) / 600.0F);
  }
  return x;
}

TEST(DetectOnsets, AttacksAndTheirLimits) {
  EXPECT_TRUE(detect_onsets(std::vector<float>(100, 1.0F), 48000.0F).empty());  // shorter than a frame
  EXPECT_TRUE(detect_onsets(std::vector<float>(300, 1.0F), 48000.0F).empty());  // fewer than two frames

  const auto one = detect_onsets(bursts(48000, {12000}), 48000.0F);
  ASSERT_EQ(one.size(), 1U);
  EXPECT_NEAR(static_cast<double>(one[0]), 12000.0, 240.0);

  EXPECT_EQ(detect_onsets(bursts(48000, {12000, 12000 + 480}), 48000.0F).size(), 1U);  // 10 ms apart
  EXPECT_EQ(detect_onsets(bursts(48000, {12000, 24000}), 48000.0F).size(), 2U);
  EXPECT_TRUE(detect_onsets(bursts(48000, {12000}, 5e-5F), 48000.0F).empty());  // below the floor
}

TEST(WsolaStretch, LengthAndUnityCases) {
  const std::vector<float> x = sine(10000, 440.0, 48000.0);
  for (double r : {1.25, 0.5, 2.0, 0.7, 3.3}) EXPECT_EQ(wsola_stretch(x, r, {}, 0).size(), stretched_length(10000, r)) << r;
  for (double r : {1.00005, 0.0, -1.0, double(INFINITY), double(NAN)}) EXPECT_EQ(wsola_stretch(x, r, {}, 0), x) << r;
}

TEST(WsolaStretch, KeepsPitchWhileChangingDuration) {
  const std::vector<float> x = sine(48000, 440.0, 48000.0);
  const std::vector<float> y = wsola_stretch(x, 1.5, {}, 0);
  ASSERT_EQ(y.size(), 72000U);
  EXPECT_NEAR(crossing_rate(y, 2000, 60000), 440.0 / 48000.0, 0.02 * 440.0 / 48000.0);
}

TEST(WsolaStretch, CopiesContiguouslyAroundAnOnsetThenResumes) {
  const std::vector<float> x = bursts(48000, {20000});
  const auto onsets = detect_onsets(x, 48000.0F);
  ASSERT_EQ(onsets.size(), 1U);
  const std::size_t guard = 864;  // 18 ms
  const WsolaPlan plan = plan_wsola_grains(x, 1.8, onsets, guard);
  // Find the grain that pins the onset; from there the grains follow on by
  // one hop until onset + guard has passed.
  std::size_t g = 0;
  while (g < plan.grains.size() && !(plan.grains[g] + 1024 > static_cast<std::int64_t>(onsets[0]))) ++g;
  ASSERT_LT(g + 1, plan.grains.size());
  std::size_t held = 0;
  while (g + 1 < plan.grains.size() && plan.grains[g] < static_cast<std::int64_t>(onsets[0] + guard)) {
    EXPECT_EQ(plan.grains[g + 1], plan.grains[g] + 256);
    ++g;
    ++held;
  }
  EXPECT_GE(held, 3U);
  // After the hold the stretch resumes: grains advance by less than a hop.
  ASSERT_LT(g + 4, plan.grains.size());
  EXPECT_LT(plan.grains[g + 4] - plan.grains[g + 1], 3 * 256);
}

TEST(WsolaStretch, OutputBeyondThePlannedGrainsIsSilent) {
  const std::vector<float> x = sine(4096, 440.0, 48000.0);
  const WsolaPlan plan = plan_wsola_grains(x, 2.0, {}, 0);
  const std::vector<float> y = wsola_stretch(x, 2.0, {}, 0);
  ASSERT_EQ(y.size(), 8192U);
  const std::size_t covered = 256 * (plan.grains.size() - 1) + 1024;
  ASSERT_LT(covered, y.size());
  for (std::size_t i = covered; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0F);
}

TEST(PitchShiftBuffer, UnchangedCasesAndAnOctaveUp) {
  const OfflineStretchers none;
  const std::vector<float> short_one = sine(2047, 440.0, 48000.0);
  EXPECT_EQ(*pitch_shift_buffer(short_one, 12.0, false, 48000.0, none), short_one);
  const std::vector<float> x = sine(48000, 440.0, 48000.0, 1.0F);
  EXPECT_EQ(*pitch_shift_buffer(x, 0.00005, false, 48000.0, none), x);

  const auto up = pitch_shift_buffer(x, 12.0, false, 48000.0, none);
  ASSERT_TRUE(up.has_value());
  ASSERT_EQ(up->size(), x.size());
  EXPECT_NEAR(crossing_rate(*up, 2000, 44000), 880.0 / 48000.0, 0.02 * 880.0 / 48000.0);
  float peak = 0.0F;
  for (float v : *up) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, 0.999F);

  EXPECT_FALSE(pitch_shift_buffer(x, 3.0, true, 48000.0, none).has_value());  // no formant routine
}

}  // namespace
}  // namespace kv::audio
