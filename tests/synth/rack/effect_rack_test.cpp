/*
 * Checks an effect rack of eight slots, from its parameters to the sound it makes inside the
 * engine. A flat parameter list is turned into a slot order, on flags, strip settings and
 * processor settings by an update, and stereo samples then run through the slots together with a
 * separate send signal. The expected values are mostly recomputed from formulas written out in the
 * tests. Where a test needs the slot's strip alone, it sets the mix control to 0 so that the
 * processor is skipped. The convolvers of the space slot are built in a step of their own, ahead
 * of the update.
 */
#include "synth/rack/effect_rack.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "synth/engine/hyper_engine.hpp"

namespace kv::synth {
namespace {

constexpr float kEffectRackSr = 48000.0F;
constexpr double kPi = std::numbers::pi;

// Each slot owns ten consecutive parameters from 884 on: controls 0 to 7, then the on flag, then
// the position. For slot 5, control 3 is 937, the flag 942 and the position 943.
std::size_t ctl(std::size_t slot, std::size_t j) { return 884 + 10 * slot + j; }
std::size_t on(std::size_t slot) { return 892 + 10 * slot; }
std::size_t pos(std::size_t slot) { return 893 + 10 * slot; }

std::vector<float> params_with(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> p(kHyperParamCount);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = hyper_param_default(i);
  // Values are written in list order over the defaults, so the last entry for an index wins.
  for (auto [i, v] : values) p[i] = v;
  return p;
}

const std::vector<float>& no_offsets() {
  // All zeros, so an update with this list leaves the parameters unmodulated. Being static, it
  // outlives the reference handed out.
  static const std::vector<float> z(kHyperParamCount + 1, 0.0F);
  return z;
}

// Gives a rack that is ready to process. A test that wants the space slot without convolvers calls
// new_effect_rack and the update itself.
EffectRack rack_for(const std::vector<float>& p, float sr = kEffectRackSr) {
  EffectRack r = new_effect_rack(sr);
  build_space_convolvers(r, p);
  update_effect_rack_rt(r, p, no_offsets());
  return r;
}

TEST(EffectRackOrder, FirstComeInSlotOrderWinsAndLosersFillTheGaps) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, float>> positions;
    std::array<std::uint64_t, 8> order;
  };
  std::vector<std::pair<std::size_t, float>> all_zero;
  for (std::size_t k = 0; k < 8; ++k) all_zero.emplace_back(pos(k), 0.0F);
  std::vector<std::pair<std::size_t, float>> contested = all_zero;
  contested[1].second = 1.0F;  // slot 1 wants 7
  contested[4].second = 1.0F;  // slot 4 wants 7 too and loses
  // Entry i of an order is the slot that runs at position i, and a position parameter is the
  // wanted index divided by 7. In "contested 7", slot 0 takes 0 and slot 1 takes 7; the six losers
  // fill gaps 1 to 6 in slot order. In "rounding", 5.4 becomes 5 and 1.6 becomes 2, so slots 2 and
  // 5 trade places.
  const Case cases[] = {
      {"defaults", {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"all at 0", all_zero, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"slot 3 wants 0", {{pos(3), 0.0F}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"0 and 7 swap", {{pos(0), 1.0F}, {pos(7), 0.0F}}, {7, 1, 2, 3, 4, 5, 6, 0}},
      {"contested 7", contested, {0, 2, 3, 4, 5, 6, 7, 1}},
      {"rounding", {{pos(2), 5.4F / 7.0F}, {pos(5), 1.6F / 7.0F}}, {0, 1, 5, 3, 4, 2, 6, 7}},
  };
  for (const Case& c : cases) {
    std::vector<float> p = params_with({});
    for (auto [i, v] : c.positions) p[i] = v;
    EXPECT_EQ(rack_order(p), c.order) << c.name;
  }
}

TEST(EffectRackOrder, ContestedPositionGivesTheLoserTheFirstGap) {
  auto p = params_with({{pos(1), 1.0F}, {pos(4), 1.0F}, {pos(7), 0.0F}});
  // slot 0 → 0, slot 1 → 7, slot 2 → 2, slot 3 → 3, slot 4 loses 7,
  // slot 5 → 5, slot 6 → 6, slot 7 loses 0; gaps 1 and 4 take slots 4 and 7.
  EXPECT_EQ(rack_order(p), (std::array<std::uint64_t, 8>{0, 4, 2, 3, 7, 5, 6, 1}));
}

TEST(EffectRackFlags, OnFlagsSendTargetAndVoiceFlags) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, float>> values;
    bool active;
    std::optional<std::uint8_t> send;
  };
  // The send target is a position in the chain, not a slot number: the earliest one held by an
  // enabled reverb (slot 4) or space (slot 6). With neither on there is no target, even if other
  // slots run.
  const Case cases[] = {
      {"nothing on", {}, false, std::nullopt},
      {"drive only", {{on(0), 1.0F}}, true, std::nullopt},
      {"reverb at its place", {{on(4), 1.0F}}, true, 4},
      {"space only", {{on(6), 1.0F}}, true, 6},
      // Reverb at position 5 and space at position 2: the send enters
      // before position 2.
      {"reverb 5, space 2",
       {{on(4), 1.0F}, {on(6), 1.0F}, {pos(2), 6.0F / 7.0F}, {pos(5), 4.0F / 7.0F}, {pos(4), 5.0F / 7.0F},
        {pos(6), 2.0F / 7.0F}},
       true,
       2},
      {"on reads rounded", {{on(4), 0.49F}, {on(1), 0.51F}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EffectRack r = new_effect_rack(kEffectRackSr);
    std::vector<float> p = params_with({});
    for (auto [i, v] : c.values) p[i] = v;
    update_effect_rack_rt(r, p, no_offsets());
    EXPECT_EQ(r.active, c.active) << c.name;
    EXPECT_EQ(r.send_target, c.send) << c.name;
    const auto [split, bus3] = rack_voice_flags(r);
    // The split flag follows whether any slot is on, while the third bus is wanted only when there
    // is a place for the send to enter.
    EXPECT_EQ(split, c.active) << c.name;
    EXPECT_EQ(bus3, c.send.has_value()) << c.name;
  }
}

TEST(EffectRackProcess, NoSlotOnPassesTheInputAndLosesTheSend) {
  // Mode 0 runs the slots in series, 1 as two parallel chains and 2 on split bands. With nothing
  // on, all three must return the input bit for bit and drop the send of 0.5.
  for (std::uint32_t mode : {0U, 1U, 2U}) {
    EffectRack r = rack_for(params_with({}));
    for (int i = 0; i < 100; ++i) {
      const dsp::StereoSample in{0.3F * std::sin(0.1F * static_cast<float>(i)), -0.2F};
      const dsp::StereoSample out = process_effect_rack_rt(r, in, {0.5F, 0.5F}, mode);
      ASSERT_EQ(out.left, in.left);
      ASSERT_EQ(out.right, in.right);
    }
  }
}

// The strip alone (processor skipped by mix 0): gain in dB, width, energies.
TEST(EffectRackStrip, MixZeroSkipsTheProcessorButTheStripStillActs) {
  struct Case { float p4; float p7; };
  for (const Case c : {Case{0.5F, 1.0F}, Case{0.5F, 0.0F}, Case{0.0F, 0.75F}, Case{1.0F, 0.5F}}) {
    EffectRack r = rack_for(params_with({{on(0), 1.0F}, {ctl(0, 3), 0.0F}, {ctl(0, 4), c.p4}, {ctl(0, 7), c.p7}}));
    ASSERT_EQ(r.bypass[0], 1);
    // Control 7 spans 24 dB around its middle: 0 is -12 dB, 0.5 is 0 dB, 0.75 is +6 dB and 1 is
    // +12 dB.
    const double g = std::pow(10.0, (c.p7 - 0.5) * 24.0 / 20.0);
    // Control 4 scales the side signal: 0 folds to mono, 0.5 changes nothing and 1 doubles the
    // difference between the channels.
    const float w = 2.0F * c.p4;
    for (int i = 0; i < 64; ++i) {
      const float l = 0.4F * std::sin(0.05F * static_cast<float>(i));
      const float rr = 0.1F;
      const dsp::StereoSample out = process_effect_rack_rt(r, {l, rr}, {}, 0);
      float el = l, er = rr;
      // Around width 1 the strip leaves out the mid and side arithmetic, and the expectation does
      // the same.
      if (std::fabs(w - 1.0F) > 0.001F) {
        const float m = (l + rr) / 2.0F, s = (l - rr) / 2.0F * w;
        el = m + s;
        er = m - s;
      }
      ASSERT_NEAR(out.left, el * g, 1e-6) << c.p4 << " " << c.p7;
      ASSERT_NEAR(out.right, er * g, 1e-6);
    }
  }
}

TEST(EffectRackStrip, SettingsFromTheControls) {
  EffectRack r = rack_for(params_with({{on(3), 1.0F}, {ctl(3, 5), 1.0F}, {ctl(3, 6), 1.0F}, {ctl(3, 7), 0.25F}}));
  const SlotStripSettings& s = r.strip_settings[3];
  // Control 6 at full sets the low cut to 1000 Hz. As a one-pole coefficient at 48 kHz that is 1 -
  // e^-0.131, about 0.123.
  EXPECT_NEAR(s.low_cut_coeff, 1.0 - std::exp(-2.0 * kPi * 1000.0 / 48000.0), 1e-6);
  EXPECT_EQ(s.tilt, 1.0F);
  EXPECT_NEAR(s.tilt_coeff, 1.0 - std::exp(-2.0 * kPi * 900.0 / 48000.0), 1e-6);
  EXPECT_EQ(s.width, 1.0F);
  // (0.25 - 0.5) * 24 is -6 dB, a gain of about 0.501.
  EXPECT_NEAR(s.gain, std::pow(10.0, -6.0 / 20.0), 1e-6);
  // Neutral controls leave the low cut and the tilt out.
  EffectRack n = rack_for(params_with({{on(3), 1.0F}, {ctl(3, 6), 0.001F}, {ctl(3, 5), 0.5004F}}));
  // 0.001 and 0.5004 are close enough to neutral to count as such, and the settings become exactly
  // zero rather than tiny.
  EXPECT_EQ(n.strip_settings[3].low_cut_coeff, 0.0F);
  EXPECT_EQ(n.strip_settings[3].tilt, 0.0F);
}

TEST(EffectRackStrip, EnergyMetersAreRmsOfChangeAndOutputThenCleared) {
  EffectRack r = rack_for(params_with({{on(0), 1.0F}, {ctl(0, 3), 0.0F}, {ctl(0, 7), 1.0F}}));
  const float g = std::pow(10.0F, 12.0F / 20.0F);
  for (int i = 0; i < 1000; ++i) (void)process_effect_rack_rt(r, {0.5F, 0.5F}, {}, 0);
  const RackMeters m = read_rack_meters_rt(r);
  // The wet meter takes the difference between output and input. With a constant 0.5 and a gain of
  // 3.98 that is 1.99 - 0.5 = 1.49, while the thru meter shows the 1.99 itself.
  EXPECT_NEAR(m.wet[0], 0.5F * g - 0.5F, 1e-4);
  EXPECT_NEAR(m.thru[0], 0.5F * g, 1e-4);
  EXPECT_EQ(m.wet[1], 0.0F);
  // Reading has cleared the sums, so a second read without new samples gives zero. Two readers of
  // one rack would take values from each other.
  const RackMeters again = read_rack_meters_rt(r);
  EXPECT_EQ(again.wet[0], 0.0F);
  EXPECT_EQ(again.thru[0], 0.0F);
}

// Split bands by their own formula: low and mid pass, the high band takes
// the slot at position 6 (here the drive, strip gain only).
TEST(EffectRackModes, SplitRunsTheHighBandThroughPositionSix) {
  EffectRack r = rack_for(params_with({{on(0), 1.0F}, {pos(0), 6.0F / 7.0F}, {ctl(0, 3), 0.0F}, {ctl(0, 7), 1.0F}}));
  // Slot 6 wants position 6 as well by default, but slot 0 comes first and gets it. The test
  // depends on this, hence the assertion.
  ASSERT_EQ(r.order[6], 0U);
  const float g = std::pow(10.0F, 12.0F / 20.0F);
  // The bands meet at 240 Hz and 3200 Hz.
  const float cl = 1.0F - std::exp(-2.0F * std::numbers::pi_v<float> * 240.0F / kEffectRackSr);
  const float ch = 1.0F - std::exp(-2.0F * std::numbers::pi_v<float> * 3200.0F / kEffectRackSr);
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int i = 0; i < 2000; ++i) {
    const float x = 0.3F * std::sin(0.37F * static_cast<float>(i)) + 0.2F * std::sin(0.01F * static_cast<float>(i));
    // Two one-pole stages in a row form the low band, and the same pair with the higher cutoff
    // forms the mid band from what the low band leaves over.
    s0 += (x - s0) * cl;
    s1 += (s0 - s1) * cl;
    const float rest = x - s1;
    s2 += (rest - s2) * ch;
    s3 += (s2 - s3) * ch;
    // Low, mid and high add up to x by construction, so the gain on the high part is the sole
    // change to the signal.
    const float expected = s1 + s3 + (rest - s3) * g;
    const dsp::StereoSample out = process_effect_rack_rt(r, {x, x}, {}, 2);
    ASSERT_NEAR(out.left, expected, 1e-5) << i;
    ASSERT_EQ(out.left, out.right);
  }
}

TEST(EffectRackModes, UnprocessedSplitBandsSumBackToTheInput) {
  // A slot on at position 6 with a neutral strip and mix 0.
  EffectRack r = rack_for(params_with({{on(6), 1.0F}, {ctl(6, 3), 0.0F}}));
  for (int i = 0; i < 2000; ++i) {
    const float x = 0.5F * std::sin(0.21F * static_cast<float>(i));
    // Opposite signs on the two channels would expose any mixing between them, and the sum may
    // differ from the input by rounding alone.
    const dsp::StereoSample out = process_effect_rack_rt(r, {x, -x}, {}, 2);
    ASSERT_NEAR(out.left, x, 1e-6);
    ASSERT_NEAR(out.right, -x, 1e-6);
  }
}

TEST(EffectRackModes, ParallelWithChainBEmptyMixesHalfDry) {
  EffectRack r = rack_for(params_with({{on(1), 1.0F}, {ctl(1, 3), 0.0F}, {ctl(1, 7), 1.0F}}));
  const float g = std::pow(10.0F, 12.0F / 20.0F);
  for (int i = 0; i < 100; ++i) {
    const float x = 0.2F * std::cos(0.3F * static_cast<float>(i));
    const dsp::StereoSample out = process_effect_rack_rt(r, {x, x}, {}, 1);
    // The empty chain passes the input unchanged and the two chains are averaged. With a gain of
    // 3.98 the result is about 2.49 times x.
    ASSERT_NEAR(out.left, (x * g + x) * 0.5F, 1e-6);
  }
}

TEST(EffectRackModes, SendEntersBeforeTheTargetSlot) {
  // Space (convolvers absent: passes) at position 2 after a drive at 0 with
  // gain: the send skips the drive's gain.
  auto p = params_with({{on(0), 1.0F}, {ctl(0, 3), 0.0F}, {ctl(0, 7), 1.0F}, {on(6), 1.0F},
                        {pos(6), 2.0F / 7.0F}, {pos(2), 6.0F / 7.0F}});
  EffectRack r = new_effect_rack(kEffectRackSr);  // no convolvers built
  // Slot 2 is moved to position 6 in these parameters because it would otherwise claim position 2
  // ahead of slot 6.
  update_effect_rack_rt(r, p, no_offsets());
  ASSERT_EQ(r.send_target, std::optional<std::uint8_t>(2));
  const float g = std::pow(10.0F, 12.0F / 20.0F);
  const dsp::StereoSample out = process_effect_rack_rt(r, {0.1F, 0.1F}, {0.05F, -0.05F}, 0);
  // About 0.448. Had the send entered ahead of the drive, it would be amplified too and the result
  // would be 0.597.
  EXPECT_NEAR(out.left, 0.1F * g + 0.05F, 1e-6);
  EXPECT_NEAR(out.right, 0.1F * g - 0.05F, 1e-6);
}

TEST(EffectRackDrive, NeutralBiasIsTheSaturatorAloneFullBiasIsBlocked) {
  // p2 = 0.5: exactly the saturation stage with the slot's settings.
  EffectRack r = rack_for(params_with({{on(0), 1.0F}, {ctl(0, 0), 0.7F}, {ctl(0, 1), 0.3F}, {ctl(0, 3), 1.0F}}));
  dsp::Saturator sat = dsp::new_saturator(kEffectRackSr);
  // The first two controls map to 1 + 9 * 0.7 = 7.3 and to 1500 + 14000 * 0.7 = 11300.
  const dsp::SaturatorParams sp{1.0F + 9.0F * 0.7F, 1500.0F + 14000.0F * (1.0F - 0.3F), 1.0F, 5, 1};
  for (int i = 0; i < 500; ++i) {
    const float x = 0.6F * std::sin(0.02F * static_cast<float>(i));
    const dsp::StereoSample want = dsp::process_saturator_sample(sat, x, x, sp, kEffectRackSr);
    const dsp::StereoSample got = process_effect_rack_rt(r, {x, x}, {}, 0);
    // Exact equality: at neutral bias neither an offset nor the DC blocker may touch the signal,
    // not even by rounding.
    ASSERT_EQ(got.left, want.left) << i;
  }
  // p2 = 1: bias 0.4 shapes the curve, the DC blocker takes the offset out.
  EffectRack b = rack_for(params_with({{on(0), 1.0F}, {ctl(0, 2), 1.0F}, {ctl(0, 3), 1.0F}}));
  dsp::Saturator raw = dsp::new_saturator(kEffectRackSr);
  const dsp::SaturatorParams rp{1.0F + 9.0F * 0.5F, 1500.0F + 14000.0F * 0.5F, 1.0F, 5, 1};
  double mean_blocked = 0.0, mean_raw = 0.0;
  const int period = 240;  // 200 Hz
  const int n = period * 400;
  for (int i = 0; i < n; ++i) {
    const float x = 0.5F * static_cast<float>(std::sin(2.0 * kPi * i / period));
    const float y = process_effect_rack_rt(b, {x, x}, {}, 0).left;
    // The reference gets the same bias of 0.4 by hand and has no DC blocker behind it.
    const float yr = dsp::process_saturator_sample(raw, x + 0.4F, x + 0.4F, rp, kEffectRackSr).left;
    // Averages over the last 100 whole periods, over which a sine cancels out, so what remains is
    // the offset. The 300 periods before, 1.5 s, give the DC blocker time to settle.
    if (i >= n - 100 * period) {
      mean_blocked += y;
      mean_raw += yr;
    }
  }
  mean_blocked /= 100.0 * period;
  mean_raw /= 100.0 * period;
  // Shows that the bias does produce an offset here; without this the next check could pass for no
  // reason.
  EXPECT_GT(std::fabs(mean_raw), 0.1);
  EXPECT_LT(std::fabs(mean_blocked), 2e-3);
}

TEST(EffectRackEq, BypassOnlyAtExactlyHalfAndThePeakGainAtItsCentre) {
  // Every slot's fourth control defaults to 0.4; the EQ's is a gain.
  EXPECT_EQ(rack_for(params_with({{on(5), 1.0F}})).bypass[5], 0);
  EffectRack flat = rack_for(params_with({{on(5), 1.0F}, {ctl(5, 3), 0.5F}}));
  EXPECT_EQ(flat.bypass[5], 1);
  for (int i = 0; i < 100; ++i) {
    const float x = 0.3F * std::sin(0.4F * static_cast<float>(i));
    ASSERT_EQ(process_effect_rack_rt(flat, {x, x}, {}, 0).left, x);
  }
  EffectRack near = rack_for(params_with({{on(5), 1.0F}, {ctl(5, 3), 0.5F}, {ctl(5, 1), 0.5001F}}));
  // A deviation of 0.0001 is enough to make the slot run; unlike the strip, the EQ bypass has no
  // tolerance around the middle.
  EXPECT_EQ(near.bypass[5], 0);
  // The gain is 21 dB per unit of control away from 0.5, so 0.5001 gives 0.0021 dB and 1 gives the
  // 10.5 dB measured below.
  EXPECT_NEAR(near.eq_bank.bands[1].gain, 0.0001F * 30.0F * 0.7F, 1e-6);
  // p1 = 1: +10.5 dB at 620 Hz, the other bands at 0 dB.
  EffectRack r = rack_for(params_with({{on(5), 1.0F}, {ctl(5, 3), 0.5F}, {ctl(5, 1), 1.0F}}));
  double in_sq = 0.0, out_sq = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const float x = 0.1F * static_cast<float>(std::sin(2.0 * kPi * 620.0 * i / 48000.0));
    const float y = process_effect_rack_rt(r, {x, x}, {}, 0).left;
    // The first half second is left for the filter to settle. The second half holds exactly 310
    // periods of 620 Hz, so no partial period distorts the ratio.
    if (i >= 24000) {
      in_sq += static_cast<double>(x) * x;
      out_sq += static_cast<double>(y) * y;
    }
  }
  EXPECT_NEAR(10.0 * std::log10(out_sq / in_sq), 10.5, 0.05);
}

TEST(EffectRackReverb, ShimmerPitchMiddleIsAnOctaveUp) {
  struct Case { float p1; double semitones; };
  // The points do not lie on one line: from 0 to 0.25 the pitch rises from -12 to -6, but 0.5,
  // 0.51 and 1 all give +12. Plain interpolation between the ends would give 0 at the middle.
  for (const Case c : {Case{0.5F, 12.0}, Case{0.0F, -12.0}, Case{1.0F, 12.0}, Case{0.51F, 12.0},
                       Case{0.25F, -6.0}}) {
    EffectRack r = rack_for(params_with({{on(4), 1.0F}, {ctl(4, 1), c.p1}}));
    EXPECT_NEAR(r.reverb.params.shimmer_semitones, c.semitones, 1e-5) << c.p1;
  }
}

TEST(EffectRackSpace, RingLengthsAndResponse) {
  // The lengths are powers of two that hold the longest pre-delay of 0.12 s: 5760 samples at 48
  // kHz fit into 8192, and 11520 at 96 kHz need 16384.
  EXPECT_EQ(new_effect_rack(44100.0F).space_delay_left.size(), 8192U);
  EXPECT_EQ(new_effect_rack(48000.0F).space_delay_left.size(), 8192U);
  EXPECT_EQ(new_effect_rack(96000.0F).space_delay_right.size(), 16384U);
  EXPECT_FALSE(rack_for(params_with({})).space_convolvers.has_value());
  const std::vector<float> ir = space_impulse_response(kEffectRackSr);
  // 0.6 s at 48 kHz.
  ASSERT_EQ(ir.size(), 28800U);
  // The direct sound plus the first noise value faded in from zero.
  EXPECT_EQ(ir[0], 0.25F);
  float peak = 0.0F;
  // Starts at 1 so that the direct sound of 0.25 does not count towards the peak of the noise
  // tail.
  for (std::size_t i = 1; i < ir.size(); ++i) peak = std::max(peak, std::fabs(ir[i]));
  EXPECT_LT(peak, 0.35F);
  EXPECT_GT(peak, 0.1F);
}

// An impulse through the space slot: the damped, pre-delayed response.
TEST(EffectRackSpace, ImpulseGivesTheDampedDelayedResponse) {
  struct Case { float p0; float p1; float p2; };
  for (const Case c : {Case{1.0F, 0.0F, 0.0F}, Case{0.5F, 0.5F, 1.0F}}) {
    EffectRack r = rack_for(params_with({{on(6), 1.0F}, {ctl(6, 0), c.p0}, {ctl(6, 1), c.p1},
                                         {ctl(6, 2), c.p2}, {ctl(6, 3), 1.0F}}));
    ASSERT_TRUE(r.space_convolvers.has_value());
    const std::vector<float> ir = space_impulse_response(kEffectRackSr);
    // Control 1 spans 0.12 s of pre-delay in whole samples; 0.5 gives 2880.
    const auto d = static_cast<std::size_t>(std::trunc(c.p1 * 0.12F * kEffectRackSr));
    // Control 2 lowers the damping cutoff from 14700 Hz at 0 to 700 Hz at 1, so the coefficient
    // falls from about 0.85 to 0.09.
    const float k = 1.0F - std::exp(-2.0F * std::numbers::pi_v<float> * (700.0F + 14000.0F * (1.0F - c.p2)) / kEffectRackSr);
    float damp = 0.0F;
    for (std::size_t i = 0; i < d + 3000; ++i) {
      const float x = i == 0 ? 1.0F : 0.0F;
      const float y = i >= d ? ir[i - d] * c.p0 : 0.0F;
      // Damping follows the delay and the level, and its state carries over from sample to sample.
      damp += (y - damp) * k;
      const dsp::StereoSample out = process_effect_rack_rt(r, {x, x}, {}, 0);
      ASSERT_NEAR(out.left, damp, 1e-5) << i;
      ASSERT_EQ(out.left, out.right);
    }
  }
}

TEST(EffectRackSleep, SleepsAfterFourSilentSecondsAndWakesOnInput) {
  EffectRack r = rack_for(params_with({{on(0), 1.0F}, {ctl(0, 3), 0.0F}}));
  ASSERT_EQ(r.silence_limit, 192000U);
  // Starting at 1 makes this one sample short of the limit, so the rack must still be awake; the
  // single call after the check tips it over.
  for (std::uint32_t i = 1; i < r.silence_limit; ++i) (void)process_effect_rack_rt(r, {}, {}, 0);
  EXPECT_FALSE(r.asleep);
  (void)process_effect_rack_rt(r, {}, {}, 0);
  EXPECT_TRUE(r.asleep);
  // Below the wake threshold: exact zeros, the slots do not run.
  const dsp::StereoSample quiet = process_effect_rack_rt(r, {3e-8F, 3e-8F}, {}, 0);
  EXPECT_EQ(quiet.left, 0.0F);
  EXPECT_EQ(quiet.right, 0.0F);
  const dsp::StereoSample woke = process_effect_rack_rt(r, {1e-7F, 0.0F}, {}, 0);
  EXPECT_FALSE(r.asleep);
  // The sample that wakes the rack comes out itself. The threshold is therefore tested before the
  // decision to return zeros, and no onset is lost.
  EXPECT_EQ(woke.left, 1e-7F);
  EXPECT_EQ(r.silence_count, 0U);
}

TEST(EffectRackSleep, AReverbTailKeepsItAwake) {
  EffectRack r = rack_for(params_with({{on(4), 1.0F}, {ctl(4, 2), 0.3F}, {ctl(4, 3), 1.0F}}));
  std::uint32_t rng = 12345;
  for (int i = 0; i < 4800; ++i) {
    rng = rng * 1664525U + 1013904223U;
    // The upper 24 bits fit a float exactly and give a value in 0 to 1, shifted here to -0.5 to
    // 0.5.
    const float x = static_cast<float>(rng >> 8) * 0x1p-24F - 0.5F;
    (void)process_effect_rack_rt(r, {x, x}, {}, 0);
  }
  std::uint64_t last_loud = 0, slept_at = 0;
  // Stops as soon as the rack sleeps, or after 16 s, so a tail that never ends fails the test
  // instead of hanging it.
  for (std::uint64_t i = 1; i <= 16ULL * 48000 && slept_at == 0; ++i) {
    const dsp::StereoSample out = process_effect_rack_rt(r, {}, {}, 0);
    // Silence is judged on the output and on the sum of both channels, so a tail holds the rack
    // awake although its input is already zero.
    if (std::fabs(out.left) + std::fabs(out.right) >= 1e-4F) last_loud = i;
    if (r.asleep) slept_at = i;
  }
  ASSERT_GT(last_loud, 0U) << "the tail should outlast the burst";
  ASSERT_GT(slept_at, 0U);
  // A loud sample restarts the count, so sleep comes exactly one full limit after the last of
  // them.
  EXPECT_EQ(slept_at, last_loud + r.silence_limit);
}

TEST(EffectRackUpdate, OnlyChangedControlsReconfigureAndModulationAdds) {
  auto p = params_with({{on(0), 1.0F}, {ctl(0, 0), 0.2F}});
  EffectRack r = rack_for(p);
  EXPECT_FLOAT_EQ(r.drive_settings.drive, 1.0F + 9.0F * 0.2F);
  r.drive_settings.drive = 99.0F;  // marker: an unchanged update leaves it
  update_effect_rack_rt(r, p, no_offsets());
  EXPECT_EQ(r.drive_settings.drive, 99.0F);
  // An engine-level offset changes the controls (clamped to 0..1).
  std::vector<float> off = no_offsets();
  // Offsets share the parameter indices and are added before clamping: 0.2 + 0.5 gives 0.7, while
  // the 2.0 below pushes control 7 past the top and ends at 1.
  off[ctl(0, 0)] = 0.5F;
  off[ctl(0, 7)] = 2.0F;
  update_effect_rack_rt(r, p, off);
  EXPECT_FLOAT_EQ(r.slot_params[0][0], 0.7F);
  EXPECT_EQ(r.slot_params[0][7], 1.0F);
  EXPECT_FLOAT_EQ(r.drive_settings.drive, 1.0F + 9.0F * 0.7F);
  // A disabled slot keeps its last controls.
  p[on(0)] = 0.0F;
  p[ctl(0, 0)] = 0.9F;
  update_effect_rack_rt(r, p, no_offsets());
  // The new 0.9 is not taken over while the slot is off.
  EXPECT_FLOAT_EQ(r.slot_params[0][0], 0.7F);
}

TEST(EffectRackProcess, NonFiniteInputGivesFiniteOutputEverywhere) {
  std::vector<std::pair<std::size_t, float>> all_on;
  for (std::size_t k = 0; k < 8; ++k) {
    all_on.emplace_back(on(k), 1.0F);
    all_on.emplace_back(ctl(k, 3), 1.0F);
  }
  auto p = params_with({});
  for (auto [i, v] : all_on) p[i] = v;
  for (std::uint32_t mode : {0U, 1U, 2U}) {
    EffectRack r = rack_for(p);
    // One rack takes all three values in turn, so damage to its state from an earlier value would
    // show in the later ones. 1e30 is finite, but its square overflows a float.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30F};
    for (float b : bad) {
      for (int i = 0; i < 64; ++i) {
        // The left input is bad for the first sample alone, whereas the send stays bad throughout,
        // so both ways in are covered.
        const dsp::StereoSample out = process_effect_rack_rt(r, {i == 0 ? b : 0.1F, 0.1F}, {b, 0.0F}, mode);
        ASSERT_TRUE(std::isfinite(out.left) && std::isfinite(out.right)) << mode << " " << b << " " << i;
      }
    }
    // And the rack still plays a normal signal afterwards.
    float peak = 0.0F;
    // A NaN kept in a filter or delay would come back for good, so a normal tone has to get
    // through after the bad input. The peak check rules out a rack that merely went silent.
    for (int i = 0; i < 4800; ++i) {
      const dsp::StereoSample out = process_effect_rack_rt(r, {0.1F * std::sin(0.05F * static_cast<float>(i)), 0.0F}, {}, mode);
      ASSERT_TRUE(std::isfinite(out.left) && std::isfinite(out.right));
      peak = std::max(peak, std::fabs(out.left));
    }
    EXPECT_GT(peak, 0.0F) << mode;
  }
}

// Inside the engine: the voices' rack-bound sum goes through the slot and
// back through the return strip.
std::vector<float> engine_doc(std::initializer_list<std::pair<std::size_t, float>> more) {
  // Neutral note (no random pitch or envelope variation) routed wholly to
  // the rack: voice send to B at 1, slot 0's filter balance at 0.
  auto doc = params_with({{1030, 0.0F}, {765, 0.5F}, {766, 0.0F}, {1002, 1.0F}, {1008, 1.0F}, {966, 0.0F}});
  // Applied last, so a test can override the neutral settings as well as the defaults.
  for (auto [i, v] : more) doc[i] = v;
  return doc;
}

double engine_rms(const std::vector<float>& doc) {
  auto e = new_hyper_engine("t", kEffectRackSr, 256, doc).engine;
  std::vector<float> block(512);
  double s = 0.0;
  std::size_t n = 0;
  for (int b = 0; b < 60; ++b) {
    const std::vector<HyperNoteEvent> ev = b == 0 ? std::vector<HyperNoteEvent>{{0, 69, 1.0F}} : std::vector<HyperNoteEvent>{};
    render_hyper_engine_rt(*e, block, block.size(), ev, nullptr);
    // The first 20 blocks, about 0.1 s, hold the start of the note and are left out. The remaining
    // 40 give 10240 samples of the left channel.
    if (b < 20) continue;
    for (std::size_t i = 0; i < block.size(); i += 2) {
      s += static_cast<double>(block[i]) * block[i];
      ++n;
    }
  }
  return std::sqrt(s / static_cast<double>(n));
}

TEST(EffectRackEngine, SlotGainAndReturnStripActOnTheEngineOutput) {
  // The reference has a slot on with mix 0 and a neutral strip, so the note really takes the way
  // through the rack but is not altered there.
  const double ref = engine_rms(engine_doc({{on(0), 1.0F}, {ctl(0, 3), 0.0F}}));
  // The ratios below divide by this level, so it must not be near zero.
  ASSERT_GT(ref, 1e-3);
  EXPECT_NEAR(engine_rms(engine_doc({{on(0), 1.0F}, {ctl(0, 3), 0.0F}, {ctl(0, 7), 0.75F}})) / ref,
              std::pow(10.0, 6.0 / 20.0), 1e-3);
  // Return level halved, and the return muted.
  EXPECT_NEAR(engine_rms(engine_doc({{on(0), 1.0F}, {ctl(0, 3), 0.0F}, {1012, 0.35F}})) / ref, 0.5, 1e-3);
  // Exact zero: the mute must leave no part of the note on another path, which holds because the
  // document routes it wholly to the rack.
  EXPECT_EQ(engine_rms(engine_doc({{on(0), 1.0F}, {ctl(0, 3), 0.0F}, {1016, 1.0F}})), 0.0);
  // No slot on: the voices are told, and their whole output stays on A.
  EXPECT_NEAR(engine_rms(engine_doc({})) / ref, 1.0, 1e-3);
}

// Hann-windowed level of the left channel at `hz`.
double level_at(const std::vector<float>& inter, std::size_t from, std::size_t n, double hz) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * kPi * hz * static_cast<double>(i) / 48000.0;
    const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
    // Positions count stereo frames, so the left sample of a frame sits at twice its index. The
    // level is not normalised, which is enough for ratios between equal windows.
    re += inter[2 * (from + i)] * w * std::cos(a);
    im += inter[2 * (from + i)] * w * std::sin(a);
  }
  return std::sqrt(re * re + im * im);
}

// The EQ slot's low-mid peak on a 620 Hz note: +10.5 dB at its centre.
TEST(EffectRackEngine, EqSlotPeakLiftsAToneAtItsCentre) {
  // Note 75 is 622.25 Hz, 0.063 semitones above the EQ centre. The parameter covers two semitones
  // around 0.5, so it becomes about 0.469.
  const float fine = static_cast<float>(0.5 + 12.0 * std::log2(620.0 / (440.0 * std::pow(2.0, 6.0 / 12.0))) / 2.0);
  std::vector<double> levels;
  float peak = 0.0F;
  for (const float low_mid : {0.5F, 1.0F, -1.0F}) {
    // -1: the gain written live into an engine built flat.
    auto e = new_hyper_engine("t", kEffectRackSr, 256, engine_doc({{4, fine}, {1349, 0.0F}, {on(5), 1.0F}, {ctl(5, 3), 0.5F},
                                                         {ctl(5, 1), low_mid < 0.0F ? 0.5F : low_mid}})).engine;
    std::vector<float> all;
    std::vector<float> block(512);
    if (low_mid < 0.0F) {
      // Ten blocks with the flat setting, then the live write, then ten more, so the change
      // reaches a running rack and is in effect before the note begins.
      for (int b = 0; b < 10; ++b) render_hyper_engine_rt(*e, block, block.size(), {}, nullptr);
      set_hyper_param_rt(*e, ctl(5, 1), 1.0F);
      for (int b = 0; b < 10; ++b) render_hyper_engine_rt(*e, block, block.size(), {}, nullptr);
    }
    for (int b = 0; b < 150; ++b) {
      render_hyper_engine_rt(*e, block, block.size(),
                             b == 0 ? std::vector<HyperNoteEvent>{{0, 75, 100.0F / 127.0F}} : std::vector<HyperNoteEvent>{},
                             nullptr);
      all.insert(all.end(), block.begin(), block.end());
    }
    for (float x : all) peak = std::max(peak, std::fabs(x));
    // The window starts half a second into the note and ends at frame 32192 of 38400.
    levels.push_back(level_at(all, 24000, 8192, 620.0));
  }
  EXPECT_NEAR(20.0 * std::log10(levels[1] / levels[0]), 10.5, 0.1);
  EXPECT_NEAR(20.0 * std::log10(levels[2] / levels[0]), 10.5, 0.1);
  EXPECT_LT(peak, 0.5F);  // far below the limiter
}

TEST(EffectRackEngine, StatisticsCarryTheSlotMeters) {
  auto e = new_hyper_engine("t", kEffectRackSr, 256, engine_doc({{on(0), 1.0F}, {ctl(0, 3), 0.0F}, {ctl(0, 7), 1.0F}})).engine;
  std::vector<float> block(512);
  for (int b = 0; b < 10; ++b) {
    render_hyper_engine_rt(*e, block, block.size(),
                           b == 0 ? std::vector<HyperNoteEvent>{{0, 69, 1.0F}} : std::vector<HyperNoteEvent>{}, nullptr);
  }
  EXPECT_GT(e->stats.fx_thru[0], 0.0F);
  EXPECT_GT(e->stats.fx_wet[0], 0.0F);
  EXPECT_GT(e->stats.return_level, 0.0F);
  // Slot 1 is off, so its meter has to stay at zero while slot 0 reports a level.
  EXPECT_EQ(e->stats.fx_thru[1], 0.0F);
}

TEST(EffectRackEngine, SpaceConvolversBuiltOnlyWhenTheSlotIsOnInTheDocument) {
  // The document given at construction decides whether the convolvers exist.
  EXPECT_FALSE(new_hyper_engine("t", kEffectRackSr, 256, engine_doc({})).engine->rack.space_convolvers.has_value());
  auto e = new_hyper_engine("t", kEffectRackSr, 256, engine_doc({{on(6), 1.0F}})).engine;
  EXPECT_TRUE(e->rack.space_convolvers.has_value());
  // Its on flag cannot change live.
  auto off = new_hyper_engine("t", kEffectRackSr, 256, engine_doc({})).engine;
  set_hyper_param_rt(*off, on(6), 1.0F);
  // The write is refused and the stored value stays 0. A slot switched on live would otherwise run
  // without the convolvers, which are made at construction.
  EXPECT_EQ(off->params.values[on(6)], 0.0F);
}

}  // namespace
}  // namespace kv::synth
