// The voice filter run over a block gives the samples and the end state of
// the same filter run one sample at a time, to the bit: every type and mode,
// the four drive shapes (the anti-aliased ones keep per-channel history),
// the ladder's variant, dither, a mix below 1, and runs of uneven length
// over an input with a NaN, infinities and loud peaks.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "synth/voice/voice_filter.hpp"

namespace kv::synth {
namespace {

bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

std::string state_differences(const VoiceFilter& a, const VoiceFilter& b) {
  std::string out;
  const auto lanes = [&](const char* name, const FilterLanes::Lanes& x, const FilterLanes::Lanes& y) {
    for (std::size_t l = 0; l < 2; ++l) {
      if (!same(x[l], y[l])) out += std::string(name) + "; ";
    }
  };
  for (std::size_t s = 0; s < 4; ++s) lanes("ladder", a.lanes.ladder[s], b.lanes.ladder[s]);
  lanes("svf ic1", a.lanes.svf_ic1, b.lanes.svf_ic1);
  lanes("svf ic2", a.lanes.svf_ic2, b.lanes.svf_ic2);
  for (std::size_t c = 0; c < 2; ++c) {
    const FilterChannel& x = a.ch[c];
    const FilterChannel& y = b.ch[c];
    if (x.comb_write != y.comb_write) out += "comb write; ";
    for (std::size_t i = 0; i < x.comb.size(); ++i) {
      if (!same(x.comb[i], y.comb[i])) {
        out += "comb; ";
        break;
      }
    }
    if (!same(x.comb_damp_state, y.comb_damp_state)) out += "comb damp; ";
    for (std::size_t i = 0; i < 6; ++i) {
      if (!same(x.formant_state[i], y.formant_state[i])) out += "formant; ";
    }
    if (!same(x.adaa_prev_x, y.adaa_prev_x) || !same(x.adaa_prev_F, y.adaa_prev_F)) out += "adaa; ";
  }
  if (a.dither_rng != b.dither_rng) out += "dither; ";
  return out;
}

TEST(VoiceFilterBlock, EqualsSampleBySample) {
  constexpr std::size_t kFrames = 700;
  std::vector<float> left(kFrames), right(kFrames);
  for (std::size_t j = 0; j < kFrames; ++j) {
    const auto t = static_cast<float>(j);
    left[j] = 0.8F * std::sin(0.05F * t) + 0.3F * std::sin(0.31F * t);
    right[j] = 0.7F * std::sin(0.047F * t + 1.0F);
  }
  left[200] = 40.0F;
  right[201] = -35.0F;
  left[300] = std::numeric_limits<float>::infinity();
  right[400] = -std::numeric_limits<float>::infinity();
  left[500] = std::numeric_limits<float>::quiet_NaN();
  for (std::uint8_t type = 0; type < 6; ++type) {
    for (std::uint8_t mode = 0; mode < 5; ++mode) {
      for (std::uint8_t shape = 0; shape < 4; ++shape) {
        const std::uint8_t variant = (mode + shape) % 2;
        SCOPED_TRACE("type " + std::to_string(type) + " mode " + std::to_string(mode) + " shape " +
                     std::to_string(shape) + " variant " + std::to_string(variant));
        VoiceFilter f;
        f.filter_type = type;
        f.mode = mode;
        f.drive_shape = shape;
        f.ladder_variant = variant;
        update_filter_coefficients(f, 900.0F + 150.0F * mode, 0.85F, 0.2F + 0.15F * shape, 0.4F, 0.6F, 0.9F,
                                   48000.0F);
        VoiceFilter single = f;
        VoiceFilter block = f;
        std::vector<float> sl = left, sr = right, bl = left, br = right;
        for (std::size_t j = 0; j < kFrames; ++j) process_voice_filter(single, sl[j], sr[j]);
        for (std::size_t j = 0, step = 1; j < kFrames; j += step, step = step % 67 + 9) {
          const std::size_t n = std::min(step, kFrames - j);
          process_voice_filter_block(block, bl.data() + j, br.data() + j, n);
        }
        std::size_t first_difference = kFrames;
        for (std::size_t j = kFrames; j-- > 0;) {
          if (!same(sl[j], bl[j]) || !same(sr[j], br[j])) first_difference = j;
        }
        EXPECT_EQ(first_difference, kFrames);
        EXPECT_EQ(state_differences(single, block), "");
        bool filtered = false;
        for (std::size_t j = 0; j < 200; ++j) filtered = filtered || !same(bl[j], left[j]);
        EXPECT_TRUE(filtered) << "the case filters";
      }
    }
  }
}

}  // namespace
}  // namespace kv::synth
