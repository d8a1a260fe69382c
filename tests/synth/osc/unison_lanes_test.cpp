// FM oscillators rendered side by side in vector lanes give each
// oscillator's own samples and end state to the bit: every algorithm, with
// and without feedback, one to seven copies (across the four-lane groups),
// rings at different positions and a gliding frequency. Oscillators whose
// settings differ are refused and left untouched.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "synth/osc/oscillator.hpp"

namespace kv::synth {
namespace {

constexpr float kSr = 48000.0F;

Oscillator fm_with(std::size_t algorithm, float feedback, float detune) {
  Oscillator o = new_oscillator(3, 0, 1);
  set_oscillator_param(o, "algorithm", static_cast<float>(algorithm));
  set_oscillator_param(o, "mod_index", 2.7F);
  set_oscillator_param(o, "master_feedback", feedback);
  set_oscillator_param(o, "velocity", 0.8F);
  set_oscillator_param(o, "op2_ratio", 3.5F);
  set_oscillator_param(o, "op3_ratio", 0.5F);
  set_oscillator_param(o, "op4_ratio", 7.07F);
  set_oscillator_param(o, "op2_level", 0.9F);
  set_oscillator_param(o, "op3_level", 0.6F);
  set_oscillator_param(o, "op4_level", 1.0F);
  set_oscillator_param(o, "op3_vel_sens", 0.5F);
  set_oscillator_param(o, "op4_detune", detune);
  return o;
}

const FmOsc& fm(const Oscillator& o) { return std::get<FmOsc>(*o.state); }

std::string state_differences(const Oscillator& a, const Oscillator& b) {
  std::string out;
  const FmOsc& x = fm(a);
  const FmOsc& y = fm(b);
  const auto same = [](float p, float q) { return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q); };
  for (std::size_t i = 0; i < 4; ++i) {
    if (!same(x.ops[i].phase, y.ops[i].phase)) out += "phase " + std::to_string(i) + "; ";
    if (!same(x.ops[i].out, y.ops[i].out)) out += "out " + std::to_string(i) + "; ";
    if (!same(x.ops[i].prev_out, y.ops[i].prev_out)) out += "prev_out " + std::to_string(i) + "; ";
  }
  // The rings may be turned differently; what the decimator reads must not.
  for (std::size_t k = 0; k < 32; ++k) {
    if (!same(x.os.ring[(x.os.index + k) % 32], y.os.ring[(y.os.index + k) % 32])) out += "ring " + std::to_string(k) + "; ";
  }
  if (!same(x.base_hz, y.base_hz)) out += "frequency; ";
  return out;
}

TEST(FmUnisonLanes, SideBySideEqualsEachOscillatorAlone) {
  struct Case {
    std::size_t algorithm;
    float feedback;
    float detune;
    std::size_t copies;
    bool glide;
  };
  std::vector<Case> cases;
  for (std::size_t alg = 0; alg < 6; ++alg) cases.push_back({alg, alg % 2 == 0 ? 0.0F : 0.7F, 0.0F, 7, alg == 3});
  cases.push_back({0, 0.3F, -4.5F, 1, false});
  cases.push_back({4, 1.0F, 10.0F, 3, true});
  cases.push_back({1, 0.0F, 2.0F, 4, false});
  constexpr std::size_t n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + ", copies " + std::to_string(c.copies));
    // Two identical sets: one rendered alone, one side by side.
    std::vector<Oscillator> alone, laned;
    for (std::size_t k = 0; k <= c.copies; ++k) {
      alone.push_back(fm_with(c.algorithm, c.feedback, c.detune));
      laned.push_back(fm_with(c.algorithm, c.feedback, c.detune));
      // Different histories: each ring stands at its own place and the
      // phases differ.
      for (std::size_t j = 0; j < 3 * k + 1; ++j) {
        set_oscillator_frequency(alone[k], 300.0F + 50.0F * static_cast<float>(k));
        set_oscillator_frequency(laned[k], 300.0F + 50.0F * static_cast<float>(k));
        (void)render_oscillator_sample(alone[k], kSr);
        (void)render_oscillator_sample(laned[k], kSr);
      }
    }
    std::vector<std::vector<float>> hz(c.copies + 1, std::vector<float>(n));
    for (std::size_t k = 0; k <= c.copies; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        const float base = c.glide ? 110.0F + 9000.0F * static_cast<float>(j) / n : 261.6F;
        hz[k][j] = base * (1.0F + 0.013F * static_cast<float>(k));
      }
    }
    std::vector<std::vector<float>> expected(c.copies + 1, std::vector<float>(n));
    for (std::size_t k = 0; k <= c.copies; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        set_oscillator_frequency(alone[k], hz[k][j]);
        expected[k][j] = render_oscillator_sample(alone[k], kSr);
      }
    }
    std::vector<std::vector<float>> got(c.copies + 1, std::vector<float>(n, -99.0F));
    std::vector<const float*> copy_hz;
    std::vector<float*> copy_out;
    for (std::size_t k = 1; k <= c.copies; ++k) {
      copy_hz.push_back(hz[k].data());
      copy_out.push_back(got[k].data());
    }
    ASSERT_TRUE(render_fm_unison_block(laned[0], std::span(laned.data() + 1, c.copies), hz[0].data(), copy_hz.data(), n,
                                       kSr, got[0].data(), copy_out.data()));
    for (std::size_t k = 0; k <= c.copies; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k][j]), std::bit_cast<std::uint32_t>(expected[k][j]))
            << "oscillator " << k << " sample " << j << ": " << got[k][j] << " vs " << expected[k][j];
      }
      EXPECT_EQ(state_differences(laned[k], alone[k]), "") << "oscillator " << k;
      // Each goes on alone exactly as its twin.
      for (std::size_t j = 0; j < 40; ++j) {
        set_oscillator_frequency(alone[k], 500.0F);
        set_oscillator_frequency(laned[k], 500.0F);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(render_oscillator_sample(laned[k], kSr)),
                  std::bit_cast<std::uint32_t>(render_oscillator_sample(alone[k], kSr)))
            << "oscillator " << k << " sample " << j << " after the lanes";
      }
    }
  }
}

TEST(FmUnisonLanes, OscillatorsOfOtherSettingsOrModelsAreRefusedUntouched) {
  struct Case {
    const char* name;
    Oscillator copy;
  };
  std::vector<Case> cases;
  cases.push_back({"another ratio", fm_with(2, 0.5F, 0.0F)});
  set_oscillator_param(cases.back().copy, "op2_ratio", 4.0F);
  cases.push_back({"another velocity", fm_with(2, 0.5F, 0.0F)});
  set_oscillator_param(cases.back().copy, "velocity", 0.79F);
  cases.push_back({"another feedback", fm_with(2, 0.5F, 0.0F)});
  set_oscillator_param(cases.back().copy, "op1_feedback", 0.2F);
  cases.push_back({"a wavetable", new_oscillator(0, 0, 1)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Oscillator main = fm_with(2, 0.5F, 0.0F);
    const Oscillator twin = fm_with(2, 0.5F, 0.0F);
    std::vector<Oscillator> copies;
    copies.push_back(fm_with(2, 0.5F, 0.0F));
    copies.push_back(std::move(c.copy));
    std::vector<float> hz(16, 440.0F), out(16, 7.0F), a(16, 7.0F), b(16, 7.0F);
    const float* copy_hz[2] = {hz.data(), hz.data()};
    float* copy_out[2] = {a.data(), b.data()};
    EXPECT_FALSE(render_fm_unison_block(main, std::span(copies), hz.data(), copy_hz, 16, kSr, out.data(), copy_out));
    EXPECT_EQ(out, std::vector<float>(16, 7.0F));
    EXPECT_EQ(state_differences(main, twin), "");
  }
  // A non-FM main oscillator.
  Oscillator wt = new_oscillator(0, 0, 1);
  std::vector<Oscillator> none;
  std::vector<float> hz(4, 440.0F), out(4, 7.0F);
  EXPECT_FALSE(render_fm_unison_block(wt, std::span(none), hz.data(), nullptr, 4, kSr, out.data(), nullptr));
  EXPECT_EQ(out, std::vector<float>(4, 7.0F));
}

}  // namespace
}  // namespace kv::synth
