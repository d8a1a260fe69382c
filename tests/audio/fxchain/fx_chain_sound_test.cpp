// What the chain's kinds do to real signals: the EQ's bell, routing and
// three-band form, the compressor's steady-state level and readout, per-kind
// mix and mid/side modes, and that no value a record can hold puts a
// non-finite sample out or makes the audio thread allocate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "chain_rig.hpp"
#include "dsp/eq/eq_band.hpp"

namespace kv::audio {
namespace {

using core::FxKind;
using testing::kRate;
using testing::Stereo;

// An EQ state with one band of Q 1 and the type left at the band's default. The state's own on
// flag is set here, apart from the eq_on switch of the record in eq_params.
core::EqState bell_state(float freq, float gain, std::string channel = "stereo") {
  core::EqState eq;
  eq.on = true;
  eq.bands.push_back(core::EqBand{.freq = freq, .gain = gain, .q = 1.0F, .channel = std::move(channel)});
  return eq;
}

// Everything but the EQ is off, so a difference between a chain's output and its input comes from
// the EQ alone.
core::FxParams eq_params(core::EqState eq) {
  core::FxParams p = testing::all_off();
  p.eq_on = 1;
  p.eq_state = std::move(eq);
  return p;
}

// L = -R exactly: a pure side signal.
Stereo side_signal(float freq, float amp, double seconds) {
  // Negation is exact in floating point, so L + R is exactly zero at each sample. The tests that
  // demand an untouched signal rely on this.
  Stereo s = testing::tone(freq, amp, seconds);
  for (std::size_t i = 0; i < s.l.size(); ++i) s.r[i] = -s.l[i];
  return s;
}

// The list must not be empty, since its first frequency is read unconditionally to start the sum.
// The amplitude applies to each tone rather than to the mix: three tones at 0.1 can peak near 0.3.
Stereo mix_of(std::initializer_list<float> freqs, float amp, double seconds) {
  Stereo sum = testing::tone(*freqs.begin(), amp, seconds);
  for (auto it = freqs.begin() + 1; it != freqs.end(); ++it) {
    const Stereo t = testing::tone(*it, amp, seconds);
    for (std::size_t i = 0; i < sum.l.size(); ++i) {
      sum.l[i] += t.l[i];
      sum.r[i] += t.r[i];
    }
  }
  return sum;
}

TEST(FxChainSound, BellAddsItsResponseToEachTone) {
  // clone_fx_params gives the chain a record of its own, so a test can go on changing the one it
  // started from.
  auto chain = build_fx_chain(kRate, clone_fx_params(eq_params(bell_state(1000.0F, 6.0F))));
  const Stereo in = mix_of({100.0F, 1000.0F, 8000.0F}, 0.1F, 2.0);
  const Stereo out = testing::run_chain(*chain, in);
  // The same band written out for the response formula, so that the expected level comes from the
  // design and not from the chain. A tone at 0.1 sits at 20 log10(0.1) = -20 dB, and a 6 dB bell
  // should lift the one at its centre to -14 dB.
  dsp::EqBandParams band{.freq = 1000.0F, .gain = 6.0F, .q = 1.0F, .slope = 12.0F, .enabled = 1};
  for (const float f : {100.0F, 1000.0F, 8000.0F}) {
    const double expect = 20.0 * std::log10(0.1) + dsp::eq_response_db(std::span(&band, 1), 1, f, kRate);
    // The window runs from 0.5 to 1.5 s of the two seconds, which keeps the filter's start-up and
    // the end of the signal out of the measurement.
    EXPECT_NEAR(testing::tone_db(out.l, f, 0.5, 1.5), expect, 0.1) << f;
    EXPECT_NEAR(testing::tone_db(out.r, f, 0.5, 1.5), expect, 0.1) << f;
  }
  // This check does without eq_response_db: if the formula and the filter were wrong in the same
  // way, the loop above would still pass, but the centre would miss its 6 dB.
  EXPECT_NEAR(testing::tone_db(out.l, 1000.0, 0.5, 1.5) - 20.0 * std::log10(0.1), 6.0, 0.1);
}

// A side signal (L = -R) through one +12 dB band routed to mid, side or both.
TEST(FxChainSound, BandChannelRoutingActsOnItsPartOnly) {
  // A gain of 0.0 also selects the stricter check below: sample equality instead of a level within
  // 0.1 dB.
  struct Case {
    const char* channel;
    double gain_db;
  };
  const Case cases[] = {{"mid", 0.0}, {"side", 12.0}, {"stereo", 12.0}};
  const Stereo in = side_signal(1000.0F, 0.2F, 1.0);
  for (const Case& c : cases) {
    auto chain = build_fx_chain(kRate, clone_fx_params(eq_params(bell_state(1000.0F, 12.0F, c.channel))));
    const Stereo out = testing::run_chain(*chain, in);
    if (c.gain_db == 0.0) {
      // The mid part of this input is exactly zero, so a band on mid has nothing to boost.
      // Comparing whole vectors also rules out any delay or rounding from the split into mid and
      // side and back.
      EXPECT_EQ(out.l, in.l) << c.channel;
      EXPECT_EQ(out.r, in.r) << c.channel;
    } else {
      EXPECT_NEAR(testing::rms_db(out.l, 0.5, 1.0) - testing::rms_db(in.l, 0.5, 1.0), c.gain_db, 0.1) << c.channel;
      EXPECT_NEAR(testing::rms_db(out.r, 0.5, 1.0) - testing::rms_db(in.r, 0.5, 1.0), c.gain_db, 0.1) << c.channel;
    }
  }
}

// Per-kind routing around the whole EQ: mid only leaves a side signal
// untouched, side only boosts it, a mix of 0 gives the input exactly.
TEST(FxChainSound, KindModesAndMixWrapTheKind) {
  struct Case {
    const char* what;
    std::uint8_t mode;
    float mix;
    double gain_db;  // NaN: sample-identical
  };
  // NaN marks the cases that must be sample-identical. It compares unequal even to itself, which
  // is why the branch below tests it with std::isnan.
  const double identical = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{"mid only", 1, 1.0F, identical}, {"side only", 2, 1.0F, 12.0}, {"mix 0", 0, 0.0F, identical}};
  const Stereo in = side_signal(1000.0F, 0.2F, 1.0);
  for (const Case& c : cases) {
    // The band itself is routed to stereo here, so any mid or side behaviour comes from the kind's
    // mode and not from the band.
    core::FxParams p = eq_params(bell_state(1000.0F, 12.0F));
    // Mode and mix are stored only where they differ from 0 and 1, so each case also runs with the
    // other entry missing from its map.
    if (c.mode != 0) p.slot_mode["eq"] = c.mode;
    if (c.mix < 1.0F) p.slot_mix["eq"] = c.mix;
    auto chain = build_fx_chain(kRate, clone_fx_params(p));
    const Stereo out = testing::run_chain(*chain, in);
    if (std::isnan(c.gain_db)) {
      EXPECT_EQ(out.l, in.l) << c.what;
      EXPECT_EQ(out.r, in.r) << c.what;
    } else {
      EXPECT_NEAR(testing::rms_db(out.l, 0.5, 1.0) - testing::rms_db(in.l, 0.5, 1.0), c.gain_db, 0.1) << c.what;
    }
  }
}

TEST(FxChainSound, CompressorSettlesAtItsStaticCurve) {
  core::FxParams p = testing::all_off();
  p.comp_on = 1;
  // Worked through: the input below has an amplitude of 0.5630, an RMS of 0.398 or -8 dB. That is
  // 12 dB over the threshold; at a ratio of 4 only 3 dB of it remain, so the output settles at -17
  // dB and the reduction is 9 dB. A knee of 0 keeps the curve's corner sharp, so this arithmetic
  // holds.
  p.comp_threshold = -20.0F;
  p.comp_ratio = 4.0F;
  p.comp_knee = 0.0F;
  p.comp_detector = 1.0F;
  p.comp_attack = 0.005F;
  p.comp_release = 0.05F;
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  // Quadrature pair: L = A cos, R = A sin, constant power.
  const Stereo in = testing::tone(1000.0F, 0.5630F, 2.0, -std::numbers::pi_v<float> / 2.0F);
  const Stereo out = testing::run_chain(*chain, in);
  EXPECT_NEAR(testing::rms_db(out.l, 0.5, 1.5), -17.0, 0.1);
  EXPECT_NEAR(testing::rms_db(out.r, 0.5, 1.5), -17.0, 0.1);
  collect_fx_readouts(*chain, *chain->params);
  // The readout is expected as a positive amount of reduction in dB, in the slot indexed by the
  // kind.
  EXPECT_NEAR(chain->telemetry[static_cast<std::size_t>(FxKind::comp)], 9.0F, 0.1F);
  // The maximizer is off in this record. Its slot must hold exactly -1, which can't be mistaken
  // for a running kind that reduces by 0 dB.
  EXPECT_EQ(chain->telemetry[static_cast<std::size_t>(FxKind::maximizer)], -1.0F);
}

TEST(FxChainSound, ThreeBandFormAtZeroPassesAndMovesWithItsGains) {
  core::FxParams p = testing::all_off();
  p.eq_on = 1;  // no EQ state: the three-band form
  const Stereo in = mix_of({60.0F, 1000.0F, 15000.0F}, 0.1F, 1.0);
  auto flat = build_fx_chain(kRate, clone_fx_params(p));
  const Stereo same = testing::run_chain(*flat, in);
  // Compared sample by sample, so a flat EQ may add neither colour nor delay. ASSERT stops at the
  // first mismatch instead of reporting one failure per sample.
  for (std::size_t i = 0; i < in.l.size(); ++i) ASSERT_NEAR(same.l[i], in.l[i], 1e-5F) << i;
  // The middle frequency stays as all_off leaves it, so the 6 dB expected at 1 kHz depends on that
  // default lying close to 1 kHz.
  p.eq_mid_gain = 6.0F;
  p.eq_low_gain = std::numeric_limits<float>::infinity();  // counts as 0 dB
  auto mid = build_fx_chain(kRate, clone_fx_params(p));
  const Stereo out = testing::run_chain(*mid, in);
  EXPECT_NEAR(testing::tone_db(out.l, 1000.0, 0.5, 1.0) - testing::tone_db(in.l, 1000.0, 0.5, 1.0), 6.0, 0.1);
  EXPECT_NEAR(testing::tone_db(out.l, 60.0, 0.5, 1.0) - testing::tone_db(in.l, 60.0, 0.5, 1.0), 0.0, 0.3);
}

// Every float a sounding kind reads, at values no knob gives: the output
// stays finite, and the next good value takes effect.
TEST(FxChainSound, NoRecordValueMakesTheOutputNonFinite) {
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 3e38F, -3e38F};
  // Pointers to members let one loop spoil one field at a time: 36 fields at 5 values make 180
  // chains. The list is kept by hand, so a new float parameter is tested only once it is added
  // here.
  float core::FxParams::*const members[] = {
      &core::FxParams::comp_threshold,   &core::FxParams::comp_ratio,       &core::FxParams::comp_attack,
      &core::FxParams::comp_release,     &core::FxParams::comp_makeup,      &core::FxParams::comp_knee,
      &core::FxParams::comp_mix,         &core::FxParams::comp_sidechain,   &core::FxParams::comp_detector,
      &core::FxParams::comp_adaptive,    &core::FxParams::dist_drive,       &core::FxParams::dist_mix,
      &core::FxParams::dist_tone,        &core::FxParams::maximizer_ceiling, &core::FxParams::maximizer_release,
      &core::FxParams::maximizer_loudness, &core::FxParams::maximizer_mix,  &core::FxParams::input_gain,
      &core::FxParams::gain_gain,        &core::FxParams::notch_freq,       &core::FxParams::notch_q,
      &core::FxParams::notch_gain,       &core::FxParams::preamp_drive,     &core::FxParams::preamp_trim,
      &core::FxParams::preamp_ceiling,   &core::FxParams::multiband_cross_low, &core::FxParams::multiband_cross_high,
      &core::FxParams::multiband_low_threshold, &core::FxParams::multiband_ratio, &core::FxParams::multiband_makeup,
      &core::FxParams::multiband_mix,    &core::FxParams::eq_low_gain,      &core::FxParams::eq_mid_gain,
      &core::FxParams::eq_mid_freq,      &core::FxParams::eq_high_gain,     &core::FxParams::mono_bass_hz,
  };
  core::FxParams base = testing::all_off();
  // The kinds are switched on so that the spoiled fields are really read.
  base.comp_on = base.dist_on = base.maximizer_on = base.input_on = base.gain_on = base.notch_on = 1;
  // The EQ is on without an EQ state, which selects the three-band form; the eq_low_gain to
  // eq_high_gain fields matter only there.
  base.preamp_on = base.multiband_on = base.eq_on = 1;
  const Stereo in = testing::tone(440.0F, 0.5F, 0.1);
  for (std::size_t m = 0; m < std::size(members); ++m) {
    for (const float v : bad) {
      core::FxParams p = base;
      p.*members[m] = v;
      auto chain = build_fx_chain(kRate, clone_fx_params(p));
      const Stereo out = testing::run_chain(*chain, in);
      ASSERT_TRUE(testing::all_finite(out)) << "member " << m << " at " << v;
      // The good value comes back: the chain sounds like a fresh one again.
      *chain->params = clone_fx_params(base);
      // The same chain runs on with whatever its filters and envelopes kept from the bad value. A
      // NaN lodged in a feedback path would still show up here.
      const Stereo after = testing::run_chain(*chain, testing::tone(440.0F, 0.5F, 0.5));
      ASSERT_TRUE(testing::all_finite(after)) << "member " << m << " at " << v;
      // A floor against a chain left mute: the dry tone is at about -9 dB RMS, so -40 dB leaves
      // ample room for what the kinds do to the level. Only the last 0.1 s counts, which gives the
      // chain time to recover.
      EXPECT_GT(testing::rms_db(after.l, 0.4, 0.5), -40.0) << "member " << m << " at " << v;
    }
  }
}

TEST(FxChainSound, UnboundedEqValuesAreClampedOrDefaulted) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    core::EqBand band;
  };
  const Case cases[] = {
      {"NaN frequency", {.freq = std::nanf(""), .gain = 6.0F}},
      {"huge frequency", {.freq = 1e38F, .gain = 6.0F}},
      {"zero frequency", {.freq = 0.0F, .gain = 6.0F}},
      {"infinite gain", {.freq = 1000.0F, .gain = inf}},
      {"NaN q", {.freq = 1000.0F, .gain = 6.0F, .q = std::nanf("")}},
      {"huge dynamics", {.freq = 1000.0F, .gain = 6.0F, .dyn = "down", .dyn_threshold = -inf, .dyn_range = 3e38F}},
  };
  for (const Case& c : cases) {
    core::EqState eq;
    eq.on = true;
    // Each case also carries a NaN output gain and an infinite pan, so the output stage is tried
    // along with every band.
    eq.output_gain = std::nanf("");
    eq.output_pan = inf;
    eq.bands = {c.band};
    auto chain = build_fx_chain(kRate, clone_fx_params(eq_params(eq)));
    const Stereo out = testing::run_chain(*chain, testing::tone(1000.0F, 0.3F, 0.2));
    EXPECT_TRUE(testing::all_finite(out)) << c.what;
  }
  // The stored record keeps what was sent.
  core::FxParams p = eq_params(bell_state(std::nanf(""), 6.0F));
  const core::FxParams copy = clone_fx_params(p);
  // Clamping must not write back into the EQ state: the clone still has to hold the NaN.
  EXPECT_TRUE(std::isnan(copy.eq_state->bands[0].freq));
}

// A record whose lists are huge costs the same per block as a small one:
// the server resolves it once, preparation only copies fixed-size values.
TEST(FxChainSound, HugeEqStateIsResolvedOnceAndRunsAsItsFirst24Bands) {
  core::EqState big = bell_state(1000.0F, 6.0F);
  // The resize keeps the sounding bell as band 0 and appends 99,999 disabled bands.
  big.bands.resize(100000, core::EqBand{.enabled = false});
  // A type name of a megabyte on a band within the first 24, so it lies in the range that gets
  // resolved.
  big.bands[1].type = std::string(1 << 20, 'x');
  auto chain = build_fx_chain(kRate, clone_fx_params(eq_params(big)));
  auto small = build_fx_chain(kRate, clone_fx_params(eq_params(bell_state(1000.0F, 6.0F))));
  const Stereo in = testing::tone(1000.0F, 0.1F, 0.5);
  const Stereo a = testing::run_chain(*chain, in);
  const Stereo b = testing::run_chain(*small, in);
  EXPECT_EQ(a.l, b.l);
  // Only one band is enabled, yet 24 are counted: the figure covers the bands taken over from the
  // record, disabled ones included.
  EXPECT_EQ(chain->eq.active_bands, 24U);
}

TEST(FxChainSound, EveryKindRunsWithoutAllocatingOnTheAudioThread) {
  // Without the guard compiled in, an allocation would go unnoticed and the test would pass
  // without proving anything.
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  core::FxParams p = testing::all_off();
  auto chain = build_fx_chain(kRate, clone_fx_params(p));
  const core::FxParams every_on = [] {
    core::FxParams q = eq_params(bell_state(3000.0F, 4.0F));
    // The second band adds the mid routing and the tonal part to what runs under the guard.
    q.eq_state->bands.push_back(core::EqBand{.freq = 200.0F, .gain = -3.0F, .channel = "mid", .apply_to = "tonal"});
    q.comp_on = q.dist_on = q.maximizer_on = q.input_on = q.gain_on = q.notch_on = q.preamp_on = 1;
    q.multiband_on = 1;
    q.mono_bass_hz = 120.0F;
    // These lists and maps own heap memory, so copying them on the audio thread would trip the
    // guard.
    q.auto_gain_stages = {"comp", "gain"};
    q.slot_mix = {{"sat", 0.5F}};
    q.slot_mode = {{"notch", 3}};
    q.fx_order = {"notch", "eq"};
    return clone_fx_params(q);
  }();
  // Both records are built before the guard and declared outside its scope, so whatever they hold
  // after the installs is also freed outside it.
  auto next = make_owned<core::FxParams>(every_on);
  auto changed = make_owned<core::FxParams>(every_on);
  changed->eq_state->bands[0].gain = -4.0F;  // unresolved on purpose: resolved on arrival
  changed->resolved.valid = false;
  std::vector<float> l(128, 0.25F), r(128, -0.25F);
  {
    RtGuardScope guard;
    process_fx_chain(*chain, l, r, *chain->params, kRate);     // after build, all off
    install_fx_params_in_chain(*chain, next);                   // record install: every kind switched on
    process_fx_chain(*chain, l, r, *chain->params, kRate);
    // A second block under the same record covers the steady state, as opposed to the first block
    // after an install.
    process_fx_chain(*chain, l, r, *chain->params, kRate);
    install_fx_params_in_chain(*chain, changed);                // a parameter change
    process_fx_chain(*chain, l, r, *chain->params, kRate);
    collect_fx_readouts(*chain, *chain->params);
  }
  // Checked after the guard's scope has closed, since a failing expectation builds its message on
  // the heap.
  for (const float v : l) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace kv::audio
