// The quantum-rhythm engine against its laws: the 125-value vector and lane
// layouts, the modulation matrix, the crossover and resonator tuning, the
// lanes on the beat grid, repeat slices, crush steps and the all-pass
// identity of the crossover.
#include "dsp/qrhythm/qr_engine.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr float kQrEngineRate = 48000.0F;
constexpr float kQrEngineNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kQrEngineInf = std::numeric_limits<float>::infinity();

// The default record's values as a 125-value vector.
std::vector<float> default_vector() {
  // Everything not set below stays 0, including the macros from index 81 and the modulation slots
  // from index 85. With slot amounts of 0 nothing is modulated.
  std::vector<float> x(kQrParamCount, 0.0F);
  x[0] = 200.0F;
  x[1] = 2000.0F;
  x[2] = 1.0F;
  for (std::size_t v = 0; v < 3; ++v) {
    // Each voice takes 26 values, so the three blocks start at 3, 29 and 55 and end just before
    // 81. The tests address a voice's value as block start plus offset, such as 29 + 5 for the
    // mode of voice 1.
    float* b = x.data() + 3 + 26 * v;
    b[0] = 1.0F;   // level
    b[2] = 1.0F;   // width
    b[6] = 80.0F;  // grain size
    b[7] = 30.0F;
    b[10] = 0.15F;
    b[12] = 0.5F;
    b[15] = 1.0F;
    b[16] = 220.0F;
    b[17] = 4.0F;
    b[18] = 1.0F;
    b[19] = 7.0F;
    b[20] = 0.7F;
    b[21] = 0.3F;
    b[22] = 0.2F;
    b[24] = 0.5F;
    b[25] = 1.0F;
  }
  return x;
}

// A stored lane of 32 steps; `step(k, values)` fills step k.
core::QrLaneState lane_state(bool enabled, std::uint32_t length, float steps_per_beat) {
  core::QrLaneState lane;
  lane.enabled = enabled;
  lane.length = length;
  lane.steps_per_beat = steps_per_beat;
  // The full 224 values, 32 steps of 7. A lane with fewer is ignored by the engine, and with all
  // gates at 0 no step plays until set_step fills it.
  lane.steps.assign(kQrStepValues, 0.0F);
  return lane;
}
// The seven values are, in order, gate, value, probability, repeat division, reverse, crush and
// level. k must stay below 32, or the write leaves the vector.
void set_step(core::QrLaneState& lane, std::size_t k, std::array<float, 7> values) {
  for (std::size_t i = 0; i < 7; ++i) lane.steps[7 * k + i] = values[i];
}

// Feeds the same sample to both channels. The engine is taken by reference and keeps its state, so
// a later run carries on where this one stopped.
std::vector<StereoSample> qr_engine_run(QrEngine& e, const std::vector<float>& in) {
  std::vector<StereoSample> out;
  out.reserve(in.size());
  for (const float x : in) out.push_back(process_qrhythm_sample(e, x, x));
  return out;
}

std::vector<float> chirp(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t k = 0; k < n; ++k) {
    // The phase 60 t + 2000 t² gives a momentary frequency of 60 + 4000 t Hz, passing the default
    // crossovers of 200 and 2000 Hz after 0.035 s and 0.485 s. Since the sweep never repeats, any
    // repetition in the output must come from the engine.
    const double t = static_cast<double>(k) / kQrEngineRate;
    x[k] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (60.0 * t + 2000.0 * t * t)));
  }
  return x;
}

TEST(QrVector, LayoutAndConversionsOfThe125Values) {
  // Out-of-range values are treated in two ways. Counts, sources, voices and amounts are clamped,
  // so source 9 becomes 3. Modes, windows and destinations fall back to 0, so destination 22
  // becomes 0 while 21.9 is truncated to 21. The switch for squaring is on only if the truncated
  // value is 1: 1.5 turns it on, 2 does not. NaN counts as nonzero and therefore mutes.
  struct Case {
    std::size_t index;
    float value;
    // A plain function pointer is enough because the lambdas capture nothing. Each converts its
    // field to float so that one table can hold all types.
    float (*read)(const QrEngine&);
    float expect;
  } const cases[] = {
      {2, 0.25F, [](const QrEngine& e) { return e.mix; }, 0.25F},
      {3 + 5, 2.7F, [](const QrEngine& e) { return float(e.voices[0].mode); }, 2.0F},
      {29 + 5, -1.0F, [](const QrEngine& e) { return float(e.voices[1].mode); }, 0.0F},
      {29 + 5, 3.0F, [](const QrEngine& e) { return float(e.voices[1].mode); }, 0.0F},
      {55 + 13, 7.0F, [](const QrEngine& e) { return float(e.voices[2].window); }, 0.0F},
      {55 + 13, 3.9F, [](const QrEngine& e) { return float(e.voices[2].window); }, 3.0F},
      {55 + 13, 1e30F, [](const QrEngine& e) { return float(e.voices[2].window); }, 0.0F},  // 255, then Hann
      {3 + 3, kQrEngineNaN, [](const QrEngine& e) { return float(e.voices[0].mute); }, 1.0F},
      {3 + 17, 12.0F, [](const QrEngine& e) { return float(e.resonators[0].line_count); }, 8.0F},
      {3 + 17, 0.0F, [](const QrEngine& e) { return float(e.resonators[0].line_count); }, 1.0F},
      {3 + 1, 0.5F, [](const QrEngine& e) { return e.outputs[0].gain_l; }, 0.5F},
      {82, 7.0F, [](const QrEngine& e) { return e.params.macros[1]; }, 1.0F},
      {85 + 0, -3.0F, [](const QrEngine& e) { return float(e.params.slots[0].source); }, 0.0F},
      {85 + 0, 9.0F, [](const QrEngine& e) { return float(e.params.slots[0].source); }, 3.0F},
      {85 + 1, 22.0F, [](const QrEngine& e) { return float(e.params.slots[0].destination); }, 0.0F},
      {85 + 1, 21.9F, [](const QrEngine& e) { return float(e.params.slots[0].destination); }, 21.0F},
      {85 + 2, 5.0F, [](const QrEngine& e) { return float(e.params.slots[0].voice); }, 2.0F},
      {85 + 3, -4.0F, [](const QrEngine& e) { return e.params.slots[0].amount; }, -1.0F},
      {85 + 4, 1.5F, [](const QrEngine& e) { return float(e.params.slots[0].squared); }, 1.0F},
      {85 + 4, 2.0F, [](const QrEngine& e) { return float(e.params.slots[0].squared); }, 0.0F},
  };
  // Each case changes one value of the default vector on a new engine, so no case can lean on the
  // one before it.
  for (const Case& c : cases) {
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    std::vector<float> x = default_vector();
    x[c.index] = c.value;
    set_qrhythm_params(e, x);
    EXPECT_EQ(c.read(e), c.expect) << "index " << c.index << " value " << c.value;
  }
}

TEST(QrVector, ShortVectorsAreIgnoredAndLongOnesCut) {
  QrEngine e = new_qrhythm_engine(kQrEngineRate);
  std::vector<float> x = default_vector();
  x[2] = 0.25F;
  // One value short: the whole vector is dropped, so the mix stays at 1 although index 2 itself
  // was present.
  set_qrhythm_params(e, std::span<const float>(x.data(), 124));
  EXPECT_EQ(e.mix, 1.0F);
  // The NaN at index 125 lies past the layout and must not be read.
  x.push_back(kQrEngineNaN);
  set_qrhythm_params(e, x);
  EXPECT_EQ(e.mix, 0.25F);
  // The vector keeps the lanes and the seed.
  EXPECT_EQ(e.current_seed, kQrDefaultSeed);
}

TEST(QrPatchApply, LanesNeedAll224ValuesAndLengthIsLimited) {
  QrEngine e = new_qrhythm_engine(kQrEngineRate);
  core::QrState state;
  state.seed = kQrDefaultSeed;
  // Lengths outside 1..32 are clamped, 0 to 1 and 40 to 32. The fourth lane has no place in the
  // engine, which has three.
  state.lanes = {lane_state(true, 0, 4.0F), lane_state(true, 40, 2.0F), lane_state(true, 5, 1.0F),
                 lane_state(true, 5, 1.0F)};
  // The repeat division of 300 saturates at 255, and the NaN for reverse counts as nonzero and
  // switches it on. The value of 2.5 passes unclamped.
  set_step(state.lanes[0], 3, {1, 2.5F, 0.5F, 300.0F, kQrEngineNaN, 0.25F, 0.75F});
  apply_qr_patch(e, state);
  const QrLaneParams& lane0 = e.sequencer.lanes[0].params;
  EXPECT_EQ(lane0.length, 1);
  EXPECT_EQ(e.sequencer.lanes[1].params.length, 32);
  EXPECT_EQ(e.sequencer.lanes[1].params.steps_per_beat, 2.0F);
  EXPECT_EQ(lane0.steps[3].gate, 1);
  EXPECT_EQ(lane0.steps[3].value, 2.5F);
  EXPECT_EQ(lane0.steps[3].probability, 0.5F);
  EXPECT_EQ(lane0.steps[3].repeat_division, 255);
  EXPECT_EQ(lane0.steps[3].reverse, 1);
  EXPECT_EQ(lane0.steps[3].crush, 0.25F);
  EXPECT_EQ(lane0.steps[3].level, 0.75F);
  EXPECT_EQ(e.lane_active, (std::array<std::uint8_t, 3>{1, 1, 1}));

  // A lane of 223 values changes nothing, its "enabled": false included.
  core::QrState shorter = state;
  // Each setting differs from the applied lane, so a partial takeover would show in the active
  // flag, the length or the rate.
  shorter.lanes = {lane_state(false, 3, 8.0F)};
  shorter.lanes[0].steps.resize(223);
  apply_qr_patch(e, shorter);
  EXPECT_EQ(e.lane_active[0], 1);
  EXPECT_EQ(e.sequencer.lanes[0].params.length, 1);
  EXPECT_EQ(e.sequencer.lanes[0].params.steps_per_beat, 4.0F);
}

// Amount times macro drives a destination, with the macro squared first if the slot says so. For
// the grain pitch at amount -0.5 and macro 0.5 the product is -0.25 and the result -3; squared it
// is -0.125 and the result -1.5. Slots on one destination add up before the limit applies: one
// full slot lifts the grain size from 80 to 320, two end at the ceiling of 500.
TEST(QrModulation, SlotsAccumulateClampedAndStatic) {
  struct Slot {
    std::uint8_t destination;
    float amount;
    std::uint8_t squared;
  };
  struct Case {
    std::vector<Slot> slots;
    float macro;
    float (*read)(const QrEngine&);
    float expect;
  } const cases[] = {
      {{{7, 1.0F, 0}}, 1.0F, [](const QrEngine& e) { return e.voices[0].grain_size; }, 320.0F},
      {{{7, 1.0F, 0}, {7, 1.0F, 0}}, 1.0F, [](const QrEngine& e) { return e.voices[0].grain_size; }, 500.0F},
      {{{10, -0.5F, 1}}, 0.5F, [](const QrEngine& e) { return e.voices[0].grain_pitch; }, -1.5F},
      {{{10, -0.5F, 0}}, 0.5F, [](const QrEngine& e) { return e.voices[0].grain_pitch; }, -3.0F},
      {{{7, 1.0F, 0}}, 0.0F, [](const QrEngine& e) { return e.voices[0].grain_size; }, 80.0F},
      {{{7, 0.0F, 0}}, 1.0F, [](const QrEngine& e) { return e.voices[0].grain_size; }, 80.0F},
      {{{3, -0.25F, 0}}, 1.0F, [](const QrEngine& e) { return e.mix; }, 0.75F},
      {{{1, 1.0F, 0}}, 1.0F, [](const QrEngine& e) { return e.crossover.low; }, 800.0F},
      {{{4, 1.0F, 0}, {4, 1.0F, 0}, {4, 1.0F, 0}, {4, 1.0F, 0}}, 1.0F,
       [](const QrEngine& e) { return e.outputs[0].level; }, 4.0F},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    QrEngineParams rec = e.params;
    // The slots below use source 2, which reads this macro. A macro of 0 therefore leaves the
    // grain size at 80 even with a full amount.
    rec.macros[2] = c.macro;
    for (std::size_t s = 0; s < c.slots.size(); ++s) {
      rec.slots[s] = QrModSlot{.amount = c.slots[s].amount, .source = 2, .voice = 0,
                               .destination = c.slots[s].destination, .squared = c.slots[s].squared};
    }
    // Modulated values go to the working parts, such as voices and crossover, and never back into
    // the record. If they did, applying the record again would stack the modulation.
    apply_qrhythm_lanes(e, rec);
    EXPECT_NEAR(c.read(e), c.expect, 1e-4) << "case " << i;
    // The stored record is the one before modulation.
    EXPECT_EQ(e.params.voices[0].grain_size, 80.0F);
  }
}

TEST(QrCrossover, FrequenciesAreOrderedAndLimited) {
  // The low frequency is at least 20 Hz. The high one is kept at twice the low or more, then
  // capped at 0.49 of the rate, 23520 Hz: 5000 with 1000 gives 10000, and 20000 with 100 would
  // need 40000 and gets the cap. NaN lands on the lower limit.
  struct Case {
    float low, high, expect_low, expect_high;
  } const cases[] = {
      {5000.0F, 1000.0F, 5000.0F, 10000.0F},
      {200.0F, 2000.0F, 200.0F, 2000.0F},
      {1.0F, 1e9F, 20.0F, 23520.0F},
      {20000.0F, 100.0F, 20000.0F, 23520.0F},
      {kQrEngineNaN, kQrEngineInf, 20.0F, 23520.0F},
  };
  for (const Case& c : cases) {
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    QrEngineParams rec = e.params;
    rec.low_crossover = c.low;
    rec.high_crossover = c.high;
    apply_qrhythm_lanes(e, rec);
    EXPECT_EQ(e.crossover.low, c.expect_low) << c.low << " " << c.high;
    EXPECT_EQ(e.crossover.high, c.expect_high) << c.low << " " << c.high;
    // The limited frequencies must also reach the filters themselves, here checked on one pair of
    // each crossover.
    EXPECT_EQ(e.crossover.pairs[1].freq, c.expect_low);
    EXPECT_EQ(e.crossover.pairs[5].freq, c.expect_high);
  }
}

TEST(QrResonatorTuning, HarmonicAndIntervalLines) {
  // Harmonic lines are whole multiples of the base. Otherwise each line is 2^(7/12) above the one
  // before: 220, 329.63, 493.88, 739.99 Hz. Lines above 5000 Hz are held there, which is why a
  // base of 3000 Hz gives 5000 for its second line rather than 6000. The line count is clamped to
  // 1..8.
  struct Case {
    float base;
    std::uint8_t harmonic;
    std::uint8_t lines;
    std::vector<double> freqs;
  } const cases[] = {
      {220.0F, 1, 4, {220.0, 440.0, 660.0, 880.0}},
      {220.0F, 0, 4, {220.0, 329.63, 493.88, 739.99}},
      {3000.0F, 1, 4, {3000.0, 5000.0, 5000.0, 5000.0}},
      {220.0F, 1, 0, {220.0}},
      {220.0F, 1, 12, {220.0, 440.0, 660.0, 880.0, 1100.0, 1320.0, 1540.0, 1760.0}},
  };
  for (const Case& c : cases) {
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    QrEngineParams rec = e.params;
    rec.voices[1].resonator_freq = c.base;
    rec.voices[1].harmonic = c.harmonic;
    rec.voices[1].line_count = c.lines;
    apply_qrhythm_lanes(e, rec);
    const QrResonator& r = e.resonators[1];
    ASSERT_EQ(r.line_count, c.freqs.size());
    for (std::size_t j = 0; j < c.freqs.size(); ++j) {
      // A line's pitch is the rate divided by its delay in samples; 440 Hz needs about 109.09.
      // Reading it back this way shows that delays keep their fraction, as 109 whole samples would
      // already be 440.37 Hz.
      EXPECT_NEAR(kQrEngineRate / r.lines[j].delay, c.freqs[j], 0.02) << c.base << " line " << j;
    }
  }
}

TEST(QrLanes, StepOfTheBeatGrid) {
  struct Case {
    double beat;
    // The step is floor(beat × steps per beat), wrapped into the lane length. With 4 steps per
    // beat and 16 steps, beat 1.5 is step 6, beat 4 is 16 and wraps to 0, and beat -0.25 is -1 and
    // wraps to 15. A plain remainder would leave negative beats at a negative step.
    float expect_step;
  } const cases[] = {{1.5, 6.0F}, {4.0, 0.0F}, {-0.25, 15.0F}, {3.99, 15.0F}, {-4.0, 0.0F}};
  for (const Case& c : cases) {
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    core::QrState state;
    state.seed = 9;
    state.lanes = {lane_state(true, 16, 4.0F)};
    // Step k plays with value k.
    for (std::size_t k = 0; k < 16; ++k) set_step(state.lanes[0], k, {1, float(k), 1, 0, 0, 0, 1});
    apply_qr_patch(e, state);
    // The transport is set after the patch and before the first sample, and that one sample must
    // already fire the step under the beat.
    set_qr_transport(e, true, 120.0, c.beat);
    (void)process_qrhythm_sample(e, 0.0F, 0.0F);
    EXPECT_EQ(e.sequencer.lanes[0].output.value, c.expect_step) << "beat " << c.beat;
    EXPECT_EQ(e.sequencer.lanes[0].output.fired, 1);
  }
}

TEST(QrLanes, SeedKeepsOrRestartsTheLanes) {
  QrEngine e = new_qrhythm_engine(kQrEngineRate);
  core::QrState state;
  state.seed = 77;
  state.lanes = {lane_state(true, 16, 4.0F)};
  // A probability of 0.5 makes the steps depend on the random generator, so its state is worth
  // keeping across patches.
  for (std::size_t k = 0; k < 16; ++k) set_step(state.lanes[0], k, {1, 0, 0.5F, 0, 0, 0, 1});
  apply_qr_patch(e, state);
  set_qr_transport(e, true, 120.0, 0.0);
  // 20000 samples at 120 BPM are about 0.83 beats or 3.3 steps, enough to bring the lane away from
  // its starting state.
  for (int i = 0; i < 20000; ++i) (void)process_qrhythm_sample(e, 0.0F, 0.0F);
  const QrLane before = e.sequencer.lanes[0];
  // The same seed again: an edit to a running pattern must not restart its random sequence or play
  // the current step twice.
  apply_qr_patch(e, state);
  EXPECT_EQ(e.sequencer.lanes[0].rng, before.rng);
  EXPECT_EQ(e.sequencer.lanes[0].last_step, before.last_step);
  state.seed = 78;
  apply_qr_patch(e, state);
  // A new seed restarts each lane from a state of its own, offset by a constant per lane so that
  // equal lanes do not draw the same numbers. A seed of 0 is replaced by a fixed nonzero state.
  EXPECT_EQ(e.sequencer.lanes[0].rng, 78U);
  EXPECT_EQ(e.sequencer.lanes[0].last_step, kQrNoStep);
  EXPECT_EQ(e.sequencer.lanes[1].rng, 78U + 0x9E3779B9U);
  EXPECT_EQ(new_qr_sequencer(0).lanes[0].rng, 0x2545F491U);
}

TEST(QrRepeat, SliceLengthFollowsTheDivisionAndTheCapacity) {
  struct Case {
    float division;
    double bpm;
    std::uint64_t slice;
  } const cases[] = {{4, 120.0, 24000}, {1, 120.0, 48000}, {16, 120.0, 6000}, {255, 999.0, 45}, {8, 0.0, 48000}};
  for (const Case& c : cases) {
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    core::QrState state;
    // One step at a quarter step per beat lasts four beats, so nothing fires again while the slice
    // is examined.
    state.lanes = {lane_state(true, 1, 0.25F)};
    set_step(state.lanes[0], 0, {1, 0, 1, c.division, 0, 0, 1});
    apply_qr_patch(e, state);
    set_qr_transport(e, true, c.bpm, 0.0);
    (void)process_qrhythm_sample(e, 0.1F, 0.1F);
    EXPECT_EQ(e.repeats[0].slice_length, c.slice) << c.division << " at " << c.bpm;
    EXPECT_EQ(e.repeats[0].playing, 1);
  }
}

TEST(QrRepeat, TheSliceLoopsWithFadesAndStopsWhenItsLaneIsDisabled) {
  QrEngine e = new_qrhythm_engine(kQrEngineRate);
  core::QrState state;
  for (int v = 0; v < 3; ++v) {
    // All three lanes repeat, because the output is the sum of the bands and a single live band
    // would hide the loop.
    state.lanes.push_back(lane_state(true, 1, 0.25F));
    set_step(state.lanes.back(), 0, {1, 0, 1, 4, 0, 0, 1});
  }
  apply_qr_patch(e, state);
  set_qr_transport(e, true, 120.0, 0.0);
  // At 120 BPM the lane's only step lasts 96000 samples, exactly the length of this run, so the
  // repeat is triggered once.
  const std::vector<float> in = chirp(96000);
  const std::vector<StereoSample> out = qr_engine_run(e, in);
  for (std::size_t n = 24032; n < 96000; ++n) {
    const std::size_t j = n % 24000;
    // Samples within 32 of a seam carry the fades and differ from the first pass, so only the
    // inside of each slice is compared.
    if (j < 32 || j > 24000 - 32) continue;
    ASSERT_NEAR(out[n].left, out[n - 24000].left, 1e-6) << n;
  }
  EXPECT_EQ(out[48000].left, 0.0F);  // the fade's first sample
  state.lanes[1].enabled = false;
  // The seed is unchanged, so the patch leaves the other lanes running and only the repeat of the
  // disabled lane stops.
  apply_qr_patch(e, state);
  EXPECT_EQ(e.repeats[1].playing, 0);
  EXPECT_EQ(e.repeats[0].playing, 1);
}

TEST(QrCrush, StepsAndHoldLengths) {
  struct Case {
    float crush;
    float step;
    // A crush of 4 is clamped to 1 and gives the same grid of 0.25 and hold of 32 samples. At 0.5
    // the grid is 1/512 and the hold 17.
    int hold;
  } const cases[] = {{1.0F, 0.25F, 32}, {0.5F, 1.0F / 512.0F, 17}, {4.0F, 0.25F, 32}};
  for (const Case& c : cases) {
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    core::QrState state;
    for (int v = 0; v < 3; ++v) {
      state.lanes.push_back(lane_state(true, 1, 0.25F));
      // Every band is crushed. A sum of multiples of the step is again a multiple, so the grid can
      // be checked on the output; one uncrushed band would break that.
      set_step(state.lanes.back(), 0, {1, 0, 1, 0, 0, c.crush, 1});
    }
    apply_qr_patch(e, state);
    set_qr_transport(e, true, 120.0, 0.0);
    const std::vector<StereoSample> out = qr_engine_run(e, chirp(4800));
    std::size_t levels = 0;
    for (std::size_t n = 1; n < out.size(); ++n) levels += out[n].left != out[n - 1].left ? 1 : 0;
    // Silence would satisfy both the grid and the hold checks. This asks for a quarter of the
    // possible changes, more than 37 at a hold of 32.
    EXPECT_GT(levels, 4800U / static_cast<std::size_t>(c.hold) / 4) << "crush " << c.crush;
    for (std::size_t n = 0; n < out.size(); ++n) {
      const float q = out[n].left / c.step;
      // On the grid the quotient is a whole number; the tolerance covers only single-precision
      // error.
      ASSERT_NEAR(q, std::round(q), 1e-3) << "crush " << c.crush << " sample " << n;
      // New values only at multiples of the hold (counted from the first sample).
      if (n % static_cast<std::size_t>(c.hold) != 0) {
        ASSERT_EQ(out[n].left, out[n - 1].left) << n;
      }
    }
  }
}

// The three bands add up to the input through the two crossovers' all-passes,
// with any mix: a double-precision model of the designs.
struct AllpassModel {
  // A second-order section in transposed direct form II. Its two states belong to one signal path,
  // so each filter stage needs a section of its own.
  struct Section {
    double b0, b1, b2, a1, a2, s1 = 0, s2 = 0;
    double run(double x) {
      const double y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      return y;
    }
  };
  std::vector<Section> lp_lo, hp_lo, lp_hi, hp_hi;
  // Designed in double, stored in single precision as the engine keeps them.
  static Section design(double f, bool high) {
    const double w = 2.0 * std::numbers::pi * f / kQrEngineRate;
    // A Butterworth design with Q = 1/sqrt(2), hence sin(w) / sqrt(2) for the usual sin(w) / (2
    // Q). The constructor puts two equal sections in series, and the low and high outputs of such
    // a pair add up to an all-pass.
    const double cs = std::cos(w), al = std::sin(w) / std::sqrt(2.0), a0 = 1.0 + al;
    // Rounding the coefficients to float matters at 200 Hz, where the poles lie so close to z = 1
    // that exact ones would make the model drift away from the engine.
    const auto f32 = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    if (high) {
      return {f32((1 + cs) / 2 / a0), f32(-(1 + cs) / a0), f32((1 + cs) / 2 / a0), f32(-2 * cs / a0),
              f32((1 - al) / a0)};
    }
    return {f32((1 - cs) / 2 / a0), f32((1 - cs) / a0), f32((1 - cs) / 2 / a0), f32(-2 * cs / a0), f32((1 - al) / a0)};
  }
  AllpassModel(double lo, double hi)
      : lp_lo(2, design(lo, false)), hp_lo(2, design(lo, true)), lp_hi(2, design(hi, false)), hp_hi(2, design(hi, true)) {}
  // Splits and sums at the low crossover, then does the same with that sum at the high one. The
  // order gives all bands the same phase, the low band included.
  double run(double x) {
    const double a = lp_lo[1].run(lp_lo[0].run(x)) + hp_lo[1].run(hp_lo[0].run(x));
    return lp_hi[1].run(lp_hi[0].run(a)) + hp_hi[1].run(hp_hi[0].run(a));
  }
};

TEST(QrProcessing, PassThroughVoicesGiveTheInputThroughTwoAllpasses) {
  // A mix of 0 must give the same result as 1, so the dry signal has to pass the same all-passes.
  // With the raw input as dry signal, 0.4 would comb-filter.
  for (const float mix : {1.0F, 0.0F, 0.4F}) {
    QrEngine e = new_qrhythm_engine(kQrEngineRate);
    std::vector<float> x = default_vector();
    x[2] = mix;
    set_qrhythm_params(e, x);
    AllpassModel model(200.0, 2000.0);
    const std::vector<float> in = chirp(48000);
    const std::vector<StereoSample> out = qr_engine_run(e, in);
    for (std::size_t n = 0; n < in.size(); ++n) {
      // Single-precision filters with poles near z = 1 stray by about 1e-5.
      ASSERT_NEAR(out[n].left, model.run(in[n]), 1e-4) << "mix " << mix << " sample " << n;
      // Exact equality: both channels get the same input and the same default settings, so their
      // arithmetic must not differ.
      ASSERT_EQ(out[n].left, out[n].right);
    }
  }
}

TEST(QrProcessing, GranularAndResonatorVoicesStayFiniteAndSound) {
  QrEngine e = new_qrhythm_engine(kQrEngineRate);
  std::vector<float> x = default_vector();
  x[3 + 5] = 2.0F;   // low band: resonator
  x[29 + 5] = 1.0F;  // middle band: granular
  x[29 + 9] = 7.0F;
  x[29 + 8] = 0.5F;
  x[55 + 5] = 1.0F;
  x[55 + 14] = 1.0F;  // reversed grains
  set_qrhythm_params(e, x);
  // The transport is stopped, so granular and resonator voices have to sound without the beat
  // grid.
  set_qr_transport(e, false, 120.0, 0.0);
  const std::vector<StereoSample> out = qr_engine_run(e, chirp(96000));
  double energy = 0.0;
  for (const StereoSample& s : out) {
    ASSERT_TRUE(std::isfinite(s.left) && std::isfinite(s.right));
    energy += double(s.left) * s.left;
  }
  // Finite samples alone would also pass for a silent engine; the energy over the 2 s run rules
  // that out.
  EXPECT_GT(energy, 1.0);
  std::size_t busy = 0;
  // Grains still active in the middle band at the end show that new ones keep being started.
  for (const QrGrain& g : e.granular[1].grains) busy += g.active;
  EXPECT_GT(busy, 0U);
}

TEST(QrProcessing, NonFiniteInputIsTakenAsSilence) {
  QrEngine e = new_qrhythm_engine(kQrEngineRate);
  for (const float bad : {kQrEngineNaN, kQrEngineInf, -kQrEngineInf}) {
    // The bad value goes to the left channel only. All three are fed to one engine without a reset
    // in between.
    const StereoSample y = process_qrhythm_sample(e, bad, 0.5F);
    EXPECT_TRUE(std::isfinite(y.left) && std::isfinite(y.right));
  }
  // A NaN that reached a filter state or delay line would keep coming back, so ordinary input must
  // stay finite afterwards.
  const std::vector<StereoSample> out = qr_engine_run(e, chirp(4800));
  for (const StereoSample& s : out) ASSERT_TRUE(std::isfinite(s.left));
}

// Hostile values anywhere in the vector, in lane steps and rates, and in
// the tempo are clamped or ignored: every sample stays finite.
TEST(QrProcessing, HostileVectorsLanesAndTemposNeverGiveANonFiniteSample) {
  // 1e39 reads as infinity in a float field; the largest finite values stand beside it.
  constexpr float kMax = std::numeric_limits<float>::max();
  // 4294967295 is not representable in float and rounds to 2^32, one past the largest 32-bit
  // unsigned integer.
  const std::vector<float> hostile = {kQrEngineNaN, kQrEngineInf, -kQrEngineInf, kMax, -kMax, 1e30F, -1e30F, 4294967295.0F};
  struct LaneCase {
    float steps_per_beat;
    std::uint32_t length;
    float step_value;
  };
  const std::vector<LaneCase> lanes = {
      {0.0F, 16, 1.0F}, {1e30F, 16, 1.0F}, {kQrEngineNaN, 16, 1.0F}, {4.0F, 4294967295U, 1.0F},
      {4.0F, 16, kQrEngineNaN}, {4.0F, 16, kQrEngineInf},  {-kQrEngineInf, 0, -kQrEngineInf},
  };
  // These cover a stopped tempo, a negative one and non-finite ones. Each is passed to the
  // transport as it stands, so any limiting has to happen in the engine.
  const std::vector<double> tempos = {0.0, 999.0, 1e9, -120.0, std::nan(""), HUGE_VAL};
  const std::vector<float> input = chirp(1200);
  // Each case starts from a copy of one fresh engine: the same state as a
  // new one, without filling and freeing its buffers a thousand times.
  const QrEngine fresh = new_qrhythm_engine(kQrEngineRate);
  QrEngine e = fresh;
  std::size_t cases = 0;
  // 125 positions with 8 values each make 1000 cases. Tempo and lane case are picked from the
  // running case number instead of nesting two more loops; with 7 lane cases against 8 values, a
  // position meets a different pairing than the one before it.
  for (std::size_t i = 0; i < kQrParamCount; ++i) {
    for (const float bad : hostile) {
      {
        // Every other case at a sane tempo, so a bad value is also seen alone.
        const double tempo = cases % 2 == 0 ? 120.0 : tempos[(cases / 2) % tempos.size()];
        e = fresh;
        std::vector<float> x = default_vector();
        x[i] = bad;
        set_qrhythm_params(e, x);
        core::QrState state;
        state.seed = kQrDefaultSeed;
        const LaneCase& lc = lanes[cases % lanes.size()];
        core::QrLaneState lane = lane_state(true, lc.length, lc.steps_per_beat);
        for (std::size_t k = 0; k < 32; ++k) {
          // Gate and probability are 1, so the steps play; repeats are requested on all steps and
          // reverse on every other one. The case's value goes to value, crush and level.
          set_step(lane, k, {1, lc.step_value, 1.0F, 2.0F, k % 2 == 0 ? 1.0F : 0.0F, lc.step_value, lc.step_value});
        }
        state.lanes = {lane, lane, lane};
        state.params = x;
        apply_qr_patch(e, state);
        // The bad value also serves as the beat position, which tests the step lookup with NaN and
        // infinity.
        set_qr_transport(e, true, tempo, bad);
        for (const float v : input) {
          // The channels get opposite signs, so that left and right do not simply repeat each
          // other.
          const StereoSample y = process_qrhythm_sample(e, v, -v);
          ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right))
              << "value " << i << " = " << bad << ", tempo " << tempo << ", lane case " << cases % lanes.size();
        }
        // Advanced once per hostile value, so tempo and lane case move on together with it.
        ++cases;
      }
    }
  }
}

TEST(QrCubic, WrapsAndHitsStoredSamples) {
  // Five samples, so positions wrap modulo 5: 7 reads index 2, and -1 and -6 both read index 4. At
  // whole positions the cubic must return the stored sample exactly. Halfway between two samples
  // the weights are -1, 9, 9 and -1 sixteenths, so 2.5 gives (-2 + 36 + 72 - 16) / 16 = 5.625.
  const std::vector<float> ring{1.0F, 2.0F, 4.0F, 8.0F, 16.0F};
  struct Case {
    float position, expect;
  } const cases[] = {{2.0F, 4.0F}, {7.0F, 4.0F}, {-1.0F, 16.0F}, {-6.0F, 16.0F}, {0.0F, 1.0F}};
  for (const Case& c : cases) {
    EXPECT_EQ(read_wrapped_cubic(ring, c.position), c.expect) << c.position;
  }
  // Between samples: the Catmull-Rom midpoint of 2, 4, 8, 16 at t = 0.5.
  EXPECT_NEAR(read_wrapped_cubic(ring, 2.5F), 5.625F, 1e-6);
}

}  // namespace
}  // namespace kv::dsp
