#include "audio/engine/safety_limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/oversample/halfband.hpp"

namespace kv::audio {
namespace {

struct Limiter {
  explicit Limiter(float rate = 48000.0F) : core(dsp::new_master_limiter(rate, dsp::design_halfband_fir())) {
    dsp::set_limiter_oversampling(*core, 1);  // as a new render context has it
  }
  SafetyLimiterFrame frame(float l, float r) { return safety_limit_frame_rt(*core, state, l, r); }
  std::unique_ptr<dsp::MasterLimiter> core;
  SafetyLimiterState state;
};

float sine(float amplitude, float hz, std::size_t i) {
  return amplitude * std::sin(2.0F * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 48000.0F);
}

TEST(SafetyLimiter, ReportsLatency168At48kHzOnceRunning) {
  Limiter lim;
  (void)lim.frame(0.0F, 0.0F);
  EXPECT_EQ(lim.core->oversampling_factor, 4);
  EXPECT_EQ(lim.core->lookahead_samples, 576U);
  EXPECT_EQ(safety_limiter_latency(*lim.core), 168U);
}

// Hot material of several kinds: no sample at the 4x rate passes the
// ceiling, and the gain really comes down (the clip is not doing all of it).
TEST(SafetyLimiter, NoOversampledSampleAboveTheCeiling) {
  struct Case {
    const char* name;
    float (*signal)(std::size_t);
  };
  const Case cases[] = {
      {"impulse", [](std::size_t i) { return i == 2000 ? 1.0F : 0.0F; }},
      {"loud sine 997 Hz", [](std::size_t i) { return sine(2.0F, 997.0F, i); }},
      {"near-Nyquist sine", [](std::size_t i) { return sine(1.0F, 19000.0F, i); }},
      {"square", [](std::size_t i) { return (i / 37) % 2 == 0 ? 1.5F : -1.5F; }},
  };
  for (const Case& c : cases) {
    Limiter lim;
    float worst = 0.0F;
    float min_gain = 1.0F;
    for (std::size_t i = 0; i < 9600; ++i) {
      const float x = c.signal(i);
      const SafetyLimiterFrame f = lim.frame(x, -x);
      for (float y : f.oversampled_left) worst = std::max(worst, std::abs(y));
      for (float y : f.oversampled_right) worst = std::max(worst, std::abs(y));
      min_gain = std::min(min_gain, std::min(lim.state.gain[0], lim.state.gain[1]));
    }
    EXPECT_LE(worst, kSafetyCeiling) << c.name;
    EXPECT_LT(min_gain, 1.0F) << c.name;
  }
}

TEST(SafetyLimiter, SilenceGivesOnlyTheDither) {
  Limiter lim;
  float worst = 0.0F;
  bool any = false;
  for (std::size_t i = 0; i < 48000; ++i) {
    const SafetyLimiterFrame f = lim.frame(0.0F, 0.0F);
    worst = std::max({worst, std::abs(f.left), std::abs(f.right)});
    any |= f.left != 0.0F;
  }
  EXPECT_LE(worst, std::ldexp(1.0F, -23));
  EXPECT_TRUE(any);
  EXPECT_EQ(lim.state.gain[0], 1.0F);
}

// Below the ceiling the limiter is a delay of about its reported latency
// (the half-band stages' alignment may leave a fraction of a sample) at
// unity gain.
TEST(SafetyLimiter, QuietSinePassesDelayedByTheLatency) {
  Limiter lim;
  std::vector<float> out;
  for (std::size_t i = 0; i < 4800; ++i) out.push_back(lim.frame(sine(0.5F, 1000.0F, i), 0.0F).left);
  const std::size_t latency = safety_limiter_latency(*lim.core);
  std::size_t best_lag = 0;
  float best_error = 1.0F;
  for (std::size_t lag = latency - 4; lag <= latency + 4; ++lag) {
    float error = 0.0F;
    for (std::size_t i = 2000; i < 4800; ++i) error = std::max(error, std::abs(out[i] - sine(0.5F, 1000.0F, i - lag)));
    if (error < best_error) {
      best_error = error;
      best_lag = lag;
    }
  }
  EXPECT_NEAR(static_cast<double>(best_lag), static_cast<double>(latency), 1.0);
  EXPECT_LT(best_error, 0.035F);  // at most half a sample of a 1 kHz sine at 0.5
  float peak = 0.0F;
  for (std::size_t i = 2000; i < 4800; ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_NEAR(peak, 0.5F, 0.003F);
  EXPECT_EQ(lim.state.gain[0], 1.0F);
}

TEST(SafetyLimiter, ChannelsShareTheLouderChannelsGain) {
  Limiter lim;
  float quiet_peak = 0.0F;
  for (std::size_t i = 0; i < 9600; ++i) {
    const SafetyLimiterFrame f = lim.frame(sine(4.0F, 500.0F, i), sine(0.2F, 500.0F, i));
    if (i > 4800) quiet_peak = std::max(quiet_peak, std::abs(f.right));
  }
  EXPECT_LT(quiet_peak, 0.2F * 0.5F);  // reduced by about 4x along with the left
}

}  // namespace
}  // namespace kv::audio
