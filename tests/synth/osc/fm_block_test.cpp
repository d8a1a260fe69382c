// An FM oscillator rendered a block at a time gives the samples and the end
// state of the same oscillator rendered one sample at a time, to the bit:
// every algorithm (their routes into one operator in order, the carriers'
// average), operator feedback on some operators only, negative detune that
// turns the phase backward, velocity scaling, the deepest modulation, and
// frequencies jumping through silence, below zero, above Nyquist, infinity
// and NaN, in blocks of uneven length (one sample, and longer than the
// decimator's run), the right channel silent.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "synth/osc/oscillator.hpp"

namespace kv::synth {
namespace {

constexpr float kFmBlockRate = 48000.0F;

bool fm_same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

std::string fm_state_differences(const Oscillator& a, const Oscillator& b) {
  const auto& x = std::get<FmOsc>(*a.state);
  const auto& y = std::get<FmOsc>(*b.state);
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string op = "op " + std::to_string(i + 1) + " ";
    if (!fm_same_bits(x.ops[i].phase, y.ops[i].phase)) out += op + "phase; ";
    if (!fm_same_bits(x.ops[i].out, y.ops[i].out)) out += op + "out; ";
    if (!fm_same_bits(x.ops[i].prev_out, y.ops[i].prev_out)) out += op + "previous out; ";
  }
  if (x.os.index != y.os.index) out += "ring index; ";
  for (std::size_t k = 0; k < 32; ++k) {
    if (!fm_same_bits(x.os.ring[k], y.os.ring[k])) out += "ring " + std::to_string(k) + "; ";
  }
  if (!fm_same_bits(x.base_hz, y.base_hz)) out += "frequency; ";
  return out;
}

struct FmBlockCase {
  std::string name;
  std::vector<std::pair<std::string, float>> params;
  bool extreme = false;
};

Oscillator make(const FmBlockCase& c, float algorithm) {
  Oscillator o = new_oscillator(3, 0, 7);
  set_oscillator_param(o, "algorithm", algorithm);
  for (const auto& [name, value] : c.params) set_oscillator_param(o, name, value);
  reset_oscillator_for_note(o);
  return o;
}

TEST(FmBlock, EqualsTheSampleBySampleRender) {
  const std::vector<FmBlockCase> cases = {
      {"defaults", {}},
      {"deep, fed back in part, ratios apart",
       {{"mod_index", 4.0F}, {"master_feedback", 0.7F}, {"op2_feedback", 0.0F}, {"op3_ratio", 3.5F},
        {"op4_ratio", 0.5F}, {"op2_ratio", 7.0F}}},
      {"detuned backward, velocity scaled",
       {{"op1_detune", -10.0F}, {"op2_detune", 9.0F}, {"op4_detune", -7.5F}, {"velocity", 0.3F},
        {"op2_vel_sens", 1.0F}, {"op4_vel_sens", 0.6F}, {"op3_level", 0.0F}, {"mod_index", 2.5F}}},
      {"extreme frequencies", {{"mod_index", 3.0F}, {"op1_feedback", 0.9F}, {"op3_detune", -3.0F}}, true},
  };
  constexpr std::size_t kFrames = 3000;
  for (int alg = 0; alg < 6; ++alg) {
    for (const FmBlockCase& c : cases) {
      SCOPED_TRACE("algorithm " + std::to_string(alg) + ": " + c.name);
      Oscillator block = make(c, static_cast<float>(alg));
      Oscillator sample = make(c, static_cast<float>(alg));
      std::vector<float> hz(kFrames);
      for (std::size_t j = 0; j < kFrames; ++j) {
        hz[j] = 55.0F * std::exp2(5.0F * static_cast<float>(j) / kFrames);
        if (c.extreme) {
          constexpr float kJumps[] = {0.0F, -40.0F, 8.0F, 30000.0F, std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(), 1e30F, 440.0F};
          hz[j] = kJumps[(j / 5 + j / 71) % 8];
        }
      }
      // The right channel (a mono model's is silent) on every other block.
      std::vector<float> a(kFrames), b(kFrames), right(kFrames, 1.0F);
      for (std::size_t j = 0, step = 1, k = 0; j < kFrames; j += step, step = step % 131 + 17, ++k) {
        const std::size_t n = std::min(step, kFrames - j);
        render_oscillator_block(block, hz.data() + j, n, kFmBlockRate, a.data() + j, k % 2 == 0 ? right.data() + j : nullptr);
      }
      for (std::size_t j = 0; j < kFrames; ++j) {
        set_oscillator_frequency(sample, hz[j]);
        b[j] = render_oscillator_sample(sample, kFmBlockRate);
      }
      std::size_t first_difference = kFrames;
      for (std::size_t j = 0; j < kFrames && first_difference == kFrames; ++j) {
        if (!fm_same_bits(a[j], b[j])) first_difference = j;
      }
      EXPECT_EQ(first_difference, kFrames) << a[std::min(first_difference, kFrames - 1)] << " vs "
                                           << b[std::min(first_difference, kFrames - 1)];
      EXPECT_EQ(fm_state_differences(block, sample), "");
      for (std::size_t j = 0, step = 1, k = 0; j < kFrames; j += step, step = step % 131 + 17, ++k) {
        for (std::size_t i = j; i < std::min(j + step, kFrames); ++i) ASSERT_EQ(right[i], k % 2 == 0 ? 0.0F : 1.0F);
      }
      float peak = 0.0F;
      for (float v : b) peak = std::max(peak, std::fabs(v));
      EXPECT_GT(peak, 0.05F) << "the case renders sound";
    }
  }
}

}  // namespace
}  // namespace kv::synth
