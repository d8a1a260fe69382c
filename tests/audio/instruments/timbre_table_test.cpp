/*
 * Checks the timbre wavetable by comparing interpolated lookups with the raw samples they should
 * come from. One shared fixture builds the sine table first, because the timbre table is made from
 * it, and the tests then read both. The lookups cover the morph between shapes, the phase, the
 * band index, and the band picked for a frequency.
 */
#include "audio/instruments/timbre_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/instruments/synth_tables.hpp"

namespace kv::audio {
namespace {

struct Tables {
  std::vector<float> sine = build_sine_table();
  std::vector<float> timbre = build_timbre_table(sine);
  // Reads a stored sample with no blending. The table is flat: shapes are outermost, then the
  // bands of a shape, then the samples of one cycle. Indices are not checked.
  [[nodiscard]] float at(std::size_t shape, std::size_t band, std::size_t i) const {
    return timbre[(shape * kTimbreColumns + band) * kTimbreCycleLen + i];
  }
};

// Built on the first call and const afterwards, so the tests share one build and cannot affect
// each other.
const Tables& tables() {
  static const Tables t;
  return t;
}

TEST(TimbreTable, MorphSelectsAndBlendsShapes) {
  const Tables& t = tables();
  for (std::size_t i : {0U, 100U, 777U, 2047U}) {
    // Dividing by 2048 is exact in float, so these phases land on stored samples and only the
    // morph can blend.
    const float phase = static_cast<float>(i) / 2048.0F;
    EXPECT_FLOAT_EQ(sample_timbre_table(t.timbre, 0.0F, 0, phase), t.at(0, 0, i));
    EXPECT_FLOAT_EQ(sample_timbre_table(t.timbre, 1.0F, 0, phase), t.at(7, 0, i));
    // Morph 0.5 across shapes 0 to 7 gives position 3.5, hence the even mix of shapes 3 and 4.
    EXPECT_FLOAT_EQ(sample_timbre_table(t.timbre, 0.5F, 3, phase), 0.5F * (t.at(3, 3, i) + t.at(4, 3, i)));
    EXPECT_FLOAT_EQ(sample_timbre_table(t.timbre, -2.0F, 0, phase), t.at(0, 0, i));  // clamped
  }
  EXPECT_EQ(sample_timbre_table(t.timbre, 0.0F, 0, 0.0F), 0.0F);
}

TEST(TimbreTable, PhaseWrapsAndBandsSaturate) {
  const Tables& t = tables();
  EXPECT_FLOAT_EQ(sample_timbre_table(t.timbre, 0.4F, 2, 1.25F), sample_timbre_table(t.timbre, 0.4F, 2, 0.25F));
  EXPECT_FLOAT_EQ(sample_timbre_table(t.timbre, 0.4F, 12, 0.3F), sample_timbre_table(t.timbre, 0.4F, 9, 0.3F));
  // Half way between two table samples: the mean of both.
  const float mid = sample_timbre_table(t.timbre, 1.0F, 4, 10.5F / 2048.0F);
  EXPECT_FLOAT_EQ(mid, 0.5F * (t.at(7, 4, 10) + t.at(7, 4, 11)));
  // The top band of every shape is one sine harmonic at its shape's gain.
  for (std::size_t shape = 0; shape < kTimbreRows; ++shape) {
    // Sample 512 is a quarter of the 2048-sample cycle, where the sine is 1, so the value read is
    // the gain itself.
    const float peak = t.at(shape, 9, 512);
    for (std::size_t i = 0; i < kTimbreCycleLen; i += 64) EXPECT_NEAR(t.at(shape, 9, i), peak * t.sine[i], 1e-5F);
  }
}

TEST(TimbreTable, BandChoiceAndSineCycle) {
  EXPECT_EQ(timbre_band_for(10.0F), 0);
  EXPECT_EQ(timbre_band_for(39.0F), 0);
  EXPECT_EQ(timbre_band_for(40.0F), 1);
  EXPECT_EQ(timbre_band_for(440.0F), 4);
  EXPECT_EQ(timbre_band_for(30000.0F), 9);
  const Tables& t = tables();
  EXPECT_EQ(sample_sine_cycle(t.sine, 0.0F), 0.0F);
  // 1.25 cycles wraps to a quarter cycle, the sine's maximum.
  EXPECT_FLOAT_EQ(sample_sine_cycle(t.sine, 1.25F), 1.0F);
  EXPECT_NEAR(sample_sine_cycle(t.sine, 0.1F), std::sin(0.2 * 3.14159265358979), 1e-5);
}

}  // namespace
}  // namespace kv::audio
