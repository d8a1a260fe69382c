// ProReverb against its formulas: the loop gain at decay 0, the measured
// decay time, the preset table, width, freeze, pre-delay, the low-band gain,
// bloom, reset, and that no parameter value makes a sample non-finite.
#include "dsp/reverb/pro_reverb.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr double kProReverbRate = 48000.0;

// The zeros take damping, modulation, low cut and early sound out of the way, so a measurement
// sees the decaying tail. Fields not named here keep the struct's own defaults.
ProReverbParams plain(double decay) {
  return {.decay = decay, .damp = 0.0, .mix = 1.0, .mod_depth = 0.0, .low_cut = 0.0, .early = 0.0};
}

// Sends a unit impulse into both inputs at sample 0 and silence after it. The reverb is advanced
// by n samples and starts from whatever it already holds, so a clean response needs a fresh one.
std::vector<double> impulse_response(ProReverb& r, std::size_t n, bool right = false) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    const ReverbStereo y = process_reverb_sample(r, i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0);
    out.push_back(right ? y.right : y.left);
  }
  return out;
}

// Decay time from the backward-integrated energy between -5 and -25 dB.
double t60_of(const std::vector<double>& x) {
  std::vector<double> edc(x.size());
  double sum = 0.0;
  // Summing from the end makes edc[i] the energy still to come at sample i. That curve never
  // rises, so each level below is crossed once, however ragged the response is.
  for (std::size_t i = x.size(); i-- > 0;) {
    sum += x[i] * x[i];
    edc[i] = sum;
  }
  const double total = edc[0];
  std::size_t a = 0, b = 0;
  for (std::size_t i = 0; i < edc.size(); ++i) {
    const double db = 10.0 * std::log10(edc[i] / total);
    // Zero doubles as "not found yet" for a. That works because index 0 sits at exactly 0 dB and
    // can't itself pass the -5 dB test.
    if (a == 0 && db <= -5.0) a = i;
    if (db <= -25.0) {
      b = i;
      break;
    }
  }
  // The two marks are 20 dB apart, so a 60 dB fall takes three times as long: 9600 samples between
  // them give 0.6 s.
  return 3.0 * static_cast<double>(b - a) / kProReverbRate;
}

TEST(ProReverb, DecayZeroGivesAFifthOfASecondAndItsLoopGain) {
  ProReverb r = new_pro_reverb(kProReverbRate);
  set_pro_reverb_params(r, {.decay = 0.0, .size = 0.5, .type = 0});
  double mean = 0.0;
  for (const double d : r.base_delay) mean += d;
  mean /= 8.0;
  // A mean of 38.48375 ms, scaled by 1.25 at size 0.5, is 48.1047 ms, or about 2309 samples at 48
  // per millisecond.
  EXPECT_NEAR(mean, 38.48375 * 1.25 * 48.0, 1e-9);
  EXPECT_NEAR(r.g, 0.1899, 5e-5);
  // The gain that loses 60 dB in 0.2 s when applied once per mean delay: 48.1047 ms is 0.2405 of
  // 0.2 s, and 10^(-3 x 0.2405) is about 0.1899.
  EXPECT_NEAR(r.g, std::pow(10.0, -3.0 * (mean / kProReverbRate) / 0.2), 1e-15);
}

TEST(ProReverb, MeasuredDecayFollowsTheDecayAmount) {
  struct Case {
    double decay;
    // The decay amount is an exponent of 60 over a floor of 0.2 s: 0.4 gives about 1.03 s and 0.8
    // about 5.29 s.
    double t60;
  } const cases[] = {{0.4, 0.2 * std::pow(60.0, 0.4)}, {0.8, 0.2 * std::pow(60.0, 0.8)}};
  for (const Case& c : cases) {
    ProReverb r = new_pro_reverb(kProReverbRate);
    set_pro_reverb_params(r, plain(c.decay));
    // One and a half decay times reach about -90 dB, so cutting the response there hardly moves
    // the -25 dB mark.
    const std::vector<double> ir = impulse_response(r, static_cast<std::size_t>(kProReverbRate * c.t60 * 1.5));
    EXPECT_NEAR(t60_of(ir), c.t60, 0.25 * c.t60) << c.decay;
  }
}

TEST(ProReverb, TypeMapsToItsPreset) {
  // Indexed by the parameter's type, holding the preset number. Values outside 0 to 9 fall back to
  // preset 0, as the two checks after the loop show.
  const std::uint8_t want[] = {0, 7, 1, 8, 3, 9, 6, 2, 4, 5};
  for (int t = 0; t < 10; ++t) EXPECT_EQ(reverb_preset_from_type(t), want[t]) << t;
  EXPECT_EQ(reverb_preset_from_type(10), 0);
  EXPECT_EQ(reverb_preset_from_type(-1), 0);
  // "reverb.type" 4 is the spring: dispersion and two input diffusers.
  ProReverb r = new_pro_reverb(kProReverbRate);
  set_pro_reverb_params(r, {.type = reverb_preset_from_type(4)});
  EXPECT_TRUE(r.dispersion);
  EXPECT_EQ(r.dispersion_coeff, 0.62);
  EXPECT_EQ(r.active_diffusers, 2U);
  // This 2 is a preset number given directly, not a parameter type sent through the table. It is
  // set on the reverb that was just the spring, so the derived settings have to be replaced.
  set_pro_reverb_params(r, {.type = 2});
  EXPECT_TRUE(r.gate);
  EXPECT_EQ(r.nested_coeff, 0.0);
}

TEST(ProReverb, WidthZeroIsMonoExceptForTheWidePreset) {
  for (const std::uint8_t preset : {std::uint8_t{0}, std::uint8_t{5}}) {
    ProReverb r = new_pro_reverb(kProReverbRate);
    ProReverbParams p = plain(0.5);
    p.width = 0.0;
    p.type = preset;
    set_pro_reverb_params(r, p);
    double diff = 0.0;
    for (int i = 0; i < 20000; ++i) {
      const ReverbStereo y = process_reverb_sample(r, i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0);
      diff = std::max(diff, std::fabs(y.left - y.right));
    }
    // Preset 0 must give identical sides at width 0, not merely close ones, while preset 5 must
    // still differ audibly somewhere in the run.
    if (preset == 0) {
      EXPECT_EQ(diff, 0.0);
    } else {
      EXPECT_GT(diff, 1e-4);
    }
  }
}

TEST(ProReverb, FreezeHoldsTheTail) {
  ProReverb r = new_pro_reverb(kProReverbRate);
  // Decay 0 is the shortest setting, so a tail that survives three seconds can only be owed to the
  // freeze.
  ProReverbParams p = plain(0.0);
  p.freeze = 1.0;
  set_pro_reverb_params(r, p);
  const std::vector<double> ir = impulse_response(r, static_cast<std::size_t>(kProReverbRate * 3.0));
  double early = 0.0, late = 0.0;
  // Both windows are 4800 samples (0.1 s) long, so their energies compare directly: one starts 0.1
  // s in, the other ends the response.
  for (std::size_t i = 4800; i < 9600; ++i) early += ir[i] * ir[i];
  for (std::size_t i = ir.size() - 4800; i < ir.size(); ++i) late += ir[i] * ir[i];
  // Decay 0 alone would have fallen by some 140 dB in this time.
  EXPECT_GT(10.0 * std::log10(late / early), -6.0);
}

TEST(ProReverb, SettingsLimits) {
  ProReverb r = new_pro_reverb(kProReverbRate);
  set_pro_reverb_params(r, {.predelay = 3.0});
  // A request for 3 s is held to 0.25 s, which is 12000 samples at this rate.
  EXPECT_EQ(r.predelay_samples, 12000.0);
  set_pro_reverb_params(r, {.bass_mult = 1.0});
  EXPECT_EQ(r.low_extra, 0.0);
  // The decay at which preset 0 at size 0.5 loops at 0.6.
  const double mean_s = 38.48375 * 1.25 / 1000.0;
  // Solves the loop gain formula backwards: a gain of 0.6 needs a decay time of about 0.65 s,
  // which is decay 0.288. The call below names neither size nor type, so it relies on their
  // defaults being 0.5 and 0.
  const double decay = std::log(-3.0 * mean_s / std::log10(0.6) / 0.2) / std::log(60.0);
  set_pro_reverb_params(r, {.decay = decay, .bass_mult = 2.0});
  EXPECT_NEAR(r.g, 0.6, 1e-9);
  // 0.6665 is 0.9999 / 0.6 - 1, which holds the low band's loop gain just under 1, where doubling
  // 0.6 would give 1.2 and a growing tail.
  EXPECT_NEAR(r.low_extra, 0.6665, 1e-4);
  set_pro_reverb_params(r, {.bloom = 1.0});
  EXPECT_EQ(r.bloom_length, 1.3 * kProReverbRate);
}

TEST(ProReverb, BloomRampsTheWetOutputAfterATransient) {
  ProReverb plain_r = new_pro_reverb(kProReverbRate);
  ProReverb bloom_r = new_pro_reverb(kProReverbRate);
  ProReverbParams p = plain(1.0);
  set_pro_reverb_params(plain_r, p);
  p.bloom = 1.0;
  set_pro_reverb_params(bloom_r, p);
  // After the transient at sample 0 the wet gain is (counter / length).
  for (int i = 0; i < 70000; ++i) {
    const double x = i == 0 ? 0.5 : 0.0;
    const double a = process_reverb_sample(plain_r, x, 0.0).left;
    const double b = process_reverb_sample(bloom_r, x, 0.0).left;
    // Both reverbs get the same input, so their ratio leaves the bloom gain alone; samples near
    // zero are skipped because dividing by them means little. The counter has already moved on
    // when a sample comes out, hence i + 1: at 10000 the gain is 10001 / 62400, about 0.16.
    if ((i == 10000 || i == 40000) && std::fabs(a) > 1e-9) {
      EXPECT_NEAR(b / a, static_cast<double>(i + 1) / (1.3 * kProReverbRate), 1e-9) << i;
    }
    // 62400 samples are the full 1.3 s ramp, after which the gain must stay at 1.
    if (i >= 62400 && std::fabs(a) > 1e-9) {
      ASSERT_NEAR(b / a, 1.0, 1e-12) << i;
    }
  }
}

TEST(ProReverb, ResetSilencesTheTail) {
  ProReverb r = new_pro_reverb(kProReverbRate);
  ProReverbParams p = plain(1.0);
  // Shimmer, pre-delay and early sound are switched on so that the reset has their memories to
  // clear as well as the tail's.
  p.shimmer = 1.0;
  p.predelay = 0.1;
  p.early = 1.0;
  set_pro_reverb_params(r, p);
  (void)impulse_response(r, 9000);
  reset_pro_reverb(r);
  // Runs longer than the 4800-sample pre-delay, so sound left behind in that line would have time
  // to come out.
  for (int i = 0; i < 5000; ++i) {
    const ReverbStereo y = process_reverb_sample(r, 0.0, 0.0);
    ASSERT_EQ(y.left, 0.0) << i;
    ASSERT_EQ(y.right, 0.0) << i;
  }
}

TEST(ProReverb, EveryPresetStaysFiniteWhateverItsValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  for (std::uint8_t type = 0; type <= 10; ++type) {
    // 1e39 is finite as a double but beyond the range of float, so it would turn into infinity if
    // narrowed.
    for (const double bad : {nan, inf, -inf, 1e39, -1e39}) {
      ProReverb r = new_pro_reverb(kProReverbRate);
      set_pro_reverb_params(r, {.decay = bad, .damp = bad, .size = bad, .predelay = bad, .width = bad, .mix = bad,
                                .diffusion = bad, .mod_rate = bad, .mod_depth = bad, .shimmer = bad,
                                .shimmer_semitones = bad, .low_cut = bad, .gate_time = bad, .bass_mult = bad,
                                .early = bad, .duck = bad, .freeze = bad, .bloom = bad, .type = type});
      std::uint32_t seed = 7;
      for (int i = 0; i < 6000; ++i) {
        // The unsigned product wraps at 2^32, giving repeatable noise that the next line scales
        // into -1 up to 1.
        seed = seed * 1664525U + 1013904223U;
        const double x = static_cast<double>(seed) / 2147483648.0 - 1.0;
        // One infinite left sample arrives early, and the checks go on for thousands of samples,
        // so it must not lodge in a delay line or filter.
        const ReverbStereo y = process_reverb_sample(r, i == 3 ? inf : x, -x);
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << int(type) << " " << bad;
      }
    }
  }
}

}  // namespace
}  // namespace kv::dsp
