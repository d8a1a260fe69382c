// The EQ's oversampled and linear-phase paths inside a chain: the delay each
// path really adds against the latency the chain reports, the linear-phase
// kernel's symmetry, the fall-backs to minimum phase, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/engine/chain_latency.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "audio/taps/spatial_tap.hpp"
#include "dsp/eq/linear_phase.hpp"
#include "chain_rig.hpp"
#include "eq_record.hpp"

namespace kv::audio {
namespace {

using testing::eq_record;
using testing::kRate;
using testing::Stereo;

core::EqBand band(const char* type, float freq, float gain, const char* channel = "stereo",
                  const char* apply_to = "both", bool enabled = true) {
  core::EqBand b;
  b.type = type;
  b.freq = freq;
  b.gain = gain;
  b.q = 1.0F;
  b.channel = channel;
  b.apply_to = apply_to;
  b.enabled = enabled;
  return b;
}

Stereo impulse(std::size_t length, std::size_t at, float amp = 1.0F) {
  Stereo s{std::vector<float>(length, 0.0F), std::vector<float>(length, 0.0F)};
  s.l[at] = amp;
  s.r[at] = amp;
  return s;
}

// Runs the chain over `buf` in place, block by block, allocating nothing
// (for use under the allocation guard).
void run_in_place(FxChain& chain, Stereo& buf) {
  for (std::size_t at = 0; at < buf.l.size(); at += testing::kBlock) {
    const std::size_t n = std::min(testing::kBlock, buf.l.size() - at);
    process_fx_chain(chain, std::span<float>(buf.l.data() + at, n), std::span<float>(buf.r.data() + at, n),
                     *chain.params, kRate);
  }
}

std::size_t peak_index(const std::vector<float>& x) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
  }
  return best;
}

TEST(EqPaths, EachPathDelaysByTheLatencyTheChainReports) {
  struct Case {
    const char* name;
    core::FxParams params;
    std::uint32_t latency;
  };
  const auto bell = band("bell", 1000.0F, 3.0F);
  const Case cases[] = {
      {"minimum phase", eq_record("minimum", 1, 1, {bell}), 0},
      {"linear, quality 0", eq_record("linear", 0, 1, {bell}), 512},
      {"linear, quality 1", eq_record("linear", 1, 1, {bell}), 1024},
      {"linear, quality 255 is the longest kernel", eq_record("linear", 255, 1, {bell}), 4096},
      {"oversample 2", eq_record("minimum", 1, 2, {bell}), 16},
      {"oversample 4", eq_record("minimum", 1, 4, {bell}), 24},
      {"oversample 3 decides automatically", eq_record("minimum", 1, 3, {bell}), 0},
      {"automatic 2x for a high shelf near the top", eq_record("minimum", 1, 1, {band("highshelf", 12000.0F, 3.0F)}),
       16},
      {"linear with a mid band runs minimum phase", eq_record("linear", 1, 1, {bell, band("bell", 300, 2, "mid")}),
       0},
      {"linear with a tonal band runs minimum phase",
       eq_record("linear", 1, 1, {bell, band("bell", 300, 2, "stereo", "tonal")}), 0},
      {"4x with a left band runs at the device rate", eq_record("minimum", 1, 4, {bell, band("bell", 300, 2, "left")}),
       0},
      {"linear without an enabled band", eq_record("linear", 1, 1, {band("bell", 1000, 3, "stereo", "both", false)}),
       0},
      {"4x without an enabled band", eq_record("minimum", 1, 4, {band("bell", 1000, 3, "stereo", "both", false)}), 0},
  };
  for (const Case& c : cases) {
    const std::uint32_t reported = track_latency_samples(c.params, {}, kRate);
    EXPECT_EQ(reported, c.latency) << c.name;
    auto chain = build_fx_chain(kRate, clone_fx_params(c.params));
    EXPECT_EQ(fx_chain_latency_samples(*chain, true), reported) << c.name;
    const Stereo out = testing::run_chain(*chain, impulse(9000, 300));
    // Every path lands its peak on the reported latency exactly (the
    // half-band chain included: its decimators keep the whole-sample delay).
    const auto expected = static_cast<std::ptrdiff_t>(300 + reported);
    for (const std::vector<float>* side : {&out.l, &out.r}) {
      EXPECT_EQ(static_cast<std::ptrdiff_t>(peak_index(*side)), expected) << c.name;
    }
  }
}

TEST(EqPaths, LinearPhaseImpulseResponseIsSymmetricAboutItsPeak) {
  auto chain = build_fx_chain(kRate, clone_fx_params(eq_record("linear", 1, 1, {band("bell", 1000.0F, 6.0F)})));
  const Stereo out = testing::run_chain(*chain, impulse(4096, 0));
  const std::size_t peak = peak_index(out.l);
  ASSERT_EQ(peak, 1024U);
  const float tolerance = 1e-4F * std::fabs(out.l[peak]);
  for (std::size_t k = 1; k <= 1023; ++k) {
    ASSERT_NEAR(out.l[peak - k], out.l[peak + k], tolerance) << k;
    ASSERT_NEAR(out.r[peak - k], out.r[peak + k], tolerance) << k;
  }
}

TEST(EqPaths, LinearPhaseWithoutAnEnabledBandPassesTheInput) {
  auto chain = build_fx_chain(
      kRate, clone_fx_params(eq_record("linear", 1, 1, {band("bell", 1000.0F, 6.0F, "stereo", "both", false)})));
  const Stereo in = testing::tone(440.0F, 0.5F, 0.1);
  const Stereo out = testing::run_chain(*chain, in);
  EXPECT_EQ(out.l, in.l);
  EXPECT_EQ(out.r, in.r);
}

TEST(EqPaths, OversampledBellKeepsItsResponse) {
  // The bands run at 2x or 4x the rate; the bell still lifts 1 kHz by its
  // gain (the half-band stages are flat there).
  for (const std::uint8_t factor : {2, 4}) {
    auto chain = build_fx_chain(kRate, clone_fx_params(eq_record("minimum", 1, factor, {band("bell", 1000, 6)})));
    const Stereo out = testing::run_chain(*chain, testing::tone(1000.0F, 0.1F, 1.0));
    EXPECT_NEAR(testing::tone_db(out.l, 1000.0, 0.5, 1.0), 20.0 * std::log10(0.1) + 6.0, 0.05) << int{factor};
  }
}

TEST(EqPaths, AChangeOfFactorClearsEveryOversamplerHistory) {
  dsp::EqEffectState eq = dsp::new_eq_effect_state();
  dsp::set_eq_mode(eq, {.linear = false, .factor = 4, .quality = 1});
  eq.bands[0].enabled = 1;
  eq.bands[0].gain = 6.0F;
  (void)dsp::update_eq_auto_gain(eq, 1);
  for (int i = 0; i < 100; ++i) {
    (void)dsp::process_eq_oversampled(eq, std::sin(0.3F * static_cast<float>(i)), kRate, 0);
    (void)dsp::process_eq_oversampled(eq, std::cos(0.3F * static_cast<float>(i)), kRate, 1);
  }
  const auto all_zero = [](const std::vector<float>& h) {
    return std::all_of(h.begin(), h.end(), [](float v) { return v == 0.0F; });
  };
  ASSERT_FALSE(all_zero(eq.oversamplers[0].up_second.history));
  dsp::set_eq_mode(eq, {.linear = false, .factor = 2, .quality = 1});
  for (const dsp::EqOversamplers& o : eq.oversamplers) {
    EXPECT_TRUE(all_zero(o.up_first.history));
    EXPECT_TRUE(all_zero(o.up_second.history));
    EXPECT_TRUE(all_zero(o.down_first.history));
    EXPECT_TRUE(all_zero(o.down_second.history));
  }
  EXPECT_EQ(eq.oversample_factor, 2);
}

TEST(EqPaths, BadSamplesAndSettingsNeverGiveANonFiniteSample) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    core::FxParams params;
  };
  std::vector<Case> cases = {
      {"linear, quality 255", eq_record("linear", 255, 1, {band("bell", 1000, 6)})},
      {"oversample 3", eq_record("minimum", 1, 3, {band("bell", 1000, 6)})},
      {"4x, NaN frequency", eq_record("minimum", 1, 4, {band("bell", nan, 6)})},
      {"4x, infinite gain", eq_record("minimum", 1, 4, {band("bell", 1000, inf)})},
      {"linear, infinite frequency", eq_record("linear", 0, 1, {band("bell", inf, 6)})},
      {"linear, huge gain", eq_record("linear", 0, 1, {band("bell", 1000, 1e38F)})},
      {"2x, NaN gain", eq_record("minimum", 1, 2, {band("highshelf", 12000, nan)})},
  };
  for (const Case& c : cases) {
    auto chain = build_fx_chain(kRate, clone_fx_params(c.params));
    Stereo in = testing::tone(1000.0F, 0.5F, 0.2);
    in.l[100] = nan;
    in.r[200] = inf;
    in.l[300] = -inf;
    const Stereo out = testing::run_chain(*chain, in);
    EXPECT_TRUE(testing::all_finite(out)) << c.name;
  }
}

// Every path, a redesign, a factor change and a switch between paths run
// on a marked real-time thread without allocating.
TEST(EqPaths, EveryPathAndEverySwitchStaysInsideTheAllocationGuard) {
  const auto bell = band("bell", 1000.0F, 4.0F);
  core::FxParams aligned = eq_record("minimum", 1, 1, {bell, band("bell", 300, 2, "stereo", "tonal")});
  aligned.eq_state->phase_align = core::PhaseAlignState{.on = true, .depth = 1.0F, .sensitivity = 0.5F};
  const std::vector<core::FxParams> steps = {
      eq_record("minimum", 1, 1, {bell}),  eq_record("minimum", 1, 2, {bell}), eq_record("minimum", 1, 4, {bell}),
      eq_record("linear", 0, 1, {bell}),   eq_record("linear", 3, 1, {bell}),  eq_record("linear", 3, 1, {band("bell", 2000, -3)}),
      aligned,                             eq_record("minimum", 1, 4, {bell}),
  };
  auto chain = build_fx_chain(kRate, clone_fx_params(steps.front()));
  // A watched phase analyser: every path also feeds the tap.
  auto tap = std::make_shared<PhaseAnalyzerTap>(kRate);
  tap->view.store(1);
  Stereo block = testing::tone(1000.0F, 0.25F, 0.02);
  for (const core::FxParams& step : steps) {
    // Mounted on even steps, detached on odd ones, as the tap command swaps it.
    std::shared_ptr<PhaseAnalyzerTap> mount = (&step - steps.data()) % 2 == 0 ? tap : nullptr;
    Owned<core::FxParams> next = make_owned<core::FxParams>(clone_fx_params(step));
    Owned<EqKernelDesign> kernel = design_eq_kernel(*next, kRate);  // off the audio thread, as the server does
    {
      const RtGuardScope rt;
      install_fx_params_in_chain(*chain, next);  // the previous record comes back in `next`
      if (kernel) (void)install_eq_kernel_rt(*chain, *kernel);  // and the previous kernel in `kernel`
      std::swap(chain->phase_tap, mount);
      for (std::size_t at = 0; at + testing::kBlock <= block.l.size(); at += testing::kBlock) {
        process_fx_chain(*chain, std::span<float>(block.l.data() + at, testing::kBlock),
                         std::span<float>(block.r.data() + at, testing::kBlock), *chain->params, kRate);
      }
    }
    EXPECT_TRUE(testing::all_finite(block));
  }
}

// The kernel is designed off the audio thread and swapped in: a new record
// alone leaves the chain playing the kernel it has (nothing designs on the
// audio thread), and once the record's kernel is installed the output is the
// in-place design's.
TEST(EqPaths, ANewRecordPlaysThePreviousKernelUntilItsOwnIsInstalled) {
  const core::FxParams first = clone_fx_params(eq_record("linear", 0, 1, {band("bell", 1000.0F, 6.0F)}));
  const core::FxParams second =
      clone_fx_params(eq_record("linear", 1, 1, {band("bell", 3000.0F, -9.0F), band("high_shelf", 8000, 4)}));
  const Stereo pulse = impulse(4096, 0);
  auto reference_chain = build_fx_chain(kRate, first);
  const Stereo first_out = testing::run_chain(*reference_chain, pulse);

  auto chain = build_fx_chain(kRate, first);
  Owned<core::FxParams> next = make_owned<core::FxParams>(second);
  Owned<EqKernelDesign> kernel = design_eq_kernel(second, kRate);
  ASSERT_TRUE(kernel);
  Stereo held = pulse;
  {
    const RtGuardScope rt;
    install_fx_params_in_chain(*chain, next);
    run_in_place(*chain, held);
  }
  EXPECT_EQ(held.l, first_out.l);  // bit for bit: no design ran
  EXPECT_EQ(held.r, first_out.r);

  Stereo installed = pulse;
  bool swapped = false;
  {
    const RtGuardScope rt;
    swapped = install_eq_kernel_rt(*chain, *kernel);
    run_in_place(*chain, installed);
  }
  ASSERT_TRUE(swapped);
  // The design object now holds the previous (1024-tap) kernel, to be freed
  // off the audio thread.
  EXPECT_EQ(kernel->design.kernel_length, 1024U);

  const dsp::EqModeChoice mode = eq_mode_of(second.resolved, *second.eq_state, kRate);
  ASSERT_TRUE(mode.linear);
  std::array<dsp::EqBandParams, dsp::kEqEffectBands> bands{};
  (void)eq_runtime_bands(second.resolved, mode, kRate, bands);
  dsp::LinearPhaseKernelBlock in_place = dsp::new_linear_phase_kernel_block();
  ASSERT_TRUE(dsp::design_linear_phase_kernel(in_place, mode.quality, bands, second.resolved.band_count, kRate));
  dsp::update_linear_phase_kernel(in_place);
  double worst = 0.0;
  for (std::size_t i = 0; i < pulse.l.size(); ++i) {
    const float want = dsp::convolve_sample(in_place.convolvers[0], pulse.l[i]);
    worst = std::max(worst, static_cast<double>(std::fabs(installed.l[i] - want)));
    worst = std::max(worst, static_cast<double>(std::fabs(installed.r[i] - want)));
  }
  EXPECT_LE(worst, 1e-6);
  EXPECT_EQ(peak_index(installed.l), 1024U);
}

// A kernel is for the rate it was designed at; one made for another rate is
// refused and the chain keeps its own.
TEST(EqPaths, AKernelForAnotherRateIsRefused) {
  const core::FxParams params = clone_fx_params(eq_record("linear", 1, 1, {band("bell", 1000.0F, 6.0F)}));
  auto chain = build_fx_chain(kRate, params);
  Owned<EqKernelDesign> other = design_eq_kernel(params, 44100.0F);
  ASSERT_TRUE(other);
  EXPECT_FALSE(install_eq_kernel_rt(*chain, *other));
  EXPECT_EQ(other->design.kernel_length, 2048U);  // still the 44.1 kHz design, not the chain's
  EXPECT_TRUE(other->design.valid);
}

// Only a record whose EQ runs linear phase has a kernel to design.
TEST(EqPaths, OnlyALinearPhaseRecordHasAKernel) {
  struct Case {
    const char* name;
    core::FxParams params;
    bool kernel;
  };
  std::vector<Case> cases = {
      {"linear", eq_record("linear", 2, 1, {band("bell", 1000, 6)}), true},
      {"minimum phase", eq_record("minimum", 2, 1, {band("bell", 1000, 6)}), false},
      {"linear with a mid band", eq_record("linear", 2, 1, {band("bell", 1000, 6, "mid")}), false},
      {"linear without an enabled band", eq_record("linear", 2, 1, {band("bell", 1000, 6, "stereo", "both", false)}),
       false},
      {"no EQ", core::fx_params_all_off(), false},
  };
  core::FxParams off = eq_record("linear", 2, 1, {band("bell", 1000, 6)});
  off.eq_on = 0;
  cases.push_back({"EQ switched off", off, false});
  for (const Case& c : cases) {
    const Owned<EqKernelDesign> k = design_eq_kernel(c.params, kRate);
    EXPECT_EQ(static_cast<bool>(k), c.kernel) << c.name;
    if (k) {
      EXPECT_EQ(k->design.kernel_length, 4096U) << c.name;
    }
  }
}

// The phase analyser on the chain: fed the EQ's input pairs while watched
// or while alignment is on, told the block's rate, and its corrections reach
// the alignment stage.
TEST(EqPaths, ThePhaseAnalyzerIsFedAndItsCorrectionsReachTheAlignmentStage) {
  core::FxParams params = eq_record("minimum", 1, 1, {band("bell", 1000.0F, 4.0F)});
  auto chain = build_fx_chain(kRate, clone_fx_params(params));
  auto tap = std::make_shared<PhaseAnalyzerTap>(44100.0F);
  chain->phase_tap = tap;
  const Stereo in = testing::tone(500.0F, 0.5F, 0.01, 0.3F);
  const std::span<const float> first_block_l(in.l.data(), testing::kBlock);

  (void)testing::run_chain(*chain, Stereo{{in.l.begin(), in.l.begin() + 128}, {in.r.begin(), in.r.begin() + 128}});
  EXPECT_EQ(tap->enabled.load(), 0U);
  EXPECT_EQ(tap->sample_rate.load(), kRate);
  EXPECT_EQ(ring_pending(tap->ring), 0U);  // neither watched nor aligning

  tap->view.store(1);
  {
    Stereo block{{in.l.begin(), in.l.begin() + 128}, {in.r.begin(), in.r.begin() + 128}};
    const RtGuardScope rt;
    run_in_place(*chain, block);
  }
  EXPECT_EQ(tap->enabled.load(), 1U);
  ASSERT_EQ(ring_pending(tap->ring), 256U);
  std::vector<float> pairs(256);
  take_samples(tap->ring, pairs);
  for (std::size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(pairs[2 * i], first_block_l[i]) << i;  // the EQ's input, left then right
    ASSERT_EQ(pairs[2 * i + 1], in.r[i]) << i;
  }

  tap->view.store(0);
  params.eq_state->phase_align = core::PhaseAlignState{.on = true, .depth = 1.0F, .sensitivity = 0.5F};
  Owned<core::FxParams> next = make_owned<core::FxParams>(clone_fx_params(params));
  install_fx_params_in_chain(*chain, next);
  dsp::PhaseCorrection correction;
  correction.generation = 5;
  correction.count = 1;
  correction.target = 2;
  correction.sections[0].a1 = 0.5F;
  ASSERT_TRUE(tap->correction_sender.try_send(correction).has_value());
  (void)testing::run_chain(*chain, Stereo{{in.l.begin(), in.l.begin() + 128}, {in.r.begin(), in.r.begin() + 128}});
  EXPECT_EQ(tap->enabled.load(), 1U);  // alignment on
  EXPECT_EQ(ring_pending(tap->ring), 256U);
  EXPECT_EQ(chain->eq.phase_align.generation, 5U);
  EXPECT_EQ(chain->eq.phase_align.count, 1U);
  EXPECT_EQ(chain->eq.phase_align.target, 2U);
}

}  // namespace
}  // namespace kv::audio
