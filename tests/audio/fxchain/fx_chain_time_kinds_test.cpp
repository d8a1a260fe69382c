// The chain's delay, reverb, pitch, dynamics and leveler kinds: the echo at the exact
// delay once the time has glided from its construction value, a switch-on
// that starts from empty lines, the octave of the pitch kind, the dynamics
// readouts, record values no knob gives, and no allocation on the audio
// thread through build, change, switch-on, side-chain keying and the
// transport's tail clearing.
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

// Runs the chain with impulses, tones and noise and judges the sound as well as the state left in
// the processors. A test fills a record, builds a chain from its clone and plays signals through
// it; because the chain keeps its lines, glides and meters between runs, later runs on the same
// chain show what a new record or a tail reset does to them. Keyed tests call prepare_fx_chain and
// fx_dispatch_block themselves, since process_fx_chain takes no side-chain. time_impulse with an
// amplitude of 0 serves as plain silence.
Stereo time_impulse(double seconds, std::size_t at, float amp) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  Stereo s{std::vector<float>(n), std::vector<float>(n)};
  // The index isn't checked: at must be below seconds * kRate, so even a silent signal needs at
  // least one sample.
  s.l[at] = s.r[at] = amp;
  return s;
}

core::FxParams echo_params(std::uint8_t taps) {
  core::FxParams p = testing::all_off();
  p.delay_on = 1;
  p.delay_type = 0;
  p.delay_taps = taps;
  p.delay_time = 0.25F;
  // Without feedback each tap sounds once, so the expected output is a short list of single
  // samples.
  p.delay_feedback = 0.0F;
  // Full mix leaves no dry signal; the test below expects zero at the impulse's own position.
  p.delay_mix = 1.0F;
  return p;
}

TEST(FxChainTimeKinds, DelayEchoesAtTheExactTimeAfterItsGlide) {
  struct Case {
    std::uint8_t taps;
    // Pairs of offset in samples and amplitude. 0.25 s at 48 kHz is 12000 samples, and three taps
    // fall on its thirds. Their weights go as 1, 1/2 and 1/3, divided by their sum 11/6, which
    // gives 6/11, 3/11 and 2/11, so together they carry the amplitude of the single echo.
    std::vector<std::pair<std::size_t, double>> echoes;
  } const cases[] = {
      {1, {{12000, 0.5}}},
      {3, {{4000, 0.5 * 6.0 / 11.0}, {8000, 0.5 * 3.0 / 11.0}, {12000, 0.5 * 2.0 / 11.0}}},
  };
  for (const Case& c : cases) {
    auto chain = build_fx_chain(kRate, clone_fx_params(echo_params(c.taps)));
    // One second for the time to glide from 0.3 s to 0.25 s.
    (void)testing::run_chain(*chain, time_impulse(1.0, 0, 0.0F));
    // The same chain goes on, as a new one would start its glide over again.
    const Stereo out = testing::run_chain(*chain, time_impulse(0.5, 1000, 0.5F));
    std::vector<double> want(out.l.size(), 0.0);
    // Positions count from the impulse at sample 1000, so the single echo lands at 13000 of 24000
    // samples.
    for (const auto& [at, amp] : c.echoes) want[1000 + at] = amp;
    // Every sample is compared, not just the echoes, so a dry leak or a stray repeat fails too.
    for (std::size_t i = 0; i < out.l.size(); ++i) {
      ASSERT_NEAR(out.l[i], want[i], 1e-6) << "taps " << int(c.taps) << " sample " << i;
      ASSERT_NEAR(out.r[i], want[i], 1e-6) << "taps " << int(c.taps) << " sample " << i;
    }
  }
}

TEST(FxChainTimeKinds, SwitchingOnAgainStartsFromEmptyLines) {
  core::FxParams on = echo_params(1);
  on.reverb_on = 1;
  on.reverb_mix = 0.5F;
  auto chain = build_fx_chain(kRate, clone_fx_params(on));
  (void)testing::run_chain(*chain, time_impulse(0.2, 0, 0.9F));  // echo and tail still pending
  core::FxParams off = on;
  // Only the two switches differ from the first record, so nothing but the off and on again can
  // account for the lines being empty.
  off.delay_on = off.reverb_on = 0;
  *chain->params = clone_fx_params(off);
  (void)testing::run_chain(*chain, time_impulse(0.01, 0, 0.0F));
  *chain->params = clone_fx_params(on);
  // One second of silence is longer than the delay, so an echo left in the line would come out
  // within it. The comparison is with exact zero, since even a faint rest means that old audio
  // survived.
  const Stereo out = testing::run_chain(*chain, time_impulse(1.0, 0, 0.0F));
  for (const float v : out.l) ASSERT_EQ(v, 0.0F);
}

TEST(FxChainTimeKinds, TailClearingEmptiesDelayAndReverb) {
  core::FxParams p = echo_params(1);
  // High feedback keeps the echo going round, so without the reset the silent run would plainly
  // carry sound.
  p.delay_feedback = 0.9F;
  p.reverb_on = 1;
  p.reverb_decay = 1.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  (void)testing::run_chain(*chain, time_impulse(0.5, 0, 0.9F));
  // Both kinds stay on here; the reset has to empty the lines by itself, with no switch-on to
  // help.
  reset_fx_chain_tails_rt(*chain);
  const Stereo out = testing::run_chain(*chain, time_impulse(1.0, 0, 0.0F));
  for (const float v : out.l) ASSERT_EQ(v, 0.0F);
}

TEST(FxChainTimeKinds, PitchKindShiftsAnOctaveUp) {
  core::FxParams p = testing::all_off();
  p.pitch_on = 1;
  // Twelve semitones are a ratio of 2, so the 200 Hz tone has to come out at 400 Hz.
  p.pitch_semitones = 12.0F;
  p.pitch_mix = 1.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  const Stereo out = testing::run_chain(*chain, testing::tone(200.0F, 0.5F, 1.5));
  // The first half second is left out, so the start of the shifter doesn't count in the level.
  const double at400 = testing::tone_db(out.l, 400.0, 0.5, 1.5);
  EXPECT_GT(at400, -10.0);
  EXPECT_GT(at400 - testing::tone_db(out.l, 200.0, 0.5, 1.5), 20.0);
  // The neighbours show that the peak sits on 400 Hz: 1 Hz there is only about 4 cents, so a
  // slightly wrong ratio shows up, and 380 and 420 catch energy spread further out.
  for (const double f : {399.0, 401.0, 380.0, 420.0}) {
    EXPECT_GT(at400, testing::tone_db(out.l, f, 0.5, 1.5)) << f;
  }
}

// Every float these kinds read, at values no knob gives: the output stays
// finite, and the next good value takes effect.
TEST(FxChainTimeKinds, NoRecordValueMakesTheOutputNonFinite) {
  // 1e38 is finite and so passes a check for NaN and infinity, yet its square overflows a float.
  // Values like it need a range limit.
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 1e38F, -1e38F};
  using M = float core::FxParams::*;
  // Pointers to members let one loop set each field in turn. The list is kept by hand: a new float
  // key is covered only once it's added here, and a failure names the field by its index in this
  // list.
  const M members[] = {
      &core::FxParams::delay_time,       &core::FxParams::delay_feedback, &core::FxParams::delay_mix,
      &core::FxParams::delay_tone,       &core::FxParams::delay_width,    &core::FxParams::delay_wow,
      &core::FxParams::delay_flutter,    &core::FxParams::delay_saturation, &core::FxParams::delay_spread,
      &core::FxParams::delay_duck,       &core::FxParams::delay_pitch,    &core::FxParams::delay_hold,
      &core::FxParams::reverb_size,      &core::FxParams::reverb_decay,   &core::FxParams::reverb_mix,
      &core::FxParams::reverb_predelay,  &core::FxParams::reverb_damp,    &core::FxParams::reverb_width,
      &core::FxParams::reverb_diffusion, &core::FxParams::reverb_mod_rate, &core::FxParams::reverb_mod_depth,
      &core::FxParams::reverb_shimmer,   &core::FxParams::reverb_low_cut, &core::FxParams::reverb_gatetime,
      &core::FxParams::reverb_bass_mult, &core::FxParams::reverb_early,   &core::FxParams::reverb_duck,
      &core::FxParams::reverb_freeze,    &core::FxParams::reverb_bloom,   &core::FxParams::pitch_semitones,
      &core::FxParams::pitch_mix,        &core::FxParams::pitch_window,
      &core::FxParams::gate_threshold,   &core::FxParams::gate_attack,    &core::FxParams::gate_hold,
      &core::FxParams::gate_release,     &core::FxParams::gate_range,     &core::FxParams::gate_mix,
      &core::FxParams::expander_threshold, &core::FxParams::expander_ratio, &core::FxParams::expander_range,
      &core::FxParams::expander_attack,  &core::FxParams::expander_release, &core::FxParams::expander_mix,
      &core::FxParams::deesser_freq,     &core::FxParams::deesser_threshold, &core::FxParams::deesser_range,
      &core::FxParams::deesser_mix,      &core::FxParams::transient_attack, &core::FxParams::transient_sustain,
      &core::FxParams::transient_sensitivity, &core::FxParams::transient_mix, &core::FxParams::subenh_freq,
      &core::FxParams::subenh_drive,     &core::FxParams::subenh_amount,  &core::FxParams::subenh_mix,
      &core::FxParams::subboost_freq,    &core::FxParams::subboost_amount, &core::FxParams::subboost_weight,
      &core::FxParams::subboost_blend,   &core::FxParams::subboost_harmonics,
      &core::FxParams::leveler_target,   &core::FxParams::leveler_speed,  &core::FxParams::leveler_range,
      &core::FxParams::leveler_input_gain, &core::FxParams::leveler_tolerance, &core::FxParams::leveler_levels,
      &core::FxParams::leveler_spread,   &core::FxParams::leveler_sc_offset,
  };
  core::FxParams base = testing::all_off();
  // All these kinds run at once, so that each listed field is set on a record whose kind is
  // switched on.
  base.delay_on = base.reverb_on = base.pitch_on = 1;
  base.gate_on = base.expander_on = base.deesser_on = base.transient_on = base.subenh_on = base.subboost_on = 1;
  base.leveler_on = 1;
  base.gate_threshold = -80.0F;  // open for the level check below
  base.subboost_amount = 0.5F;
  base.delay_type = 6;  // reverse: every delay key is read
  base.reverb_shimmer = 0.5F;
  // Full-scale noise.
  Stereo noise{std::vector<float>(4800), std::vector<float>(4800)};
  std::uint32_t seed = 3;
  for (std::size_t i = 0; i < noise.l.size(); ++i) {
    // A fixed seed and unsigned arithmetic, which wraps at 2^32, give the same noise on every run.
    // Dividing by 2^31 and taking off 1 maps the whole range to -1..1.
    seed = seed * 1664525U + 1013904223U;
    noise.l[i] = static_cast<float>(seed) / 2147483648.0F - 1.0F;
    // The right channel is the left one inverted: the sum of the two is silent and their
    // difference at its largest.
    noise.r[i] = -noise.l[i];
  }
  for (std::size_t m = 0; m < std::size(members); ++m) {
    for (const float v : bad) {
      // One bad field at a time on a good record, with a new chain for each, so a failure points
      // to a single value.
      core::FxParams p = base;
      p.*members[m] = v;
      auto chain = build_fx_chain(kRate, clone_fx_params(p));
      const Stereo out = testing::run_chain(*chain, noise);
      ASSERT_TRUE(testing::all_finite(out)) << "member " << m << " at " << v;
      *chain->params = clone_fx_params(base);
      // The same chain goes on with the good record. A NaN caught in a filter, smoother or delay
      // line would feed itself and still be there.
      const Stereo after = testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.3));
      ASSERT_TRUE(testing::all_finite(after)) << "member " << m << " at " << v;
      // Silence is finite as well, so the level is checked too; a chain left mute by the bad value
      // fails here.
      EXPECT_GT(testing::rms_db(after.l, 0.2, 0.3), -40.0) << "member " << m << " at " << v;
    }
  }
}

TEST(FxChainTimeKinds, RunWithoutAllocatingOnTheAudioThread) {
  // Without the guard compiled in, the test would pass and prove nothing, so it's skipped.
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  auto chain = build_fx_chain(kRate, clone_fx_params(testing::all_off()));
  // All records are cloned before the guard begins, because cloning may allocate. The vector also
  // outlives the guarded block, so whatever its handles still hold is freed outside it.
  std::vector<Owned<core::FxParams>> records;
  for (std::uint8_t type = 0; type <= 9; ++type) {
    core::FxParams q = testing::all_off();
    q.delay_on = q.reverb_on = q.pitch_on = 1;
    q.gate_on = q.expander_on = q.deesser_on = q.transient_on = q.subenh_on = q.subboost_on = 1;
    q.gate_sc_ext = 1;
    q.leveler_on = 1;
    q.leveler_sc_ext = 1;
    // Steps through 1, 2, 3, 4 and round again, so the ladder changes its length between records.
    q.leveler_levels = static_cast<float>(1 + type % 4);
    q.subboost_amount = 0.5F;
    q.subenh_mode = type % 2;
    q.expander_mode = type % 2;
    q.deesser_mode = type % 2;
    // The loop runs to 9 for the reverb types; the delay is taken only to 8, so the last round
    // goes back to its type 0.
    q.delay_type = type <= 8 ? type : 0;
    q.reverb_type = type;
    q.reverb_shimmer = type == 9 ? 1.0F : 0.0F;
    q.pitch_semitones = static_cast<float>(type) - 4.0F;
    records.push_back(make_owned<core::FxParams>(clone_fx_params(q)));
    // Each record is followed by its twin with these kinds off, so every type in the loop arrives
    // by a fresh switch-on and not just as a change of settings.
    core::FxParams off = q;
    off.delay_on = off.reverb_on = off.pitch_on = 0;
    off.gate_on = off.expander_on = off.deesser_on = off.transient_on = off.subenh_on = off.subboost_on = 0;
    off.leveler_on = 0;
    records.push_back(make_owned<core::FxParams>(clone_fx_params(off)));
  }
  std::vector<float> l(128, 0.25F), r(128, -0.25F), key_l(128, 0.5F), key_r(128, 0.5F);
  // One block the way a strip with a side-chain source runs it.
  const auto keyed = [&](bool sidechain) {
    FxBlockContext context;
    prepare_fx_chain(context, *chain, *chain->params, kRate);
    for (const core::FxKind k : chain->order) {
      // Inactive kinds are passed over by the caller; the loop follows the chain's own order.
      if (chain->active[static_cast<std::size_t>(k)] == 0) continue;
      fx_dispatch_block(*chain, k, l, r, key_l, key_r, sidechain, *chain->params, context, kRate);
    }
    collect_fx_readouts(*chain, *chain->params);
  };
  {
    // The guard covers only this block. The checks on the samples come after it, as a failing
    // expectation builds a message and so allocates.
    RtGuardScope guard;
    process_fx_chain(*chain, l, r, *chain->params, kRate);  // after build, all off
    for (Owned<core::FxParams>& next : records) {
      install_fx_params_in_chain(*chain, next);  // switch-on or off, and every parameter change
      process_fx_chain(*chain, l, r, *chain->params, kRate);
      // Each record runs without a key, with one, and with the key buffers present but not in use,
      // so changes between these are covered as well.
      keyed(true);
      keyed(false);
      reset_fx_chain_tails_rt(*chain);
      // One more block after the reset, so that running on from cleared lines is also under the
      // guard.
      process_fx_chain(*chain, l, r, *chain->params, kRate);
    }
  }
  for (const float v : l) EXPECT_TRUE(std::isfinite(v));
}

// The leveler kind: its settings reach the processor, a keyed strip hands it
// the side-chain only with "leveler.sc_ext" set, and switching it on again
// starts from the target.
TEST(FxChainTimeKinds, LevelerRidesTheGainAndFollowsItsKeyOnlyWhenAsked) {
  core::FxParams p = testing::all_off();
  p.leveler_on = 1;
  p.leveler_target = -14.0F;
  p.leveler_levels = 3.0F;
  // Three levels 6 dB apart, with the target on top: -14 - 2 * 6 = -26, then -20 and -14.
  p.leveler_spread = 6.0F;
  p.leveler_input_gain = 2.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  // A 1 kHz tone near -31 LUFS: far under the ladder's lowest step (-26).
  const Stereo quiet = testing::tone(1000.0F, 0.04F, 1.0);
  const Stereo out = testing::run_chain(*chain, quiet);
  const dsp::Leveler& lv = chain->leveler;
  EXPECT_EQ(lv.ladder[0], -26.0);
  EXPECT_EQ(lv.ladder[2], -14.0);
  EXPECT_EQ(lv.level_index, 0);
  // The gain stops 1.5 dB short of the chosen step. With a short-term reading of -31, for example,
  // it would be -26 + 31 - 1.5 = 3.5 dB.
  EXPECT_NEAR(lv.gain_db, -26.0 - lv.last_short_term - 1.5, 1e-9);
  // The output rises by the leveler's gain plus the 2 dB of input gain, measured over the last
  // tenth of a second.
  EXPECT_NEAR(testing::rms_db(out.l, 0.9, 1.0) - testing::rms_db(quiet.l, 0.9, 1.0), lv.gain_db + 2.0, 0.05);

  // Keyed blocks: the key reaches the side-chain meter only with sc_ext.
  const auto run_keyed = [&](FxChain& c, float key_amp) {
    const Stereo in = testing::tone(1000.0F, 0.04F, 0.5);
    const Stereo key = testing::tone(1000.0F, key_amp, 0.5);
    Stereo o = in;
    for (std::size_t at = 0; at < o.l.size(); at += testing::kBlock) {
      FxBlockContext context;
      prepare_fx_chain(context, c, *c.params, kRate);
      // The last block may be shorter than kBlock; without the limit the spans would run past the
      // end of the vectors.
      const std::size_t n = std::min(testing::kBlock, o.l.size() - at);
      // The leveler is dispatched alone, with the side-chain flag always true, so only the
      // record's sc_ext decides whether the key is used.
      fx_dispatch_block(c, core::FxKind::leveler, std::span<float>(o.l.data() + at, n),
                        std::span<float>(o.r.data() + at, n), std::span<const float>(key.l.data() + at, n),
                        std::span<const float>(key.r.data() + at, n), true, *c.params, context, kRate);
    }
  };
  auto plain = build_fx_chain(kRate, clone_fx_params(p));
  run_keyed(*plain, 0.5F);
  // Not one key sample reached the meter, loud as the key was.
  EXPECT_EQ(plain->leveler.sc_meter.ring_fill, 0U);
  p.leveler_sc_ext = 1;
  // With no offset the key's own loudness becomes the top of the ladder, in place of the -14
  // target.
  p.leveler_sc_offset = 0.0F;
  auto keyed = build_fx_chain(kRate, clone_fx_params(p));
  run_keyed(*keyed, 0.1F);  // about -23 LUFS
  ASSERT_TRUE(keyed->leveler.sc_valid);
  EXPECT_NEAR(keyed->leveler.ladder[2], keyed->leveler.sc_reference, 1e-12);
  EXPECT_NEAR(keyed->leveler.ladder[2], -23.0, 0.1);

  // Off, then on again: a fresh start from the target.
  *keyed->params = clone_fx_params(testing::all_off());
  (void)testing::run_chain(*keyed, quiet);
  // The side-chain is dropped together with the restart, so a reference left over from the key
  // would show in the ladder.
  p.leveler_sc_ext = 0;
  *keyed->params = clone_fx_params(p);
  (void)testing::run_chain(*keyed, testing::tone(1000.0F, 0.04F, 0.005));
  EXPECT_FALSE(keyed->leveler.sc_valid);
  // 5 ms is too short for a step to be chosen, so -1 is still the fresh state; the earlier index
  // would show here if the restart had kept it.
  EXPECT_EQ(keyed->leveler.level_index, -1);
  EXPECT_EQ(keyed->leveler.ladder[2], -14.0);
}

TEST(FxChainTimeKinds, DynamicsReadoutsWhileOnAndMinusOneWhileOff) {
  core::FxParams p = testing::all_off();
  p.gate_on = p.expander_on = p.deesser_on = p.transient_on = p.subenh_on = 1;
  p.gate_threshold = -10.0F;  // a quiet tone keeps the gate shut
  // The range caps the attenuation, so a fully shut gate reads 40, as a positive number.
  p.gate_range = -40.0F;
  p.expander_threshold = -10.0F;
  p.subenh_amount = 6.0F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  (void)testing::run_chain(*chain, testing::tone(80.0F, 0.05F, 0.5));
  // The readouts are collected by this call after the run, from the state the last block left.
  collect_fx_readouts(*chain, *chain->params);
  const FxTelemetry& t = chain->telemetry;
  EXPECT_NEAR(t[6], 40.0F, 1e-3F);  // gate attenuation
  // 0 means shut and -1 means off, so this value also shows that the gate is running.
  EXPECT_EQ(t[41], 0.0F);           // shut
  EXPECT_GT(t[23], 0.0F);           // expander
  // The de-esser and transient kinds may have nothing to do on an 80 Hz tone; the check is only
  // that they don't read as off.
  EXPECT_GE(t[22], 0.0F);           // de-esser
  EXPECT_GE(t[24], 0.0F);           // transient
  EXPECT_GT(t[25], 0.0F);           // sub enhancer meter
  *chain->params = clone_fx_params(testing::all_off());
  (void)testing::run_chain(*chain, testing::tone(80.0F, 0.05F, 0.01));
  collect_fx_readouts(*chain, *chain->params);
  // The same six places as above: each has to go back to -1 instead of holding its last reading.
  for (const std::size_t k : {6U, 22U, 23U, 24U, 25U, 41U}) EXPECT_EQ(chain->telemetry[k], -1.0F) << k;
}

}  // namespace
}  // namespace kv::audio
