/*
 * Checks the latency, in samples, that a track's effect parameters add at a given sample rate.
 * Each case starts from parameters with everything off and switches on one stage, so the expected
 * number is that stage's term alone. The second argument holds the amp models' sample rates and
 * stays empty where no amp is on.
 */
#include "audio/engine/chain_latency.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv::audio {
namespace {

// Sets both switches, the chain's eq_on and the state's own on, and leaves the oversampling
// setting at its default.
core::FxParams with_eq(std::string phase_mode, std::uint8_t quality, std::vector<core::EqBand> bands) {
  core::FxParams p = core::fx_params_all_off();
  p.eq_on = 1;
  core::EqState eq;
  eq.on = true;
  eq.phase_mode = std::move(phase_mode);
  eq.linear_quality = quality;
  eq.bands = std::move(bands);
  p.eq_state = eq;
  return p;
}

core::EqBand band(const char* type, float freq, float gain, bool enabled = true) {
  core::EqBand b;
  b.type = type;
  b.freq = freq;
  b.gain = gain;
  b.enabled = enabled;
  return b;
}

TEST(ChainLatency, EqTerms) {
  struct Case {
    const char* name;
    core::FxParams params;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"linear phase, quality 2", with_eq("linear", 2, {band("bell", 1000.0F, 3.0F)}), 2048},
      {"linear phase, quality 9", with_eq("linear", 9, {band("bell", 1000.0F, 3.0F)}), 4096},
      {"high shelf at 12 kHz, +3 dB: 2x", with_eq("minimum", 1, {band("highshelf", 12000.0F, 3.0F)}), 16},
      {"quiet shelf stays at 1x", with_eq("minimum", 1, {band("highshelf", 12000.0F, 0.5F)}), 0},
      {"low band stays at 1x", with_eq("minimum", 1, {band("bell", 2000.0F, 6.0F)}), 0},
      {"no enabled band", with_eq("linear", 2, {band("bell", 1000.0F, 3.0F, false)}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(track_latency_samples(c.params, {}, 48000.0F), c.expected) << c.name;

  // A 0 dB band at 100 Hz gives no reason to oversample, so the factor of 4 and its 24 samples
  // come from the stored setting.
  core::FxParams forced = with_eq("minimum", 1, {band("bell", 100.0F, 0.0F)});
  forced.eq_state->oversample = 4;
  EXPECT_EQ(eq_oversample_factor(*forced.eq_state, 48000.0F), 4U);
  EXPECT_EQ(track_latency_samples(forced, {}, 48000.0F), 24U);
  // The state's own switch is still on here; the chain's switch alone removes the term.
  forced.eq_on = 0;
  EXPECT_EQ(track_latency_samples(forced, {}, 48000.0F), 0U);
}

TEST(ChainLatency, LimiterLookaheadAndAmpResampling) {
  core::FxParams p = core::fx_params_all_off();
  p.limiter_on = 1;
  p.limiter_lookahead = 0.005F;
  EXPECT_EQ(track_latency_samples(p, {}, 48000.0F), 240U);

  core::FxParams g = core::fx_params_all_off();
  g.guitar_on = 1;
  const std::vector<float> model_48k{48000.0F};
  // 48000 / 44100 is about 1.088, so 17 / 1.088 gives 15.62 and the sum 31.62 rounds up to 32.
  EXPECT_EQ(track_latency_samples(g, model_48k, 44100.0F), 32U);  // ceil(16 + 17 / (48000 / 44100))
  const std::vector<float> close{48100.0F};
  EXPECT_EQ(track_latency_samples(g, close, 48000.0F), 0U);  // within 0.5 %
  g.guitar_on = 0;
  EXPECT_EQ(track_latency_samples(g, model_48k, 44100.0F), 0U);
}

}  // namespace
}  // namespace kv::audio
