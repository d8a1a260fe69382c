// The chain's bass kind: its sound on both dispatch paths, the re-enable
// reset, its readout, bad record values and the audio thread's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "chain_rig.hpp"

namespace kv::audio {
namespace {

using core::FxKind;
using testing::kBlock;
using testing::kRate;
using testing::Stereo;

// Builds chains from records with the bass kind on, plays steady tones through them and checks
// both the output and the state held in chain->bass. Settings change between blocks in two ways:
// edit rewrites the chain's own record in place, while the real-time test installs records made
// beforehand. Where the kind is switched on again, at least one block runs with it off first, so
// that the chain has seen the off state.
constexpr std::size_t kBass = static_cast<std::size_t>(FxKind::bass);

// A sub of 0 is an audible setting, not an absent one: with bass_on alone over the all-off record,
// the chain passes its input unchanged.
core::FxParams bass_record() {
  core::FxParams p = testing::all_off();
  p.bass_on = 1;
  p.bass_sub = 0.0F;
  return p;
}

// The resolved part is worked out from the record, so it is computed again after the change;
// otherwise the new fields would stand beside old resolved values. Call this between blocks only,
// as it writes the record that the chain reads.
template <class Change>
void edit(FxChain& chain, Change&& change) {
  change(*chain.params);
  core::resolve_fx_params(*chain.params, chain.params->resolved);
}

// The 55 Hz sub-octave of a 110 Hz line, on the block path and on the
// per-sample path a kind mix forces.
TEST(FxChainBass, SubOctaveOnBothDispatchPaths) {
  for (const bool sample_path : {false, true}) {
    core::FxParams p = bass_record();
    if (sample_path) p.slot_mix = {{"bass", 0.999F}};
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    const Stereo out = testing::run_chain(*chain, testing::tone(110.0F, 0.25F, 2.5));
    EXPECT_TRUE(testing::all_finite(out));
    // The first second is left out so that start-up does not count. Comparing two levels of the
    // same output cancels any overall gain, and -20 dB asks for a sub of more than a tenth of the
    // fundamental's amplitude.
    const double sub = testing::tone_db(out.l, 55.0, 1.0, 2.5);
    const double fundamental = testing::tone_db(out.l, 110.0, 1.0, 2.5);
    EXPECT_GT(sub - fundamental, -20.0) << (sample_path ? "per-sample path" : "block path");
  }
}

TEST(FxChainBass, OnWithEveryAmountAtZeroPassesTheInput) {
  core::FxParams p = testing::all_off();
  p.bass_on = 1;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  // The right channel runs 0.7 rad ahead of the left, so swapped or summed channels would fail the
  // exact comparison below.
  const Stereo in = testing::tone(82.4F, 0.3F, 0.5, 0.7F);
  const Stereo out = testing::run_chain(*chain, in);
  EXPECT_EQ(out.l, in.l);
  EXPECT_EQ(out.r, in.r);
}

TEST(FxChainBass, SwitchedOnAgainStartsTrackingAfresh) {
  auto chain = build_fx_chain(kRate, clone_fx_params(bass_record()));
  (void)testing::run_chain(*chain, testing::tone(110.0F, 0.25F, 0.5));
  // Shows that the tracker had found the 110 Hz tone; without this, the zero expected after the
  // reset would prove nothing.
  ASSERT_GT(dsp::yin_median(chain->bass.yin), 100.0F);
  // Values planted by hand in the learned levels, so that the checks at the end can tell kept
  // entries from cleared ones.
  chain->bass.level.counts[4] = 3;
  chain->bass.level.learned[4] = -12.0F;
  edit(*chain, [](core::FxParams& q) { q.bass_on = 0; });
  std::vector<float> l(kBlock, 0.0F), r(kBlock, 0.0F);
  process_fx_chain(*chain, l, r, *chain->params, kRate);
  EXPECT_GT(dsp::yin_median(chain->bass.yin), 100.0F) << "off leaves the trackers idle";
  edit(*chain, [](core::FxParams& q) { q.bass_on = 1; });
  FxBlockContext context;
  // Preparing alone does the reset. No audio is processed after it, so the values checked below
  // are those the reset itself left.
  prepare_fx_chain(context, *chain, *chain->params, kRate);
  EXPECT_EQ(dsp::yin_median(chain->bass.yin), 0.0F);
  EXPECT_EQ(chain->bass.seed.pitch, 60.0F);
  EXPECT_EQ(chain->bass.history_write, 0U);
  EXPECT_EQ(chain->bass.level.counts[4], 3) << "learned levels survive";
  EXPECT_EQ(chain->bass.level.learned[4], -12.0F);
}

TEST(FxChainBass, FirstBlockResetsNothing) {
  auto chain = build_fx_chain(kRate, clone_fx_params(bass_record()));
  chain->bass.seed.pitch = 77.0F;  // stands for state carried into the chain
  FxBlockContext context;
  prepare_fx_chain(context, *chain, *chain->params, kRate);
  // A kind that is already on when the chain is built does not count as switched on. A reset would
  // show here, since it sets the pitch to 60.
  EXPECT_EQ(chain->bass.seed.pitch, 77.0F);
}

TEST(FxChainBass, ReadoutWhileOnMinusOneWhileOff) {
  core::FxParams p = bass_record();
  p.bass_fundamental = 0.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  (void)testing::run_chain(*chain, testing::tone(110.0F, 0.25F, 0.3));
  collect_fx_readouts(*chain, *chain->params);
  EXPECT_EQ(chain->telemetry[kBass], chain->bass.auto_gain_db);
  EXPECT_TRUE(chain->bass_on);
  // No block runs between this change and the next collect, so the -1 and the cleared flag come
  // from collecting with the record's switch off.
  edit(*chain, [](core::FxParams& q) { q.bass_on = 0; });
  collect_fx_readouts(*chain, *chain->params);
  EXPECT_EQ(chain->telemetry[kBass], -1.0F);
  EXPECT_FALSE(chain->bass_on);
}

// Values a record can hold but no knob gives: NaN, infinities, 1e39's float
// stand-in, long lists.
TEST(FxChainBass, BadRecordValuesNeverReachTheAudio) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kHuge = std::numeric_limits<float>::max();
  for (const float bad : {kNan, kInf, -kInf, kHuge, -kHuge}) {
    // The bad value goes into all the fields listed below at once, so a failure names the value
    // but not the field that let it through.
    core::FxParams p = testing::all_off();
    p.bass_on = 1;
#define KV_BAD(member) p.member = bad;
    KV_BAD(bass_sub) KV_BAD(bass_fundamental) KV_BAD(bass_drive) KV_BAD(bass_env) KV_BAD(bass_mix)
    KV_BAD(bass_output) KV_BAD(bass_profileAmount) KV_BAD(bass_auto) KV_BAD(bass_level) KV_BAD(bass_levelRange)
    KV_BAD(bass_hold) KV_BAD(bass_eq) KV_BAD(bass_eqHpFreq) KV_BAD(bass_eqHpSlope) KV_BAD(bass_eqLoFreq)
    KV_BAD(bass_eqLoGain) KV_BAD(bass_eqM1Freq) KV_BAD(bass_eqM1Gain) KV_BAD(bass_eqM1Q) KV_BAD(bass_eqM2Freq)
    KV_BAD(bass_eqM2Gain) KV_BAD(bass_eqM2Q) KV_BAD(bass_eqHiFreq) KV_BAD(bass_eqHiGain) KV_BAD(bass_shape)
    KV_BAD(bass_shapeAttack) KV_BAD(bass_shapeSustain) KV_BAD(bass_shapeSensitivity) KV_BAD(bass_compAutoMakeup)
    KV_BAD(bass_sustain) KV_BAD(bass_sustainCeiling) KV_BAD(bass_dyneq) KV_BAD(bass_dyneqThreshold)
    KV_BAD(bass_dyneqRange) KV_BAD(bass_dyneqQ) KV_BAD(bass_comp) KV_BAD(bass_compThreshold) KV_BAD(bass_compRatio)
    KV_BAD(bass_compAttack) KV_BAD(bass_compRelease) KV_BAD(bass_compMakeup) KV_BAD(bass_compScHpf) KV_BAD(bass_sat)
    KV_BAD(bass_satDrive) KV_BAD(bass_satTone) KV_BAD(bass_satBalance)
#undef KV_BAD
    p.bass_profile.assign(200, bad);
    // A hundred repeats come before a different name, which tries an order list that is both full
    // of duplicates and far longer than the names in it.
    p.bass_order.assign(100, "sat");
    p.bass_order.push_back("eq");
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    const Stereo out = testing::run_chain(*chain, testing::tone(55.0F, 0.5F, 1.0));
    EXPECT_TRUE(testing::all_finite(out)) << bad;
    collect_fx_readouts(*chain, *chain->params);
    EXPECT_TRUE(std::isfinite(chain->telemetry[kBass])) << bad;
  }
}

TEST(FxChainBass, RunsUnderTheRealTimeGuard) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  auto chain = build_fx_chain(kRate, clone_fx_params(testing::all_off()));
  core::FxParams on = testing::all_off();
  on.bass_on = 1;
  on.bass_sub = on.bass_fundamental = -6.0F;
  on.bass_drive = on.bass_level = on.bass_sustain = on.bass_dyneq = on.bass_sat = on.bass_shape = 0.5F;
  on.bass_eq = on.bass_comp = 1.0F;
  on.bass_eqHpFreq = 40.0F;
  on.bass_eqLoGain = 3.0F;
  on.bass_profile = {1.0F, 2.0F, 3.0F};
  on.bass_order = {"eq", "sat", "comp"};
  // Cloning a record allocates, so all four are made before the guard starts. Each clone is a
  // snapshot: later changes to `on` do not reach it.
  auto first = make_owned<core::FxParams>(clone_fx_params(on));
  on.bass_range = 1;
  on.bass_live = 0;
  auto second = make_owned<core::FxParams>(clone_fx_params(on));
  on.bass_on = 0;
  auto off = make_owned<core::FxParams>(clone_fx_params(on));
  on.bass_on = 1;
  auto again = make_owned<core::FxParams>(clone_fx_params(on));
  const Stereo in = testing::tone(98.0F, 0.4F, 0.2);
  std::vector<float> l(kBlock), r(kBlock);
  const auto blocks = [&](int count) {
    for (int b = 0; b < count; ++b) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        // Processing is in place, so the input is copied in anew for each block. Each call of
        // blocks starts the tone again at sample 0.
        l[i] = in.l[(b * kBlock + i) % in.l.size()];
        r[i] = in.r[(b * kBlock + i) % in.r.size()];
      }
      process_fx_chain(*chain, l, r, *chain->params, kRate);
    }
  };
  {
    RtGuardScope guard;
    blocks(2);
    install_fx_params_in_chain(*chain, first);
    blocks(40);
    install_fx_params_in_chain(*chain, second);
    blocks(20);
    install_fx_params_in_chain(*chain, off);
    blocks(2);
    install_fx_params_in_chain(*chain, again);  // the re-enable reset
    blocks(20);
    collect_fx_readouts(*chain, *chain->params);
  }
  // Checked after the guard's scope has ended; l holds just the last block's output by then.
  for (const float v : l) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace kv::audio
