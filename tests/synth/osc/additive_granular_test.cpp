// The additive and granular oscillators: partial counts, the spectrum's
// shapes, Nyquist skipping and the crossfade; grain-source levels, the
// interpolated read, spawning, the grain limit and the pitch of a waveform
// cycle and of a recording.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "../spectrum_probe.hpp"
#include "synth/osc/oscillator.hpp"

namespace kv::synth {
namespace {

constexpr float kAdditiveGranularSr = 48000.0F;

double additive_granular_peak_hz(const std::vector<float>& x, double lo, double hi) { return test::peak_hz(x, lo, hi, kAdditiveGranularSr); }

std::vector<float> additive_granular_render(Oscillator& osc, std::size_t n) {
  std::vector<float> out(n);
  for (float& s : out) s = render_oscillator_sample(osc, kAdditiveGranularSr);
  return out;
}

TEST(OscillatorModels, KindsTwoAndFourAreAdditiveAndGranular) {
  Oscillator a = new_oscillator(2, 7, 1);
  Oscillator g = new_oscillator(4, 0, 1);
  EXPECT_EQ(a.tag, OscillatorModel::Additive);
  EXPECT_EQ(g.tag, OscillatorModel::Granular);
  EXPECT_TRUE(oscillator_available(a));
  EXPECT_TRUE(oscillator_available(g));
  EXPECT_FALSE(is_stereo_model(a.tag));
  EXPECT_TRUE(is_stereo_model(g.tag));
  ASSERT_NE(granular_of(g), nullptr);
  EXPECT_EQ(granular_of(g)->source, shared_tables().default_grain_source);
  EXPECT_EQ(additive_of(g), nullptr);
}

TEST(Additive, HarmonicsSetting) {
  struct Case { float value; std::uint64_t count; };
  for (const Case c : {Case{0.0F, 1}, Case{-3.0F, 1}, Case{5.9F, 5}, Case{200.0F, 128}, Case{300.0F, 128},
                       Case{NAN, 1}}) {
    Oscillator o = new_oscillator(2, 0, 1);
    set_oscillator_param(o, "harmonics", c.value);
    EXPECT_EQ(additive_of(o)->count, c.count) << c.value;
  }
}

// One partial is a sine at the fundamental once the crossfade is over.
TEST(Additive, OnePartialIsASineAtTheFundamental) {
  Oscillator o = new_oscillator(2, 0, 1);
  set_oscillator_param(o, "harmonics", 0.0F);
  set_oscillator_frequency(o, 440.0F);
  (void)additive_granular_render(o, 12001);
  const std::vector<float> x = additive_granular_render(o, 4800);
  EXPECT_NEAR(additive_granular_peak_hz(x, 100.0, 2000.0), 440.0, 1.0);
  float peak = 0.0F;
  for (float s : x) peak = std::max(peak, std::fabs(s));
  // Normalised by the shape's own energy: a lone partial of any level
  // plays at 1 times its spectrum filter and drawn-formant blend.
  const AdditiveOsc& s = *additive_of(o);
  EXPECT_NEAR(peak, s.target[0] * s.gain, 1e-3F);
}

TEST(Additive, PartialsAtNyquistAreSilentUntilThePitchFalls) {
  Oscillator o = new_oscillator(2, 0, 1);
  set_oscillator_param(o, "harmonics", 4.0F);
  set_oscillator_param(o, "inharmonic", 0.0F);  // ratios exactly 1, 2, 3, 4
  set_oscillator_frequency(o, 6000.0F);         // partial 4 at 24 kHz: half the rate
  (void)additive_granular_render(o, 12100);
  const AdditiveOsc& s = *additive_of(o);
  EXPECT_EQ(s.rendered, 3U);
  const float phase4 = s.phase[3];
  (void)additive_granular_render(o, 10);
  EXPECT_EQ(s.phase[3], phase4) << "a silent partial does not move";
  set_oscillator_frequency(o, 5000.0F);
  (void)additive_granular_render(o, 1);
  EXPECT_EQ(s.rendered, 4U);
  set_oscillator_frequency(o, 9000.0F);  // 18 kHz and 27 kHz: only one left
  (void)additive_granular_render(o, 1);
  EXPECT_EQ(s.rendered, 2U);
}

// Target spectrum of shape, odd/even balance and smear with a flat tilt, no
// drawn formant and a spectral filter wide enough to be written out.
TEST(Additive, SpectrumShapes) {
  struct Case {
    const char* what;
    float morph, odd, smear;
    std::array<float, 5> shape;  // o for n = 1..5 before normalisation
    std::array<float, 5> balance;
  };
  const Case cases[] = {
      {"saw", 0.0F, 0.5F, 0.0F, {1.0F, 0.5F, 1.0F / 3, 0.25F, 0.2F}, {1, 1, 1, 1, 1}},
      {"square", 0.25F, 0.5F, 0.0F, {1.0F, 0.0F, 1.0F / 3, 0.0F, 0.2F}, {1, 1, 1, 1, 1}},
      {"triangle", 0.5F, 0.5F, 0.0F, {1.0F, 0.0F, -1.0F / 9, 0.0F, 1.0F / 25}, {1, 1, 1, 1, 1}},
      {"formant A", 0.75F, 0.5F, 0.0F, {1.0F, 0.8F, 0.6F, 0.45F, 0.0F}, {1, 1, 1, 1, 1}},
      {"formant B", 1.0F, 0.5F, 0.0F, {0.7F, 0.5F, 1.0F, 0.9F, 0.85F}, {1, 1, 1, 1, 1}},
      {"half saw, half square", 0.125F, 0.5F, 0.0F, {1.0F, 0.25F, 1.0F / 3, 0.125F, 0.2F}, {1, 1, 1, 1, 1}},
      {"odd 1: odd partials at 5 %", 0.0F, 1.0F, 0.0F, {1.0F, 0.5F, 1.0F / 3, 0.25F, 0.2F}, {0.05F, 1, 0.05F, 1, 0.05F}},
      {"odd 0: even partials at 5 %", 0.0F, 0.0F, 0.0F, {1.0F, 0.5F, 1.0F / 3, 0.25F, 0.2F}, {1, 0.05F, 1, 0.05F, 1}},
  };
  for (const Case& c : cases) {
    Oscillator o = new_oscillator(2, 0, 1);
    AdditiveOsc& s = *additive_of(o);
    for (auto [name, v] : {std::pair{"harmonics", 5.0F}, {"morph", c.morph}, {"odd", c.odd}, {"tilt", 0.45F},
                           {"draw", 0.0F}, {"smear", c.smear}, {"spec_filter", 1.0F}}) {
      set_oscillator_param(o, name, v);
    }
    build_additive_spectrum(s);
    float sum = 0.0F;
    for (float v : c.shape) sum += v * v;
    EXPECT_NEAR(s.gain, 1.0F / std::sqrt(sum), 1e-5F) << c.what;
    for (std::size_t i = 0; i < 5; ++i) {
      const float f = static_cast<float>(i + 1) / 41.0F;
      EXPECT_NEAR(s.target[i], c.shape[i] * c.balance[i] / (f * f + 1.0F), 1e-5F) << c.what << " partial " << i + 1;
    }
    for (std::size_t i = 5; i < kAdditivePartials; ++i) ASSERT_EQ(s.target[i], 0.0F) << c.what;
  }
}

TEST(Additive, SmearBlendsEachInnerPartialWithItsOldNeighbours) {
  Oscillator o = new_oscillator(2, 0, 1);
  AdditiveOsc& s = *additive_of(o);
  for (auto [name, v] : {std::pair{"harmonics", 4.0F}, {"morph", 0.0F}, {"odd", 0.5F}, {"tilt", 0.45F},
                         {"draw", 0.0F}, {"smear", 0.0F}, {"spec_filter", 1.0F}}) {
    set_oscillator_param(o, name, v);
  }
  build_additive_spectrum(s);
  const auto plain = s.target;
  set_oscillator_param(o, "smear", 0.5F);  // b = 0.25
  build_additive_spectrum(s);
  EXPECT_FLOAT_EQ(s.target[0], plain[0]);
  EXPECT_FLOAT_EQ(s.target[1], 0.75F * plain[1] + 0.25F * (plain[0] + plain[2]) / 2.0F);
  EXPECT_FLOAT_EQ(s.target[2], 0.75F * plain[2] + 0.25F * (plain[1] + plain[3]) / 2.0F);
  EXPECT_FLOAT_EQ(s.target[3], plain[3]);  // the last partial keeps its value
}

TEST(Additive, ASpectrumChangeCrossfadesOver12000Samples) {
  Oscillator o = new_oscillator(2, 0, 1);
  set_oscillator_frequency(o, 220.0F);
  (void)additive_granular_render(o, 12001);
  const AdditiveOsc& s = *additive_of(o);
  EXPECT_EQ(s.amp, s.target);
  set_oscillator_param(o, "morph", 0.5F);
  set_oscillator_param(o, "morph", 0.5F);  // an equal value changes nothing
  (void)additive_granular_render(o, 1);
  EXPECT_EQ(s.fade_counter, 11999U);
  EXPECT_NE(s.amp, s.target);
  (void)additive_granular_render(o, 11999);
  EXPECT_EQ(s.fade_counter, 0U);
  EXPECT_EQ(s.amp, s.target) << "the last crossfade sample copies the target";
}

// The high-partial decay runs on every partial up to the count, sounding or
// above Nyquist, through the crossfade and after it: partial n keeps
// exp(−(n/count)·hf_decay·7·t) of its level.
TEST(Additive, HighPartialDecayReachesSilentPartialsToo) {
  Oscillator o = new_oscillator(2, 0, 1);
  set_oscillator_param(o, "harmonics", 8.0F);
  set_oscillator_param(o, "inharmonic", 0.0F);
  set_oscillator_param(o, "hf_decay", 1.0F);
  set_oscillator_frequency(o, 6000.0F);  // partials 4 to 8 above Nyquist
  (void)additive_granular_render(o, 20000);
  const AdditiveOsc& s = *additive_of(o);
  EXPECT_EQ(s.rendered, 3U);
  for (std::size_t i = 0; i < 8; ++i) {
    const double want = std::exp(-static_cast<double>(i + 1) / 8.0 * 7.0 * 20000.0 / kAdditiveGranularSr);
    EXPECT_NEAR(s.decay_state[i], want, want * 0.01) << "partial " << i + 1;
  }
  EXPECT_EQ(s.decay_state[8], 1.0F) << "partials above the count keep theirs";
}

TEST(Additive, NoteResetSpreadsThePartialPhases) {
  Oscillator o = new_oscillator(2, 0, 1);
  set_oscillator_param(o, "harmonics", 8.0F);
  set_oscillator_param(o, "phase_spread", 0.5F);
  set_oscillator_param(o, "start_phase", 0.25F);
  reset_oscillator_for_note(o);
  const AdditiveOsc& s = *additive_of(o);
  for (std::size_t i : {0U, 1U, 2U, 7U, 127U}) {
    const float k = static_cast<float>(i + 1);
    const float want = k * k / 16.0F * 0.5F + 0.25F;
    EXPECT_NEAR(s.phase[i], want - std::floor(want), 1e-5F) << i;
  }
}

TEST(GrainSource, LevelsHalveDownToSixtyThreeSamples) {
  struct Case { std::size_t length; std::vector<std::size_t> levels; };
  const Case cases[] = {
      {63, {}},
      {64, {32}},
      {1000, {500, 250, 125, 62}},
      {100000, {50000, 25000, 12500, 6250}},  // at most four
  };
  for (const Case& c : cases) {
    std::vector<float> x(c.length, 0.25F);
    const auto src = build_grain_source(x, false);
    std::vector<std::size_t> got;
    for (const auto& l : src->levels) got.push_back(l.size());
    EXPECT_EQ(got, c.levels) << c.length;
    // The low-pass passes a constant unchanged.
    for (const auto& l : src->levels) EXPECT_NEAR(l.front(), 0.25F, 1e-5F) << c.length;
  }
}

TEST(GrainSource, InterpolatedRead) {
  const std::vector<float> ramp = {0.0F, 1.0F, 2.0F, 3.0F, 4.0F};
  EXPECT_EQ(read_grain_source_sample(ramp, 0, 1.0F), 0.0F);
  EXPECT_EQ(read_grain_source_sample(ramp, 5, 2.7F), 2.0F);  // short: nearest at or below
  EXPECT_EQ(read_grain_source_sample(ramp, 5, 9.0F), 4.0F);  // clamped to the last
  EXPECT_EQ(read_grain_source_sample(ramp, 5, -2.0F), 0.0F);
  const std::vector<float> flat(64, 0.5F);
  for (float pos : {0.0F, 0.3F, 31.99F, 63.5F, -0.25F, 200.125F}) {
    EXPECT_NEAR(read_grain_source_sample(flat, flat.size(), pos), 0.5F, 1e-5F) << pos;
  }
  std::vector<float> sine(512);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = std::sin(2.0F * std::numbers::pi_v<float> * static_cast<float>(i) / 512.0F);
  for (float pos : {10.5F, 100.25F, 511.75F}) {
    const float want = std::sin(2.0F * std::numbers::pi_v<float> * pos / 512.0F);
    EXPECT_NEAR(read_grain_source_sample(sine, sine.size(), pos), want, 0.01F) << pos;
    EXPECT_EQ(read_grain_source_sample(sine, sine.size(), pos + 512.0F),
              read_grain_source_sample(sine, sine.size(), pos));
  }
}

std::size_t count_spawns(GranularOsc& s, std::size_t samples) {
  std::size_t spawns = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const bool before = s.grains[0].active != 0;
    (void)render_granular_sample(s, kAdditiveGranularSr);
    if (!before && s.grains[0].active != 0) ++spawns;
  }
  return spawns;
}

TEST(Granular, SpawnIntervalFollowsTheDensity) {
  struct Case { float density; std::size_t samples; std::size_t spawns; };
  // A grain of 10 ms in slot 0 only: each spawn is a new grain there.
  for (const Case c : {Case{0.01F, 960010, 3}, Case{0.0F, 480000, 1}, Case{40.0F, 12000, 10}, Case{50.0F, 4800, 5}}) {
    Oscillator o = new_oscillator(4, 0, 1);
    set_oscillator_param(o, "grain_limit", 1.0F);
    set_oscillator_param(o, "grain_size", 10.0F);
    GranularOsc& s = *granular_of(o);
    s.density = c.density;  // below the setter's floor: the state's own reading
    EXPECT_EQ(count_spawns(s, c.samples), c.spawns) << c.density;
  }
}

TEST(Granular, LoweringTheLimitStopsTheGrainsAboveIt) {
  Oscillator o = new_oscillator(4, 0, 1);
  GranularOsc& s = *granular_of(o);
  set_oscillator_param(o, "grain_limit", 64.0F);
  for (Grain& g : s.grains) g.active = 1;
  set_oscillator_param(o, "grain_limit", 8.0F);
  for (std::size_t i = 0; i < kGrains; ++i) EXPECT_EQ(s.grains[i].active, i < 8 ? 1 : 0) << i;
  EXPECT_EQ(s.grain_limit, 8U);
  set_oscillator_param(o, "grain_limit", 0.0F);
  EXPECT_EQ(s.grain_limit, 1U);
}

TEST(Granular, SettersClampAndMap) {
  Oscillator o = new_oscillator(4, 0, 1);
  const GranularOsc& s = *granular_of(o);
  set_oscillator_param(o, "window", 7.0F);
  EXPECT_EQ(s.window, 0);
  set_oscillator_param(o, "window", 3.0F);
  EXPECT_EQ(s.window, 3);
  set_oscillator_param(o, "density", 0.0F);
  EXPECT_EQ(s.density, 0.5F);
  set_oscillator_param(o, "scan", -9.0F);
  EXPECT_EQ(s.scan, -4.0F);
  set_oscillator_param(o, "grain_size", 1000.0F);
  EXPECT_EQ(s.grain_size_ms, 500.0F);
  set_oscillator_param(o, "root_hz", 1.0F);
  EXPECT_EQ(s.root_hz, 8.0F);
}

TEST(Granular, ANewSourceStopsTheGrainsAndRestartsThePlayhead) {
  Oscillator o = new_oscillator(4, 0, 1);
  GranularOsc& s = *granular_of(o);
  set_oscillator_param(o, "position", 0.25F);
  (void)additive_granular_render(o, 2000);
  ASSERT_NE(s.playhead, 0.0F);
  std::vector<float> rec(4000, 0.1F);
  ASSERT_TRUE(install_grain_source(o, build_grain_source(rec, true)));
  for (const Grain& g : s.grains) EXPECT_EQ(g.active, 0);
  EXPECT_EQ(s.playhead, 0.0F);
  EXPECT_EQ(s.play_position, 1000.0F);
  Oscillator w = new_oscillator(0, 0, 1);
  EXPECT_FALSE(install_grain_source(w, build_grain_source(rec, true)));
}

TEST(Granular, NoSourceIsSilentOnBothChannels) {
  Oscillator o = new_oscillator(4, 0, 1);
  GranularOsc& s = *granular_of(o);
  (void)additive_granular_render(o, 100);
  set_grain_source(s, nullptr);
  EXPECT_EQ(render_oscillator_sample(o, kAdditiveGranularSr), 0.0F);
  EXPECT_EQ(oscillator_right_out(o), 0.0F);
}

// A waveform cycle (the default source: 512 samples a period) and a
// recording at its root pitch both play at the oscillator's frequency. The
// playhead stands still and the frequency is a multiple of the grain rate,
// so that every grain starts in phase with the others (a moving playhead
// or a rate that does not divide the frequency shifts each grain's phase
// and with it the strongest partial).
TEST(Granular, PitchOfACycleAndOfARecording) {
  std::vector<float> rec(48000);
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = 0.5F * std::sin(2.0F * std::numbers::pi_v<float> * 220.0F * static_cast<float>(i) / kAdditiveGranularSr);
  struct Case { const char* what; bool recording; float hz; };
  for (const Case c : {Case{"cycle", false, 440.0F}, Case{"cycle", false, 320.0F}, Case{"recording", true, 440.0F}}) {
    Oscillator o = new_oscillator(4, 0, 1);
    if (c.recording) {
      ASSERT_TRUE(install_grain_source(o, build_grain_source(rec, true)));
    }
    set_oscillator_param(o, "root_hz", 220.0F);
    set_oscillator_param(o, "pitch_random", 0.0F);
    set_oscillator_param(o, "scan", 0.0F);
    set_oscillator_param(o, "density", 40.0F);
    set_oscillator_frequency(o, c.hz);
    (void)additive_granular_render(o, 4800);
    std::vector<float> left(8192), right(8192);
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] = render_oscillator_sample(o, kAdditiveGranularSr);
      right[i] = oscillator_right_out(o);
    }
    EXPECT_NEAR(additive_granular_peak_hz(left, 100.0, 2000.0), c.hz, 2.0) << c.what;
    EXPECT_NEAR(additive_granular_peak_hz(right, 100.0, 2000.0), c.hz, 2.0) << c.what;
    float peak = 0.0F;
    for (float v : left) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1F) << c.what;
    EXPECT_LT(peak, 2.0F) << c.what;
  }
}

// A grain moving 2^k source samples per output sample reads the k-th halved
// copy (the last of the four beyond it); at or below one sample per sample
// the full-rate source.
TEST(Granular, FastGrainsReadAHalvedLevel) {
  struct Case { float hz; std::uint64_t level; };
  for (const Case c : {Case{46.875F, 0}, Case{93.75F, 0}, Case{187.5F, 1}, Case{375.0F, 2}, Case{3000.0F, 4}}) {
    Oscillator o = new_oscillator(4, 0, 1);
    set_oscillator_param(o, "pitch_random", 0.0F);
    set_oscillator_frequency(o, c.hz);  // inc = hz · 512 / 48000
    (void)additive_granular_render(o, 1);
    const GranularOsc& s = *granular_of(o);
    ASSERT_EQ(s.grains[0].active, 1) << c.hz;
    EXPECT_EQ(s.grains[0].level, c.level) << c.hz;
  }
}

}  // namespace
}  // namespace kv::synth
