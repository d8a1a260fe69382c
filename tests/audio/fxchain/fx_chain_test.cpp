// Preparation and dispatch rules of the effect chain: when the EQ is
// rebuilt, how gain-match slots and routing entries are assigned, what a
// switch-on resets, the gain stage's 0.1 dB steps and the gain match's
// limits.
#include "audio/fxchain/fx_chain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chain_rig.hpp"

namespace kv::audio {
namespace {

using core::FxKind;
using testing::kBlock;
using testing::kRate;

// Checks a chain through its open state: a record starts from the all-off one, goes into
// build_fx_chain as a clone, and after a preparation or some blocks the tests read bands, slots,
// mixes, modes and readouts. Later changes go into the record the chain holds, through
// fx_chain_edit, and show only after the next prepare. The gain-step test alone needs no chain and
// drives a bare GainStage. at() turns a kind into the index that the per-kind arrays share.
constexpr std::size_t at(FxKind k) { return static_cast<std::size_t>(k); }

// Changes the chain's record and resolves it again, as the server does for
// every copy it sends.
template <class Change>
void fx_chain_edit(FxChain& chain, Change&& change) {
  // The edit comes first because the resolved part is derived from the record; resolving before it
  // would leave the old values there.
  change(*chain.params);
  core::resolve_fx_params(*chain.params, chain.params->resolved);
}

void prepare(FxChain& chain) {
  // The context is thrown away after each call, so whatever a test sees afterwards was kept in the
  // chain itself.
  FxBlockContext context;
  prepare_fx_chain(context, chain, *chain.params, kRate);
}

void run_silence(FxChain& chain, std::size_t blocks) {
  std::vector<float> l(kBlock, 0.0F), r(kBlock, 0.0F);
  // l and r are reused without refilling, so each block after the first gets the chain's own
  // output as its input.
  for (std::size_t b = 0; b < blocks; ++b) process_fx_chain(chain, l, r, *chain.params, kRate);
}

core::FxParams with_bell(float freq, float gain) {
  core::FxParams p = testing::all_off();
  // The EQ has two switches, eq_on in the record and on inside its state; both are set so that
  // neither holds the band back.
  p.eq_on = 1;
  core::EqState eq;
  eq.on = true;
  eq.bands.push_back(core::EqBand{.freq = freq, .gain = gain});
  p.eq_state = eq;
  return p;
}

TEST(FxChainPrepare, EqRebuildsOnlyWhenTheChecksumMoves) {
  struct Case {
    const char* what;
    float freq;
    float gain;
    // In the first case this stays at 1000 Hz although the record says 1977: the frequency rises
    // by 977 and the gain falls by 1, the checksum comes out the same, and the old band is kept.
    float expect_freq;  // the runtime band after preparation
  };
  const Case cases[] = {
      {"977 Hz up with 1 dB down cancels in the checksum", 1977.0F, -1.0F, 1000.0F},
      {"a frequency change alone rebuilds", 1977.0F, 0.0F, 1977.0F},
      {"a gain change alone rebuilds", 1000.0F, 3.0F, 1000.0F},
  };
  for (const Case& c : cases) {
    auto chain = build_fx_chain(kRate, clone_fx_params(with_bell(1000.0F, 0.0F)));
    prepare(*chain);
    // Fixes the starting point, so that 1000 Hz after the edit means a band that was kept and not
    // one that was never built.
    ASSERT_EQ(chain->eq.bands[0].freq, 1000.0F);
    fx_chain_edit(*chain, [&](core::FxParams& p) {
      p.eq_state->bands[0].freq = c.freq;
      p.eq_state->bands[0].gain = c.gain;
    });
    prepare(*chain);
    EXPECT_EQ(chain->eq.bands[0].freq, c.expect_freq) << c.what;
  }
  // The gain of the third case arrived with the rebuild.
  auto chain = build_fx_chain(kRate, clone_fx_params(with_bell(1000.0F, 0.0F)));
  prepare(*chain);
  // In the table's third case the frequency is 1000 Hz with or without a rebuild, so only the
  // runtime gain can show that one took place.
  fx_chain_edit(*chain, [](core::FxParams& p) { p.eq_state->bands[0].gain = 3.0F; });
  prepare(*chain);
  EXPECT_EQ(chain->eq.bands[0].gain, 3.0F);
}

TEST(FxChainPrepare, GainMatchSlotsFollowTheStageList) {
  struct Case {
    std::vector<std::string> stages;
    // Slots are handed out in list order without gaps: "dist" gets none, so "sat" takes slot 0 and
    // "comp" slot 1. "trim" stands for the gain kind, and names that match no kind use up no slot.
    std::vector<FxKind> expect;  // kinds holding slots 0, 1, ...
  };
  const Case cases[] = {
      {{"comp", "sat", "gain", "notch", "preamp"}, {FxKind::comp, FxKind::sat, FxKind::gain, FxKind::notch}},
      {{"dist", "sat", "comp"}, {FxKind::sat, FxKind::comp}},
      {{"nope", "plugin:x", "trim"}, {FxKind::gain}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    core::FxParams p = testing::all_off();
    p.auto_gain_stages = c.stages;
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    prepare(*chain);
    std::size_t with_slot = 0;
    // Counting over all kinds also catches a slot given to a kind that the list doesn't name.
    for (std::size_t k = 0; k < kFxKinds; ++k) with_slot += chain->slot_of[k] != kNoSlot ? 1 : 0;
    EXPECT_EQ(with_slot, c.expect.size()) << ::testing::PrintToString(c.stages);
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      // slot_of and slot_owner are inverse maps and must agree, or a kind would work with another
      // kind's trim.
      EXPECT_EQ(chain->slot_of[at(c.expect[i])], i) << ::testing::PrintToString(c.stages);
      EXPECT_EQ(chain->slot_owner[i], at(c.expect[i]));
    }
    EXPECT_EQ(chain->gain_match_active, !c.expect.empty());
  }
}

TEST(FxChainPrepare, SlotMovingToAnotherKindRestartsFromItsStoredTrim) {
  core::FxParams p = testing::all_off();
  p.auto_gain_stages = {"comp", "gain"};
  // 30 dB lies above the 24 dB limit, so the clamp shows in the value that reaches the slot.
  p.auto_gain_trims = {{"gain", 30.0F}};
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  prepare(*chain);
  EXPECT_EQ(chain->slots[1].trim_db, 24.0F);  // stored trims are clamped
  chain->slots[0].trim_db = 5.0F;            // comp's slot has adapted
  // With "comp" gone, gain moves from slot 1 to slot 0, where comp's 5 dB still stands. The slot
  // has to reload gain's stored trim, or gain would start from comp's value.
  fx_chain_edit(*chain, [](core::FxParams& q) { q.auto_gain_stages = {"gain"}; });
  prepare(*chain);
  EXPECT_EQ(chain->slot_of[at(FxKind::gain)], 0);
  EXPECT_EQ(chain->slots[0].trim_db, 24.0F);
  // The linear gain must be renewed along with the trim: 10^(24/20) is about 15.85.
  EXPECT_NEAR(chain->slots[0].gain, std::pow(10.0F, 24.0F / 20.0F), 1e-3F);
  // The slot left behind has no owner any more.
  EXPECT_EQ(chain->slot_owner[1], kNoSlot);
}

TEST(FxChainPrepare, MixAndModeEntriesAreBoundedAndUnknownNamesSkipped) {
  core::FxParams p = testing::all_off();
  // Mixes are held to 0..1, so -0.5 becomes 0 and 1.5 becomes 1. A NaN passes through a plain
  // clamp, as every comparison with it is false; here it ends as 1.
  p.slot_mix = {{"comp", -0.5F}, {"sat", 1.5F}, {"eq", std::nanf("")}, {"nope", 0.2F}, {"gain", 0.25F}};
  // A mode above the top value is brought down to it, 7 to 3, while 0 stays as it is.
  p.slot_mode = {{"notch", 7}, {"maximizer", 0}, {"nope", 2}};
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  prepare(*chain);
  EXPECT_EQ(chain->mix[at(FxKind::comp)], 0.0F);
  EXPECT_EQ(chain->mix[at(FxKind::sat)], 1.0F);
  EXPECT_EQ(chain->mix[at(FxKind::eq)], 1.0F);
  EXPECT_EQ(chain->mix[at(FxKind::gain)], 0.25F);
  EXPECT_EQ(chain->mode[at(FxKind::notch)], 3);
  EXPECT_EQ(chain->mode[at(FxKind::maximizer)], 0);
  EXPECT_TRUE(chain->routing_active);
  // An off kind with a stereo mode stays in the run; one with only a mix does not.
  EXPECT_EQ(chain->active[at(FxKind::notch)], 1);
  EXPECT_EQ(chain->active[at(FxKind::comp)], 0);
}

TEST(FxChainPrepare, SwitchOnResetsAfterTheFirstBlockOnly) {
  core::FxParams p = testing::all_off();
  p.comp_on = 1;
  p.gain_on = 1;
  p.gain_gain = -6.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  chain->comp.gain_reduction = 7.0;  // stands for state a running comp holds
  prepare(*chain);
  EXPECT_EQ(chain->comp.gain_reduction, 7.0) << "the first block resets nothing";
  run_silence(*chain, 10);
  // Taken before the switch-off, for an exact comparison at the end; no audio runs in between that
  // could move the smoothed gain.
  const float gain_before = chain->gain.current;
  fx_chain_edit(*chain, [](core::FxParams& q) { q.comp_on = q.gain_on = 0; });
  // The off state needs a preparation of its own. With both edits before a single prepare, the
  // chain would see no change from off to on.
  prepare(*chain);
  // Set again because the silent blocks ran the comp and may have changed the value.
  chain->comp.gain_reduction = 7.0;
  fx_chain_edit(*chain, [](core::FxParams& q) { q.comp_on = q.gain_on = 1; });
  prepare(*chain);
  EXPECT_EQ(chain->comp.gain_reduction, 0.0) << "a comp switched on again starts fresh";
  EXPECT_EQ(chain->gain.current, gain_before) << "the gain kind keeps its smoothed gain";
}

TEST(FxChainPrepare, MonoBassCoefficientIsClampedAndOffAtZero) {
  struct Case {
    float hz;
    // The coefficient is exp(-2 pi f / rate): 100 Hz at 48 kHz gives about 0.987. The frequency is
    // held to 0.49 of the rate, so 1e9 Hz gives about 0.046. Zero, negative and NaN frequencies
    // give 0, which means off.
    float expect;
  };
  const Case cases[] = {
      {0.0F, 0.0F},
      {-50.0F, 0.0F},
      {std::nanf(""), 0.0F},
      {100.0F, std::exp(-2.0F * std::numbers::pi_v<float> * 100.0F / kRate)},
      {1e9F, std::exp(-2.0F * std::numbers::pi_v<float> * 0.49F)},
  };
  for (const Case& c : cases) {
    core::FxParams p = testing::all_off();
    p.mono_bass_hz = c.hz;
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    prepare(*chain);
    EXPECT_NEAR(chain->mono_coeff, c.expect, 1e-6F) << c.hz;
  }
}

TEST(FxChainDispatch, InputGainFollowsTenthsOfADecibel) {
  struct Case {
    float from;
    float to;
    bool moves;
  };
  // Tenths are cut toward zero, not rounded: 3.04 and 3.06 both count as 3.0, though rounding
  // would part them, while 3.09 and 3.11 fall on either side of 3.1. Likewise -0.05 and 0.05 both
  // become 0.
  const Case cases[] = {{3.04F, 3.06F, false}, {3.09F, 3.11F, true}, {-0.05F, 0.05F, false}, {0.0F, -0.1F, true}};
  for (const Case& c : cases) {
    dsp::GainStage g;
    (void)dsp::step_gain_stage(g, c.from, kRate);
    // The target is compared, not the smoothed gain, which may still be on its way.
    const float target = g.target;
    (void)dsp::step_gain_stage(g, c.to, kRate);
    EXPECT_EQ(g.target != target, c.moves) << c.from << " -> " << c.to;
  }
}

// A kind 30 dB quieter than its input is matched, but by at most 24 dB.
TEST(FxChainDispatch, GainMatchConvergesToItsLimit) {
  core::FxParams p = testing::all_off();
  p.gain_on = 1;
  p.gain_gain = -30.0F;  // past the key's range, as a record can hold it
  p.auto_gain_stages = {"gain"};
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  const testing::Stereo in = testing::tone(1000.0F, 0.5F, 12.0);
  const testing::Stereo out = testing::run_chain(*chain, in);
  // The trim stops moving once within 0.3 dB of its goal.
  EXPECT_NEAR(chain->slots[0].trim_db, 24.0F, 0.3F);
  // The tolerance above would let the trim pass 24 dB by a little; this holds it to the limit.
  EXPECT_LE(chain->slots[0].trim_db, 24.0F);
  EXPECT_EQ(chain->readouts[at(FxKind::gain)], chain->slots[0].trim_db);
  EXPECT_EQ(chain->readouts[at(FxKind::comp)], kNoGainMatch);
  // -30 dB of gain plus at most 24 dB of trim leaves -6 dB. Only the last second is measured,
  // after the trim has settled, and 0.35 leaves room for the 0.3 dB in which it rests.
  EXPECT_NEAR(testing::rms_db(out.l, 11.0, 12.0) - testing::rms_db(in.l, 11.0, 12.0), -6.0, 0.35);
}

TEST(FxChainDispatch, QuietInputDoesNotMoveTheTrim) {
  core::FxParams p = testing::all_off();
  p.gain_on = 1;
  p.gain_gain = -12.0F;
  p.auto_gain_stages = {"gain"};
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  (void)testing::run_chain(*chain, testing::tone(1000.0F, 0.0005F, 3.0));  // about -69 dB
  // The -12 dB gain would call for a trim upward, but input this quiet must not adapt it, so it
  // stays at exactly 0.
  EXPECT_EQ(chain->slots[0].trim_db, 0.0F);
}

TEST(FxChainDispatch, ShortSideChainBuffersReadAsSilence) {
  core::FxParams p = testing::all_off();
  p.comp_on = 1;
  p.comp_sc_ext = 1;
  p.comp_threshold = -40.0F;
  p.comp_ratio = 10.0F;
  // No attack time, so the 16 loud key samples can already bring on reduction before the key ends.
  p.comp_attack = 0.0F;
  auto run = [&](std::size_t sc_len) {
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    FxBlockContext ctx;
    std::vector<float> l(kBlock, 0.3F), r(kBlock, 0.3F);
    // The key is loud where it exists; a heap block of exactly sc_len lets
    // the sanitizer see any read past it.
    std::vector<float> sc(sc_len, 0.9F);
    for (int b = 0; b < 4; ++b) {
      prepare_fx_chain(ctx, *chain, *chain->params, kRate);
      // l and r are processed in place and not refilled, so each pass compresses the result of the
      // last one. The reference run below does the same, which keeps the two comparable.
      fx_dispatch_block(*chain, FxKind::comp, l, r, sc, sc, true, *chain->params, ctx, kRate);
    }
    return l;
  };
  const std::vector<float> short_key = run(16);
  std::vector<float> padded_expect;
  {
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    FxBlockContext ctx;
    std::vector<float> l(kBlock, 0.3F), r(kBlock, 0.3F);
    std::vector<float> sc(kBlock, 0.0F);
    // The reference key spells out the rule: the same 16 loud samples, then zeros up to the block
    // length.
    std::fill_n(sc.begin(), 16, 0.9F);
    for (int b = 0; b < 4; ++b) {
      prepare_fx_chain(ctx, *chain, *chain->params, kRate);
      fx_dispatch_block(*chain, FxKind::comp, l, r, sc, sc, true, *chain->params, ctx, kRate);
    }
    padded_expect = l;
  }
  EXPECT_EQ(short_key, padded_expect);
}

TEST(FxChainReadouts, OffKindsReadMinusOneAndComprReadsItsReduction) {
  core::FxParams p = testing::all_off();
  p.comp_on = 1;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  chain->comp.gain_reduction = 4.5;
  // No block has run; the readouts are taken from the state as it stands, so the 4.5 set above
  // must come out unchanged.
  collect_fx_readouts(*chain, *chain->params);
  EXPECT_EQ(chain->telemetry[at(FxKind::comp)], 4.5F);
  for (std::size_t i = 0; i < kFxTelemetryValues; ++i) {
    // The loop covers the whole telemetry array, which the comp shares with values of other kinds.
    if (i != at(FxKind::comp)) {
      EXPECT_EQ(chain->telemetry[i], -1.0F) << i;
    }
  }
}

}  // namespace
}  // namespace kv::audio
