/*
 * Checks the string and bowed models by rendering them sample by sample, then the orchestral model
 * that holds one of each, and last the choice of model in the oscillator constructor. Most tests
 * set parameters by name, start a note, render, and compare inner state such as line contents,
 * gates and reflection factors with exact or derived values. Pitch accuracy is measured on the
 * rendered sound by scanning a windowed spectrum. Many parameter effects are read after one
 * further sample has been rendered.
 */
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "synth/osc/oscillator.hpp"
#include "synth/physical/bowed_model.hpp"
#include "synth/physical/physical_osc.hpp"
#include "synth/physical/string_model.hpp"

namespace kv::synth {
namespace {

constexpr float kStringBowedSr = 48000.0F;

// The strongest frequency between lo and hi (0.5 Hz steps, Hann window).
double string_bowed_peak_hz(const std::vector<float>& x, double lo, double hi) {
  double best = lo, best_p = -1.0;
  // The spectrum is evaluated directly at each step instead of at FFT bins, which would lie 5.9 Hz
  // apart for 8192 samples, too coarse to judge 25 cents at 110 Hz (1.6 Hz).
  for (double f = lo; f <= hi; f += 0.5) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double a = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kStringBowedSr;
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(x.size()));
      re += x[i] * w * std::cos(a);
      im += x[i] * w * std::sin(a);
    }
    if (re * re + im * im > best_p) {
      best_p = re * re + im * im;
      best = f;
    }
  }
  return best;
}

// Signed distance in cents, positive when hz is sharp: 223.2 Hz against 220 Hz is about +25.
double cents(double hz, double ref) { return 1200.0 * std::log2(hz / ref); }

// Energy of the last 100 samples written into both lines (one pass at 220 Hz).
double recent_energy(const StringModel& m) {
  double e = 0.0;
  for (std::uint64_t k = 1; k <= 100; ++k) {
    // The mask wraps the index within 2048 entries. With write at 0 and k at 1 the unsigned
    // difference wraps around, and the mask turns it into 2047.
    const float a = m.line1.samples[(m.line1.write - k) & 2047];
    const float b = m.line2.samples[(m.line2.write - k) & 2047];
    e += static_cast<double>(a) * a + static_cast<double>(b) * b;
  }
  return e;
}

// Covers the whole buffers, older samples included, so it is zero only once both lines have been
// cleared. recent_energy looks at the newest samples instead, which is what a decay measurement
// needs.
double line_energy(const StringModel& m) {
  double e = 0.0;
  for (float v : m.line1.samples) e += static_cast<double>(v) * v;
  for (float v : m.line2.samples) e += static_cast<double>(v) * v;
  return e;
}

std::unique_ptr<StringModel> string_model() {
  auto m = std::make_unique<StringModel>();
  init_string_model(*m);
  return m;
}

std::unique_ptr<BowedModel> bowed_model() {
  auto m = std::make_unique<BowedModel>();
  init_bowed_model(*m);
  return m;
}

// Renders `n` samples at `hz` (the pitch set before every sample, as the
// voice does) and returns the last `keep`.
template <typename Pitch, typename Render>
std::vector<float> string_bowed_play(Pitch pitch, Render render, std::size_t n, std::size_t keep) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) {
    pitch();
    const float y = render();
    // Adding keep to i avoids the unsigned subtraction n - keep, which would wrap if keep were
    // larger than n. With n 36000 and keep 8192 the first sample kept is number 27808.
    if (i + keep >= n) out.push_back(y);
  }
  return out;
}

TEST(StringModel, PitchIsClampedToEightAndEightThousandHertz) {
  auto m = string_model();
  // NaN ends at the lower limit, so the stored pitch stays a usable number for whatever is
  // written.
  for (auto [hz, want] : {std::pair{5.0F, 8.0F}, {9000.0F, 8000.0F}, {220.0F, 220.0F}, {NAN, 8.0F}}) {
    set_string_pitch(*m, hz);
    EXPECT_EQ(m->pitch, want) << hz;
  }
}

TEST(StringModel, TimeSixtyZeroStillDecaysSixtyDecibelsInFiftyMilliseconds) {
  struct Case {
    float t60;
    bool decayed;
  };
  // The second case is the control: at 0.62 less than 20 dB may be lost in the same time, which
  // shows that the fast decay comes from t60 and not from the setup.
  for (const Case c : {Case{0.0F, true}, Case{0.62F, false}}) {
    auto m = string_model();
    set_string_param(*m, "t60", c.t60);
    // With these three sources at zero nothing feeds the string after the short excitation, so the
    // energy ratio shows the loop's loss alone.
    set_string_param(*m, "exbow", 0.0F);
    set_string_param(*m, "exjet", 0.0F);
    set_string_param(*m, "symp", 0.0F);
    set_string_param(*m, "exlen", 0.0F);  // a 24-sample excitation
    string_note_start(*m);
    // 48 samples are twice the length of the excitation, so the reference energy is taken after it
    // has ended.
    for (int i = 0; i < 48; ++i) (void)render_string_sample(*m, kStringBowedSr);
    const double before = recent_energy(*m);
    ASSERT_GT(before, 0.0);
    // 2400 samples are 50 ms at 48 kHz.
    for (int i = 0; i < 2400; ++i) (void)render_string_sample(*m, kStringBowedSr);
    const double ratio = recent_energy(*m) / before;  // a power ratio: 60 dB is 1e-6
    if (c.decayed) {
      EXPECT_LT(ratio, 1e-6) << c.t60;
    } else {
      EXPECT_GT(ratio, 1e-2) << c.t60;
    }
  }
}

TEST(StringModel, AccumBelowFiveHundredthsClearsTheLinesAtNoteStart) {
  // The limit is strict: 0.04 clears the lines, while 0.05 itself lets the old sound ring on.
  for (auto [accum, cleared] : {std::pair{0.04F, true}, {0.05F, false}}) {
    auto m = string_model();
    set_string_param(*m, "accum", accum);
    string_note_start(*m);
    for (int i = 0; i < 2000; ++i) (void)render_string_sample(*m, kStringBowedSr);
    ASSERT_GT(line_energy(*m), 0.0);
    string_note_start(*m);
    // No sample is rendered after the second note start, so the lines show what the start itself
    // left behind. Comparing with the flag tests both directions.
    EXPECT_EQ(line_energy(*m) == 0.0, cleared) << accum;
    EXPECT_EQ(m->gate, 1.0F);
    EXPECT_EQ(m->released, 0);
  }
}

TEST(StringModel, BoundFlipsTheReflectionSignAtOneHalf) {
  // Each call plays a fresh model, so whole outputs can be compared exactly: values on one side of
  // one half must give identical samples, not merely similar ones.
  const auto render_with = [](float bound) {
    auto m = string_model();
    set_string_param(*m, "bound", bound);
    string_note_start(*m);
    std::vector<float> out;
    for (int i = 0; i < 4000; ++i) out.push_back(render_string_sample(*m, kStringBowedSr));
    return out;
  };
  const auto low = render_with(0.49F);
  const auto lowest = render_with(0.0F);
  const auto half = render_with(0.5F);
  const auto high = render_with(1.0F);
  EXPECT_EQ(low, lowest);
  EXPECT_EQ(half, high);
  EXPECT_NE(low, half);
}

TEST(StringModel, DispersionStagesAndBodyModesFollowTheirCounts) {
  struct Case {
    float apn;
    std::uint64_t stages;
    float modn;
    int modes;
  };
  std::vector<float> widths;
  // The stage count is eight times apn, so 0.5 gives 4. The mode count runs from 1 to 8 and never
  // reaches zero modes, even with modn at 0.
  for (const Case c : {Case{0.0F, 0, 0.0F, 1}, Case{1.0F, 8, 1.0F, 8}, Case{0.5F, 4, 0.6F, 5}}) {
    auto m = string_model();
    set_string_param(*m, "apn", c.apn);
    set_string_param(*m, "modn", c.modn);
    set_string_pitch(*m, 220.0F);
    (void)render_string_sample(*m, kStringBowedSr);
    EXPECT_EQ(m->dispersion1.stages, c.stages);
    EXPECT_EQ(m->dispersion2.stages, c.stages);
    int modes = 0;
    // A mode counts as in use when its gain is nonzero.
    for (const ModeResonator& r : m->body_modes) modes += r.gain != 0.0F ? 1 : 0;
    EXPECT_EQ(modes, c.modes);
    widths.push_back(m->line_length);
  }
  // Each dispersion stage delays the loop; the lines shorten to keep the pitch.
  EXPECT_GT(widths[0], widths[2]);
  // The lengths are stored in case order, for 0, 8 and 4 stages, hence the comparison of entry 2
  // with entry 1.
  EXPECT_GT(widths[2], widths[1]);
}

TEST(StringModel, ReleaseStopsTheContinuousExcitationAndShortensTheLoop) {
  auto m = string_model();
  string_note_start(*m);
  for (int i = 0; i < 1000; ++i) (void)render_string_sample(*m, kStringBowedSr);
  const float held_gain = m->loop_gain;
  set_string_param(*m, "rel_gate", 0.0F);
  (void)render_string_sample(*m, kStringBowedSr);
  EXPECT_EQ(m->gate, 0.0F);
  EXPECT_EQ(m->released, 1);
  // The factor is 0.606, so the loop loses almost 40 percent of its held gain on release.
  EXPECT_NEAR(m->loop_gain, held_gain * (1.0F - 0.985F * 0.4F), 1e-5F);
}

TEST(StringModel, HostileValuesKeepTheOutputFinite) {
  auto m = string_model();
  for (const char* name : {"exmode", "t60", "delt", "slen", "apn", "bend", "pressure", "velocity", "buzz"}) {
    set_string_param(*m, name, 3e38F);
  }
  // Replaces the huge bend written by the loop above, so this one parameter is tested with NaN.
  set_string_param(*m, "bend", NAN);
  string_note_start(*m);
  for (int i = 0; i < 20000; ++i) {
    // The clamp turns these into 8 and 8000 Hz, so the loop length is asked to jump between its
    // extremes at every sample.
    set_string_pitch(*m, i % 2 == 0 ? NAN : 1e30F);
    ASSERT_TRUE(std::isfinite(render_string_sample(*m, kStringBowedSr))) << i;
  }
}

TEST(BowedModel, DetunedPitchBelowSixteenHertzUsesSixteen) {
  auto m = bowed_model();
  set_bowed_pitch(*m, 10.0F);
  // The lower limit applies to the string alone; the model and the sympathetic part keep the pitch
  // as it was given.
  EXPECT_EQ(m->string.pitch, 16.0F);
  EXPECT_EQ(m->pitch, 10.0F);
  EXPECT_EQ(m->sympathetic.played_pitch, 10.0F);
}

TEST(BowedModel, ExmodeSelectsStrokesAndTheSameStrokeMarksNoRefresh) {
  struct Case {
    float exmode;
    std::uint8_t stroke;
    bool plucked;
  };
  // The strokes do not rise steadily with exmode: 0.95 selects 10 while 1.0 selects 9. Of these
  // four, 9 and 10 are the plucked ones.
  for (const Case c : {Case{0.6F, 8, false}, Case{0.95F, 10, true}, Case{1.0F, 9, true}, Case{0.0F, 0, false}}) {
    auto m = bowed_model();
    set_bowed_param(*m, "exmode", c.exmode);
    EXPECT_EQ(m->stroke, c.stroke) << c.exmode;
    EXPECT_EQ(apply_bow_stroke(*m), c.plucked) << c.exmode;
    // Cleared by hand, so that a mark left by the first write cannot hide what the repeated write
    // does.
    m->dirty = 0;
    set_bowed_param(*m, "exmode", c.exmode);
    EXPECT_EQ(m->dirty, 0) << c.exmode;
  }
}

TEST(BowedModel, BodySizeChoosesTheNearestInstrument) {
  struct Case {
    float bsize;  // size 2.8x + 1
    float first_tuning;
  };
  // The expressions invert the size formula, giving sizes 2.0, 2.2, 1.0 and 3.6. The first two lie
  // close together yet select different instruments, so the changeover falls between them.
  for (const Case c : {Case{(2.0F - 1.0F) / 2.8F, 130.81F}, Case{(2.2F - 1.0F) / 2.8F, 65.41F},
                       Case{0.0F, 196.0F}, Case{1.0F, 41.2F}}) {
    auto m = bowed_model();
    set_bowed_param(*m, "bsize", c.bsize);
    // The lowest-index tuning serves to tell the instruments apart, as it differs in all four
    // cases.
    EXPECT_EQ(m->sympathetic.tunings[0], c.first_tuning) << c.bsize;
  }
}

TEST(BowedModel, SeedZeroStoresItsHash) {
  auto m = bowed_model();
  set_bowed_param(*m, "seed", 0.0F);
  EXPECT_EQ(m->seed, 2891336453u);
  // The value saturates at 4294967295 before it is hashed. The arithmetic wraps at 32 bits, where
  // subtracting 1403630843 equals adding 2891336453, the hash of seed 0.
  set_bowed_param(*m, "seed", 1e30F);
  EXPECT_EQ(m->seed, 4294967295u * 747796405u - 1403630843u);
}

TEST(BowedModel, NoHumanizeGivesNoDetuneAndUnitFactors) {
  auto m = bowed_model();
  set_bowed_param(*m, "hum", 0.0F);
  set_bowed_pitch(*m, 220.0F);
  bowed_note_start(*m);
  (void)render_bowed_sample(*m, kStringBowedSr);
  EXPECT_EQ(m->detune_cents, 0.0F);
  EXPECT_EQ(m->force_factor, 1.0F);
  EXPECT_EQ(m->attack_factor, 1.0F);
  EXPECT_EQ(m->string.pitch, 220.0F);
  set_bowed_param(*m, "hum", 1.0F);
  bowed_note_start(*m);
  (void)render_bowed_sample(*m, kStringBowedSr);
  EXPECT_NE(m->detune_cents, 0.0F);
}

TEST(BowedModel, SympatheticStringAtThePlayedPitchGetsNoDrive) {
  // A played 440 Hz on the 1.0 instrument: only the 440 Hz string stays still.
  auto m = bowed_model();
  set_bowed_param(*m, "symp", 1.0F);
  set_bowed_pitch(*m, 440.0F);
  bowed_note_start(*m);
  for (int i = 0; i < 4800; ++i) {
    set_bowed_pitch(*m, 440.0F);
    (void)render_bowed_sample(*m, kStringBowedSr);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    double e = 0.0;
    for (float v : m->sympathetic.lines[i].samples) e += static_cast<double>(v) * v;
    // Index 2 is the 440 Hz string. Its line must hold exact zeros, while its three neighbours
    // have to pick up some of the played sound.
    if (i == 2) {
      EXPECT_EQ(e, 0.0);
    } else {
      EXPECT_GT(e, 0.0) << i;
    }
  }
}

TEST(BowedModel, ReleaseMovesToTheDampedOrTheLiftedReflection) {
  struct Case {
    float rel;
    float exmode;  // stroke 0 or stroke 3
    bool damped;
  };
  // The outcome depends on rel and stroke together: stroke 0 is damped at 0.2 and lifted at 0.5,
  // while stroke 3 at 0.9 is damped.
  for (const Case c : {Case{0.2F, 0.0F, true}, Case{0.5F, 0.0F, false}, Case{0.9F, 3.0F / 12.0F, true}}) {
    auto m = bowed_model();
    set_bowed_param(*m, "rel", c.rel);
    set_bowed_param(*m, "exmode", c.exmode);
    set_bowed_pitch(*m, 220.0F);
    bowed_note_start(*m);
    for (int i = 0; i < 4800; ++i) (void)render_bowed_sample(*m, kStringBowedSr);
    set_bowed_param(*m, "rel_gate", 0.0F);
    // A full second lets the reflection and the gate settle to within 0.001 of their targets.
    for (int i = 0; i < 48000; ++i) (void)render_bowed_sample(*m, kStringBowedSr);
    const BowedString& s = m->string;
    EXPECT_NEAR(s.reflect, c.damped ? s.reflect_damped : s.reflect_lifted, 1e-3F) << c.rel << " " << c.exmode;
    EXPECT_NEAR(s.gate, c.damped ? 1.0F : 0.0F, 1e-3F);
    // 60 dB per 0.12 s damped, per 4 - 3.4·damping s lifted.
    const float seconds = c.damped ? 0.12F : 4.0F - 3.4F * c01(m->damping_input);
    // The reflection acts once per period, so raising it to the number of periods gives the total
    // decay. Damped, that is 0.12 * 220 = 26.4 periods, hence a factor near 0.77 for 60 dB.
    EXPECT_NEAR(std::pow(c.damped ? s.reflect_damped : s.reflect_lifted, seconds * 220.0F), 1e-3F, 1e-5F);
  }
}

TEST(BowedModel, SmallSampleRateChangesDoNotRebuild) {
  auto m = bowed_model();
  set_bowed_param(*m, "bsize", 1.0F);  // the 3.6 instrument
  // Clears the mark set by bsize, so that a rebuild below can only be due to the sample rate.
  m->dirty = 0;
  (void)render_bowed_sample(*m, kStringBowedSr + 0.5F);
  EXPECT_EQ(m->sympathetic.tunings[0], 41.2F);
  (void)render_bowed_sample(*m, kStringBowedSr + 0.6F);
  // 196 Hz belongs to the size 1.0 instrument: a rebuild for a new rate falls back to it and does
  // not keep the 3.6 instrument chosen before. At a difference of 0.5 Hz the choice was still in
  // place.
  EXPECT_EQ(m->sympathetic.tunings[0], 196.0F);
  EXPECT_EQ(m->seen_rate, kStringBowedSr + 0.6F);
}

TEST(BowedModel, PlaysItsPitchWithinTwentyFiveCents) {
  for (const float hz : {110.0F, 220.0F, 440.0F}) {
    auto m = bowed_model();
    set_bowed_pitch(*m, hz);
    bowed_note_start(*m);
    // Keeps the last 8192 of 36000 samples, so about 0.58 s of bowing passes before the measured
    // part begins.
    const auto out = string_bowed_play([&] { set_bowed_pitch(*m, hz); }, [&] { return render_bowed_sample(*m, kStringBowedSr); }, 36000, 8192);
    EXPECT_NEAR(cents(string_bowed_peak_hz(out, hz * 0.8, hz * 1.25), hz), 0.0, 25.0) << hz;
  }
}

TEST(OrchestralModel, BoardSelectsThePartAndSeedReachesTheBowedPart) {
  auto ph = new_physical_osc(OscillatorModel::Orchestral);
  ASSERT_TRUE(ph.model);
  // A reference into the oscillator's own model, so the checks below see each parameter write
  // without fetching it again.
  auto& o = std::get<OrchestralModel>(ph.model->model);
  set_physical_osc_param(ph, "board", 1.0F);
  EXPECT_EQ(o.board, 1);
  set_physical_osc_param(ph, "delt", 0.9F);
  EXPECT_EQ(o.string.p.delt, 0.5F);  // no bowed name: ignored
  set_physical_osc_param(ph, "board", 0.0F);
  set_physical_osc_param(ph, "delt", 0.9F);
  EXPECT_EQ(o.string.p.delt, 0.9F);
  // Written while board is 0, with the string part selected, yet it must arrive in the bowed part.
  set_physical_osc_param(ph, "seed", 0.0F);
  EXPECT_EQ(o.bowed.seed, 2891336453u);
  // Fractions are cut off and the result stays within 0 to 2, so 1.9 gives 1 and 1e30 gives 2.
  for (auto [v, want] : {std::pair{7.0F, 2}, {-3.0F, 0}, {1.9F, 1}, {1e30F, 2}}) {
    set_physical_osc_param(ph, "board", v);
    EXPECT_EQ(o.board, want) << v;
  }
}

TEST(PhysicalOscillator, KindFiveSubModelsBuildTheirModels) {
  // Sub-models 0 and 4 share the String model, while 1 selects Bowed.
  for (auto [sub, tag] : {std::pair{0, OscillatorModel::String}, {4, OscillatorModel::String},
                          {1, OscillatorModel::Bowed}}) {
    Oscillator o = new_oscillator(5, static_cast<std::uint8_t>(sub), 1);
    EXPECT_EQ(o.tag, tag);
    EXPECT_TRUE(oscillator_available(o)) << sub;
  }
}

}  // namespace
}  // namespace kv::synth
