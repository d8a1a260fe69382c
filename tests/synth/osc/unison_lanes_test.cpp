// FM oscillators rendered side by side in vector lanes give each
// oscillator's own samples and end state to the bit: every algorithm, with
// and without feedback, one to seven copies (across the four-lane groups),
// rings at different positions and a gliding frequency. Oscillators whose
// settings differ are refused and left untouched. The same for analog
// oscillators, and for wavetable oscillators.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "synth/osc/oscillator.hpp"
#include "synth/tables/shared_tables.hpp"

namespace kv::synth {
namespace {

// Both sides of each comparison render at this one rate; a bit-for-bit match means nothing if the
// rates differ.
constexpr float kUnisonLanesSr = 48000.0F;

using Samples = std::vector<std::vector<float>>;
using UnisonBlock = bool (*)(Oscillator&, std::span<Oscillator>, const float*, const float* const*, std::size_t, float,
                             float*, float* const*) noexcept;

// Each oscillator rendered alone, sample by sample, at its own frequencies.
Samples render_each_alone(std::vector<Oscillator>& alone, const Samples& hz) {
  // Each row takes its length from hz[0], so hz needs one row per oscillator and rows of equal
  // length.
  Samples out(alone.size(), std::vector<float>(hz[0].size()));
  for (std::size_t k = 0; k < alone.size(); ++k) {
    for (std::size_t j = 0; j < hz[k].size(); ++j) {
      // The frequency is set before each sample, matching the block render, which reads one
      // frequency per sample from its array. The oscillators advance in place, so their end states
      // can be compared afterwards.
      set_oscillator_frequency(alone[k], hz[k][j]);
      out[k][j] = render_oscillator_sample(alone[k], kUnisonLanesSr);
    }
  }
  return out;
}

// The first oscillator with the others as its copies, side by side over
// samples [from, from + n).
void render_side_by_side(UnisonBlock block, std::vector<Oscillator>& laned, const Samples& hz, Samples& got,
                         std::size_t from, std::size_t n) {
  // Oscillator 0 is the main one and gets its own arguments, so oscillator k sits at entry k - 1
  // of these pointer arrays.
  std::vector<const float*> copy_hz;
  std::vector<float*> copy_out;
  for (std::size_t k = 1; k < laned.size(); ++k) {
    // The block indexes its arrays from 0, so each pointer is moved on by `from`. The rows of
    // `got` must already have their full size, since the block writes straight into them.
    copy_hz.push_back(hz[k].data() + from);
    copy_out.push_back(got[k].data() + from);
  }
  // A failed ASSERT leaves only this helper, not the test that called it. A caller that renders
  // several blocks has to check for a fatal failure itself.
  ASSERT_TRUE(block(laned[0], std::span(laned.data() + 1, laned.size() - 1), hz[0].data() + from, copy_hz.data(), n,
                    kUnisonLanesSr, got[0].data() + from, copy_out.data()));
}

// Every sample to the bit and the end state of each oscillator's twin.
template <typename Differences>
void expect_each_as_alone(const Samples& got, const Samples& expected, const std::vector<Oscillator>& laned,
                          const std::vector<Oscillator>& alone, Differences differences) {
  for (std::size_t k = 0; k < got.size(); ++k) {
    for (std::size_t j = 0; j < got[k].size(); ++j) {
      // Comparing bits tells 0.0 from -0.0 and accepts a NaN that matches its twin, neither of
      // which == does. The ASSERT stops at the first wrong sample, so one divergence does not
      // flood the log.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k][j]), std::bit_cast<std::uint32_t>(expected[k][j]))
          << "oscillator " << k << " sample " << j << ": " << got[k][j] << " vs " << expected[k][j];
    }
    // `differences` returns the names of the fields that differ, and an empty string means a
    // match. A mismatch here still lets the remaining oscillators be checked.
    EXPECT_EQ(differences(laned[k], alone[k]), "") << "oscillator " << k;
  }
}

// A main oscillator with a matching copy and one that differs: the block
// refuses, writes nothing and leaves the main oscillator as its twin.
template <typename Differences>
void expect_refused_untouched(UnisonBlock block, Oscillator main, const Oscillator& twin, Oscillator same,
                              Oscillator other, Differences differences) {
  std::vector<Oscillator> copies;
  // The matching copy goes first, so a block that looked only at the first copy would accept the
  // set and fail the test.
  copies.push_back(std::move(same));
  copies.push_back(std::move(other));
  // The value 7.0 is a marker: `out` must still be all 7.0 after the refusal.
  std::vector<float> hz(16, 440.0F), out(16, 7.0F), a(16, 7.0F), b(16, 7.0F);
  const float* copy_hz[2] = {hz.data(), hz.data()};
  float* copy_out[2] = {a.data(), b.data()};
  EXPECT_FALSE(block(main, std::span(copies), hz.data(), copy_hz, 16, kUnisonLanesSr, out.data(), copy_out));
  EXPECT_EQ(out, std::vector<float>(16, 7.0F));
  // `twin` must be built with the same arguments as `main` and never rendered; otherwise the
  // states differ even when the block touched nothing.
  EXPECT_EQ(differences(main, twin), "");
}

// Each goes on alone exactly as its twin.
void expect_twins_go_on_alike(std::vector<Oscillator>& laned, std::vector<Oscillator>& alone) {
  // Any state the difference functions do not list still shows up here, because it would change
  // one of the next 40 samples. Both sets are advanced, so this has to run after the end states
  // are compared.
  for (std::size_t k = 0; k < laned.size(); ++k) {
    for (std::size_t j = 0; j < 40; ++j) {
      set_oscillator_frequency(alone[k], 500.0F);
      set_oscillator_frequency(laned[k], 500.0F);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(render_oscillator_sample(laned[k], kUnisonLanesSr)),
                std::bit_cast<std::uint32_t>(render_oscillator_sample(alone[k], kUnisonLanesSr)))
          << "oscillator " << k << " sample " << j << " after the lanes";
    }
  }
}

// Equal arguments give equal oscillators, which is how the tests make twins. The four operators
// get different ratios and levels, so mixing them up in a lane changes the sound.
Oscillator fm_with(std::size_t algorithm, float feedback, float detune) {
  Oscillator o = new_oscillator(3, 0, 1);
  set_oscillator_param(o, "algorithm", static_cast<float>(algorithm));
  set_oscillator_param(o, "mod_index", 2.7F);
  set_oscillator_param(o, "master_feedback", feedback);
  set_oscillator_param(o, "velocity", 0.8F);
  set_oscillator_param(o, "op2_ratio", 3.5F);
  set_oscillator_param(o, "op3_ratio", 0.5F);
  set_oscillator_param(o, "op4_ratio", 7.07F);
  set_oscillator_param(o, "op2_level", 0.9F);
  set_oscillator_param(o, "op3_level", 0.6F);
  set_oscillator_param(o, "op4_level", 1.0F);
  set_oscillator_param(o, "op3_vel_sens", 0.5F);
  set_oscillator_param(o, "op4_detune", detune);
  return o;
}

// std::get throws if the oscillator is not FM. The refusal test hands only the main oscillator and
// its twin to the comparison, so the wavetable copy does not get here.
const FmOsc& fm(const Oscillator& o) { return std::get<FmOsc>(*o.state); }

std::string state_differences(const Oscillator& a, const Oscillator& b) {
  std::string out;
  const FmOsc& x = fm(a);
  const FmOsc& y = fm(b);
  const auto same = [](float p, float q) { return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q); };
  for (std::size_t i = 0; i < 4; ++i) {
    if (!same(x.ops[i].phase, y.ops[i].phase)) out += "phase " + std::to_string(i) + "; ";
    if (!same(x.ops[i].out, y.ops[i].out)) out += "out " + std::to_string(i) + "; ";
    if (!same(x.ops[i].prev_out, y.ops[i].prev_out)) out += "prev_out " + std::to_string(i) + "; ";
  }
  // The rings may be turned differently; what the decimator reads must not.
  for (std::size_t k = 0; k < 32; ++k) {
    // Each ring is read from its own index. With indices 5 and 9, k = 30 compares slot 35 % 32 = 3
    // with slot 39 % 32 = 7, the same age in both rings.
    if (!same(x.os.ring[(x.os.index + k) % 32], y.os.ring[(y.os.index + k) % 32])) out += "ring " + std::to_string(k) + "; ";
  }
  if (!same(x.base_hz, y.base_hz)) out += "frequency; ";
  return out;
}

// `alone` and `laned` receive the same calls until the two renders split, so a difference found
// afterwards comes from the block render.
TEST(FmUnisonLanes, SideBySideEqualsEachOscillatorAlone) {
  struct Case {
    std::size_t algorithm;
    float feedback;
    float detune;
    std::size_t copies;
    bool glide;
  };
  std::vector<Case> cases;
  // All six algorithms run with seven copies, eight oscillators in all. Even algorithms have no
  // master feedback, odd ones have 0.7, and only algorithm 3 glides.
  for (std::size_t alg = 0; alg < 6; ++alg) cases.push_back({alg, alg % 2 == 0 ? 0.0F : 0.7F, 0.0F, 7, alg == 3});
  // These three add the detuned fourth operator and other group sizes: one, three and four copies
  // make two, four and five oscillators, so the last does not fill its groups of four evenly.
  cases.push_back({0, 0.3F, -4.5F, 1, false});
  cases.push_back({4, 1.0F, 10.0F, 3, true});
  cases.push_back({1, 0.0F, 2.0F, 4, false});
  constexpr std::size_t n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + ", copies " + std::to_string(c.copies));
    // Two identical sets: one rendered alone, one side by side.
    std::vector<Oscillator> alone, laned;
    for (std::size_t k = 0; k <= c.copies; ++k) {
      alone.push_back(fm_with(c.algorithm, c.feedback, c.detune));
      laned.push_back(fm_with(c.algorithm, c.feedback, c.detune));
      // Different histories: each ring stands at its own place and the
      // phases differ.
      for (std::size_t j = 0; j < 3 * k + 1; ++j) {
        // Oscillator k runs 3k + 1 samples at 300 + 50k Hz: one sample at 300 Hz for the first, 22
        // samples at 650 Hz for the eighth. Twins must get identical histories or the comparison
        // fails before the lanes start.
        set_oscillator_frequency(alone[k], 300.0F + 50.0F * static_cast<float>(k));
        set_oscillator_frequency(laned[k], 300.0F + 50.0F * static_cast<float>(k));
        (void)render_oscillator_sample(alone[k], kUnisonLanesSr);
        (void)render_oscillator_sample(laned[k], kUnisonLanesSr);
      }
    }
    std::vector<std::vector<float>> hz(c.copies + 1, std::vector<float>(n));
    for (std::size_t k = 0; k <= c.copies; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        // The glide climbs from 110 Hz to 9065 Hz at the last sample, 110 + 9000 * 199 / 200.
        const float base = c.glide ? 110.0F + 9000.0F * static_cast<float>(j) / n : 261.6F;
        // Each copy sits 1.3% of the base above the one before, so a lane that reads another
        // oscillator's frequency gives wrong samples.
        hz[k][j] = base * (1.0F + 0.013F * static_cast<float>(k));
      }
    }
    const Samples expected = render_each_alone(alone, hz);
    // -99 marks samples not yet written, so one that the block skips cannot pass as a rendered
    // value.
    Samples got(c.copies + 1, std::vector<float>(n, -99.0F));
    render_side_by_side(render_fm_unison_block, laned, hz, got, 0, n);
    expect_each_as_alone(got, expected, laned, alone, state_differences);
    expect_twins_go_on_alike(laned, alone);
  }
}

TEST(FmUnisonLanes, OscillatorsOfOtherSettingsOrModelsAreRefusedUntouched) {
  struct Case {
    const char* name;
    // The case owns its oscillator and gives it up by move in the loop below, so the loop takes
    // cases by non-const reference and each can be used once.
    Oscillator copy;
  };
  std::vector<Case> cases;
  cases.push_back({"another ratio", fm_with(2, 0.5F, 0.0F)});
  // Each copy starts from the main oscillator's exact settings and then changes one parameter, so
  // that parameter alone must cause the refusal.
  set_oscillator_param(cases.back().copy, "op2_ratio", 4.0F);
  cases.push_back({"another velocity", fm_with(2, 0.5F, 0.0F)});
  // The main oscillator has 0.8, so even a difference of 0.01 must be refused and not rounded
  // away.
  set_oscillator_param(cases.back().copy, "velocity", 0.79F);
  cases.push_back({"another feedback", fm_with(2, 0.5F, 0.0F)});
  set_oscillator_param(cases.back().copy, "op1_feedback", 0.2F);
  cases.push_back({"a wavetable", new_oscillator(0, 0, 1)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_untouched(render_fm_unison_block, fm_with(2, 0.5F, 0.0F), fm_with(2, 0.5F, 0.0F), fm_with(2, 0.5F, 0.0F), std::move(c.copy),
                             state_differences);
  }
  // A non-FM main oscillator.
  Oscillator wt = new_oscillator(0, 0, 1);
  // With no copies there is nothing to mismatch, so the refusal has to come from the main
  // oscillator's own model. The copy arrays can be null because there is no entry to read.
  std::vector<Oscillator> none;
  std::vector<float> hz(4, 440.0F), out(4, 7.0F);
  EXPECT_FALSE(render_fm_unison_block(wt, std::span(none), hz.data(), nullptr, 4, kUnisonLanesSr, out.data(), nullptr));
  EXPECT_EQ(out, std::vector<float>(4, 7.0F));
}

// Analog oscillators side by side: every waveform, the sub oscillator's
// sine and square, sync restarts, drift, vintage and a dimmed brightness,
// one to seven copies at their own histories and frequencies (one of them
// negative, which the render holds at 0), gliding or not.
Oscillator analog_with(float waveform, float sub_mode, bool sync, float brightness) {
  // These arguments give an oscillator whose state is an AnalogOsc, which analog_differences
  // depends on.
  Oscillator o = new_oscillator(1, 0, 1);
  set_oscillator_param(o, "waveform", waveform);
  set_oscillator_param(o, "sub_mode", sub_mode);
  set_oscillator_param(o, "sub_level", 0.45F);
  set_oscillator_param(o, "sync", sync ? 1.0F : 0.0F);
  set_oscillator_param(o, "sync_ratio", 2.6F);
  // Drift and vintage are above zero in each case, and analog_differences compares their
  // generators, so the lanes must leave each oscillator's random sequence exactly where rendering
  // it alone does.
  set_oscillator_param(o, "drift", 0.8F);
  set_oscillator_param(o, "vintage", 0.6F);
  set_oscillator_param(o, "brightness", brightness);
  set_oscillator_param(o, "pulse_width", 0.3F);
  set_oscillator_param(o, "pwm_amount", 0.1F);
  return o;
}

std::string analog_differences(const Oscillator& a, const Oscillator& b) {
  const AnalogOsc& x = std::get<AnalogOsc>(*a.state);
  const AnalogOsc& y = std::get<AnalogOsc>(*b.state);
  const auto same = [](float p, float q) { return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q); };
  std::string out;
  // One name can cover several values: "generators" is reported when any of the three generator
  // states differs, "frequency" when either freq_hz or sync_master_hz does.
  const std::pair<const char*, bool> fields[] = {
      {"phase", same(x.phase, y.phase)},          {"tri_state", same(x.tri_state, y.tri_state)},
      {"drift_walk", same(x.drift_walk, y.drift_walk)}, {"lowpass_state", same(x.lowpass_state, y.lowpass_state)},
      {"sub_phase", same(x.sub_phase, y.sub_phase)}, {"sync_phase", same(x.sync_phase, y.sync_phase)},
      {"frequency", same(x.freq_hz, y.freq_hz) && same(x.sync_master_hz, y.sync_master_hz)},
      {"generators", x.noise_rng == y.noise_rng && x.drift_rng == y.drift_rng && x.vintage_rng == y.vintage_rng},
  };
  for (const auto& [name, ok] : fields) {
    if (!ok) out += std::string(name) + "; ";
  }
  return out;
}

TEST(AnalogUnisonLanes, SideBySideEqualsEachOscillatorAlone) {
  struct Case {
    float waveform;
    float sub_mode;
    bool sync;
    float brightness;
    std::size_t copies;
    bool glide;
  };
  std::vector<Case> cases;
  for (int w = 0; w < 5; ++w) {
    // The settings rotate with the waveform. For w = 3 this gives sub mode 3, sync on, brightness
    // 0.4 and a steady pitch; w = 4 wraps round to sub mode 0. Only w = 2 has full brightness and
    // only w = 0 glides.
    cases.push_back({static_cast<float>(w), static_cast<float>(w % 4), w == 1 || w == 3, w == 2 ? 1.0F : 0.4F, 7, w == 0});
  }
  // Smaller sets of one, four and five copies follow, with pairings the loop above does not make,
  // such as sync together with a glide.
  cases.push_back({2.0F, 2.0F, true, 0.7F, 1, true});
  cases.push_back({3.0F, 3.0F, false, 0.0F, 4, false});
  cases.push_back({1.0F, 1.0F, true, 0.9F, 5, true});
  constexpr std::size_t n = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE("waveform " + std::to_string(c.waveform) + ", sub " + std::to_string(c.sub_mode) + ", copies " +
                 std::to_string(c.copies));
    std::vector<Oscillator> alone, laned;
    for (std::size_t k = 0; k <= c.copies; ++k) {
      alone.push_back(analog_with(c.waveform, c.sub_mode, c.sync, c.brightness));
      laned.push_back(analog_with(c.waveform, c.sub_mode, c.sync, c.brightness));
      for (std::size_t j = 0; j < 5 * k + 1; ++j) {
        for (Oscillator* o : {&alone[k], &laned[k]}) {
          // Oscillator k gets 5k + 1 samples of history at 200 + 70k Hz, so the eighth has run 36
          // samples at 690 Hz. Looping over both pointers keeps the twins in step.
          set_oscillator_frequency(*o, 200.0F + 70.0F * static_cast<float>(k));
          (void)render_oscillator_sample(*o, kUnisonLanesSr);
        }
      }
    }
    std::vector<std::vector<float>> hz(c.copies + 1, std::vector<float>(n));
    for (std::size_t k = 0; k <= c.copies; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        const float base = c.glide ? 55.0F + 11000.0F * static_cast<float>(j) / n : 261.6F;
        // The third oscillator spends its first 20 samples at -30 Hz and then joins the normal
        // pitch, so one lane is held at 0 while its neighbours run. The case with a single copy
        // has no third oscillator and skips this.
        hz[k][j] = k == 2 && j < 20 ? -30.0F : base * (1.0F + 0.029F * static_cast<float>(k));
      }
    }
    const Samples expected = render_each_alone(alone, hz);
    Samples got(c.copies + 1, std::vector<float>(n, -99.0F));
    // Analog and wavetable oscillators share this entry point, while FM has its own block
    // function.
    render_side_by_side(render_unison_block, laned, hz, got, 0, n);
    expect_each_as_alone(got, expected, laned, alone, analog_differences);
    expect_twins_go_on_alike(laned, alone);
  }
}

TEST(AnalogUnisonLanes, OscillatorsOfOtherSettingsOrModelsAreRefusedUntouched) {
  struct Case {
    const char* name;
    Oscillator copy;
  };
  std::vector<Case> cases;
  cases.push_back({"another waveform", analog_with(2.0F, 1.0F, false, 0.5F)});
  set_oscillator_param(cases.back().copy, "waveform", 3.0F);
  cases.push_back({"another brightness", analog_with(2.0F, 1.0F, false, 0.5F)});
  // The main oscillator has 0.5, so a step of 0.01 in brightness is already another setting.
  set_oscillator_param(cases.back().copy, "brightness", 0.51F);
  cases.push_back({"another sub level", analog_with(2.0F, 1.0F, false, 0.5F)});
  set_oscillator_param(cases.back().copy, "sub_level", 0.2F);
  // Only the second argument differs from analog_with's call, yet this oscillator may not share
  // lanes with the main one.
  cases.push_back({"a circuit", new_oscillator(1, 1, 1)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_untouched(render_unison_block, analog_with(2.0F, 1.0F, false, 0.5F), analog_with(2.0F, 1.0F, false, 0.5F), analog_with(2.0F, 1.0F, false, 0.5F), std::move(c.copy),
                             analog_differences);
  }
}


// Wavetable oscillators side by side: plain, warped (oversampled), bent and
// asymmetric phases, the three scan modes and morph smoothing across frame
// pairs, a single-frame set and one with rows of different lengths, one to
// seven copies at their own start phases, histories and frequencies (one of
// them negative at first), gliding, steady or jumping across band levels,
// in blocks of uneven length.
struct WavetableCase {
  std::string name;
  // Parameters are applied in this order, by name, after any set has been imported.
  std::vector<std::pair<std::string, float>> params;
  std::shared_ptr<const WavetableSet> set;  // null: the preset's factory set
  std::size_t copies;
  char pitch;  // 'g'lide, 's'teady or 'j'umping
};

// Builds one frame per entry of `lengths`, each with four band levels of that row length. Unequal
// entries give neighbouring frames whose rows cannot be read at the same index.
std::shared_ptr<const WavetableSet> rows_set(std::vector<std::size_t> lengths) {
  auto set = std::make_shared<WavetableSet>();
  set->name = "rows";
  for (std::size_t f = 0; f < lengths.size(); ++f) {
    WavetableFrame fr;
    for (std::size_t lv = 0; lv < 4; ++lv) {
      std::vector<float> r(lengths[f]);
      for (std::size_t i = 0; i < r.size(); ++i) {
        // Frame f holds f + 1 sine cycles and level lv is shifted by 0.3 * lv radians, so each row
        // has its own content and reading the wrong frame or level changes the samples.
        r[i] = static_cast<float>(std::sin(6.283185307179586 * static_cast<double>((f + 1) * i) / static_cast<double>(r.size()) +
                                           0.3 * static_cast<double>(lv)));
      }
      fr.levels.push_back(std::move(r));
    }
    set->frames.push_back(std::move(fr));
  }
  return set;
}

Oscillator wavetable_with(const WavetableCase& c, float start_phase) {
  Oscillator o = new_oscillator(0, 0, 1);
  if (c.set) {
    // EXPECT is used because a failing ASSERT returns no value, which does not compile in a
    // function that returns an Oscillator.
    EXPECT_TRUE(import_wavetable_set(o, c.set));
  }
  for (const auto& [name, value] : c.params) set_oscillator_param(o, name, value);
  set_oscillator_param(o, "start_phase", start_phase);
  // The reset comes last, so the note starts with the set, the parameters and the start phase all
  // in place.
  reset_oscillator_for_note(o);
  return o;
}

std::string wavetable_differences(const Oscillator& a, const Oscillator& b) {
  const auto& x = std::get<WavetableOsc>(*a.state);
  const auto& y = std::get<WavetableOsc>(*b.state);
  const auto same = [](float p, float q) { return std::bit_cast<std::uint32_t>(p) == std::bit_cast<std::uint32_t>(q); };
  std::string out;
  // Values are compared along with the keys stored beside them: a level_key that differs is
  // reported even when `level` agrees, so the lanes must leave this bookkeeping as the single
  // render does.
  const std::pair<const char*, bool> fields[] = {
      {"phase", same(x.phase, y.phase)},
      {"frequency", same(x.freq_hz, y.freq_hz)},
      {"position", same(x.smoothed_position, y.smoothed_position)},
      {"scan", same(x.scan_phase, y.scan_phase) && same(x.direction, y.direction) && x.one_shot == y.one_shot},
      {"band level", same(x.level_key, y.level_key) && x.level == y.level},
      {"step", same(x.step_hz, y.step_hz) && same(x.step_rate, y.step_rate) && same(x.step, y.step)},
      {"morph", same(x.morph_key, y.morph_key) && same(x.morph_rate, y.morph_rate) && same(x.morph_k, y.morph_k)},
  };
  for (const auto& [name, ok] : fields) {
    if (!ok) out += std::string(name) + "; ";
  }
  for (std::size_t k = 0; k < 32; ++k) {
    if (!same(x.os.ring[(x.os.index + k) % 32], y.os.ring[(y.os.index + k) % 32])) out += "ring " + std::to_string(k) + "; ";
  }
  return out;
}

TEST(WavetableUnisonLanes, SideBySideEqualsEachOscillatorAlone) {
  // Between them the cases use each copy count from one to seven. A null set keeps the factory
  // table, and rows_set supplies the uneven and single-frame ones.
  const std::vector<WavetableCase> cases = {
      {"plain", {{"morph_smooth", 0.0F}}, nullptr, 7, 's'},
      {"between frames", {{"preset", 2.0F}, {"frame_position", 0.37F}}, nullptr, 7, 'g'},
      {"warp", {{"warp", 0.6F}, {"frame_position", 0.8F}, {"morph_smooth", 0.3F}}, nullptr, 4, 'g'},
      {"asymmetry and bend", {{"asym", -0.7F}, {"bend", 0.45F}, {"preset", 1.0F}}, nullptr, 5, 'j'},
      {"one-shot scan", {{"scan_mode", 1.0F}, {"scan_time", 0.1F}, {"preset", 4.0F}, {"morph_smooth", 0.05F}}, nullptr, 3, 's'},
      {"looped scan", {{"scan_mode", 2.0F}, {"scan_time", 0.1F}, {"frame_position", 0.2F}, {"warp", 0.3F}}, nullptr, 7, 'g'},
      {"back and forth scan", {{"scan_mode", 3.0F}, {"scan_time", 0.1F}, {"preset", 2.0F}}, nullptr, 6, 'j'},
      {"uneven rows", {{"scan_mode", 2.0F}, {"scan_time", 0.1F}, {"morph_smooth", 0.0F}}, rows_set({256, 128, 256}), 2, 'g'},
      {"single frame", {{"bend", -0.3F}, {"warp", 0.4F}}, rows_set({64}), 1, 'j'},
  };
  // At 48 kHz this is about 104 ms of sound.
  constexpr std::size_t n = 5000;
  for (const WavetableCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Oscillator> alone, laned;
    for (std::size_t k = 0; k <= c.copies; ++k) {
      // Start phases are 0.137 apart and stay below 1: the eighth oscillator starts at 0.959.
      const float start = 0.137F * static_cast<float>(k);
      alone.push_back(wavetable_with(c, start));
      laned.push_back(wavetable_with(c, start));
      // Unlike the FM and analog tests, the main oscillator gets no samples here, so it enters the
      // lanes straight from its note reset; the eighth has run 35.
      for (std::size_t j = 0; j < 5 * k; ++j) {
        for (Oscillator* o : {&alone[k], &laned[k]}) {
          set_oscillator_frequency(*o, 200.0F + 70.0F * static_cast<float>(k));
          (void)render_oscillator_sample(*o, kUnisonLanesSr);
        }
      }
    }
    std::vector<std::vector<float>> hz(c.copies + 1, std::vector<float>(n));
    for (std::size_t k = 0; k <= c.copies; ++k) {
      const float detune = 1.0F + 0.029F * static_cast<float>(k);
      for (std::size_t j = 0; j < n; ++j) {
        constexpr float kJumps[] = {0.0F, 8.0F, 30000.0F, std::numeric_limits<float>::infinity(), 3000.0F, 17.0F};
        // The glide rises almost seven octaves, from 55 Hz towards 7040 Hz. Jumps change at least
        // every 7 samples, and k shifts the choice so that lanes hold different entries at once: j
        // = 14, k = 1 picks entry 2 + 0 + 1 = 3, infinity.
        const float base = c.pitch == 'g'   ? 55.0F * std::exp2(7.0F * static_cast<float>(j) / n)
                           : c.pitch == 's' ? 261.6F
                                            : kJumps[(j / 7 + j / 93 + k) % 6];
        hz[k][j] = k == 2 && j < 20 ? -30.0F : base * detune;
      }
    }
    const Samples expected = render_each_alone(alone, hz);
    Samples got(c.copies + 1, std::vector<float>(n, -99.0F));
    // Blocks of uneven length, from one sample to more than a run.
    for (std::size_t j = 0, step = 1; j < n; j += step, step = step % 131 + 17) {
      // The step runs 1, 18, 35 and on to 137, then 137 % 131 + 17 = 23, so block edges fall at
      // shifting places and state has to carry over from call to call. The minimum trims the last
      // block to the samples left.
      render_side_by_side(render_unison_block, laned, hz, got, j, std::min(step, n - j));
      // Without this check a refused block would leave the helper but not the loop, and the test
      // would go on to later blocks.
      if (::testing::Test::HasFatalFailure()) return;
    }
    expect_each_as_alone(got, expected, laned, alone, wavetable_differences);
    // Two silent renders would also match, so the peak shows that the main oscillator made sound
    // in this case.
    float peak = 0.0F;
    for (float v : expected[0]) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1F) << "the case renders sound";
  }
}

TEST(WavetableUnisonLanes, OscillatorsOfOtherSettingsOrModelsAreRefusedUntouched) {
  const WavetableCase base{"base", {{"warp", 0.3F}, {"frame_position", 0.4F}}, nullptr, 2, 's'};
  struct Case {
    const char* name;
    Oscillator copy;
  };
  std::vector<Case> cases;
  const std::pair<const char*, std::pair<const char*, float>> changes[] = {
      {"another warp", {"warp", 0.31F}},          {"another bend", {"bend", 0.2F}},
      {"another asymmetry", {"asym", -0.1F}},     {"another frame", {"frame_position", 0.41F}},
      {"another morph", {"morph_smooth", 0.2F}},  {"another scan mode", {"scan_mode", 2.0F}},
      {"another scan time", {"scan_time", 0.7F}}, {"another table", {"preset", 3.0F}},
  };
  for (const auto& [name, change] : changes) {
    cases.push_back({name, wavetable_with(base, 0.0F)});
    // The change is made after the note reset, so the copy differs from the base in this one
    // parameter and not in how its note started.
    set_oscillator_param(cases.back().copy, change.first, change.second);
  }
  cases.push_back({"an imported table", wavetable_with(base, 0.0F)});
  EXPECT_TRUE(import_wavetable_set(cases.back().copy, rows_set({64})));
  cases.push_back({"an analog oscillator", analog_with(2.0F, 1.0F, false, 0.5F)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The matching copy starts at phase 0.5 and the main one at 0. Start phase is not a setting
    // that must agree, as the side-by-side test renders oscillators with different ones, so the
    // refusal falls to the other copy.
    expect_refused_untouched(render_unison_block, wavetable_with(base, 0.0F), wavetable_with(base, 0.0F), wavetable_with(base, 0.5F), std::move(c.copy),
                             wavetable_differences);
  }
}

}  // namespace
}  // namespace kv::synth
