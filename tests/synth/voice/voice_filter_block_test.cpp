// The voice filter run over a block gives the samples and the end state of
// the same filter run one sample at a time, to the bit: every type and mode,
// the four drive shapes (the anti-aliased ones keep per-channel history),
// the ladder's variant, dither, a mix below 1, and runs of uneven length
// over an input with a NaN, infinities and loud peaks.
#include <bit>
#include <cmath>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "synth/voice/voice_filter.hpp"

namespace kv::synth {
namespace {

bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

std::string state_differences(const VoiceFilter& a, const VoiceFilter& b) {
  std::string out;
  const auto lanes = [&](const char* name, const FilterLanes::Lanes& x, const FilterLanes::Lanes& y) {
    for (std::size_t l = 0; l < 4; ++l) {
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

// Two tones with loud peaks, infinities, a NaN and a huge value.
std::pair<std::vector<float>, std::vector<float>> test_input(std::size_t frames) {
  std::vector<float> left(frames), right(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    const auto t = static_cast<float>(j);
    left[j] = 0.8F * std::sin(0.05F * t) + 0.3F * std::sin(0.31F * t);
    right[j] = 0.7F * std::sin(0.047F * t + 1.0F);
  }
  left[200] = 40.0F;
  right[201] = -35.0F;
  left[300] = std::numeric_limits<float>::infinity();
  right[400] = -std::numeric_limits<float>::infinity();
  left[500] = std::numeric_limits<float>::quiet_NaN();
  right[520] = 1e30F;
  return {left, right};
}

TEST(VoiceFilterBlock, EqualsSampleBySample) {
  constexpr std::size_t kFrames = 700;
  const auto [left, right] = test_input(kFrames);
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

VoiceFilter filter_of(std::uint8_t type, std::uint8_t mode, std::uint8_t shape, float drive, float mix,
                      float cutoff) {
  VoiceFilter f;
  f.filter_type = type;
  f.mode = mode;
  f.drive_shape = shape;
  f.ladder_variant = (mode + shape) % 2;
  update_filter_coefficients(f, cutoff, 0.85F, drive, 0.4F, 0.6F, mix, 48000.0F);
  return f;
}

// Three filters of one setting side by side give each one's samples and end
// state of running it alone: the ladder, state-variable and comb forms in
// every mode with each drive shape they take side by side (and the drive
// off), the ladder's variant, the dither on and off, a mix below 1; each
// filter from its own state and dither generator on its own input, in runs
// of uneven length over NaN, infinities and loud peaks. Settings that differ,
// the vowel filter, the anti-aliased sine drive and the anti-aliased soft
// drive in front of another form than the comb are refused with nothing
// touched.
TEST(VoiceFilterBlock, ThreeSideBySideEqualEachAlone) {
  constexpr std::size_t kFrames = 700;
  const auto [left, right] = test_input(kFrames);
  struct Case {
    std::uint8_t type, shape;
    float drive;
    bool third_differs;
    bool refused;
  };
  std::vector<Case> cases = {{0, 0, 0.3F, true, true}};
  for (std::uint8_t type = 0; type < 6; ++type) {
    for (std::uint8_t shape = 0; shape < 4; ++shape) {
      for (const float drive : {0.0F, 0.2F + 0.15F * shape}) {
        const bool refused = type == 4 || (drive > 0.0F && (shape == 3 || (shape == 1 && type != 3)));
        cases.push_back({type, shape, drive, false, refused});
      }
    }
  }
  for (const Case& c : cases) {
    const bool refused = c.refused;
    // The comb's delay at both ends of its range, and between.
    for (std::uint8_t mode = 0; mode < 5; ++mode) {
      for (const float cutoff : {900.0F + 150.0F * mode, 30000.0F, 21.0F}) {
        SCOPED_TRACE(std::string(c.third_differs ? "third filter's mode, " : "") + "type " + std::to_string(c.type) +
                     " mode " + std::to_string(mode) + " shape " + std::to_string(c.shape) + " drive " +
                     std::to_string(c.drive) + " cutoff " + std::to_string(cutoff));
        std::array<VoiceFilter, 3> alone;
        for (std::size_t k = 0; k < 3; ++k) {
          alone[k] = filter_of(c.type, c.third_differs && k == 2 ? (mode + 1) % 5 : mode, c.shape, c.drive,
                               mode == 3 ? 0.7F : 1.0F, cutoff);
          alone[k].dither = mode % 2 == 0 ? 1.0F : 0.0F;
          alone[k].dither_rng = 0x9E3779B9u * static_cast<std::uint32_t>(k + 1);
          // Each from its own state: samples of its own input first (the combs' write
          // positions then wrap during the run).
          std::vector<float> wl(1500 + 11 * k, 0.3F * static_cast<float>(k + 1)), wr(wl.size(), -0.2F);
          process_voice_filter_block(alone[k], wl.data(), wr.data(), wl.size());
        }
        std::array<VoiceFilter, 3> side = alone;
        std::array<std::vector<float>, 3> al, ar, sl, sr;
        for (std::size_t k = 0; k < 3; ++k) {
          al[k].resize(kFrames);
          ar[k].resize(kFrames);
          for (std::size_t j = 0; j < kFrames; ++j) {
            al[k][j] = left[(j + 97 * k) % kFrames];
            ar[k][j] = right[(j + 53 * k) % kFrames] * (1.0F - 0.3F * static_cast<float>(k));
          }
          sl[k] = al[k];
          sr[k] = ar[k];
        }
        for (std::size_t j = 0, step = 1; j < kFrames; j += step, step = step % 67 + 9) {
          const std::size_t n = std::min(step, kFrames - j);
          float* const l[3] = {sl[0].data() + j, sl[1].data() + j, sl[2].data() + j};
          float* const r[3] = {sr[0].data() + j, sr[1].data() + j, sr[2].data() + j};
          const bool ran = process_voice_filter_trio(side[0], side[1], side[2], l, r, n);
          ASSERT_EQ(ran, !refused);
          if (refused) continue;
          for (std::size_t k = 0; k < 3; ++k) {
            process_voice_filter_block(alone[k], al[k].data() + j, ar[k].data() + j, n);
          }
        }
        // A refusal leaves both sides as they were.
        for (std::size_t k = 0; k < 3; ++k) {
          SCOPED_TRACE("filter " + std::to_string(k));
          std::size_t first_difference = kFrames;
          for (std::size_t j = kFrames; j-- > 0;) {
            if (!same(sl[k][j], al[k][j]) || !same(sr[k][j], ar[k][j])) first_difference = j;
          }
          EXPECT_EQ(first_difference, kFrames);
          EXPECT_EQ(state_differences(side[k], alone[k]), "");
        }
      }
    }
  }
}

// FNV-1a over the bits of floats and words; every NaN counts as one value
// (which NaN an operation on two returns is the compiler's choice of
// operand order).
struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::uint64_t x) {
    for (int b = 0; b < 8; ++b) {
      h ^= (x >> (8 * b)) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  void add(float x) {
    add(static_cast<std::uint64_t>(std::isnan(x) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(x)));
  }
};

// The comb and the vowel filter, which run one channel at a time behind the
// drive, held to hashes of their outputs and end states: each drive shape
// and the drive off, every mode, runs of uneven length over an input with a
// NaN, infinities and loud peaks, and the delay at both ends of its range
// (a cutoff above the sample rate's half and one at the lowest pitch).
TEST(VoiceFilterBlock, CombAndVowelRenderExactlyAsRecorded) {
  constexpr std::size_t kFrames = 700;
  const auto [left, right] = test_input(kFrames);
  struct Expected {
    std::uint8_t type;
    int shape;  // −1: the drive off
    std::uint64_t hash;
  };
  const Expected expected[] = {
      {3, -1, 11211601105910094524ull},
      {3, 0, 5589987722438962570ull},
      {3, 1, 5152605713176952973ull},
      {3, 2, 16567774563772715595ull},
      {3, 3, 2216776274443785715ull},
      {4, -1, 12609948476310374198ull},
      {4, 0, 211949162290606803ull},
      {4, 1, 10870225899801272667ull},
      {4, 2, 14958534407439804619ull},
      {4, 3, 8810218653548347907ull},
  };
  for (const Expected& c : expected) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " shape " + std::to_string(c.shape));
    Hash hash;
    for (std::uint8_t mode = 0; mode < 5; ++mode) {
      for (const float cutoff : {30000.0F, 21.0F, 700.0F + 300.0F * mode}) {
        VoiceFilter f;
        f.filter_type = c.type;
        f.mode = mode;
        f.drive_shape = static_cast<std::uint8_t>(c.shape < 0 ? 0 : c.shape);
        const float drive = c.shape < 0 ? 0.0F : 0.1F + 0.25F * static_cast<float>(c.shape);
        update_filter_coefficients(f, cutoff, 0.2F * mode, drive, -0.3F, 0.25F * mode, mode == 2 ? 0.6F : 1.0F,
                                   48000.0F);
        std::vector<float> l = left, r = right;
        for (std::size_t j = 0, step = 1; j < kFrames; j += step, step = step % 67 + 9) {
          const std::size_t n = std::min(step, kFrames - j);
          process_voice_filter_block(f, l.data() + j, r.data() + j, n);
        }
        for (std::size_t j = 0; j < kFrames; ++j) {
          hash.add(l[j]);
          hash.add(r[j]);
        }
        for (const FilterChannel& ch : f.ch) {
          for (float x : ch.comb) hash.add(x);
          hash.add(ch.comb_write);
          hash.add(ch.comb_damp_state);
          for (float x : ch.formant_state) hash.add(x);
          hash.add(ch.adaa_prev_x);
          hash.add(ch.adaa_prev_F);
        }
        hash.add(static_cast<std::uint64_t>(f.dither_rng));
      }
    }
    EXPECT_EQ(hash.h, c.hash);
  }
}

}  // namespace
}  // namespace kv::synth
