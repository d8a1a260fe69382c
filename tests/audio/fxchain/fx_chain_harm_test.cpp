// The chain's harm kind: the chain's harmony map on both dispatch paths,
// settings staged from the record, the switch-on reset, bad record values
// and the real-time guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "chain_rig.hpp"

namespace kv::audio {
namespace {

using testing::kBlock;
using testing::kRate;
using testing::Stereo;

// Starts from a record with everything off, so the harmonizer is the one effect running. Dry 0
// with mix 1 leaves the shifted voice without the input under it, which is what lets a test
// compare the voice's pitch with the input's. A test picks just the key source and the first
// voice's amount.
core::FxParams harm_record(float key_source, float amount) {
  core::FxParams p = testing::all_off();
  p.harm_on = 1;
  p.harm_keySource = key_source;
  p.harm_scaleMask = 4095.0F;
  p.harm_dry = 0.0F;
  p.harm_mix = 1.0F;
  p.harm_formant = 0.0F;
  p.harm_v1_amount = amount;
  p.harm_v1_level = 0.0F;
  return p;
}

// Edits the record the chain already holds instead of installing a new one. The resolve step must
// follow the change, because `resolved` is derived from the record and would otherwise keep the
// old values. The chain sees the edit when it prepares its next block.
template <class Change>
void harm_edit(FxChain& chain, Change&& change) {
  change(*chain.params);
  core::resolve_fx_params(*chain.params, chain.params->resolved);
}

// Which of two candidate pitches dominates the last second.
bool louder(const std::vector<float>& x, double a, double b) {
  // Measuring only the last second leaves out the onset and whatever an earlier run left in the
  // chain, so a clip must last at least one second; one of 1.5 s is measured from 0.5 to 1.5.
  const double end = static_cast<double>(x.size()) / kRate;
  // The 20 dB margin means ten times the amplitude, so two pitches of similar strength fail
  // whichever way round they are passed.
  return testing::tone_db(x, a, end - 1.0, end) > testing::tone_db(x, b, end - 1.0, end) + 20.0;
}

// The same amount of 2 gives a different pitch depending on the key: 220 Hz rises two semitones to
// 246.94 Hz in the chromatic key, but three semitones to 261.63 Hz under the map. Each pitch is
// thus proof of which key was used.
TEST(FxChainHarm, ChainMapReachesTheHarmonizerOnBothPaths) {
  dsp::HarmonyMap map = dsp::new_harmony_map();
  const std::vector<float> rows = {0, 0, 2741, 0, 2741, 145};
  dsp::load_harmony_map(map, rows);
  for (const bool sample_path : {false, true}) {
    core::FxParams p = harm_record(1.0F, 2.0F);
    // The slot mix entry is all that differs between the two passes, and it is what selects the
    // per-sample path.
    if (sample_path) p.slot_mix = {{"harm", 0.999F}};
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    // The chain holds a plain pointer, so the map is declared outside the loop to outlive each
    // chain.
    chain->harmony_map = &map;
    const Stereo out = testing::run_chain(*chain, testing::tone(220.0F, 0.4F, 2.0));
    EXPECT_TRUE(testing::all_finite(out));
    EXPECT_TRUE(louder(out.l, 261.63, 246.94)) << (sample_path ? "per-sample path" : "block path");
    // No map: the settings' chromatic key.
    chain->harmony_map = nullptr;
    const Stereo plain = testing::run_chain(*chain, testing::tone(220.0F, 0.4F, 2.0));
    EXPECT_TRUE(louder(plain.l, 246.94, 261.63)) << (sample_path ? "per-sample path" : "block path");
  }
}

TEST(FxChainHarm, SettingsFollowTheRecordAndOffPasses) {
  auto chain = build_fx_chain(kRate, clone_fx_params(harm_record(0.0F, 3.0F)));
  const Stereo in = testing::tone(220.0F, 0.4F, 1.5);
  const Stereo out = testing::run_chain(*chain, in);
  // Key source 0 with amount 3 moves 220 Hz up three semitones, to 261.63 Hz.
  EXPECT_TRUE(louder(out.l, 261.63, 220.0));
  EXPECT_EQ(chain->harm.settings[dsp::harm_setting::enabled], 1.0F);
  harm_edit(*chain, [](core::FxParams& q) { q.harm_on = 0; });
  const Stereo off = testing::run_chain(*chain, in);
  // Exact equality also shows that no tail of the earlier harmonized run leaks into the bypassed
  // signal.
  EXPECT_EQ(off.l, in.l);
  EXPECT_EQ(chain->harm.settings[dsp::harm_setting::enabled], 0.0F);
}

TEST(FxChainHarm, SwitchedOnAgainEmptiesHeldNotesAndRing) {
  auto chain = build_fx_chain(kRate, clone_fx_params(harm_record(3.0F, 0.0F)));
  dsp::harm_midi_note(chain->harm.held_midi, 64, true);
  (void)testing::run_chain(*chain, testing::tone(220.0F, 0.4F, 0.3));
  EXPECT_EQ(chain->harm.held_midi.count, 1U) << "the first block resets nothing";
  // At least one block must run while the switch is off. Turning it off and on between two blocks
  // would leave the chain no change to notice, and so no reset.
  harm_edit(*chain, [](core::FxParams& q) { q.harm_on = 0; });
  (void)testing::run_chain(*chain, testing::tone(220.0F, 0.4F, 0.01));
  harm_edit(*chain, [](core::FxParams& q) { q.harm_on = 1; });
  FxBlockContext context;
  // Preparing without processing exposes the reset itself: a processed block could already have
  // written to the ring again.
  prepare_fx_chain(context, *chain, *chain->params, kRate);
  EXPECT_EQ(chain->harm.held_midi.count, 0U);
  EXPECT_EQ(chain->harm.write_count, 0U);
}

TEST(FxChainHarm, BadRecordValuesNeverReachTheAudio) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kHuge = std::numeric_limits<float>::max();
  // The two largest finite values matter as well as NaN and the infinities: they pass a finiteness
  // test, yet merely doubling one overflows to infinity.
  for (const float bad : {kNan, kInf, -kInf, kHuge, -kHuge}) {
    core::FxParams p = testing::all_off();
    p.harm_on = 1;
    // Both switches stay at a valid 1 so that the bad settings meet running code rather than a
    // bypass.
    p.harm_vocOn = 1;
    p.harm_mix = p.harm_dry = p.harm_keySource = p.harm_root = p.harm_scaleMask = p.harm_range = bad;
    p.harm_glide = p.harm_duck = p.harm_hyst = p.harm_vocMode = p.harm_vocLevel = p.harm_vocCarrier = bad;
    p.harm_vocNote = p.harm_vocBands = p.harm_vocShift = p.harm_vocSib = p.harm_vocAtt = p.harm_vocRel = bad;
    p.harm_formant = p.harm_output = p.harm_snap = p.harm_tune = bad;
    p.harm_v1_kind = p.harm_v1_amount = p.harm_v1_level = p.harm_v1_pan = p.harm_v1_detune = bad;
    p.harm_v1_delay = p.harm_v1_attack = p.harm_v1_release = p.harm_v1_lfoRate = p.harm_v1_lfoDepth = bad;
    p.harm_v1_lfoTarget = p.harm_v8_amount = p.harm_v8_level = bad;
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    const Stereo out = testing::run_chain(*chain, testing::tone(196.0F, 0.5F, 0.5));
    EXPECT_TRUE(testing::all_finite(out)) << bad;
  }
}

TEST(FxChainHarm, RunsUnderTheRealTimeGuard) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  dsp::HarmonyMap map = dsp::new_harmony_map();
  dsp::load_harmony_map(map, std::vector<float>{0, 0, 2741, 0, 2741, 145});
  auto chain = build_fx_chain(kRate, clone_fx_params(testing::all_off()));
  chain->harmony_map = &map;
  core::FxParams on = harm_record(2.0F, 2.0F);
  on.harm_formant = 1.0F;
  on.harm_tune = 0.5F;
  on.harm_vocOn = 1;
  on.harm_vocBands = 32.0F;
  on.harm_v2_level = on.harm_v3_level = on.harm_v4_level = on.harm_v5_level = -6.0F;
  on.harm_v6_level = on.harm_v7_level = on.harm_v8_level = -6.0F;
  on.slot_mix = {{"harm", 0.8F}};
  // Cloning allocates, so each record is made before the guard begins. They build on one another:
  // this one has the slot mix, the next changes the vocoder mode and drops the mix, and the last
  // two differ only in the switch.
  auto first = make_owned<core::FxParams>(clone_fx_params(on));
  on.harm_vocMode = 1.0F;
  on.slot_mix.clear();
  auto lpc = make_owned<core::FxParams>(clone_fx_params(on));
  on.harm_on = 0;
  auto off = make_owned<core::FxParams>(clone_fx_params(on));
  on.harm_on = 1;
  auto again = make_owned<core::FxParams>(clone_fx_params(on));
  const Stereo in = testing::tone(196.0F, 0.4F, 0.2);
  std::vector<float> l(kBlock), r(kBlock);
  const auto blocks = [&](int count) {
    for (int b = 0; b < count; ++b) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        // Processing overwrites the buffers, so they are refilled for each block; the modulo wraps
        // round when the tone runs out.
        l[i] = in.l[(b * kBlock + i) % in.l.size()];
        r[i] = in.r[(b * kBlock + i) % in.r.size()];
      }
      process_fx_chain(*chain, l, r, *chain->params, kRate);
    }
  };
  {
    RtGuardScope guard;
    // Starting with everything off makes the first install a real switch-on inside the guard.
    blocks(2);
    // Installing swaps the records, so the previous one comes back in `first` and is freed only
    // after the guard has ended.
    install_fx_params_in_chain(*chain, first);
    blocks(40);
    dsp::harm_midi_note(chain->harm.held_midi, 64, true);
    install_fx_params_in_chain(*chain, lpc);
    blocks(40);
    install_fx_params_in_chain(*chain, off);
    // These blocks let the chain see the switch off, so the next install takes the reset path with
    // a note still held.
    blocks(2);
    install_fx_params_in_chain(*chain, again);
    blocks(20);
    collect_fx_readouts(*chain, *chain->params);
  }
  // Checked outside the guard, where the test framework may allocate; `l` still holds the last
  // block processed.
  for (const float v : l) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace kv::audio
