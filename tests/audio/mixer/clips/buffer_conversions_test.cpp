#include "audio/mixer/clips/buffer_conversions.hpp"

#include "resample_reference.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace kv::audio {
namespace {

DecodedAudio interleaved(std::uint16_t channels, std::vector<float> samples) {
  DecodedAudio a;
  a.channels = channels;
  a.frames = samples.size() / (channels == 0 ? 1 : channels);
  a.sample_rate = 48000;
  a.samples = std::move(samples);
  return a;
}

std::vector<float> conversion_sine(std::size_t n, double freq, double rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

TEST(BufferConversions, DownmixAndSplitByChannelCount) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> samples;
    std::vector<float> mono, left, right;
  };
  const std::vector<Case> cases = {
      {0, {1, 3}, {1, 3}, {1, 3}, {1, 3}},                      // 0 read as mono
      {1, {2, -2}, {2, -2}, {2, -2}, {2, -2}},                  // mono: identical sides
      {2, {1, 3, 5, 7}, {2, 6}, {1, 5}, {3, 7}},
      {4, {1, 2, 3, 6, 4, 4, 4, 4}, {3, 4}, {1, 4}, {2, 4}},  // all four mixed, two split
  };
  for (const Case& c : cases) {
    const DecodedAudio a = interleaved(c.channels, c.samples);
    EXPECT_EQ(downmix_to_mono(a), c.mono) << int(c.channels);
    const StereoBuffers s = split_stereo_channels(a);
    EXPECT_EQ(s.left, c.left) << int(c.channels);
    EXPECT_EQ(s.right, c.right) << int(c.channels);
  }
}

TEST(BufferConversions, OverstatedFrameCountReadsOnlyHeldSamples) {
  DecodedAudio a = interleaved(2, {1, 2, 3, 4});
  a.frames = 1000;
  EXPECT_EQ(downmix_to_mono(a).size(), 2U);
  EXPECT_EQ(split_stereo_channels(a).right.size(), 2U);
}

TEST(BufferConversions, MidOfPairOverTheShorterLength) {
  const std::vector<float> l{1, 2, 3, 4};
  const std::vector<float> r{3, 4, 5};
  EXPECT_EQ(mid_of_pair(l, r, 0, 4), (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(mid_of_pair(l, r, 1, 3), (std::vector<float>{3, 4}));
  EXPECT_TRUE(mid_of_pair(l, r, 3, 3).empty());
}

TEST(BufferConversions, SincTableShape) {
  const auto t = sinc_table();
  ASSERT_EQ(t.size(), 8193U);
  EXPECT_FLOAT_EQ(t[0], 1.0F);
  for (std::size_t crossing = 1; crossing < 16; ++crossing) EXPECT_NEAR(t[crossing * 512], 0.0F, 1e-6F);
  EXPECT_NEAR(t[8192], 0.0F, 1e-6F);  // the window closes at the edge
}

TEST(ResampleSinc, LengthsAndEdges) {
  EXPECT_TRUE(resample_sinc({}, 10).empty());
  const std::vector<float> x{1, 2, 3};
  EXPECT_TRUE(resample_sinc(x, 0).empty());
  EXPECT_EQ(resample_sinc(x, 3), x);

  const std::vector<float> one{0.25F};
  for (float v : resample_sinc(one, 17)) EXPECT_FLOAT_EQ(v, 0.25F);

  // Length 1: a weighted mean around the first input sample.
  const std::vector<float> ramp{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<float> single = resample_sinc(ramp, 1);
  ASSERT_EQ(single.size(), 1U);
  EXPECT_GE(single[0], 1.0F);
  EXPECT_LT(single[0], 4.5F);

  // A constant stays constant when doubled, edges included.
  const std::vector<float> flat(300, 0.7F);
  const std::vector<float> doubled = resample_sinc(flat, 600);
  ASSERT_EQ(doubled.size(), 600U);
  for (float v : doubled) EXPECT_NEAR(v, 0.7F, 1e-6F);
}

TEST(ResampleSinc, ShrinkingFollowsTheNewNyquist) {
  const std::vector<float> high = conversion_sine(8000, 0.4, 1.0);  // 0.4 of the input rate
  const std::vector<float> half = resample_sinc(high, 4000);
  double peak = 0.0;
  for (std::size_t i = 200; i < half.size() - 200; ++i) peak = std::max(peak, std::abs(double(half[i])));
  EXPECT_LT(peak, 0.01);
}

TEST(ResampleSinc, RoundTrip441To48To441KeepsA1kHzSineWithin80dB) {
  const std::vector<float> x = conversion_sine(44100, 1000.0, 44100.0);
  const std::size_t up_len = converted_length(x.size(), 44100.0, 48000.0);
  ASSERT_EQ(up_len, 48000U);
  const std::vector<float> up = resample_sinc(x, up_len);
  const std::vector<float> back = resample_sinc(up, converted_length(up.size(), 48000.0, 44100.0));
  ASSERT_EQ(back.size(), x.size());
  double worst = 0.0;
  for (std::size_t i = 50; i < x.size() - 50; ++i) worst = std::max(worst, std::abs(double(back[i]) - x[i]));
  EXPECT_LT(20.0 * std::log10(worst), -80.0) << worst;
}

// The resampler as its definition reads, one tap at a time.
std::vector<float> reference_resample(const std::vector<float>& x, std::size_t n) {
  const auto table = sinc_table();
  const std::size_t a = x.size();
  const double step = n >= 2 ? double(a - 1) / double(n - 1) : 0.0;
  const float scale = std::min(float(n) / float(a), 1.0F);
  const double h = 16.0 / scale;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = double(i) * step;
    double sum = 0.0, total = 0.0;
    for (auto j = std::int64_t(std::ceil(u - h)); j <= std::int64_t(std::floor(u + h)); ++j) {
      const double q = std::abs(u - double(j)) * scale * 512.0;
      const auto k = std::size_t(q);
      if (k + 1 >= table.size()) continue;
      const double w = ((q - double(k)) * table[k + 1] + (1.0 - (q - double(k))) * table[k]) * scale;
      if (w == 0.0) continue;
      sum += w * x[std::size_t(std::clamp<std::int64_t>(j, 0, std::int64_t(a) - 1))];
      total += w;
    }
    out[i] = float(total > 1e-9 ? sum / total : sum);
  }
  return out;
}

TEST(ResampleSinc, MatchesTheTapByTapDefinition) {
  std::vector<float> x(1500);
  std::uint32_t seed = 99;
  for (float& v : x) {
    seed = seed * 1664525U + 1013904223U;
    v = float(seed >> 8) / float(1U << 24) - 0.5F;
  }
  for (std::size_t n : {1501U, 1633U, 3000U, 1100U, 700U}) {
    const std::vector<float> got = resample_sinc(x, n);
    const std::vector<float> want = reference_resample(x, n);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], want[i], 2e-5F) << n << " at " << i;
  }
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525U + 1013904223U;
    v = float(seed >> 8) / float(1U << 23) - 1.0F;  // full scale
  }
  return x;
}

// The polyphase form against the resampler it replaced, over stretching
// (unit scale, rows on table entries), shrinking by musical and odd ratios
// (blended rows), outputs too few for rows, and inputs shorter than the
// kernel, where every output reads past an edge.
TEST(ResampleSinc, PolyphaseMatchesThePreviousRoutineWithin1e6) {
  struct Case {
    std::size_t in, out;
  };
  const std::vector<Case> cases = {
      {44100, 48000}, {48000, 44100}, {4410, 9600},  {9600, 4410}, {3001, 6000}, {6000, 3001},
      {5000, 4999},   {5000, 5001},   {7919, 1237},  {1237, 7919}, {20000, 700}, {20000, 300},
      {40, 1000},     {1000, 40},     {1, 600},      {2, 700},     {17, 2},      {33, 1},
  };
  for (const Case& c : cases) {
    const std::vector<float> x = noise(c.in, static_cast<std::uint32_t>(c.in * 7 + c.out));
    const std::vector<float> got = resample_sinc(x, c.out);
    const std::vector<float> want = testing::resample_sinc_before_polyphase(x, c.out);
    ASSERT_EQ(got.size(), c.out);
    float worst = 0.0F;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.out; ++i) {
      const float e = std::abs(got[i] - want[i]);
      if (!(e <= worst)) {
        worst = e;
        at = i;
      }
    }
    EXPECT_LE(worst, 1e-6F) << c.in << " -> " << c.out << " worst at " << at;
  }
}

TEST(ResampleSinc, ConvertedLength) {
  EXPECT_EQ(converted_length(441, 44100.0, 48000.0), 480U);
  EXPECT_EQ(converted_length(3, 2.0, 1.0), 2U);  // 1.5 rounds away from zero
  EXPECT_EQ(converted_length(100, 0.0, 48000.0), 100U);
  EXPECT_EQ(converted_length(100, 48000.0, 48000.0), 100U);
}


}  // namespace
}  // namespace kv::audio

namespace kv::audio {
namespace {

// A prefix has exactly the values of the whole conversion, in every path
// (unit kernel, widened kernel, tap by tap), and a huge conversion costs
// only its prefix.
TEST(ResampleSincPrefix, MatchesTheWholeConversionAndStaysSmall) {
  std::vector<float> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.07F * static_cast<float>(i)) * (i % 7 == 0 ? 1.0F : 0.5F);
  for (const std::size_t n : {std::size_t{1088}, std::size_t{5000}, std::size_t{700}, std::size_t{40}, std::size_t{3}}) {
    const std::vector<float> whole = resample_sinc(x, n);
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{17}, n / 2, n, n + 9}) {
      const std::vector<float> prefix = resample_sinc_prefix(x, n, count);
      ASSERT_EQ(prefix.size(), std::min(count, n)) << n << " " << count;
      for (std::size_t i = 0; i < prefix.size(); ++i) ASSERT_EQ(prefix[i], whole[i]) << n << " " << count << " " << i;
    }
  }
  // 44.1 kHz to 48 kHz: 1000 samples become 1088.
  EXPECT_EQ(converted_length(1000, 44100.0, 48000.0), 1088U);
  // A response declared at 1 Hz asks for 4.8 billion samples; its first
  // 24576 come back at once.
  const std::size_t huge = converted_length(100000, 1.0, 48000.0);
  EXPECT_EQ(huge, 4800000000U);
  const std::vector<float> big(100000, 0.25F);
  const std::vector<float> head = resample_sinc_prefix(big, huge, 24576);
  ASSERT_EQ(head.size(), 24576U);
  for (const float v : head) ASSERT_NEAR(v, 0.25F, 1e-6F);
}


// A window of the conversion, from a window of its input that holds what
// resample_sinc_reads names, has the whole conversion's values bit for bit,
// at the edges (repeated samples) and inside, shrinking and stretching.
TEST(ResampleSincWindow, MatchesTheWholeConversion) {
  std::vector<float> x(6000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.031F * static_cast<float>(i)) * (i % 5 == 0 ? 0.9F : 0.4F);
  for (const std::size_t n : {std::size_t{4800}, std::size_t{6000}, std::size_t{9100}, std::size_t{1500}}) {
    const std::vector<float> whole = resample_sinc(x, n);
    struct Slice {
      std::size_t from, count;
    };
    for (const Slice s : {Slice{0, 40}, Slice{0, n}, Slice{n / 3, n / 4}, Slice{n - 25, 25}, Slice{n / 2, 1}}) {
      const auto reads = resample_sinc_reads(x.size(), n, s.from, s.count);
      ASSERT_TRUE(reads.has_value()) << n << " " << s.from;
      ASSERT_LT(reads->first, reads->last);
      const std::span<const float> held(x.data() + reads->first, reads->last - reads->first);
      const std::vector<float> part = resample_sinc_window(held, reads->first, x.size(), n, s.from, s.count);
      ASSERT_EQ(part.size(), s.count) << n << " " << s.from;
      for (std::size_t i = 0; i < s.count; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(part[i]), std::bit_cast<std::uint32_t>(whole[s.from + i]))
            << n << " " << s.from << " " << i;
      }
      // A window that misses an input the outputs read is refused.
      if (reads->last - reads->first > 2) {
        EXPECT_TRUE(resample_sinc_window(held.subspan(1), reads->first + 1, x.size(), n, s.from, s.count).empty());
      }
    }
  }
  EXPECT_FALSE(resample_sinc_reads(100, 40, 0, 10).has_value());  // tap by tap: too few outputs for rows
  EXPECT_FALSE(resample_sinc_reads(100, 400, 395, 10).has_value());  // past the end
}

}  // namespace
}  // namespace kv::audio
