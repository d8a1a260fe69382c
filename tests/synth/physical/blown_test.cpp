/*
 * Drives a blown-instrument model one sample at a time and checks its inner state as well as its
 * sound. Parameters are written by name, a note start opens the gate, and the pitch is set ahead
 * of each rendered sample. Several tests read the core's two delay lines through bore_energy to
 * tell a silent, a ringing and a restarted bore apart. The last test goes through a whole engine
 * instead and measures the pitch of its output.
 */
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "synth/engine/hyper_engine.hpp"
#include "synth/params/hyper_params.hpp"
#include "synth/physical/blown_model.hpp"

namespace kv::synth {
namespace {

constexpr float kBlownSr = 48000.0F;

// The model must be initialised before its instrument is set. The caller owns the result.
std::unique_ptr<BlownModel> blown(std::uint8_t instrument = 8) {
  auto m = std::make_unique<BlownModel>();
  init_blown_model(*m);
  set_physical_model_param(*m, "instrument", static_cast<float>(instrument));
  return m;
}

// Widening to double before squaring keeps even the smallest float from underflowing, so a sum of
// exactly 0.0 means that both lines hold nothing but zeros.
double bore_energy(const BlownCore& c) {
  double e = 0.0;
  for (float v : c.line_a) e += static_cast<double>(v) * v;
  for (float v : c.line_b) e += static_cast<double>(v) * v;
  return e;
}

void play(BlownModel& m, float hz, int samples) {
  for (int i = 0; i < samples; ++i) {
    set_blown_pitch(m, hz);
    (void)render_blown_sample(m, kBlownSr);
  }
}

TEST(BlownModel, InstrumentSaturatesAndTheSameOneChangesNothing) {
  auto m = blown();
  // Above the range the index saturates at 13 and below it at 0. 5.7 becomes 5, so fractions are
  // cut off rather than rounded, and NaN falls to 0.
  for (auto [v, want] : {std::pair{20.0F, 13}, {-3.0F, 0}, {5.7F, 5}, {NAN, 0}}) {
    set_physical_model_param(*m, "instrument", v);
    EXPECT_EQ(m->instrument, want) << v;
  }
  set_physical_model_param(*m, "instrument", 0.0F);
  blown_note_start(*m);
  play(*m, 261.63F, 4800);
  const double ringing = bore_energy(m->core);
  ASSERT_GT(ringing, 0.0);
  // Rewriting the current instrument must leave the ringing lines untouched, hence the exact
  // comparison of the two sums.
  set_physical_model_param(*m, "instrument", 0.0F);
  EXPECT_EQ(bore_energy(m->core), ringing);
  // No sample is rendered before the check, so the setter itself has to install the new core.
  set_physical_model_param(*m, "instrument", 1.0F);
  EXPECT_EQ(bore_energy(m->core), 0.0);  // a new core restarts the lines
}

TEST(BlownModel, OnlyARelGateBelowOneHalfReleasesUntilTheNextNoteStart) {
  auto m = blown(0);
  blown_note_start(*m);
  play(*m, 261.63F, 100);
  set_physical_model_param(*m, "rel_gate", 0.7F);
  EXPECT_EQ(m->gate, 1);
  set_physical_model_param(*m, "rel_gate", 0.2F);
  EXPECT_EQ(m->gate, 0);
  // Raising rel_gate again does not reopen a released note, even after 100 more samples; that
  // takes blown_note_start.
  set_physical_model_param(*m, "rel_gate", 1.0F);
  play(*m, 261.63F, 100);
  EXPECT_EQ(m->gate, 0);
  blown_note_start(*m);
  play(*m, 261.63F, 1);
  EXPECT_EQ(m->gate, 1);
}

TEST(BlownModel, LoopTuningPicksTheCandidateNearestTheTarget) {
  // Loop filters as flat as the coefficients allow at 2 kHz: an inverting
  // reflection with cycles 0.5 sits at a quarter period, a jet's inverted end
  // with cycles 1 at half a period.
  struct Case {
    float end_sign;
    float cycles;
    float want;  // in periods
  };
  // At 2000 Hz one period is 24 samples, so the wanted delays are 6 and 12 samples, each with a
  // margin of 0.3.
  for (const Case c : {Case{1.0F, 0.5F, 0.25F}, Case{-1.0F, 1.0F, 0.5F}}) {
    BlownCore core;
    build_blown_model(core, 8, kBlownSr);
    core.mouth_hz = 0.0F;
    // 1 MHz lies far above the 24 kHz Nyquist limit, which leaves these filters almost no phase
    // delay to compensate.
    core.cutoff_hz = core.wall_hz = 1e6F;
    core.apex_m = core.taper_m = core.flare = core.vent_hz = 0.0F;
    core.bore_kind = 0;
    core.end_sign = c.end_sign;
    core.cycles = c.cycles;
    core.tuned_hz = 2000.0F;
    // Derives the delay from the fields overwritten above, so it has to come after all of them.
    update_blown_bore(core);
    EXPECT_NEAR(core.delay_target, c.want * kBlownSr / 2000.0F, 0.3F) << c.end_sign;
    EXPECT_EQ(core.delay_smoothed, core.delay_target);
  }
}

TEST(BlownModel, SeedZeroGivesItsHashes) {
  auto m = blown();
  set_physical_model_param(*m, "seed", 0.0F);
  EXPECT_EQ(m->seed, 2891336453u);
  EXPECT_EQ(m->note_rng, 2891336453u);
  EXPECT_EQ(m->core.note_noise_rng, 2216644009u);
  // The XOR with a nonzero constant makes this generator start from another state than note_rng,
  // though both come from the same seed.
  EXPECT_EQ(m->core.noise_rng, 2891336453u ^ 0x9e3779b9u);
}

TEST(BlownModel, SampleRateChangesAboveHalfAHertzRebuild) {
  auto m = blown(0);
  blown_note_start(*m);
  play(*m, 261.63F, 2000);
  ASSERT_GT(bore_energy(m->core), 0.0);
  (void)render_blown_sample(*m, kBlownSr + 0.4F);
  EXPECT_EQ(m->param_sample_rate, kBlownSr);
  EXPECT_GT(bore_energy(m->core), 0.0);
  (void)render_blown_sample(*m, kBlownSr + 0.6F);
  // The step from the last rendered rate is just 0.2 Hz, yet it rebuilds: the 0.4 Hz change was
  // never stored, so the difference is taken from 48000 and comes to 0.6.
  EXPECT_EQ(m->param_sample_rate, kBlownSr + 0.6F);
  EXPECT_EQ(m->core.sample_rate, kBlownSr + 0.6F);
}

TEST(BlownModel, DetuneAndDecayMapTheirRanges) {
  auto m = blown(0);
  // The range is 100 cents wide and centred: 0 gives -50, 0.5 gives 0 and 1 gives +50.
  for (auto [delt, cents] : {std::pair{0.0F, -50.0F}, {1.0F, 50.0F}, {0.5F, 0.0F}}) {
    set_physical_model_param(*m, "delt", delt);
    EXPECT_FLOAT_EQ(m->detune_cents, cents);
  }
  for (auto [t60, factor] : {std::pair{0.0F, 0.5F}, {1.0F, 2.0F}}) {
    set_physical_model_param(*m, "t60", t60);
    (void)render_blown_sample(*m, kBlownSr);
    // The factor runs from one half to two, so rad_hz goes from 225 to 900. It is read after a
    // rendered sample, unlike detune_cents above.
    EXPECT_FLOAT_EQ(m->core.rad_hz, 450.0F * factor) << t60;
  }
}

TEST(BlownModel, FreeReedSoundsWithTheBoreSilent) {
  auto m = blown(13);
  blown_note_start(*m);
  double energy = 0.0;
  for (int i = 0; i < 24000; ++i) {
    set_blown_pitch(*m, 261.63F);
    const float y = render_blown_sample(*m, kBlownSr);
    ASSERT_TRUE(std::isfinite(y));
    // The first quarter second is left out, so a transient at the attack cannot pass for a
    // sustained tone.
    if (i > 12000) energy += static_cast<double>(y) * y;
  }
  EXPECT_GT(energy, 1e-3);
  EXPECT_EQ(bore_energy(m->core), 0.0);
}

TEST(BlownModel, JetAboveItsFirstRegisterOverblowsWithAPrefilledBoreAndAShortAttack) {
  struct Case {
    std::uint8_t instrument;
    float factor;
  };
  for (const Case c : {Case{8, 2.0F}, Case{11, 3.0F}}) {
    auto m = blown(c.instrument);
    set_physical_model_param(*m, "exlen", 1.0F);  // 0.255 s, cut to 5 ms
    // Ten percent above 0.33 of the base cutoff, whose floor of 200 Hz keeps this pitch at 72.6 Hz
    // or more.
    const float high = 0.33F * std::max(m->snapshot.base_cutoff_hz, 200.0F) * 1.1F;
    blown_note_start(*m);
    set_blown_pitch(*m, high);
    (void)render_blown_sample(*m, kBlownSr);
    EXPECT_FLOAT_EQ(m->core.cycles, m->snapshot.base_cycles * c.factor) << int(c.instrument);
    EXPECT_GT(bore_energy(m->core), 0.0);  // the prefill
    play(*m, high, 480);                    // 10 ms: two time constants of 5 ms
    // Two time constants of an exponential attack reach 1 - e^-2, about 0.86. With the uncut 0.255
    // s it would be near 0.04, so the limit of 0.8 separates the two clearly.
    EXPECT_GT(m->envelope, 0.8F);
  }
  // The counter-example: at an ordinary pitch the same instrument keeps its base cycles.
  auto low = blown(8);
  blown_note_start(*low);
  play(*low, 261.63F, 1);
  EXPECT_FLOAT_EQ(low->core.cycles, low->snapshot.base_cycles);
}

TEST(BlownModel, VibratoDepthGrowsOverItsFirstThirdOfASecond) {
  auto m = blown(0);
  set_physical_model_param(*m, "exsmp", 1.0F);
  blown_note_start(*m);
  // Before 0.35 s the vibrato is partial, afterwards full: the breath-driven
  // gain swings wider once it has grown.
  std::vector<float> gains;
  for (int i = 0; i < 48000; ++i) {
    set_blown_pitch(*m, 261.63F);
    (void)render_blown_sample(*m, kBlownSr);
    gains.push_back(m->output_gain);
  }
  const auto swing = [&](std::size_t from, std::size_t to) {
    const auto [lo, hi] = std::minmax_element(gains.begin() + static_cast<std::ptrdiff_t>(from),
                                              gains.begin() + static_cast<std::ptrdiff_t>(to));
    return *hi - *lo;
  };
  // Compares 0.1 to 0.2 s, while the depth still grows, with 0.5 to 1 s, when it is full.
  EXPECT_LT(swing(4800, 9600), 0.5F * swing(24000, 48000));
}

TEST(BlownModel, HostileValuesKeepTheOutputFinite) {
  for (std::uint8_t inst = 0; inst < kBlownInstruments; ++inst) {
    auto m = blown(inst);
    for (const char* name : {"t60", "delt", "bmix", "tens", "disp", "buzz", "exbow", "expos", "stiff", "velocity",
                             "pressure", "exmode", "exsmp", "hum"}) {
      // Still finite, but so close to the largest float that a modest multiplication overflows to
      // infinity unless the value is limited first.
      set_physical_model_param(*m, name, 3e38F);
    }
    blown_note_start(*m);
    for (int i = 0; i < 4800; ++i) {
      // The pitch cycles through a huge value, NaN and 5 Hz from one sample to the next.
      set_blown_pitch(*m, i % 3 == 0 ? 1e30F : (i % 3 == 1 ? NAN : 5.0F));
      ASSERT_TRUE(std::isfinite(render_blown_sample(*m, kBlownSr))) << int(inst) << " at " << i;
    }
  }
}

// ---- through the engine -------------------------------------------------

// The strongest frequency between lo and hi of the power spectrum averaged
// over Hann windows of 8192 samples hopping by 4096 (0.5 Hz steps): a
// noise-driven string's single-window peak wanders around its resonance.
double averaged_peak_hz(const std::vector<float>& x, double lo, double hi) {
  constexpr std::size_t kLen = 8192;
  // Starting below zero lets the first frequency win even on silence, in which case the result is
  // lo.
  double best = lo, best_p = -1.0;
  for (double f = lo; f <= hi; f += 0.5) {
    double p = 0.0;
    for (std::size_t from = 0; from + kLen <= x.size(); from += kLen / 2) {
      double re = 0.0, im = 0.0;
      for (std::size_t i = 0; i < kLen; ++i) {
        const double a = 2.0 * std::numbers::pi * f * static_cast<double>(i) / kBlownSr;
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kLen));
        re += x[from + i] * w * std::cos(a);
        im += x[from + i] * w * std::sin(a);
      }
      // The sum is not divided by the number of windows, which is the same for each frequency and
      // cannot move the peak.
      p += re * re + im * im;
    }
    if (p > best_p) {
      best_p = p;
      best = f;
    }
  }
  return best;
}

TEST(PhysicalSlots, EngineSlotsOfKindFivePlayTheirNotesWithoutWarnings) {
  struct Case {
    const char* name;
    std::size_t index;  // 0 for none
    float value;
    std::uint8_t note;
    double hz;
    double cents;
  };
  for (const Case c : {Case{"string", 0, 0.0F, 57, 220.0, 20.0}, Case{"bowed", 1363, 1.0F, 57, 220.0, 25.0},
                       Case{"blown", 1425, 1.0F / 14.0F, 60, 261.63, 25.0}}) {
    std::vector<float> doc(kHyperParamCount);
    for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
    doc[1] = 5.0F / 6.0F;
    doc[726] = 1.0F;
    doc[1030] = 0.0F;
    doc[765] = 0.5F;
    doc[766] = 0.0F;
    if (c.index != 0) doc[c.index] = c.value;
    auto b = new_hyper_engine("t", kBlownSr, 512, doc);
    EXPECT_TRUE(b.warnings.empty()) << c.name;
    std::vector<float> left;
    std::vector<float> block(512);
    const HyperNoteEvent on{0, c.note, 100.0F / 127.0F};
    // The note-on goes into the first block alone and no note-off follows, so the note is held to
    // the end.
    for (std::size_t k = 0; k < 400; ++k) {
      render_hyper_engine_rt(*b.engine, block, block.size(), k == 0 ? std::span(&on, 1) : std::span<const HyperNoteEvent>{},
                             nullptr);
      for (std::size_t i = 0; i < block.size(); i += 2) {
        ASSERT_TRUE(std::isfinite(block[i])) << c.name;
        left.push_back(block[i]);
      }
    }
    const std::vector<float> tail(left.end() - 4 * 8192, left.end());
    double energy = 0.0;
    for (float v : tail) energy += static_cast<double>(v) * v;
    // Must precede the pitch check: silence would yield the lower search bound, a misleading error
    // of -386 cents.
    ASSERT_GT(energy, 1e-6) << c.name << " is silent";
    const double hz = averaged_peak_hz(tail, c.hz * 0.8, c.hz * 1.25);
    EXPECT_NEAR(1200.0 * std::log2(hz / c.hz), 0.0, c.cents) << c.name << " played " << hz;
  }
}

}  // namespace
}  // namespace kv::synth
