/*
 * Checks the pedalboard from its single pedals up to a board running around the guitar amp. A
 * layout says which pedals sit in which stage, building turns it into states, and a parameter
 * block is then applied, which recomputes derived values only for pedals whose values changed.
 * Stages 0 and 1 work on one channel, before and inside the amp; stage 2 follows the amp in
 * stereo. Pedals switched off fade out or let their tail ring before they are skipped. Several
 * tests hold an optimised path against a plain one and ask for exact equality, so the order of the
 * arithmetic matters there.
 */
#include "dsp/pedals/pedalboard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "core/channel/alloc_probe.hpp"
#include "dsp/amp/guitar_rig.hpp"
#include "dsp/harm/harmony_map.hpp"

namespace kv::dsp {
namespace {

constexpr float kPedalboardRate = 48000.0F;

// Fills one stage in the given order and leaves the others empty. The list must not be longer than
// a stage has places.
BoardLayout layout_of(std::size_t stage, std::initializer_list<PedalKind> kinds) {
  BoardLayout l;
  for (PedalKind k : kinds) l.kinds[stage][l.counts[stage]++] = k;
  return l;
}

// The parameter block a board built from `layout` starts with (defaults, all
// on), so a test changes only what it looks at.
BoardParams defaults_of(const BoardLayout& layout) {
  BoardParams p;
  p.counts = layout.counts;
  // Only used slots get default values; the rest stay as the block creates them.
  for (std::size_t s = 0; s < kBoardStages; ++s)
    for (std::size_t j = 0; j < layout.counts[s]; ++j) p.slots[s][j].values = pedal_kind_info(layout.kinds[s][j]).defaults;
  return p;
}

// The order is fixed: the layout creates the pedals, then the first parameter block sets their
// start levels without a fade.
Pedalboard configured(const BoardLayout& layout, const BoardParams& params, float rate = kPedalboardRate) {
  Pedalboard b = build_pedalboard(layout, rate);
  set_pedal_params(b, params);
  return b;
}

float pedalboard_sine(int i, float f, float amp) { return amp * std::sin(2.0F * std::numbers::pi_v<float> * f * i / kPedalboardRate); }

TEST(PedalKinds, WireNamesMatchExactlyAndDefaultsFillTheUsedSlots) {
  EXPECT_EQ(pedal_kind_from_name("noiseGate"), PedalKind::noiseGate);
  EXPECT_EQ(pedal_kind_from_name("harmonizer"), PedalKind::harmonizer);
  // The match depends on case, so a capital first letter finds nothing.
  EXPECT_FALSE(pedal_kind_from_name("NoiseGate"));
  EXPECT_FALSE(pedal_kind_from_name("Boost"));
  const PedalKindInfo& comp = pedal_kind_info(PedalKind::compressor);
  EXPECT_EQ(comp.count, 6);
  // The compressor uses six of the eight values; the unused places hold zero.
  EXPECT_EQ(comp.defaults, (std::array<float, 8>{-18, 4, 8, 180, 4, 0, 0, 0}));
  // This default is the number that a later test finds again in the harmonizer's scale mask.
  EXPECT_EQ(pedal_kind_info(PedalKind::harmonizer).defaults[5], 2741.0F);
}

// Steady-state gain of the boost for a constant (DC) and an alternating
// (Nyquist) input: the level is 10^(gain/20) and tone 0..1 a -6..+6 dB shelf.
TEST(BoostPedal, GainAndShelfFollowTheirFormulas) {
  struct Case {
    float gain_db, tone, dc, nyquist;
  };
  const Case cases[] = {
      {6.0F, 0.5F, std::pow(10.0F, 6.0F / 20.0F), std::pow(10.0F, 6.0F / 20.0F)},
      {-12.0F, 0.5F, std::pow(10.0F, -12.0F / 20.0F), std::pow(10.0F, -12.0F / 20.0F)},
      {0.0F, 1.0F, 1.0F, std::pow(10.0F, 6.0F / 20.0F)},
      {0.0F, 0.0F, 1.0F, std::pow(10.0F, -6.0F / 20.0F)},
  };
  for (const Case& c : cases) {
    BoostPedal b;
    set_boost_params(b, c.gain_db, c.tone, kPedalboardRate);
    double dc = 0.0;
    double ny = 0.0;
    // The left filter takes the constant and the right one the alternating input, so each
    // measurement starts from an empty state. 20000 samples let the filter settle, and the last
    // output is the gain.
    for (int i = 0; i < 20000; ++i) dc = b.gain * process_biquad64(b.left, 1.0, 1e-18);
    // The run ends on an odd index with input -1, so the output is negative and its magnitude is
    // compared.
    for (int i = 0; i < 20000; ++i) ny = b.gain * process_biquad64(b.right, (i % 2) != 0 ? -1.0 : 1.0, 1e-18);
    EXPECT_NEAR(dc, c.dc, 1e-5 * c.dc) << c.gain_db << " dB, tone " << c.tone;
    // 2500 Hz shelf: at Nyquist the full shelf gain, within a few hundredths of a dB.
    EXPECT_NEAR(std::fabs(ny), c.nyquist, 0.01 * c.nyquist) << c.gain_db << " dB, tone " << c.tone;
  }
}

TEST(BoostPedal, FlatToneInThePostStageIsAnExactGain) {
  BoardLayout layout = layout_of(2, {PedalKind::boost});
  BoardParams params = defaults_of(layout);
  // 6 dB is a factor of about 1.995, and a tone of 0.5 is the flat middle of the shelf.
  params.slots[2][0].values = {6.0F, 0.5F};
  Pedalboard board = configured(layout, params);
  const float g = std::pow(10.0F, 6.0F / 20.0F);
  for (int i = 0; i < 2000; ++i) {
    const float x = pedalboard_sine(i, 440.0F, 0.3F);
    // The right input is the left one at minus a half, so any leak between the channels would
    // show.
    const StereoSample y = process_post_stage_rt(board, x, -0.5F * x);
    ASSERT_NEAR(y.left, g * x, 1e-6F);
    ASSERT_NEAR(y.right, -0.5F * g * x, 1e-6F);
  }
}

TEST(EqPedal, ZeroGainsGiveUnityBiquadsAndAShelfGainAtDc) {
  EqPedal e;
  set_eq_pedal_params(e, {0, 0, 0, 0, 0}, kPedalboardRate);
  // With b0 = 1, b1 = a1 and b2 = a2 the numerator equals the denominator, so the filter passes
  // each frequency unchanged. The coefficients show this without running a signal.
  for (const Biquad64& f : e.left) {
    EXPECT_NEAR(f.b0, 1.0, 1e-12);
    EXPECT_NEAR(f.b1, f.a1, 1e-12);
    EXPECT_NEAR(f.b2, f.a2, 1e-12);
  }
  set_eq_pedal_params(e, {6, 0, 0, 0, 0}, kPedalboardRate);
  double y = 0.0;
  for (int i = 0; i < 48000; ++i) {
    y = 1.0;
    // The output of each band is the input of the next, and the constant passes through all five.
    // Only the first band is raised, and its +6 dB must arrive in full at DC.
    for (Biquad64& f : e.left) y = process_biquad64(f, y, 1e-18);
  }
  EXPECT_NEAR(y, std::pow(10.0, 6.0 / 20.0), 1e-3);
}

TEST(WahPedal, CentreFollowsPositionAndRange) {
  struct Case {
    double rate, pos, range, fc;
  };
  // The centre runs from 380 Hz up to 1100 + 1900·range, in equal ratios over the position. At
  // range 0.5 the top is 2050 Hz, so half way is √(380·2050), about 883 Hz. At a rate of 4000 Hz
  // the limit of 0.45 of the rate, 1800 Hz, replaces 3000 Hz.
  const Case cases[] = {
      {44100.0, 1.0, 1.0, 3000.0},
      {44100.0, 0.0, 1.0, 380.0},
      {48000.0, 1.0, 0.0, 1100.0},
      {48000.0, 0.5, 0.5, 380.0 * std::sqrt(2050.0 / 380.0)},
      {4000.0, 1.0, 1.0, 1800.0},  // above 0.45 of the rate
  };
  for (const Case& c : cases) {
    WahPedal w;
    set_wah_params(w, c.pos, c.range, 0.6, 1.0, c.rate);
    EXPECT_NEAR(w.fc, c.fc, 1e-9 * c.fc) << c.pos << " " << c.range;
    // The 0.6 is the third setting passed above. At position 1 the divisor is 1.6 + 2.04 + 1.2 =
    // 4.84, so k is about 0.207 and the peak gets narrower as the pedal moves up.
    const double k = 1.0 / (1.6 + 3.4 * 0.6 + 1.2 * c.pos);
    const double g = std::tan(std::numbers::pi * c.fc / c.rate);
    EXPECT_NEAR(w.a1, 1.0 / (1.0 + g * (g + k)), 1e-12);
  }
}

TEST(AutowahPedal, SweepStaysBetween20HzAndTheUpperLimit) {
  AutowahPedal a = new_autowah_pedal(kPedalboardRate);
  set_autowah_params(a, 18000.0, 12.0, 1.0, 1.0);  // centre x 4 would pass the limit
  double peak = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const auto y = process_autowah_sample(a, pedalboard_sine(i, 100.0F, 0.5F), pedalboard_sine(i, 100.0F, 0.5F));
    peak = std::max(peak, std::fabs(y[0]));
    ASSERT_TRUE(std::isfinite(y[0]) && std::isfinite(y[1]));
  }
  // A finite output could still be silence, so a minimum level is asked for as well.
  EXPECT_GT(peak, 0.1);
  EXPECT_EQ(a.upper, 0.45 * kPedalboardRate);
}

TEST(SpringPedal, DefaultLinesAndActiveSprings) {
  SpringPedal s = new_spring_pedal(kPedalboardRate);
  s.mix = 0.3;
  s.decay = 0.55;
  s.tension = 0.5;
  s.tone = 0.35;
  s.drip = 2.0;
  // The fields above are plain settings; delays, gains and the number of active springs change
  // only once this call derives them.
  set_spring_params(s);
  EXPECT_EQ(s.lines[0].ring.size(), 4096U);
  // At 48 kHz the delays are 32.5, about 38.3 and about 27.9 ms. The ring of 4096 is a power of
  // two, as the index mask requires, and leaves room above the longest delay for the modulation.
  EXPECT_EQ(s.lines[0].delay, 1560U);
  EXPECT_EQ(s.lines[1].delay, 1840U);
  EXPECT_EQ(s.lines[2].delay, 1341U);
  struct Case {
    double drip;
    std::size_t active;
    double gain;
  };
  // Drip is rounded to a number of springs with at least one: 0.4 would round to 0 and gives 1,
  // 2.5 gives 3. Dividing the gain by the square root of the count keeps the power about level as
  // springs are added.
  for (const Case c : {Case{0.4, 1, 0.7}, Case{2.5, 3, 0.7 / std::sqrt(3.0)}, Case{1.5, 2, 0.7 / std::sqrt(2.0)}}) {
    s.drip = c.drip;
    set_spring_params(s);
    EXPECT_EQ(s.active, c.active) << c.drip;
    EXPECT_DOUBLE_EQ(s.output_gain, c.gain) << c.drip;
  }
}

TEST(SpringPedal, OneLineGivesTheSameTapOnBothChannels) {
  SpringPedal s = new_spring_pedal(kPedalboardRate);
  s.mix = 1.0;
  s.drip = 1.0;
  set_spring_params(s);
  double energy = 0.0;
  for (int i = 0; i < 20000; ++i) {
    // A short pulse followed by silence, so most of the run hears only the line's own
    // recirculation.
    const double x = i < 100 ? 0.5 : 0.0;
    const auto y = process_spring_sample(s, x, x);
    ASSERT_EQ(y[0], y[1]);
    energy += y[0] * y[0];
  }
  EXPECT_GT(energy, 1e-4);
}

// The spring lines run their all-pass chains side by side; this is the
// line-after-line form they must match bit for bit.
std::array<double, 2> spring_line_by_line(SpringPedal& s, double left, double right) {
  // With no wet share the lines are not advanced at all, so both forms must skip their state here.
  if (s.wet <= 0.0) return {left, right};
  // Values below 1e-15 become zero, so the feedback loops end in true silence and do not decay
  // into slow subnormal numbers.
  const auto fl = [](double v) { return std::fabs(v) < 1e-15 ? 0.0 : v; };
  const double u = (left + right) / 2.0;
  double sum_l = 0.0;
  double sum_r = 0.0;
  for (std::size_t k = 0; k < s.active; ++k) {
    SpringLine& line = s.lines[k];
    // The phase advances before it is used, then wraps by a whole turn past π. Reading first would
    // shift the modulation by one sample and break the exact match.
    line.phase += line.increment;
    if (line.phase > std::numbers::pi) line.phase -= 2.0 * std::numbers::pi;
    // The sine is raised to 0..2, so modulation only lengthens the delay: it runs from the base
    // delay to the base plus twice the depth.
    const double d = (std::sin(line.phase) + 1.0) * line.depth + static_cast<double>(line.delay);
    const double h = std::floor(d);
    const auto hi = static_cast<std::size_t>(h);
    // The subtraction may pass below zero. Unsigned wrap and the mask still give the right place,
    // because the ring size is a power of two.
    const double a = line.ring[(line.write - hi) & line.mask];
    const double b = line.ring[(line.write - hi - 1) & line.mask];
    // Interpolates linearly between the two neighbouring samples: for d = 1560.25 it takes three
    // quarters of the sample 1560 back and one quarter of the one before it.
    const double o = a + (b - a) * (d - h);
    line.damping = fl(line.damping + (o - line.damping) * line.tone);
    // A slow follower of the input; what it has learned is subtracted below, so a constant input
    // does not build up in the feedback loop.
    line.dc = fl(line.dc + (u - line.dc) * 0.002);
    double v = line.feedback * line.damping + (u - line.dc);
    for (std::size_t i = 0; i < kSpringAllpasses; ++i) {
      const double c = line.ap_coef[i];
      // A first-order all-pass: it smears the phases without changing the level of any frequency.
      // Both stored values are replaced only after this result is formed.
      const double out = fl(c * line.ap_out[i] + line.ap_in[i] - c * v);
      line.ap_in[i] = v;
      line.ap_out[i] = out;
      v = out;
    }
    // The ring is written after it was read and holds single precision, so the rounding here is
    // part of what the other form has to reproduce.
    line.ring[line.write] = static_cast<float>(fl(v));
    line.write = (line.write + 1) & line.mask;
    const double tap = process_biquad64(line.peak, o, 1e-15);
    (k == 1 ? sum_r : sum_l) += tap;
  }
  // With one spring nothing reaches the right sum, so the left tap serves both sides.
  const double wet_r = s.active == 1 ? sum_l : sum_r;
  return {left * (1.0 - s.wet) + sum_l * s.output_gain * s.wet, right * (1.0 - s.wet) + wet_r * s.output_gain * s.wet};
}

TEST(SpringPedal, SideBySideLinesMatchLineAfterLineExactly) {
  // The three values switch on one, two and three springs, so each number of parallel lines is
  // compared.
  for (const double drip : {1.0, 2.0, 3.0}) {
    SpringPedal fast = new_spring_pedal(kPedalboardRate);
    fast.mix = 0.8;
    fast.decay = 0.9;
    fast.drip = drip;
    set_spring_params(fast);
    // Copied after the settings are derived, so both pedals start with equal coefficients and
    // empty lines.
    SpringPedal plain = fast;
    for (int i = 0; i < 12000; ++i) {
      // The two sides stop at different times, and the long silence after them lets the feedback
      // decay.
      const double l = i < 300 ? pedalboard_sine(i, 440.0F, 0.9F) : 0.0;
      const double r = i < 200 ? -0.7 : 0.0;
      const auto a = process_spring_sample(fast, l, r);
      const auto b = spring_line_by_line(plain, l, r);
      ASSERT_EQ(a[0], b[0]) << drip << " @" << i;
      ASSERT_EQ(a[1], b[1]) << drip << " @" << i;
    }
  }
}

TEST(PedalBuild, TailsCoefficientsAndFirstApplication) {
  const BoardLayout layout = layout_of(2, {PedalKind::delay, PedalKind::fuzz, PedalKind::spring, PedalKind::reverb});
  Pedalboard b = build_pedalboard(layout, kPedalboardRate);
  ASSERT_EQ(b.stages[2].size(), 4U);
  // 144000 samples are 3 s at 48 kHz. The fuzz has no tail to ring out and gets zero.
  EXPECT_EQ(b.stages[2][0].tail_length, 144000U);
  EXPECT_EQ(b.stages[2][1].tail_length, 0U);
  EXPECT_EQ(b.stages[2][2].tail_length, 144000U);
  EXPECT_EQ(b.stages[2][3].tail_length, 144000U);
  // A time constant of 480 samples, 10 ms, gives a coefficient of about 0.00208.
  EXPECT_FLOAT_EQ(b.stages[2][0].level_coef, 1.0F - std::exp(-1.0F / 480.0F));
  EXPECT_EQ(b.trim_gain, 1.0F);
  EXPECT_EQ(b.gate_settings.on, 0);
  // A pedal whose first slot is off starts silent with no tail.
  BoardParams p = defaults_of(layout);
  p.slots[2][0].on = 0;
  set_pedal_params(b, p);
  // The first block sets the level at once. If it faded instead, a pedal stored as off would be
  // heard for a moment after loading.
  EXPECT_EQ(b.stages[2][0].level, 0.0F);
  EXPECT_EQ(b.stages[2][0].tail_counter, 0U);
  // The mark is used up by this first block, so later switches fade.
  EXPECT_EQ(b.stages[2][0].fresh, 0);
  EXPECT_EQ(b.stages[2][1].level, 1.0F);
}

TEST(PedalParams, LimitsOfTheReusedProcessors) {
  const BoardLayout layout = layout_of(0, {PedalKind::tremolo, PedalKind::flanger, PedalKind::vibrato});
  BoardParams p = defaults_of(layout);
  // Each value here lies outside what its processor takes: a tremolo rate of 50 Hz is held at 20,
  // 100 buckets are raised to 512, and a vibrato rate of 0 becomes 0.1 Hz.
  p.slots[0][0].values[0] = 50.0F;
  p.slots[0][1].values[7] = 100.0F;
  p.slots[0][2].values[0] = 0.0F;
  Pedalboard b = configured(layout, p);
  // The increments are in cycles per sample, so 20 Hz at 48 kHz is about 0.000417.
  EXPECT_DOUBLE_EQ(std::get<TremoloState>(b.stages[0][0].state).increment, 20.0 / kPedalboardRate);
  EXPECT_EQ(std::get<std::unique_ptr<FlangerState>>(b.stages[0][1].state)->left_bbd.stages, 512.0F);
  EXPECT_DOUBLE_EQ(std::get<std::unique_ptr<VibratoState>>(b.stages[0][2].state)->increment, 0.1 / kPedalboardRate);
}

TEST(PedalParams, HarmonizerModeVoicesAndLevels) {
  namespace hs = harm_setting;
  struct Case {
    float mode, voice_mode, source;
  };
  // A mode sets two things, the voices' kind and the key source. 2.5 does not drop to mode 2 with
  // its pair 1, 1 but gives 2, 2. Modes outside the range, such as -0.5 and 9, give the pair 1, 0.
  for (const Case c : {Case{2.5F, 2, 2}, Case{-0.5F, 1, 0}, Case{0.0F, 0, 0}, Case{2.0F, 1, 1}, Case{9.0F, 1, 0}}) {
    const BoardLayout layout = layout_of(0, {PedalKind::harmonizer});
    BoardParams p = defaults_of(layout);
    p.slots[0][0].values[6] = c.mode;
    p.slots[0][0].values[3] = 0.5F;
    Pedalboard b = configured(layout, p);
    const HarmonizerSettings& h = std::get<std::unique_ptr<Harmonizer>>(b.stages[0][0].state)->settings;
    // The settings are one flat array: a voice's field lies at the start of the voices, plus the
    // voice number times the size of a voice, plus the field's own offset.
    EXPECT_EQ(h[hs::voices + hs::kind], c.voice_mode) << c.mode;
    EXPECT_EQ(h[hs::voices + kHarmVoiceSettings + hs::kind], c.voice_mode) << c.mode;
    EXPECT_EQ(h[hs::key_source], c.source) << c.mode;
    EXPECT_EQ(h[hs::scale_mask], 2741.0F);
    EXPECT_EQ(h[hs::voices + hs::amount], 4.0F);
    EXPECT_EQ(h[hs::voices + kHarmVoiceSettings + hs::amount], -3.0F);
    // A level of 0..1 is spread over 66 dB from -60: the default 0.8 gives -7.2 dB and the 0.5 set
    // above gives -27 dB.
    EXPECT_FLOAT_EQ(h[hs::voices + hs::level], 0.8F * 66.0F - 60.0F);
    EXPECT_FLOAT_EQ(h[hs::voices + kHarmVoiceSettings + hs::level], -27.0F);
    // The sixth voice is not driven by the pedal, so it rests at the bottom of the scale, -60 dB.
    EXPECT_EQ(h[hs::voices + 5 * kHarmVoiceSettings + hs::level], -60.0F);
    EXPECT_EQ(h[hs::mix], 0.5F);
  }
}

// A harmonizer pedal switched to mode 3 by a parameters-only change takes
// its key from the harmony map, as one built in mode 3 does.
TEST(PedalParams, HarmonizerSwitchedToModeThreeFollowsTheMap) {
  HarmonyMap map = new_harmony_map();
  load_harmony_map(map, std::vector<float>{0, 0, 2741, 0, 2741, 145});
  const BoardLayout layout = layout_of(2, {PedalKind::harmonizer});
  BoardParams built3 = defaults_of(layout);
  built3.slots[2][0].values[6] = 3.0F;
  BoardParams built1 = defaults_of(layout);
  built1.slots[2][0].values[6] = 1.0F;
  Pedalboard direct = configured(layout, built3);
  Pedalboard switched = configured(layout, built1);
  // A tenth of a second in mode 1 gives this pedal a history, so the later switch acts on a
  // running harmonizer and not on a fresh one.
  for (int i = 0; i < 4800; ++i) (void)process_post_stage_rt(switched, pedalboard_sine(i, 220.0F, 0.3F), 0.0F);
  set_pedal_params(switched, built3);
  for (Pedalboard* b : {&direct, &switched}) {
    // The map is linked after the parameters, when both boards are in mode 3. Both then process
    // the same input, so the chord and root they reach can be compared directly.
    link_board_harmony_rt(*b, &map, 0.0);
    for (int i = 0; i < 4800; ++i) (void)process_post_stage_rt(*b, pedalboard_sine(i, 220.0F, 0.3F), 0.0F);
  }
  const Harmonizer& d = *std::get<std::unique_ptr<Harmonizer>>(direct.stages[2][0].state);
  const Harmonizer& s = *std::get<std::unique_ptr<Harmonizer>>(switched.stages[2][0].state);
  EXPECT_TRUE(d.map_active);
  EXPECT_TRUE(s.map_active);
  EXPECT_EQ(s.chord, d.chord);
  EXPECT_EQ(s.root, d.root);
}

TEST(PedalParams, SameBoardTwiceRecomputesNothing) {
  const BoardLayout layout = layout_of(0, {PedalKind::wah, PedalKind::boost});
  const BoardParams p = defaults_of(layout);
  Pedalboard b = configured(layout, p);
  // Marks in the derived values: a recomputation would overwrite them.
  std::get<WahPedal>(b.stages[0][0].state).a1 = 123.0;
  // Neither mark can come out of the default settings, so finding them again proves that nothing
  // was derived anew.
  std::get<BoostPedal>(b.stages[0][1].state).gain = 7.0;
  set_pedal_params(b, p);
  EXPECT_EQ(std::get<WahPedal>(b.stages[0][0].state).a1, 123.0);
  EXPECT_EQ(std::get<BoostPedal>(b.stages[0][1].state).gain, 7.0);
  // One changed value recomputes that pedal only.
  BoardParams q = p;
  q.slots[0][1].values[0] = 0.0F;
  set_pedal_params(b, q);
  EXPECT_EQ(std::get<WahPedal>(b.stages[0][0].state).a1, 123.0);
  // 0 dB is a gain of exactly 1, which shows that the boost was recomputed while the wah kept its
  // mark.
  EXPECT_EQ(std::get<BoostPedal>(b.stages[0][1].state).gain, 1.0);
}

// A delay pedal with feedback switched off keeps its echoes for three
// seconds exactly as if it were still on, fading over the last 30 ms; then
// it is skipped (the dry signal passes exactly); switched on again its line
// still holds the echoes.
TEST(PedalSwitching, DelayTailRingsOutThenThePedalIsSkippedAndKeepsItsState) {
  const BoardLayout layout = layout_of(2, {PedalKind::delay});
  BoardParams p = defaults_of(layout);
  p.slots[2][0].values = {250.0F, 0.9F, 1.0F, 1.0F, 0.0F, 0.0F, 6.0F, 0.0F};
  Pedalboard b = configured(layout, p);
  // A twin that stays on gives the reference for the tail, sample by sample.
  Pedalboard still_on = configured(layout, p);
  // A burst of 10 ms, then silence up to one second, so only echoes remain when the pedal is
  // switched off.
  for (int i = 0; i < 48000; ++i) {
    const float x = i < 480 ? pedalboard_sine(i, 1000.0F, 0.5F) : 0.0F;
    (void)process_post_stage_rt(b, x, 0.0F);
    (void)process_post_stage_rt(still_on, x, 0.0F);
  }
  p.slots[2][0].on = 0;
  set_pedal_params(b, p);
  EXPECT_EQ(b.stages[2][0].tail_counter, 144000U);
  // The step is read from the pedal, so the expected fade uses the same rounded value.
  const float ramp = b.stages[2][0].ramp_step;
  double energy = 0.0;
  for (std::uint32_t i = 0; i < 144000; ++i) {
    const float y = process_post_stage_rt(b, 0.0F, 0.0F).left;
    const float ref = process_post_stage_rt(still_on, 0.0F, 0.0F).left;
    // The wet factor after the counter's decrement: 1 until the last 1440.
    const float f = std::min(1.0F, static_cast<float>(144000 - 1 - i) * ramp);
    // After sample 143279 the counter stands at 720, half of 1440, so the echo has half its level;
    // after the last sample it is at zero and the output is silent.
    ASSERT_NEAR(y, ref * f, 1e-7F + 1e-6F * std::fabs(ref)) << i;
    energy += static_cast<double>(y) * y;
  }
  EXPECT_GT(energy, 1e-3) << "the tail carries the echoes";
  // The counter has run out, so exact zeros are expected although the echoes are still in the
  // line.
  for (int i = 0; i < 4800; ++i) ASSERT_EQ(process_post_stage_rt(b, 0.0F, 0.0F).left, 0.0F) << i;
  const float x = 0.123F;
  EXPECT_EQ(process_post_stage_rt(b, x, -x).left, x) << "a skipped pedal passes the dry signal";
  // On again: no reset, the line still holds what it held when skipped.
  p.slots[2][0].on = 1;
  set_pedal_params(b, p);
  double back = 0.0;
  // The input is silent, so whatever is heard can only come out of the line's old content.
  for (int i = 0; i < 24000; ++i) back = std::max(back, static_cast<double>(std::fabs(process_post_stage_rt(b, 0.0F, 0.0F).left)));
  EXPECT_GT(back, 0.0);
}

TEST(PedalSwitching, APedalWithoutTailFadesBackToDry) {
  const BoardLayout layout = layout_of(0, {PedalKind::boost});
  BoardParams p = defaults_of(layout);
  p.slots[0][0].values = {12.0F, 0.5F};
  Pedalboard b = configured(layout, p);
  p.slots[0][0].on = 0;
  set_pedal_params(b, p);
  // The level shrinks by the factor exp(-1/480) per sample, so it takes about 4421 samples, some
  // 92 ms, to fall from 1 to 1e-4.
  const float coef = b.stages[0][0].level_coef;
  float level = 1.0F;
  // Only the dry share remains: x (1 - level) with level falling by its
  // coefficient, until the level reaches 1e-4.
  while (level > 1e-4F) {
    level -= level * coef;
    const float y = process_pedal_stage_rt(b, 0, 0.5F);
    ASSERT_NEAR(y, 0.5F * (1.0F - level), 1e-6F) << level;
  }
  // Below 1e-4 the pedal is skipped, so the dry value comes back exactly. Without that cut the
  // output would stay a trace below 0.5.
  EXPECT_EQ(process_pedal_stage_rt(b, 0, 0.5F), 0.5F);
}

// Every kind in every place, its values at hostile extremes,
// processes finite samples.
TEST(PedalParams, ExtremeValuesNeverGiveANonFiniteSample) {
  const float extremes[] = {1e30F, -1e30F, 3.4e38F, -3.4e38F, 0.0F, 1e-30F};
  // The kinds are made from their numbers, which must therefore run from 0 without a gap; a new
  // kind is then tested without a change here.
  for (std::size_t k = 0; k < kPedalKinds; ++k) {
    const auto kind = static_cast<PedalKind>(k);
    for (const float e : extremes) {
      BoardLayout layout = layout_of(0, {kind});
      // The same kind also goes into the post stage, because stereo pedals run other code there
      // than mono ones.
      layout.kinds[2][0] = kind;
      layout.counts[2] = 1;
      BoardParams p = defaults_of(layout);
      // All eight values are filled, also those beyond the kind's own count.
      p.slots[0][0].values.fill(e);
      p.slots[2][0].values.fill(e);
      Pedalboard b = configured(layout, p);
      for (int i = 0; i < 4000; ++i) {
        const float x = pedalboard_sine(i, 220.0F, 0.8F);
        const float m = process_pedal_stage_rt(b, 0, x);
        const StereoSample s = process_post_stage_rt(b, x, -x);
        ASSERT_TRUE(std::isfinite(m) && std::isfinite(s.left) && std::isfinite(s.right))
            << pedal_kind_info(kind).name << " at " << e << ", sample " << i;
      }
    }
  }
}

TEST(CircuitPedal, DiodeTablesSolveTheirEquationAndTheRatIsOddSymmetric) {
  struct Case {
    CircuitVariant v;
    double r, is, n, x0;
  };
  // The table for the first variant is solved at knob 0.5: 51000 + 0.5·500000 = 301000 Ω. The last
  // field is the input voltage at entry 0, and the table runs up to the same voltage with the
  // opposite sign.
  const Case cases[] = {{CircuitVariant::ts9, 51000.0 + 250000.0, 2.52e-9, 1.906, -6.0},
                        {CircuitVariant::klon, 15000.0 + 160000.0, 3e-7, 1.35, -6.0},
                        {CircuitVariant::bigmuff, 470000.0, 2.52e-9, 1.906, -6.0},
                        {CircuitVariant::rat, 1000.0, 2.52e-9, 1.906, -4.5}};
  for (const Case& c : cases) {
    const CircuitStage s = new_circuit_stage(c.v, kPedalboardRate);
    const double nvt = c.n * 0.02585;
    // Both ends, the two entries around zero and some between. With 12 V over 2047 steps, entry
    // 1023 stands at about -0.003 V.
    for (const std::size_t i : {0UL, 100UL, 1000UL, 1023UL, 1024UL, 1500UL, 2047UL}) {
      const double vin = c.x0 + static_cast<double>(i) * (-2.0 * c.x0) / 2047.0;
      const double v = s.table[i];
      // Puts the stored voltage back into the diode equation: the voltage, plus the resistance
      // times the current of two opposed diodes, must equal the input.
      const double residual = v + c.r * c.is * (std::exp(v / nvt) - std::exp(-v / nvt)) - vin;
      // The table holds f32 values: the residual is what rounding v leaves.
      const double slope = 1.0 + c.r * c.is / nvt * (std::exp(v / nvt) + std::exp(-v / nvt));
      EXPECT_LE(std::fabs(residual), slope * 1e-6 * std::max(1.0, std::fabs(v))) << static_cast<int>(c.v) << " " << i;
    }
  }
  const CircuitStage rat = new_circuit_stage(CircuitVariant::rat, kPedalboardRate);
  // Entry i and entry 2047 - i stand for opposite input voltages, so their outputs must differ in
  // sign only.
  for (std::size_t i = 0; i < kCircuitTableSize; ++i) ASSERT_NEAR(rat.table[2047 - i], -rat.table[i], 1e-6) << i;
  EXPECT_GT(rat.table[2047], 0.3F);
  EXPECT_LT(rat.table[2047], 1.0F) << "clipped well below the 4.5 V input";
}

TEST(CircuitPedal, TableLookupExtrapolatesLogarithmicallyForDiodesAndLinearlyForTheTransistor) {
  const CircuitStage ts9 = new_circuit_stage(CircuitVariant::ts9, kPedalboardRate);
  // The table ends at 6 V. An input of 12 V is twice that, and a diode's voltage grows with the
  // logarithm of the current, so the lookup adds 1.906·0.02585·ln 2, about 0.034 V.
  EXPECT_NEAR(lookup_circuit_table(ts9, 12.0), ts9.table[2047] + 1.906 * 0.02585 * std::log(2.0), 1e-12);
  EXPECT_NEAR(lookup_circuit_table(ts9, -12.0), ts9.table[0] - 1.906 * 0.02585 * std::log(2.0), 1e-12);
  EXPECT_NEAR(lookup_circuit_table(ts9, 0.0), 0.0, 1e-6);
  const CircuitStage ff = new_circuit_stage(CircuitVariant::fuzzface, kPedalboardRate);
  EXPECT_EQ(ff.log_slope, 0.0);
  // 1.05 lies 0.1 beyond the last entry, and the lookup goes on along the slope stored for the
  // upper end.
  EXPECT_NEAR(lookup_circuit_table(ff, 1.05), ff.table[2047] + 0.1 * ff.slope_hi, 1e-9);
  EXPECT_EQ(ff.table[0], 9.0F) << "cut off below 0 V";
  EXPECT_EQ(ff.table[2047], 0.0F) << "saturated at the top";
}

TEST(CircuitPedal, OversamplingFactorsAndFilters) {
  struct Case {
    CircuitVariant v;
    std::uint8_t asked, kept;
  };
  // The first two variants run at no more than twice the rate, so a request for 4 is kept as 2;
  // smaller requests stand.
  const Case cases[] = {{CircuitVariant::ts9, 4, 2}, {CircuitVariant::klon, 4, 2}, {CircuitVariant::rat, 4, 4},
                        {CircuitVariant::bigmuff, 1, 1}, {CircuitVariant::fuzzface, 2, 2}, {CircuitVariant::ts9, 1, 1}};
  for (const Case& c : cases) {
    CircuitStage s = new_circuit_stage(c.v, kPedalboardRate);
    set_circuit_oversampling(s, c.asked);
    EXPECT_EQ(s.factor, c.kept) << static_cast<int>(c.v);
  }
  CircuitStage rat = new_circuit_stage(CircuitVariant::rat, kPedalboardRate);
  EXPECT_EQ(rat.factor, 4);
  EXPECT_DOUBLE_EQ(rat.fc, 21600.0);
  // The cascade is a low-pass at 21600 Hz of a 192 kHz stream: -3 dB there.
  const double w = 2.0 * std::numbers::pi * 21600.0 / 192000.0;
  // Multiplies the responses of all the sections at one frequency. Here z is the delay of one
  // sample, e^(-jw).
  std::complex<double> h = 1.0;
  for (const Biquad64& f : rat.up) {
    const std::complex<double> z = std::polar(1.0, -w);
    h *= (f.b0 + f.b1 * z + f.b2 * z * z) / (1.0 + f.a1 * z + f.a2 * z * z);
  }
  // -3.0103 dB is half the power, the mark of a Butterworth low-pass at its corner.
  EXPECT_NEAR(20.0 * std::log10(std::abs(h)), -3.0103, 0.01);
}

TEST(CircuitPedal, TablesFollowTheResistanceBeyondTwoTenthsOfAPercent) {
  CircuitStage s = new_circuit_stage(CircuitVariant::ts9, kPedalboardRate);
  const CircuitTable before = s.table;
  std::array<float, 8> v{0.5005F, 0.5F, 0.6F};  // R moves by 250 Ω of 301250: kept
  // A move of 250 Ω is about 0.08 %, under the limit of 0.2 %, so the costly solution is not
  // repeated.
  EXPECT_FALSE(set_circuit_knobs(s, v, 3));
  EXPECT_EQ(s.table, before);
  v[0] = 0.9F;
  // On the audio thread without a prebuilt table nothing is solved.
  EXPECT_FALSE(set_circuit_knobs(s, v, 3, nullptr, false));
  EXPECT_EQ(s.table, before);
  // The table is solved ahead for the very same knobs; handing it over lets the stage change
  // without solving anything itself.
  CircuitTable prebuilt{};
  solve_circuit_table(CircuitVariant::ts9, circuit_table_resistance(CircuitVariant::ts9, v, 3), prebuilt);
  EXPECT_TRUE(set_circuit_knobs(s, v, 3, &prebuilt, false));
  EXPECT_EQ(s.table, prebuilt);
  // The knob is widened from its float value, so the expected gain, about 106.6, carries the same
  // rounding as the stage's.
  EXPECT_DOUBLE_EQ(s.gain, (51000.0 + 500000.0 * double{0.9F}) / 4700.0);
}

TEST(CircuitPedal, FuzzfaceWithTheGuitarVolumeDownIsSilent) {
  CircuitStage s = new_circuit_stage(CircuitVariant::fuzzface, kPedalboardRate);
  (void)set_circuit_knobs(s, {0.8F, 0.6F, 0.5F, 0.0F}, 4);
  double late = 0.0;
  for (int i = 0; i < 96000; ++i) {
    const double y = process_circuit_pedal_sample(s, pedalboard_sine(i, 220.0F, 0.5F));
    // Only the last 6000 samples count, so start-up transients have nearly two seconds to die
    // away.
    if (i > 90000) late = std::max(late, std::fabs(y));
  }
  EXPECT_LT(late, 1e-6);
}

// Every variant drives a loud sine into a bounded, finite, non-silent output.
TEST(CircuitPedal, EveryVariantClipsABoundedSignal) {
  for (const CircuitVariant v : {CircuitVariant::ts9, CircuitVariant::klon, CircuitVariant::bigmuff,
                                 CircuitVariant::fuzzface, CircuitVariant::rat}) {
    CircuitStage s = new_circuit_stage(v, kPedalboardRate);
    double peak = 0.0;
    for (int i = 0; i < 48000; ++i) {
      const double y = process_circuit_pedal_sample(s, pedalboard_sine(i, 220.0F, 1.0F));
      ASSERT_TRUE(std::isfinite(y)) << static_cast<int>(v);
      // The peak is taken from the second half, so a click at the start cannot make a silent
      // variant pass.
      if (i > 24000) peak = std::max(peak, std::fabs(y));
    }
    EXPECT_GT(peak, 0.01) << static_cast<int>(v);
    EXPECT_LT(peak, 20.0) << static_cast<int>(v);
  }
}

// The post stage runs left and right through process_circuit_pedal_pair,
// which interleaves the two stages' filter chains: every variant at every
// factor it allows, with different loud inputs on the two sides and a knob
// change halfway, must give bit for bit what two single stages give.
TEST(CircuitPedal, PairOfStagesMatchesTwoSingleStagesExactly) {
  for (const CircuitVariant v : {CircuitVariant::ts9, CircuitVariant::klon, CircuitVariant::bigmuff,
                                 CircuitVariant::fuzzface, CircuitVariant::rat}) {
    // Variants limited to twice the rate run the last round at 2 again; the comparison holds
    // whatever factor is kept.
    for (const std::uint8_t factor : {1, 2, 4}) {
      CircuitStage pair_l = new_circuit_stage(v, kPedalboardRate);
      set_circuit_oversampling(pair_l, factor);
      // All four stages are copies made after the factor is set, so they start with the same
      // filters, tables and state.
      CircuitStage pair_r = pair_l;
      CircuitStage single_l = pair_l;
      CircuitStage single_r = pair_l;
      for (int i = 0; i < 6000; ++i) {
        if (i == 3000) {
          const std::array<float, 8> knobs{0.95F, 0.1F, 0.8F, 0.6F};
          // All four stages change at the same sample, and no prebuilt table is given, so each
          // solves its own.
          for (CircuitStage* st : {&pair_l, &pair_r, &single_l, &single_r}) (void)set_circuit_knobs(*st, knobs, 4);
        }
        const double l = pedalboard_sine(i, 196.0F, 2.0F);
        // The right side is a quiet sine with bursts of 40 samples at 4.0 in every 700, so at
        // times one side clips while the other hardly does. Mixed-up states would show at once.
        const double r = i % 700 < 40 ? 4.0 : pedalboard_sine(i, 330.0F, 0.05F);
        const auto y = process_circuit_pedal_pair(pair_l, pair_r, l, r);
        // The pair runs first on its own two stages; the single stages get the same inputs, so
        // each comparison is between equal histories.
        ASSERT_EQ(y[0], process_circuit_pedal_sample(single_l, l)) << static_cast<int>(v) << " x" << int{factor} << " @" << i;
        ASSERT_EQ(y[1], process_circuit_pedal_sample(single_r, r)) << static_cast<int>(v) << " x" << int{factor} << " @" << i;
      }
    }
  }
}

TEST(CircuitPedal, PostStageHoldsTwoStagesAndTheOthersOne) {
  const BoardLayout layout = [] {
    BoardLayout l = layout_of(0, {PedalKind::rat});
    l.kinds[2][0] = PedalKind::rat;
    l.counts[2] = 1;
    return l;
  }();
  Pedalboard b = configured(layout, defaults_of(layout));
  // The pre stage works on one channel and needs one circuit; the stereo post stage needs a second
  // one with its own state.
  EXPECT_FALSE(std::get<std::unique_ptr<CircuitPedal>>(b.stages[0][0].state)->second.has_value());
  EXPECT_TRUE(std::get<std::unique_ptr<CircuitPedal>>(b.stages[2][0].state)->second.has_value());
  // Left and right run their own stages: different inputs stay apart, the
  // same input gives the same output.
  for (int i = 0; i < 2000; ++i) {
    const float x = pedalboard_sine(i, 220.0F, 0.5F);
    const StereoSample y = process_post_stage_rt(b, x, x);
    ASSERT_EQ(y.left, y.right);
  }
  // Both circuits have the same history up to here, so the difference comes from this one sample's
  // inputs alone.
  const StereoSample silent_right = process_post_stage_rt(b, 0.5F, 0.0F);
  EXPECT_NE(silent_right.left, silent_right.right);
  // The board's factor reaches both stages; the same factor touches nothing.
  BoardParams p = defaults_of(layout);
  // The factor belongs to the whole board, so one value must reach the mono pedal and both halves
  // of the stereo one.
  p.oversample = 1;
  set_pedal_params(b, p);
  EXPECT_EQ(std::get<std::unique_ptr<CircuitPedal>>(b.stages[2][0].state)->second->factor, 1);
  EXPECT_EQ(std::get<std::unique_ptr<CircuitPedal>>(b.stages[0][0].state)->first.factor, 1);
}

TEST(PedalBoardRig, EmptyBoardAtUnityTrimIsTheRigWithoutBoard) {
  GuitarParams gp;
  gp.on = 1;
  GuitarState a = new_guitar_state(kPedalboardRate);
  GuitarState b = new_guitar_state(kPedalboardRate);
  Pedalboard board = configured(BoardLayout{}, BoardParams{});
  for (int i = 0; i < 4000; ++i) {
    const float x = pedalboard_sine(i, 330.0F, 0.2F);
    // The two functions take their arguments in a different order. Exact equality means that a
    // board without pedals, at a trim of 0 dB and with its gate off, changes no bit.
    const StereoSample ya = process_guitar_rig_sample(a, gp, x, x, kPedalboardRate);
    const StereoSample yb = process_guitar_sample(b, x, x, gp, kPedalboardRate, board);
    ASSERT_EQ(ya.left, yb.left);
    ASSERT_EQ(ya.right, yb.right);
  }
}

// The loop pedal sits inside the amp: a boost in the pre stage and the same
// boost in the loop give different results (the pre-amp's drive sees one).
TEST(PedalBoardRig, StagesRunWhereTheyBelong) {
  GuitarParams gp;
  gp.on = 1;
  gp.amp_a.cab_mix = 0.0F;
  // Runs the same -20 dB boost in the chosen stage and returns the energy of the second 4000
  // samples. Layout, board and amp are made anew each time, so no run hears another.
  const auto run = [&](std::size_t stage) {
    BoardLayout layout = layout_of(stage, {PedalKind::boost});
    BoardParams p = defaults_of(layout);
    p.slots[stage][0].values = {-20.0F, 0.5F};
    Pedalboard board = configured(layout, p);
    GuitarState g = new_guitar_state(kPedalboardRate);
    double e = 0.0;
    for (int i = 0; i < 8000; ++i) {
      const float y = process_guitar_sample(g, pedalboard_sine(i, 330.0F, 0.5F), pedalboard_sine(i, 330.0F, 0.5F), gp, kPedalboardRate, board).left;
      if (i >= 4000) e += static_cast<double>(y) * y;
    }
    return e;
  };
  const double pre = run(0);
  const double loop = run(1);
  const double post = run(2);
  EXPECT_GT(pre, 0.0);
  // Ahead of a nonlinear stage, a lower level also means less distortion, so moving the boost
  // changes more than the volume.
  EXPECT_NE(pre, loop);
  EXPECT_NE(loop, post);
  // After the amp the boost is a plain -20 dB (the ceiling is not reached).
  BoardLayout none;
  Pedalboard empty = configured(none, BoardParams{});
  GuitarState g = new_guitar_state(kPedalboardRate);
  double plain = 0.0;
  for (int i = 0; i < 8000; ++i) {
    const float y = process_guitar_sample(g, pedalboard_sine(i, 330.0F, 0.5F), pedalboard_sine(i, 330.0F, 0.5F), gp, kPedalboardRate, empty).left;
    if (i >= 4000) plain += static_cast<double>(y) * y;
  }
  // Energy goes with the square of the level, so -20 dB is a factor of 0.1² = 0.01.
  EXPECT_NEAR(post / plain, 0.01, 1e-4);
}

TEST(PedalBoardRig, InputGateClosesOnAQuietTone) {
  BoardParams p;
  p.gate_on = 1;
  p.gate_threshold = -40.0F;
  Pedalboard gated = configured(BoardLayout{}, p);
  // The tone peaks at -50 dB, 10 dB below the threshold, so the gate has to close and stay closed.
  const float x = std::pow(10.0F, -50.0F / 20.0F);
  float y = 0.0F;
  double in = 0.0;
  double out = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const float s = x * std::sin(2.0F * std::numbers::pi_v<float> * 200.0F * i / kPedalboardRate);
    y = process_board_input_rt(gated, s);
    // The first half second is left out, so the gate's way down does not count in the ratio.
    if (i >= 24000) {
      in += static_cast<double>(s) * s;
      out += static_cast<double>(y) * y;
    }
  }
  // The closed gate turns the signal down by about 60 dB and does not cut it to zero, so the ratio
  // has a finite logarithm.
  EXPECT_NEAR(10.0 * std::log10(out / in), -60.0, 1.0);
  // Trim in dB ahead of the gate; a trim that is not a number is unity.
  p.gate_on = 0;
  p.trim = 6.0F;
  Pedalboard trimmed = configured(BoardLayout{}, p);
  // 6 dB is 10^(6/20) = 10^0.3, so 0.25 becomes about 0.499.
  EXPECT_FLOAT_EQ(process_board_input_rt(trimmed, 0.25F), 0.25F * std::pow(10.0F, 0.3F));
  p.trim = std::numeric_limits<float>::quiet_NaN();
  set_pedal_params(trimmed, p);
  EXPECT_EQ(process_board_input_rt(trimmed, 0.25F), 0.25F);
}

TEST(PedalBoardRealTime, ProcessingAndParameterUpdatesNeverAllocate) {
  BoardLayout layout;
  std::size_t n = 0;
  for (std::size_t k = 0; k < kPedalKinds; ++k) {
    const auto kind = static_cast<PedalKind>(k);
    // The kinds fill one stage after the other, so together the stages must have a place for every
    // kind.
    const std::size_t stage = n / kPedalsPerStage;
    layout.kinds[stage][layout.counts[stage]++] = kind;
    ++n;
  }
  BoardParams p = defaults_of(layout);
  p.gate_on = 1;
  // Building may allocate, so the board and the amp are made before the probe starts to count.
  Pedalboard b = configured(layout, p);
  GuitarParams gp;
  gp.on = 1;
  gp.dual = 1;
  GuitarState g = new_guitar_state(kPedalboardRate);
  {
    kv::test::AllocProbe probe;
    for (int i = 0; i < 2000; ++i) {
      // Switching all off starts the fades and tails. Switching on again with a changed first
      // value makes pedals recompute while their state is in use, so both kinds of update fall
      // inside the counted span.
      if (i == 500) {
        for (auto& stage : p.slots)
          for (auto& slot : stage) slot.on = 0;
        set_pedal_params(b, p);
      }
      if (i == 1000) {
        for (auto& stage : p.slots)
          for (auto& slot : stage) {
            slot.on = 1;
            slot.values[0] *= 0.5F;
          }
        set_pedal_params(b, p);
      }
      (void)process_guitar_sample(g, pedalboard_sine(i, 200.0F, 0.3F), pedalboard_sine(i, 200.0F, 0.3F), gp, kPedalboardRate, b);
    }
    EXPECT_EQ(probe.allocations(), 0U);
    // Freeing is counted too, because returning memory can stall the audio thread just as taking
    // it can.
    EXPECT_EQ(probe.frees(), 0U);
  }
}

}  // namespace
}  // namespace kv::dsp
