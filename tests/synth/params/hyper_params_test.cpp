/*
 * Pins down the parameter tables and the two ways values change: loading a whole document, which
 * sets value and target at once, and single live writes. A live write to a smoothed index sets the
 * target and queues the index; smooth_hyper_params_rt then moves the value there block by block
 * and drops it from the queue on arrival. Stepped indices jump, and structural ones ignore live
 * writes. Each HyperParams is reset before use.
 */
#include "synth/params/hyper_params.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kv::synth {
namespace {

constexpr float kParamsInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(HyperParamTables, SmoothedCountAndNoSteppedIndexIsSmoothed) {
  std::size_t smoothed = 0;
  for (std::size_t i = 0; i < kHyperParamCount; ++i) {
    if (hyper_param_smoothed(i)) ++smoothed;
    // A smoothed stepped parameter would pass through the steps between its old and new setting,
    // so the two properties must exclude each other.
    if (hyper_param_steps(i) >= 2) {
      EXPECT_FALSE(hyper_param_smoothed(i)) << i;
    }
    const float d = hyper_param_default(i);
    EXPECT_TRUE(d >= 0.0F && d <= 1.0F) << i;
  }
  // The count is exact, so adding or removing a smoothed index in the tables means updating it
  // here.
  EXPECT_EQ(smoothed, 1019U);
}

TEST(HyperParamTables, StructuralIndices) {
  // The first eighteen are 1, 2 and 9 repeated six times at a stride of 121, for example 1 + 5 *
  // 121 = 606.
  const std::vector<std::uint64_t> structural = {1,   2,   9,   122, 123, 130,  243,  244,  251,  364,  365,
                                                 372, 485, 486, 493, 606, 607,  614,  952,  1363, 1368, 1425, 1430};
  for (auto i : structural) EXPECT_TRUE(is_structural_hyper_param(i)) << i;
  for (std::uint64_t i : {0ULL, 3ULL, 121ULL, 951ULL, 953ULL, 1362ULL, 1369ULL, 1424ULL}) {
    EXPECT_FALSE(is_structural_hyper_param(i)) << i;
  }
}

TEST(HyperParamTables, SteppedReadings) {
  struct Case { float x; std::uint32_t n; std::uint32_t want; };
  // With 7 steps, 1.0 reads the last step, 6, and 2.0 is held there; values below 0 and NaN read
  // step 0.
  const Case cases[] = {{0.0F, 7, 0}, {1.0F, 7, 6}, {2.0F, 7, 6}, {0.5F, 3, 1}, {-1.0F, 4, 0},
                        {kNaN, 4, 0}, {1.0F / 3.0F, 4, 1}, {0.74F, 5, 3}, {0.9F, 1, 0}};
  for (const Case& c : cases) EXPECT_EQ(read_stepped(c.x, c.n), c.want) << c.x << " " << c.n;
}

TEST(HyperDocument, ShorterLongerAndNonFiniteEntries) {
  struct Case {
    std::vector<float> doc;
    std::size_t index;
    float want;
  };
  // The last parameter is 1430. Entry 1431 differs from the rest, so loading shifted by one would
  // show 0.9.
  std::vector<float> longer(1500, 0.25F);
  longer[1431] = 0.9F;
  const Case cases[] = {
      {{0.1F, 0.2F}, 0, 0.1F},                          // given
      {{0.1F, 0.2F}, 1033, hyper_param_default(1033)},  // past a short document: default
      {{kNaN}, 0, hyper_param_default(0)},              // NaN keeps the default
      {{kParamsInf}, 0, hyper_param_default(0)},              // infinity keeps the default
      {{-kParamsInf}, 0, hyper_param_default(0)},
      {{1e30F}, 0, 1.0F},                               // finite values are clamped
      {{-5.0F}, 0, 0.0F},
      {longer, 1430, 0.25F},                            // a longer document is cut at 1431
  };
  for (const Case& c : cases) {
    HyperParams p;
    reset_hyper_params(p);
    load_hyper_document(p, c.doc);
    EXPECT_FLOAT_EQ(p.values[c.index], c.want) << c.index;
    EXPECT_FLOAT_EQ(p.targets[c.index], c.want) << c.index;
  }
}

TEST(HyperLiveWrite, StructuralOutOfRangeAndNonFiniteWritesChangeNothing) {
  HyperParams p;
  reset_hyper_params(p);
  const HyperParams before = p;
  write_hyper_param_rt(p, 1, 1.0F);     // an oscillator kind
  write_hyper_param_rt(p, 952, 1.0F);   // the space slot
  write_hyper_param_rt(p, 1426, 1.0F);  // an instrument selector
  // 1431 is the first index past the end.
  write_hyper_param_rt(p, 1431, 1.0F);
  write_hyper_param_rt(p, 65535, 1.0F);
  write_hyper_param_rt(p, 0, kNaN);
  write_hyper_param_rt(p, 0, kParamsInf);
  EXPECT_EQ(p.values, before.values);
  EXPECT_EQ(p.targets, before.targets);
  EXPECT_EQ(p.pending_count, 0U);
}

TEST(HyperSmoothing, FourHundredEightyFrameBlocksSnapInTheSixthBlock) {
  HyperParams p;
  reset_hyper_params(p);
  const std::size_t idx = 1033;  // output gain, smoothed
  ASSERT_TRUE(hyper_param_smoothed(idx));
  // Value and target both start at 0, so the distance to cover is exactly 1.
  p.values[idx] = p.targets[idx] = 0.0F;
  write_hyper_param_rt(p, idx, 1.0F);
  EXPECT_EQ(p.values[idx], 0.0F);
  for (int block = 1; block <= 6; ++block) {
    smooth_hyper_params_rt(p, 480, 48000.0F);
    const float remaining = 1.0F - p.values[idx];
    if (block < 6) {
      // A block of 480 frames lasts 10 ms of a 12 ms span, leaving 1 - 10/12 = 1/6 of the
      // distance. After five blocks about 0.00013 remains, and the sixth lands exactly on the
      // target.
      EXPECT_NEAR(remaining, std::pow(1.0F / 6.0F, static_cast<float>(block)), 1e-5F) << block;
      EXPECT_EQ(p.pending_count, 1U) << block;
    } else {
      EXPECT_EQ(p.values[idx], 1.0F);
      EXPECT_EQ(p.pending_count, 0U);
    }
  }
}

TEST(HyperSmoothing, TwelveMillisecondBlockReachesTheTargetAtOnce) {
  // 576 frames are exactly 12 ms at 48 kHz; 1024 frames are longer and must not overshoot.
  for (std::uint64_t frames : {576ULL, 1024ULL}) {
    HyperParams p;
    reset_hyper_params(p);
    write_hyper_param_rt(p, 726, 1.0F);
    smooth_hyper_params_rt(p, frames, 48000.0F);
    EXPECT_EQ(p.values[726], 1.0F) << frames;
    EXPECT_EQ(p.pending_count, 0U);
  }
}

TEST(HyperSmoothing, SixtyFifthChangeAppliesAtOnceAndStepsJump) {
  HyperParams p;
  reset_hyper_params(p);
  std::vector<std::size_t> smoothed;
  for (std::size_t i = 0; i < kHyperParamCount && smoothed.size() < 65; ++i) {
    // Parameters that default to 1.0 are skipped, since writing 1.0 to them would change nothing.
    if (hyper_param_smoothed(i) && hyper_param_default(i) != 1.0F) smoothed.push_back(i);
  }
  ASSERT_EQ(smoothed.size(), 65U);
  for (std::size_t k = 0; k < 64; ++k) write_hyper_param_rt(p, smoothed[k], 1.0F);
  EXPECT_EQ(p.pending_count, 64U);
  EXPECT_NE(p.values[smoothed[63]], 1.0F);
  // The pending list holds 64 entries, so this write finds no room and sets the value directly.
  write_hyper_param_rt(p, smoothed[64], 1.0F);
  EXPECT_EQ(p.values[smoothed[64]], 1.0F);
  // A repeated write of a pending index neither grows the list nor jumps.
  write_hyper_param_rt(p, smoothed[0], 0.9F);
  EXPECT_EQ(p.pending_count, 64U);
  EXPECT_EQ(p.targets[smoothed[0]], 0.9F);
  // A stepped index jumps.
  write_hyper_param_rt(p, 1028, 1.0F);
  EXPECT_EQ(p.values[1028], 1.0F);
}

}  // namespace
}  // namespace kv::synth
