#include "audio/mixer/held_fader_meters.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/mixer/strip_batch.hpp"

namespace kv::audio {
namespace {

std::uint32_t held_bits(float v) { return std::bit_cast<std::uint32_t>(v); }

enum class HeldInput { Signal, QuietNaN, NegativeNaN, Infinity, PlusZero, MinusZero, MixedNaNs };

// Sample i of a strip's channel: a tone per strip with the input kind's
// poison at a few frames (the first frame among them, so one-frame blocks
// meet it too).
float held_sample(HeldInput kind, std::size_t strip, std::uint32_t i, bool right) {
  const float tone = (right ? 0.4F : 0.3F) * std::sin(0.05F * static_cast<float>(i + 1) * static_cast<float>(strip + 1));
  const bool poisoned = i % 29 == 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  switch (kind) {
    case HeldInput::Signal:
      return i % 7 == 3 ? -0.0F : tone;
    case HeldInput::QuietNaN:
      return poisoned ? nan : tone;
    case HeldInput::NegativeNaN:
      return poisoned && right ? -nan : tone;
    case HeldInput::Infinity:
      return poisoned ? (right ? -inf : inf) : tone;
    case HeldInput::PlusZero:
      return 0.0F;
    case HeldInput::MinusZero:
      return right ? -0.0F : 0.0F;
    case HeldInput::MixedNaNs:
      // NaNs of both signs and infinities (whose products by a zero gain
      // are NaNs too) in one channel.
      if (i % 29 == 0) return nan;
      if (i % 31 == 1) return -nan;
      if (i % 11 == 2) return inf;
      return tone;
  }
  return tone;
}

struct HeldGains {
  float left, right;
};

// The table of inputs and gains a strip at position k of variant v takes:
// rotating both gives every strip position every kind and every gain.
constexpr HeldInput kHeldInputs[] = {HeldInput::Signal,   HeldInput::QuietNaN,  HeldInput::PlusZero,
                                     HeldInput::Infinity, HeldInput::MinusZero, HeldInput::NegativeNaN,
                                     HeldInput::MixedNaNs};
constexpr HeldGains kHeldGains[] = {
    {0.5F, 0.7F},    // pan and fader
    {-0.5F, -0.25F}, // phase flip
    {0.0F, 0.0F},    // muted
    {-0.0F, -0.0F},  // muted with the phase flipped
    {1.3F, 0.2F},    // above unity
    {0.0F, -0.8F},   // panned hard right, phase flipped
    {1.0F, 1.0F},    // unity
};

TEST(HeldFaderMeters, StripsSideBySideMatchOneStripAtATimeBitForBit) {
  const std::size_t strip_counts[] = {1, 2, 3, 4, 5, 8, 9, 12, 17};
  const std::uint32_t frame_counts[] = {0, 1, 3, 4, 37, 128, 255};
  constexpr std::size_t kVariants = std::size(kHeldInputs);
  for (const std::size_t strips : strip_counts) {
    for (const std::uint32_t n : frame_counts) {
      for (std::size_t v = 0; v < kVariants; ++v) {
        std::vector<TrackStrip> together, alone;
        std::vector<HeldFaderRun> runs;
        for (std::size_t k = 0; k < strips; ++k) {
          const HeldInput kind = kHeldInputs[(k + v) % kVariants];
          for (std::vector<TrackStrip>* rows : {&together, &alone}) {
            TrackStrip& s = rows->emplace_back(new_track_strip("t" + std::to_string(k), false));
            for (std::uint32_t i = 0; i < n; ++i) {
              s.in_l[i] = held_sample(kind, k, i, false);
              s.in_r[i] = held_sample(kind, k, i, true);
            }
            // Stale values past the block must stay where they are.
            s.post_l[n] = s.post_r[n] = 9.0F;
          }
        }
        for (std::size_t k = 0; k < strips; ++k) {
          const HeldGains g = kHeldGains[(2 * k + v) % std::size(kHeldGains)];
          runs.push_back(HeldFaderRun{&together[k], g.left, g.right});
          held_fader_and_meters_rt(alone[k], n, g.left, g.right);
        }
        held_faders_and_meters_rt(runs, n);
        for (std::size_t k = 0; k < strips; ++k) {
          const std::string where = std::to_string(strips) + " strips, " + std::to_string(n) + " frames, variant " +
                                    std::to_string(v) + ", strip " + std::to_string(k);
          const TrackStrip& a = together[k];
          const TrackStrip& b = alone[k];
          for (std::uint32_t i = 0; i <= n; ++i) {
            ASSERT_EQ(held_bits(a.post_l[i]), held_bits(b.post_l[i])) << where << " frame " << i;
            ASSERT_EQ(held_bits(a.post_r[i]), held_bits(b.post_r[i])) << where << " frame " << i;
          }
          const StripMeters& x = a.meters;
          const StripMeters& y = b.meters;
          const float got[] = {x.peak_l, x.peak_r, x.rms_l, x.rms_r, x.post_peak_l, x.post_peak_r, x.post_rms_l, x.post_rms_r};
          const float want[] = {y.peak_l, y.peak_r, y.rms_l, y.rms_r, y.post_peak_l, y.post_peak_r, y.post_rms_l, y.post_rms_r};
          for (std::size_t m = 0; m < std::size(got); ++m) {
            EXPECT_EQ(held_bits(got[m]), held_bits(want[m])) << where << " meter " << m;
          }
        }
      }
    }
  }
}

StripBlock held_block(std::uint32_t frames) {
  StripBlock b;
  b.frames = frames;
  b.sample_rate = 48000.0F;
  b.coef = strip_smoothing_coef(48000.0F);
  return b;
}

// A level run as a list, where held faders wait and run side by side, ends
// every strip as strip-by-strip processing does, while some strips hold
// and others ramp (a fader move, a mute, a phase flip) in the same blocks,
// one is fed silence and one NaNs and infinities.
TEST(HeldFaderMeters, LevelWithHeldAndRampingStripsMatchesStripByStrip) {
  const std::size_t strip_counts[] = {1, 2, 3, 4, 5, 8, 9, 12, 17};
  const std::uint32_t frame_counts[] = {1, 37, 128, 255};
  for (const std::size_t strips : strip_counts) {
    for (const std::uint32_t n : frame_counts) {
      auto make = [&] {
        std::vector<TrackStrip> rows;
        for (std::size_t k = 0; k < strips; ++k) {
          rows.push_back(new_track_strip("t" + std::to_string(k), false));
          rows.back().fader = 0.4F + 0.15F * static_cast<float>(k);
          rows.back().pan = -0.6F + 0.3F * static_cast<float>(k % 5);
          rows.back().current = pan_gains(rows.back().pan);
          rows.back().current.gain = rows.back().fader;  // held from the first block
        }
        return rows;
      };
      std::vector<TrackStrip> listed = make();
      std::vector<TrackStrip> single = make();
      std::vector<std::uint32_t> order;
      for (std::size_t k = strips; k-- > 0;) order.push_back(static_cast<std::uint32_t>(k));
      const std::uint32_t blocks = 40 + 4800 / n;
      for (std::uint32_t block = 0; block < std::min<std::uint32_t>(blocks, 400); ++block) {
        for (std::vector<TrackStrip>* rows : {&listed, &single}) {
          for (std::size_t k = 0; k < strips; ++k) {
            TrackStrip& s = (*rows)[k];
            // Moves that start ramps on some strips while the others hold.
            if (block == 5 && k % 3 == 1) s.fader = 0.9F;
            if (block == 12 && k % 4 == 2) s.mute = true;
            if (block == 20 && k % 2 == 0) s.phase_invert = true;
            const HeldInput kind = k == 3 ? HeldInput::PlusZero : k == 4 ? HeldInput::MixedNaNs : HeldInput::Signal;
            for (std::uint32_t i = 0; i < n; ++i) {
              s.in_l[i] = held_sample(kind, k, block * n + i, false);
              s.in_r[i] = held_sample(kind, k, block * n + i, true);
            }
          }
        }
        process_strips_rt(listed, order, held_block(n));
        for (std::uint32_t r : order) (void)process_strip_rt(single[r], held_block(n));
        for (std::size_t k = 0; k < strips; ++k) {
          const std::string where = std::to_string(strips) + " strips, " + std::to_string(n) + " frames, block " +
                                    std::to_string(block) + ", strip " + std::to_string(k);
          const TrackStrip& a = listed[k];
          const TrackStrip& b = single[k];
          for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(held_bits(a.post_l[i]), held_bits(b.post_l[i])) << where << " frame " << i;
            ASSERT_EQ(held_bits(a.post_r[i]), held_bits(b.post_r[i])) << where << " frame " << i;
          }
          const StripMeters& x = a.meters;
          const StripMeters& y = b.meters;
          const float got[] = {x.peak_l,      x.peak_r,      x.rms_l,      x.rms_r,     x.post_peak_l,
                               x.post_peak_r, x.post_rms_l,  x.post_rms_r, x.lufs};
          const float want[] = {y.peak_l,      y.peak_r,      y.rms_l,      y.rms_r,     y.post_peak_l,
                                y.post_peak_r, y.post_rms_l,  y.post_rms_r, y.lufs};
          for (std::size_t m = 0; m < std::size(got); ++m) {
            ASSERT_EQ(held_bits(got[m]), held_bits(want[m])) << where << " meter " << m;
          }
          ASSERT_EQ(held_bits(a.current.gain), held_bits(b.current.gain)) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kv::audio
