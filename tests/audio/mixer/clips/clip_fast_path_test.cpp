// The clip read's block paths (rising runs found once per block, the body
// read with its bounds work hoisted and whole-sample positions taken as
// they are) against the frame-by-frame read: the same strip buffers, bit
// for bit, over rates, offsets, sources, fades and loop wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/mixer/clips/clip_player.hpp"
#include "audio/mixer/clips/first_where.hpp"
#include "clip_test_support.hpp"

namespace kv::audio {
namespace {

using testing::TestStrips;

// The frame-by-frame read every clip frame used to take.
void reference_render(const AudioClipPlayer& p, std::span<const double> times, std::vector<float>& left,
                      std::vector<float>& right) {
  const auto source_frames = static_cast<double>(readable_frames(*p.source));
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i] - p.start_secs;
    if (!(t >= 0.0 && t < p.length_secs)) continue;
    const double x = static_cast<double>(p.source->sample_rate) * (t * p.rate + p.source_offset_secs);
    if (!(x >= 0.0 && x < source_frames)) continue;
    const StereoFrame f = read_clip_frame(*p.source, x);
    const float g = fade_gain(p, t);
    left[i] += f.left * g;
    right[i] += f.right * g;
  }
}

SharedDecodedAudio noise_source(std::uint16_t channels, std::uint32_t rate, std::size_t frames, std::uint32_t seed,
                                float poison) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0F, 1.0F);
  std::vector<float> s(frames * channels);
  for (float& v : s) v = d(gen);
  for (std::size_t i = 0; i < s.size(); i += 7) s[i] = -0.0F;  // signed zeros keep their sign
  for (std::size_t i = 3; i < s.size(); i += 11) s[i] = 0.0F;
  if (poison != 0.0F) s[s.size() / 2] = poison;
  return make_decoded_audio(std::move(s), rate, channels);
}

// Sample times as the transport steps them from `origin` samples, wrapping
// back to `loop_start` samples after every `loop_len` frames when set.
std::vector<double> block_times(std::size_t n, double origin, std::size_t loop_len, double loop_start) {
  std::vector<double> t(n);
  double o = origin;
  std::size_t steps = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ++steps;
    if (loop_len != 0 && (i + 1) % loop_len == 0) {
      o = loop_start;
      steps = 0;
    }
    t[i] = (o + static_cast<double>(steps)) / 48000.0;
  }
  return t;
}

bool same_block_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(ClipFastPath, BlockReadsMatchFrameByFrameBitForBit) {
  struct Case {
    std::string name;
    std::uint16_t channels;
    std::uint32_t source_rate;
    float poison;  // a sample that is not a number or not bounded; 0: none
    double rate;
    double offset_secs;
    double start_secs;
    double origin;  // samples
    std::size_t loop_len;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"stereo unit rate", 2, 48000, 0.0F, 1.0, 0.0, 0.0, 0.0, 0},
      {"stereo unit rate, clip start and offset", 2, 48000, 0.0F, 1.0, 0.25, 0.5, 20000.0, 0},
      {"fractional offset", 2, 48000, 0.0F, 1.0, 0.01, 0.0, 100.0, 0},
      {"mono", 1, 48000, 0.0F, 1.0, 0.0, 0.0, 4000.0, 0},
      {"six channels", 6, 48000, 0.0F, 1.0, 0.0, 0.0, 4000.0, 0},
      {"44.1 kHz source", 2, 44100, 0.0F, 1.0, 0.0, 0.0, 3000.0, 0},
      {"half rate", 2, 48000, 0.0F, 0.5, 0.0, 0.0, 3000.0, 0},
      {"odd rate", 2, 48000, 0.0F, 1.37, 0.003, 0.001, 3000.0, 0},
      {"reversed", 2, 48000, 0.0F, -1.0, 1.0, 0.0, 3000.0, 0},
      {"NaN in the source", 2, 48000, std::nanf(""), 1.0, 0.0, 0.0, 47000.0, 0},
      {"infinity in the source", 2, 48000, inf, 1.0, 0.0, 0.0, 47000.0, 0},
      {"huge sample", 1, 48000, 3e38F, 1.0, 0.0, 0.0, 47000.0, 0},
      {"loop wrap", 2, 48000, 0.0F, 1.0, 0.0, 0.0, 90000.0, 300},
      {"loop wraps at 1.37", 2, 48000, 0.0F, 1.37, 0.0, 0.0, 5000.0, 100},
      {"tiny loop, many wraps", 2, 48000, 0.0F, 1.0, 0.0, 0.0, 30000.0, 7},
      {"clip edges inside the block", 2, 48000, 0.0F, 1.0, 0.0, 1.0, 47500.0, 0},
      // Positions a fraction of a sample off whole (a clip start between
      // samples), the source's last frames inside the body (read with
      // clamped neighbours), a 44.1 kHz source at an odd rate and a NaN
      // read near the end.
      {"clip start between samples", 2, 48000, 0.0F, 1.0, 0.0, 0.3 / 48000.0, 1000.0, 0},
      {"source end inside the body", 2, 48000, 0.0F, 1.0, 1.5, 0.0, 0.0, 0},
      {"44.1 kHz at 0.93", 2, 44100, 0.0F, 0.93, 0.0007, 0.0, 2000.0, 0},
      {"NaN near the end", 2, 48000, std::nanf(""), 1.0, 1.0, 0.0, 0.0, 0},
  };
  constexpr std::size_t kBlock = 512;
  for (const Case& c : cases) {
    AudioClipPlayer p;
    p.track_id = "t0";
    p.strip_row = 0;
    p.source = noise_source(c.channels, c.source_rate, 96000, 7, c.poison);
    p.rate = c.rate;
    p.source_offset_secs = c.offset_secs;
    p.start_secs = c.start_secs;
    p.length_secs = 1.0;
    p.gain = 0.8F;
    p.fade_in_secs = 0.002;
    for (std::size_t block = 0; block < 200; ++block) {
      const double origin = c.origin + static_cast<double>(block * kBlock);
      const std::vector<double> times = block_times(kBlock, origin, c.loop_len, c.origin);
      std::vector<float> ref_l(kBlock, 0.0F), ref_r(kBlock, 0.0F);
      for (std::size_t i = 0; i < kBlock; i += 5) ref_l[i] = ref_r[i] = -0.0F;
      TestStrips strips(1, kBlock);
      strips.left[0] = ref_l;
      strips.right[0] = ref_r;
      reference_render(p, times, ref_l, ref_r);
      const bool rising = c.loop_len == 0;
      render_track_audio_clips_rt(p, strips.view(), times, kBlock, rising);
      ASSERT_TRUE(same_block_bits(strips.left[0], ref_l)) << c.name << " block " << block;
      ASSERT_TRUE(same_block_bits(strips.right[0], ref_r)) << c.name << " block " << block;
      if (rising) {  // the same block seen as possibly wrapping
        TestStrips again(1, kBlock);
        for (std::size_t i = 0; i < kBlock; i += 5) again.left[0][i] = again.right[0][i] = -0.0F;
        render_track_audio_clips_rt(p, again.view(), times, kBlock, false);
        ASSERT_TRUE(same_block_bits(again.left[0], ref_l)) << c.name << " block " << block;
      }
    }
  }
}

// The body read (whole-sample frames taken several at a time) against
// read_clip_frame times the clip's gain, frame by frame, over channel
// counts, rates, whole and fractional positions, the source's ends, samples
// that are -0, not numbers or unbounded, and spans of every length class
// starting on any frame.
TEST(ClipFastPath, BodyReadMatchesTheFrameReadBitForBit) {
  constexpr std::size_t kSourceFrames = 1000;
  constexpr std::size_t kTimes = 300;
  struct Placement {
    const char* name;
    double first_position;  // about where the span's first frame reads
    double start_secs;
    double offset_secs;
  };
  const std::vector<Placement> placements = {
      {"whole, mid-source", 400.0, 0.0, 0.0},
      {"whole, clip start and offset", 400.0, 0.01, 0.005},
      {"clip start between samples", 400.0, 0.3 / 48000.0, 0.0},
      {"offset between samples", 400.0, 0.0, 0.37 / 48000.0},
      {"across the first frame", -9.0, 0.0, 0.0},
      {"across the last frame", kSourceFrames - 20.0, 0.0, 0.0},
      {"across the last frame, offset between samples", kSourceFrames - 20.0, 0.0, 0.61 / 48000.0},
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 0: no extra sample; 1e29 keeps the source bounded, the others do not.
  const std::vector<float> poisons = {0.0F, std::nanf(""), inf, -inf, 3e38F, 1e29F};
  for (const std::uint16_t channels : {std::uint16_t{2}, std::uint16_t{1}, std::uint16_t{6}}) {
    for (const float poison : poisons) {
      const SharedDecodedAudio source = noise_source(channels, 48000, kSourceFrames, 11, poison);
      for (const double rate : {1.0, 0.5, 1.0001, 2.0}) {
        for (const Placement& at : placements) {
          AudioClipPlayer p;
          p.source = source;
          p.rate = rate;
          p.start_secs = at.start_secs;
          p.source_offset_secs = at.offset_secs;
          p.gain = 0.7F;
          // The transport's times, from where the span's first frame reads
          // about `first_position`.
          const double origin = std::round(at.first_position / rate + at.start_secs * 48000.0 -
                                           at.offset_secs * 48000.0 / rate);
          const std::vector<double> times = block_times(kTimes, origin, 0, 0.0);
          for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
            for (const std::size_t length : {0, 1, 3, 37, 128, 255}) {
              std::vector<float> ref_l(kTimes), ref_r(kTimes);
              for (std::size_t i = 0; i < kTimes; ++i) {
                ref_l[i] = i % 5 == 0 ? -0.0F : 0.01F * static_cast<float>(i % 13);
                ref_r[i] = i % 3 == 0 ? -0.0F : -0.02F * static_cast<float>(i % 7);
              }
              std::vector<float> left = ref_l, right = ref_r;
              for (std::size_t i = first; i < first + length; ++i) {
                const double x = static_cast<double>(source->sample_rate) *
                                 ((times[i] - p.start_secs) * p.rate + p.source_offset_secs);
                const StereoFrame f = read_clip_frame(*source, x);
                ref_l[i] += f.left * p.gain;
                ref_r[i] += f.right * p.gain;
              }
              add_clip_body_rt(p, times, first, first + length, left, right);
              ASSERT_TRUE(same_block_bits(left, ref_l) && same_block_bits(right, ref_r))
                  << channels << " channels, poison " << poison << ", rate " << rate << ", " << at.name
                  << ", frames " << first << " + " << length;
            }
          }
        }
      }
    }
  }
}

TEST(ClipFastPath, WholeSamplePositionsAreCommonAtUnitRate) {
  // What the whole-sample branch relies on: the transport's times give
  // exact frame positions for most frames of a unit-rate clip.
  const std::vector<double> times = block_times(48000, 12345.0, 0, 0.0);
  std::size_t whole = 0;
  for (double t : times) {
    const double x = 48000.0 * ((t - 0.0) * 1.0 + 0.0);
    if (x == std::floor(x)) ++whole;
  }
  EXPECT_GT(whole, times.size() / 2);  // about 5 in 6 here
}

TEST(ClipFastPath, FirstWhereFindsTheTurnInEveryRange) {
  // Every range and every place the predicate turns true, including
  // before the range, at its ends and never.
  for (std::size_t lo = 0; lo < 6; ++lo) {
    for (std::size_t hi = lo; hi < 14; ++hi) {
      for (std::size_t turn = 0; turn < 16; ++turn) {
        std::size_t tests = 0;
        const std::size_t got = first_where(lo, hi, [&](std::size_t i) {
          EXPECT_TRUE(i >= lo && i < hi) << i;
          ++tests;
          return i >= turn;
        });
        EXPECT_EQ(got, std::clamp(turn, lo, hi)) << lo << " " << hi << " " << turn;
        EXPECT_LE(tests, 2U + 4U);  // the two end tests and a search of at most 12
      }
    }
  }
}

TEST(ClipFastPath, RisingRunsSplitAtWraps) {
  const std::vector<double> times = block_times(20, 100.0, 8, 50.0);
  const SampleTimeRuns runs = rising_time_runs(times, times.size());
  ASSERT_EQ(runs.count, 3U);
  EXPECT_EQ(runs.bounds[1], 7U);
  EXPECT_EQ(runs.bounds[2], 15U);
  EXPECT_EQ(runs.bounds[3], 20U);
  EXPECT_EQ(rising_time_runs(block_times(100, 0.0, 3, 0.0), 100).count, 0U);  // too many wraps: frame by frame
  std::vector<double> with_nan = times;
  with_nan[4] = std::nan("");
  EXPECT_EQ(rising_time_runs(with_nan, with_nan.size()).count, 0U);
}

}  // namespace
}  // namespace kv::audio
