#include "audio/engine/safety_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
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

// FNV-1a over the bits of every output: limiting, release back to unity,
// quiet passages, signed zeros and non-finite or huge inputs, through the
// block form (128 frames) and the single-frame form in turn.
std::uint64_t limiter_fingerprint(int signal) {
  auto core = dsp::new_master_limiter(48000.0F, dsp::design_halfband_fir());
  dsp::set_limiter_oversampling(*core, 1);
  SafetyLimiterState state;
  std::uint32_t seed = 2026U + static_cast<std::uint32_t>(signal);
  auto noise = [&] {
    seed = seed * 1664525U + 1013904223U;
    return static_cast<float>(seed >> 8) / 8388608.0F - 1.0F;
  };
  constexpr std::size_t kFrames = 60000;
  std::vector<float> l(kFrames), r(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    float x = 0.0F;
    switch (signal) {
      case 0: x = (i / 12000) % 2 == 0 ? 2.0F * noise() : 0.01F * noise(); break;
      case 1: x = i % 9000 < 3000 ? 3.0F * std::sin(0.2F * static_cast<float>(i)) : 0.0F; break;
      case 2:
        x = i % 7 == 0 ? -0.0F : i % 1000 == 5 ? NAN : i % 1333 == 9 ? INFINITY : i % 5000 < 10 ? 1e30F * noise() : 0.3F * noise();
        break;
      default: x = i % 2000 < 1000 ? 0.99F : -0.99F; break;
    }
    l[i] = x;
    r[i] = signal == 0 ? 0.1F * noise() : -0.5F * x;
  }
  std::uint64_t h = 1469598103934665603ULL;
  auto add = [&](float v) {
    h ^= std::bit_cast<std::uint32_t>(v);
    h *= 1099511628211ULL;
  };
  for (std::size_t i = 0, block = 0; i < kFrames; ++block) {
    const std::size_t n = block % 3 == 0 ? 1 : std::min<std::size_t>(128, kFrames - i);
    if (n == 1) {
      const SafetyLimiterFrame f = safety_limit_frame_rt(*core, state, l[i], r[i]);
      add(f.left);
      add(f.right);
      for (float v : f.oversampled_left) add(v);
      for (float v : f.oversampled_right) add(v);
    } else {
      run_safety_limiter_rt(*core, state, &l[i], &r[i], static_cast<std::uint32_t>(n));
      for (std::size_t k = 0; k < n; ++k) {
        add(l[i + k]);
        add(r[i + k]);
      }
    }
    i += n;
  }
  for (float v : core->detector) add(v);
  add(state.gain[0]);
  add(state.gain[1]);
  return h;
}

// The block form computes the rate's constants once and skips the release
// coefficient while the gain rests at unity; both forms must still give the
// outputs recorded from the frame-by-frame computation.
TEST(SafetyLimiter, OutputsKeepTheirRecordedBits) {
  const std::uint64_t recorded[] = {0x1621731be9127631ULL, 0xf0bc8088ae91340eULL, 0x8092f47720afa30eULL,
                                    0x0cf688e32290508dULL};
  for (int signal = 0; signal < 4; ++signal) EXPECT_EQ(limiter_fingerprint(signal), recorded[signal]) << signal;
}

}  // namespace
}  // namespace kv::audio
