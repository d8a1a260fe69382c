// An additive oscillator rendered a block at a time gives the samples and the
// end state of the same oscillator rendered one sample at a time, to the bit:
// through the crossfade and past it, with the high-partial decay on and off,
// all 128 partials and a few, a gliding pitch (partials crossing Nyquist
// sample by sample) and held pitches jumping through silence, below zero,
// above Nyquist, infinity and NaN, in blocks of uneven length (one sample,
// and longer than a run of held pitch).
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "synth/osc/oscillator.hpp"

namespace kv::synth {
namespace {

constexpr float kAdditiveBlockRate = 48000.0F;

bool additive_same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

std::string additive_state_differences(const AdditiveOsc& x, const AdditiveOsc& y) {
  std::string out;
  for (std::size_t i = 0; i < kAdditivePartials; ++i) {
    if (!additive_same_bits(x.phase[i], y.phase[i])) out += "phase " + std::to_string(i) + "; ";
    if (!additive_same_bits(x.amp[i], y.amp[i])) out += "amp " + std::to_string(i) + "; ";
    if (!additive_same_bits(x.decay_state[i], y.decay_state[i])) out += "decay " + std::to_string(i) + "; ";
  }
  if (x.rendered != y.rendered) out += "rendered; ";
  if (x.fade_counter != y.fade_counter) out += "fade; ";
  if (!additive_same_bits(x.freq_hz, y.freq_hz)) out += "frequency; ";
  return out;
}

enum class Pitch : std::uint8_t { Held, Glide, Jumps };

struct AdditiveBlockCase {
  std::string name;
  std::vector<std::pair<std::string, float>> params;
  Pitch pitch;
};

TEST(AdditiveBlock, EqualsTheSampleBySampleRender) {
  const std::vector<AdditiveBlockCase> cases = {
      {"defaults", {}, Pitch::Held},
      {"all partials, decaying", {{"harmonics", 128.0F}, {"hf_decay", 0.6F}, {"phase_spread", 0.7F}}, Pitch::Held},
      {"gliding across Nyquist", {{"harmonics", 96.0F}, {"stretch", 0.9F}}, Pitch::Glide},
      {"gliding, decaying", {{"harmonics", 40.0F}, {"hf_decay", 1.0F}, {"inharmonic", 0.8F}}, Pitch::Glide},
      {"jumps", {{"harmonics", 128.0F}, {"morph", 0.6F}}, Pitch::Jumps},
      {"jumps, decaying, few partials", {{"harmonics", 5.0F}, {"hf_decay", 0.3F}}, Pitch::Jumps},
  };
  constexpr std::size_t kFrames = 15000;  // past the 12000-sample crossfade
  for (const AdditiveBlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Oscillator block = new_oscillator(2, 0, 1);
    for (const auto& [name, value] : c.params) set_oscillator_param(block, name, value);
    reset_oscillator_for_note(block);
    Oscillator sample = new_oscillator(2, 0, 1);
    for (const auto& [name, value] : c.params) set_oscillator_param(sample, name, value);
    reset_oscillator_for_note(sample);
    std::vector<float> hz(kFrames);
    for (std::size_t j = 0; j < kFrames; ++j) {
      switch (c.pitch) {
        case Pitch::Held: hz[j] = 261.63F; break;
        case Pitch::Glide: hz[j] = 30.0F * std::exp2(9.0F * static_cast<float>(j % 5000) / 5000.0F); break;
        case Pitch::Jumps: {
          constexpr float kJumps[] = {440.0F, 0.0F, -40.0F, 3000.0F, std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(), 30000.0F, 97.0F};
          hz[j] = kJumps[(j / 150 + j / 1111) % 8];
          break;
        }
      }
    }
    std::vector<float> a(kFrames), b(kFrames);
    for (std::size_t j = 0, step = 1; j < kFrames; j += step, step = step % 151 + 23) {
      const std::size_t n = std::min(step, kFrames - j);
      render_oscillator_block(block, hz.data() + j, n, kAdditiveBlockRate, a.data() + j, nullptr);
    }
    for (std::size_t j = 0; j < kFrames; ++j) {
      set_oscillator_frequency(sample, hz[j]);
      b[j] = render_oscillator_sample(sample, kAdditiveBlockRate);
    }
    std::size_t first_difference = kFrames;
    for (std::size_t j = 0; j < kFrames && first_difference == kFrames; ++j) {
      if (!additive_same_bits(a[j], b[j])) first_difference = j;
    }
    EXPECT_EQ(first_difference, kFrames) << a[std::min(first_difference, kFrames - 1)] << " vs "
                                         << b[std::min(first_difference, kFrames - 1)];
    EXPECT_EQ(additive_state_differences(*additive_of(block), *additive_of(sample)), "");
    float peak = 0.0F;
    for (std::size_t j = 12000; j < kFrames; ++j) peak = std::max(peak, std::fabs(b[j]));
    EXPECT_GT(peak, 0.05F) << "the case sounds past the crossfade";
  }
}

}  // namespace
}  // namespace kv::synth
