// The colour, modulation, rotary and pitch-correction kinds inside the chain: their
// keys reach the processors each block, switching a kind on again starts it
// from its cleared state, no record value gives a non-finite sample, and
// nothing allocates on the audio thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "chain_rig.hpp"

namespace kv::audio {
namespace {

using testing::kRate;
using testing::Stereo;

// Runs chains over repeatable noise or a tone and compares the result with what the settings
// predict: the input shifted by a fixed delay, the input with its sign flipped, silence, or simply
// finite samples. Most settings are fixed when a chain is built; the tests of switching and
// recovery replace the chain's whole record between runs, and the real-time test installs prepared
// ones. The chain's state carries over such a change, and that is what those tests examine.
Stereo noise(std::size_t n, std::uint32_t seed) {
  Stereo s{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // The 32-bit unsigned product wraps by definition, so a seed gives the same sequence on every
    // run. Dividing by 2^32 and taking off 0.5 keeps the samples within -0.5 to 0.5.
    seed = seed * 1664525U + 1013904223U;
    s.l[i] = static_cast<float>(seed) / 4294967296.0F - 0.5F;
    // The right channel is the left one inverted, so a swap of the channels shows as a wrong sign
    // and a mono sum as silence.
    s.r[i] = -s.l[i];
  }
  return s;
}

// Every kind of this family on, at settings that make each one audible.
core::FxParams all_on() {
  // Starting from the all-off record keeps kinds outside this family off, and fields not set here
  // stay at that record's values.
  core::FxParams p = testing::all_off();
  p.lofi_on = p.autofilter_on = p.exciter_on = p.bitcrush_on = p.imager_on = 1;
  p.tremolo_on = p.autopan_on = p.vibrato_on = p.ringmod_on = p.resonator_on = p.pitchfix_on = 1;
  p.chorus_on = p.flanger_on = p.phaser_on = p.rotary_on = 1;
  p.exciter_amount = 0.5F;
  p.tremolo_depth = p.autopan_depth = p.vibrato_depth = 0.5F;
  p.ringmod_mix = 0.5F;
  p.resonator_mix = 0.5F;
  p.resonator_feedback = 0.9F;
  p.imager_bassMono = 120.0F;
  return p;
}

TEST(FxChainColour, VibratoAndRingmodReachTheSignalThroughTheChain) {
  core::FxParams p = testing::all_off();
  p.vibrato_on = 1;
  p.vibrato_depth = 0.0F;
  p.vibrato_mix = 1.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  const Stereo in = noise(4800, 1);
  const Stereo out = testing::run_chain(*chain, in);
  // With no depth the delay stands still at 336 samples, 7 ms at 48 kHz, and the full mix leaves
  // no dry signal, so the match can be exact. Earlier outputs come from the still empty line and
  // are not compared.
  for (std::size_t i = 336; i < in.l.size(); ++i) {
    ASSERT_EQ(out.l[i], in.l[i - 336]) << i;
    ASSERT_EQ(out.r[i], in.r[i - 336]) << i;
  }

  p = testing::all_off();
  p.ringmod_on = 1;
  p.ringmod_shape = 2;
  p.ringmod_mix = 1.0F;
  p.ringmod_freq = 100.0F;
  chain = build_fx_chain(kRate, clone_fx_params(p));
  const Stereo rm = testing::run_chain(*chain, in);
  for (std::size_t i = 0; i < in.l.size(); ++i) {
    // The carrier phase is a running sum: at a flip the rounding decides.
    if (i % 240 == 0 && i > 0) continue;
    // At 100 Hz a carrier cycle is 480 samples, so the square wave changes sign every 240: sample
    // 100 keeps its sign (100 / 240 = 0), sample 300 is inverted (1) and sample 500 is plain again
    // (2).
    const float sign = (i / 240) % 2 == 0 ? 1.0F : -1.0F;
    ASSERT_EQ(rm.l[i], sign * in.l[i]) << i;
  }
}

TEST(FxChainColour, FlangerWithoutSweepDelaysBy47Samples) {
  core::FxParams p = testing::all_off();
  p.flanger_on = 1;
  p.flanger_depth = 0.0F;
  p.flanger_feedback = 0.0F;
  p.flanger_mix = 1.0F;
  p.flanger_manual = 0.0F;
  p.flanger_mode = 0;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  const Stereo in = noise(4800, 2);
  const Stereo out = testing::run_chain(*chain, in);
  // Without depth or feedback and fully wet, the flanger is a plain delay of just under 1 ms. The
  // first 47 outputs precede any delayed input and are skipped.
  for (std::size_t i = 47; i < in.l.size(); ++i) ASSERT_EQ(out.l[i], in.l[i - 47]) << i;
}

TEST(FxChainColour, SwitchingOnAgainClearsTheKindsState) {
  core::FxParams on = testing::all_off();
  on.vibrato_on = 1;
  on.vibrato_depth = 0.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(on));
  (void)testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.1));
  // The short run with this record lets the chain see the kind off; going from one on record
  // straight to another would not be a switch-on. The line still holds the tone from the first
  // run, so a missed clear would be heard.
  core::FxParams off = on;
  off.vibrato_on = 0;
  *chain->params = clone_fx_params(off);
  (void)testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.01));
  *chain->params = clone_fx_params(on);
  const Stereo out = testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.01));
  // The line was emptied: the first 336 samples are silence.
  for (std::size_t i = 0; i < 336; ++i) ASSERT_EQ(out.l[i], 0.0F) << i;
  // Output 400 is input 64 after the 336-sample delay, about -0.43 for this tone, so the kind is
  // playing and not just mute.
  EXPECT_NE(out.l[400], 0.0F);
}

TEST(FxChainColour, PitchfixRootAndScaleComeFromTheRecord) {
  // Roots wrap round the twelve semitones, -1 to 11 and 13 to 1, and NaN becomes 0. Scales stop at
  // the top instead of wrapping: 12 gives 8.
  struct Case {
    float root, scale;
    std::int32_t want_root;
    std::uint32_t want_scale;
  } const cases[] = {{-1.0F, 1.0F, 11, 1}, {13.0F, 4.0F, 1, 4}, {std::nanf(""), 12.0F, 0, 8}};
  for (const Case& c : cases) {
    core::FxParams p = testing::all_off();
    p.pitchfix_on = 1;
    p.pitchfix_root = c.root;
    p.pitchfix_scale = c.scale;
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    (void)testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.01));
    EXPECT_EQ(chain->pitchfix.root, c.want_root) << c.root;
    EXPECT_EQ(chain->pitchfix.scale, c.want_scale) << c.scale;
  }
  core::FxParams p = testing::all_off();
  p.tremolo_on = 1;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  (void)testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.01));
  // The increment is in cycles per sample: 1 / 9600 at 48000 samples a second is 5 cycles a
  // second, from a record that sets no rate of its own.
  EXPECT_DOUBLE_EQ(chain->tremolo.increment, 1.0 / 9600.0);
}

// Every float these kinds read, at values no knob gives: the output stays
// finite, and the next good record plays again.
TEST(FxChainColour, NoRecordValueMakesTheOutputNonFinite) {
  // 1e38 is finite, so a test for NaN and infinity lets it pass, yet four times that value already
  // overflows a float.
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1e38F, -1e38F};
  using M = float core::FxParams::*;
  // Pointers to members let the loop spoil one field at a time. The failure message gives the
  // index in this list, counted from 0, so member 3 is autofilter_freq.
  const M members[] = {
      &core::FxParams::lofi_bits,         &core::FxParams::lofi_tone,          &core::FxParams::lofi_mix,
      &core::FxParams::autofilter_freq,   &core::FxParams::autofilter_rate,    &core::FxParams::autofilter_depth,
      &core::FxParams::autofilter_res,    &core::FxParams::exciter_freq,       &core::FxParams::exciter_amount,
      &core::FxParams::bitcrush_bits,     &core::FxParams::bitcrush_rate,      &core::FxParams::bitcrush_mix,
      &core::FxParams::imager_width,      &core::FxParams::imager_mono,        &core::FxParams::imager_bassMono,
      &core::FxParams::imager_mix,        &core::FxParams::tremolo_rate,       &core::FxParams::tremolo_depth,
      &core::FxParams::autopan_rate,      &core::FxParams::autopan_depth,      &core::FxParams::vibrato_rate,
      &core::FxParams::vibrato_depth,     &core::FxParams::vibrato_mix,        &core::FxParams::ringmod_freq,
      &core::FxParams::ringmod_mix,       &core::FxParams::resonator_freq,     &core::FxParams::resonator_feedback,
      &core::FxParams::resonator_mix,     &core::FxParams::pitchfix_speed,     &core::FxParams::pitchfix_amount,
      &core::FxParams::pitchfix_root,     &core::FxParams::pitchfix_scale,     &core::FxParams::pitchfix_mix,
      &core::FxParams::chorus_rate,       &core::FxParams::chorus_depth,       &core::FxParams::chorus_mix,
      &core::FxParams::chorus_delay,      &core::FxParams::chorus_width,       &core::FxParams::chorus_voices,
      &core::FxParams::chorus_feedback,   &core::FxParams::chorus_mode,        &core::FxParams::flanger_rate,
      &core::FxParams::flanger_depth,     &core::FxParams::flanger_feedback,   &core::FxParams::flanger_width,
      &core::FxParams::flanger_mix,       &core::FxParams::flanger_manual,     &core::FxParams::flanger_buckets,
      &core::FxParams::phaser_rate,       &core::FxParams::phaser_depth,       &core::FxParams::phaser_center,
      &core::FxParams::phaser_feedback,   &core::FxParams::phaser_stages,      &core::FxParams::phaser_width,
      &core::FxParams::phaser_mix,        &core::FxParams::phaser_character,   &core::FxParams::rotary_rate,
      &core::FxParams::rotary_depth,      &core::FxParams::rotary_width,       &core::FxParams::rotary_drive,
      &core::FxParams::rotary_balance,    &core::FxParams::rotary_mix,         &core::FxParams::rotary_micdist,
      &core::FxParams::rotary_brake,
  };
  const core::FxParams base = all_on();
  const Stereo in = noise(1200, 3);
  for (std::size_t m = 0; m < std::size(members); ++m) {
    for (const float v : bad) {
      core::FxParams p = base;
      p.*members[m] = v;
      auto chain = build_fx_chain(kRate, clone_fx_params(p));
      ASSERT_TRUE(testing::all_finite(testing::run_chain(*chain, in))) << "member " << m << " at " << v;
      *chain->params = clone_fx_params(base);
      // The same chain plays on with the good record. A NaN caught in a feedback path or a
      // filter's memory would keep coming round and fail here, even if the first run's output had
      // been finite.
      const Stereo after = testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.3));
      ASSERT_TRUE(testing::all_finite(after)) << "member " << m << " at " << v;
      // The level is taken after 0.2 s of recovery. It catches a chain that stays finite only by
      // falling silent; the input tone itself is at about -9 dB.
      EXPECT_GT(testing::rms_db(after.l, 0.2, 0.3), -40.0) << "member " << m << " at " << v;
    }
  }
}

TEST(FxChainColour, RunWithoutAllocatingOnTheAudioThread) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  auto chain = build_fx_chain(kRate, clone_fx_params(testing::all_off()));
  std::vector<Owned<core::FxParams>> records;
  // Five variants step through the shapes and move the other settings with them, so that changes
  // of mode, stage count and scale all happen under the guard. The phaser's stages run 2, 4.5, 7,
  // 9.5 and 12, fractions included.
  for (std::uint8_t shape = 0; shape <= 4; ++shape) {
    core::FxParams q = all_on();
    q.tremolo_shape = q.autopan_shape = q.vibrato_shape = q.ringmod_shape = shape;
    q.flanger_mode = shape % 2;
    q.chorus_mode = static_cast<float>(shape % 2);
    q.phaser_stages = 2.0F + 2.5F * shape;
    q.rotary_brake = static_cast<float>(shape % 2);
    q.pitchfix_scale = static_cast<float>(shape * 2);
    q.lofi_tone = 1000.0F + 3000.0F * shape;
    q.exciter_freq = 2000.0F + 1000.0F * shape;
    records.push_back(make_owned<core::FxParams>(clone_fx_params(q)));
    // An all-off record after each variant makes the next one a fresh switch-on, so the clearing
    // of state also runs under the guard.
    records.push_back(make_owned<core::FxParams>(clone_fx_params(testing::all_off())));
  }
  // The block is processed in place and never refilled, so each output is the next input. The
  // buffers exist before the guard starts and are reused throughout.
  Stereo block = noise(128, 9);
  {
    RtGuardScope guard;
    process_fx_chain(*chain, block.l, block.r, *chain->params, kRate);
    for (Owned<core::FxParams>& next : records) {
      install_fx_params_in_chain(*chain, next);
      // Enough blocks for the pitch detector's first analysis.
      for (int i = 0; i < 16; ++i) process_fx_chain(*chain, block.l, block.r, *chain->params, kRate);
    }
  }
  for (const float v : block.l) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace kv::audio
