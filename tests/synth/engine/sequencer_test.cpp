// The arpeggiator and step sequencer: step lengths with rate and swing, the
// grid kept across late blocks, the arpeggio orders and chords, ratchets,
// probability, the gate, the pattern's notes, the pad and the suppression
// that release-all sets and a key press or a live write of the on switch
// lifts.
#include "synth/engine/sequencer.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "synth/engine/hyper_engine.hpp"

namespace kv::synth {
namespace {

constexpr std::uint64_t kBlock = 128;

std::vector<float> sequencer_doc_with(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  for (auto [i, v] : values) doc[i] = v;
  return doc;
}

// The sequencer on, every step sure to play once, one strike a step; `more`
// on top.
std::vector<float> seq_doc(std::initializer_list<std::pair<std::size_t, float>> more = {}) {
  std::vector<float> doc = sequencer_doc_with({{kSeqOnParam, 1.0F}, {1030, 0.0F}, {1024, 1.0F}});
  for (std::size_t k = 0; k < 16; ++k) {
    doc[kSeqProbabilityParam + k] = 1.0F;
    doc[kSeqRatchetParam + k] = 0.0F;
  }
  for (auto [i, v] : more) doc[i] = v;
  return doc;
}

// A pattern of only the given (lane, step) gates.
void only_gates(std::vector<float>& doc, std::initializer_list<std::pair<std::size_t, std::size_t>> gates) {
  for (std::size_t i = kSeqLaneFirstParam; i < kSeqProbabilityParam; ++i) doc[i] = 0.0F;
  for (auto [lane, step] : gates) doc[kSeqLaneFirstParam + 16 * lane + step] = 1.0F;
}

std::unique_ptr<HyperEngine> sequencer_engine_of(const std::vector<float>& doc) {
  return new_hyper_engine("seq", 48000.0F, 512, doc).engine;
}

void render_block(HyperEngine& e, std::vector<HyperNoteEvent> events = {}) {
  std::vector<float> out(2 * kBlock);
  render_hyper_engine_rt(e, out, out.size(), events, nullptr);
}

// Notes of voices started in the block just rendered.
std::vector<int> started_notes(const HyperEngine& e) {
  std::vector<int> notes;
  for (const HyperVoice& v : e.voices) {
    if (v.active != 0 && v.age <= kBlock) notes.push_back(v.note);
  }
  std::sort(notes.begin(), notes.end());
  return notes;
}

std::vector<int> step_notes(const HyperEngine& e) {
  const StepSequencer& s = e.sequencer;
  return {s.step_notes.begin(), s.step_notes.begin() + static_cast<std::ptrdiff_t>(s.step_note_count)};
}

TEST(StepSequencer, StepLengthByRateAndSwing) {
  struct Case { float rate; float swing; std::int32_t step; double samples; };
  const Case cases[] = {
      {1.0F / 3.0F, 0.5F, 0, 6000.0},  {1.0F / 3.0F, 0.5F, 1, 6000.0},  {0.0F, 0.5F, 0, 3000.0},
      {2.0F / 3.0F, 0.5F, 0, 12000.0}, {1.0F, 0.5F, 0, 24000.0},        {1.0F / 3.0F, 0.75F, 0, 6990.0},
      {1.0F / 3.0F, 0.75F, 1, 5010.0}, {1.0F / 3.0F, 0.75F, 14, 6990.0}, {1.0F / 3.0F, 0.25F, 0, 5010.0},
      {1.0F / 3.0F, 0.25F, 1, 6990.0},
  };
  for (const Case& c : cases) {
    HyperParams p;
    reset_hyper_params(p);
    p.values[kSeqRateParam] = c.rate;
    p.values[kSeqSwingParam] = c.swing;
    EXPECT_NEAR(sequencer_step_interval(p, 48000.0, 120.0, c.step), c.samples, 1e-3)
        << "rate " << c.rate << " swing " << c.swing << " step " << c.step;
  }
}

// Steps start at the first 128-frame block boundary at or after their time on
// the swung grid; a late start does not push the steps after it.
TEST(StepSequencer, StepsStartOnTheBlockAfterTheirTimeWithoutDrift) {
  for (const float swing : {0.5F, 0.75F}) {
    std::vector<float> doc = seq_doc({{kSeqSwingParam, swing}});
    auto e = sequencer_engine_of(doc);
    std::vector<std::uint64_t> starts;
    std::uint64_t counter = 0;
    for (std::uint64_t b = 0; b < 800; ++b) {
      render_block(*e);
      if (e->sequencer.step_counter != counter) {
        counter = e->sequencer.step_counter;
        starts.push_back(b * kBlock);
      }
    }
    ASSERT_GE(starts.size(), 16U);
    double t = 0.0;
    for (std::size_t k = 0; k < 16; ++k) {
      const auto due = static_cast<std::uint64_t>(t);
      EXPECT_GE(starts[k], due) << "swing " << swing << " step " << k;
      EXPECT_LT(starts[k], due + kBlock) << "swing " << swing << " step " << k;
      t += 6000.0 * (1.0 + (k % 2 == 0 ? 1.0 : -1.0) * (swing - 0.5) * 0.66);
    }
  }
}

// Held 64 then 60 with one extra octave: each step of 6000 frames plays one
// note of the arpeggio.
TEST(StepSequencer, ArpeggioOrders) {
  struct Case { float mode; std::vector<int> notes; };
  const Case cases[] = {
      {1.0F / 5.0F, {60, 64, 72, 76, 60, 64, 72, 76, 60}},
      {2.0F / 5.0F, {76, 72, 64, 60, 76, 72, 64, 60, 76}},
      {3.0F / 5.0F, {60, 64, 72, 76, 72, 64, 60, 64, 72}},
  };
  for (const Case& c : cases) {
    auto e = sequencer_engine_of(seq_doc({{kSeqModeParam, c.mode}}));
    hyper_engine_note_on_rt(*e, 64, 0.8F);
    hyper_engine_note_on_rt(*e, 60, 0.8F);
    std::vector<int> played;
    for (std::size_t k = 0; k < c.notes.size(); ++k) {
      (void)run_sequencer_block_rt(*e, 6000);
      const std::vector<int> notes = step_notes(*e);
      ASSERT_EQ(notes.size(), 1U) << "mode " << c.mode << " step " << k;
      played.push_back(notes[0]);
    }
    EXPECT_EQ(played, c.notes) << "mode " << c.mode;
  }
}

TEST(StepSequencer, ChordOfThreeNotesOverThreeOctavesHoldsAt127) {
  auto e = sequencer_engine_of(seq_doc({{kSeqModeParam, 4.0F / 5.0F}, {kSeqOctavesParam, 1.0F}}));
  for (std::uint8_t n : {60, 64, 110}) hyper_engine_note_on_rt(*e, n, 0.8F);
  (void)run_sequencer_block_rt(*e, 6000);
  EXPECT_EQ(step_notes(*e), (std::vector<int>{60, 64, 110, 72, 76, 122, 84, 88, 127, 96, 100, 127}));
  EXPECT_EQ(e->sequencer.sounding_count, 12U);
}

// Arpeggio modes play nothing without held notes.
TEST(StepSequencer, ArpeggioWithoutHeldNotesIsSilent) {
  auto e = sequencer_engine_of(seq_doc({{kSeqModeParam, 1.0F / 5.0F}}));
  for (int b = 0; b < 200; ++b) {
    render_block(*e);
    ASSERT_TRUE(started_notes(*e).empty());
  }
  EXPECT_GT(e->sequencer.step_counter, 3U);
}

// Step 0 of the pattern (lane 0, note 72) with a ratchet value: the strikes
// within the step, each a new start of the note at the block boundary at or
// after its share of the step.
TEST(StepSequencer, RatchetsStrikeTheStepAgain) {
  struct Case { float ratchet; std::uint64_t strikes; };
  for (const Case c : {Case{0.0F, 1}, Case{0.34F, 2}, Case{0.67F, 3}, Case{1.0F, 4}}) {
    std::vector<float> doc = seq_doc({{kSeqRatchetParam, c.ratchet}, {kSeqStepCountParam, 1.0F / 15.0F}});
    only_gates(doc, {{0, 0}});
    auto e = sequencer_engine_of(doc);
    std::vector<std::uint64_t> strikes;
    for (std::uint64_t b = 0; b * kBlock < 12000; ++b) {
      render_block(*e);
      const std::vector<int> notes = started_notes(*e);
      if (notes.empty()) continue;
      EXPECT_EQ(notes, std::vector<int>{72});
      if (b * kBlock < 6000) strikes.push_back(b * kBlock);
    }
    ASSERT_EQ(strikes.size(), c.strikes) << "ratchet " << c.ratchet;
    for (std::size_t k = 0; k < strikes.size(); ++k) {
      const auto due = static_cast<std::uint64_t>(6000.0 * static_cast<double>(k) / static_cast<double>(c.strikes));
      EXPECT_GE(strikes[k], due);
      EXPECT_LT(strikes[k], due + kBlock);
    }
  }
}

TEST(StepSequencer, RatchetCountReading) {
  struct Case { float x; std::uint32_t k; };
  for (const Case c : {Case{0.0F, 1}, Case{0.33F, 1}, Case{0.34F, 2}, Case{0.5F, 2}, Case{0.67F, 3}, Case{1.0F, 4},
                       Case{-1.0F, 1}, Case{100.0F, 256}}) {
    EXPECT_EQ(sequencer_ratchet_count(c.x), c.k) << c.x;
  }
}

// The random value of a step is 0 only for the counter whose low 32 bits
// equal the seed; everywhere else probability 0 skips and 1 plays.
TEST(StepSequencer, ProbabilityZeroSkipsAndOneNeverSkips) {
  for (std::uint64_t counter = 1; counter < 20000; ++counter) {
    ASSERT_FALSE(sequencer_step_passes(counter, 0.0F)) << counter;
    ASSERT_TRUE(sequencer_step_passes(counter, 1.0F)) << counter;
  }
  EXPECT_TRUE(sequencer_step_passes(0xA511E9B3U, 0.0F));
  EXPECT_TRUE(sequencer_step_passes(0x1A511E9B3ULL, 0.0F));

  struct Case { float p; bool plays; };
  for (const Case c : {Case{0.0F, false}, Case{1.0F, true}}) {
    std::vector<float> doc = seq_doc({{kSeqStepCountParam, 0.0F}});
    only_gates(doc, {{0, 0}});
    for (std::size_t k = 0; k < 16; ++k) doc[kSeqProbabilityParam + k] = c.p;
    auto e = sequencer_engine_of(doc);
    int strikes = 0;
    for (std::uint64_t b = 0; b * kBlock < 16 * 6000; ++b) {
      render_block(*e);
      strikes += static_cast<int>(started_notes(*e).size());
    }
    EXPECT_EQ(strikes, c.plays ? 16 : 0) << "probability " << c.p;
  }
}

// The default pattern with the sequencer on plays lanes 3 to 6 at their steps;
// the step's notes are released (0.95·0.72 + 0.05)·6000 = 4404 frames later,
// at the next block boundary.
TEST(StepSequencer, DefaultPatternPlaysItsLanesAndGatesTheNotes) {
  auto e = sequencer_engine_of(seq_doc());
  EXPECT_EQ(sequencer_mode(e->params, false), SeqMode::Pattern);
  std::vector<std::vector<int>> by_step(16);
  std::uint64_t released_at = 0;
  for (std::uint64_t b = 0; b * kBlock < 16 * 6000; ++b) {
    render_block(*e);
    const std::vector<int> notes = started_notes(*e);
    if (!notes.empty()) by_step[static_cast<std::size_t>(e->step_index)] = notes;
    if (released_at == 0 && b > 0) {
      for (const HyperVoice& v : e->voices) {
        if (v.active != 0 && v.note == 66 && v.envelopes[0].stage == 5) released_at = b * kBlock;
      }
    }
  }
  const std::vector<std::vector<int>> expected = {
      {60, 66}, {}, {}, {62, 64}, {}, {}, {60, 62}, {}, {62, 66}, {}, {}, {60, 64}, {}, {}, {62}, {}};
  EXPECT_EQ(by_step, expected);
  EXPECT_EQ(released_at, 4480U);
}

// Release-all holds the sequencer off (silent, step −1) until a key is
// pressed or the on switch is written live above 0.5.
TEST(StepSequencer, ReleaseAllSuppressesUntilANoteOnOrALiveOnWrite) {
  enum class Lift { NoteOn, OnWrite, OffWrite };
  for (const Lift lift : {Lift::NoteOn, Lift::OnWrite, Lift::OffWrite}) {
    auto e = sequencer_engine_of(seq_doc());
    for (int b = 0; b < 10; ++b) render_block(*e);
    ASSERT_EQ(e->stats.step, 0);
    release_all_hyper_rt(*e);
    for (int b = 0; b < 200; ++b) {
      render_block(*e);
      ASSERT_EQ(e->stats.step, -1);
      ASSERT_TRUE(started_notes(*e).empty());
    }
    std::vector<HyperNoteEvent> events;
    if (lift == Lift::NoteOn) events.push_back({0, 40, 0.8F});
    if (lift == Lift::OnWrite) set_hyper_param_rt(*e, kSeqOnParam, 1.0F);
    if (lift == Lift::OffWrite) set_hyper_param_rt(*e, kSeqOnParam, 0.5F);
    render_block(*e, events);
    if (lift == Lift::OffWrite) {
      EXPECT_EQ(e->stats.step, -1);
      EXPECT_EQ(e->pattern_suppressed, 1);
      continue;
    }
    EXPECT_EQ(e->stats.step, 0);
    std::vector<int> notes = started_notes(*e);
    notes.erase(std::remove(notes.begin(), notes.end(), 40), notes.end());
    EXPECT_EQ(notes, (std::vector<int>{60, 66}));
  }
}

// Turning the sequencer off releases its notes at the next block and stops it.
TEST(StepSequencer, TurningOffReleasesItsNotes) {
  auto e = sequencer_engine_of(seq_doc());
  render_block(*e);
  ASSERT_EQ(e->sequencer.sounding_count, 2U);
  set_hyper_param_rt(*e, kSeqOnParam, 0.0F);
  render_block(*e);
  EXPECT_EQ(e->sequencer.sounding_count, 0U);
  EXPECT_EQ(e->step_index, -1);
  EXPECT_EQ(e->stats.step, -1);
  for (const HyperVoice& v : e->voices) {
    if (v.active != 0) {
      EXPECT_EQ(v.envelopes[0].stage, 5) << "note " << int{v.note};
    }
  }
}

// The step's values A and B reach every sounding voice through the pad while
// the sequencer runs; stopped, the pad is off.
TEST(StepSequencer, StepValuesReachTheVoices) {
  auto e = sequencer_engine_of(seq_doc({{kSeqValueAParam, 0.9F}, {kSeqValueBParam, 0.1F}}));
  hyper_engine_note_on_rt(*e, 40, 0.8F);
  render_block(*e);
  int checked = 0;
  for (const HyperVoice& v : e->voices) {
    if (v.active == 0) continue;
    EXPECT_NEAR(v.expression_xy[0], 0.4F * 0.7F, 1e-6F);
    EXPECT_NEAR(v.expression_xy[1], -0.4F * 0.7F, 1e-6F);
    ++checked;
  }
  EXPECT_EQ(checked, 3);  // the key and the step's two notes
  set_hyper_param_rt(*e, kSeqOnParam, 0.0F);
  render_block(*e);
  for (const HyperVoice& v : e->voices) {
    if (v.active != 0) {
      EXPECT_EQ(v.expression_xy, (std::array<float, 2>{0.0F, 0.0F}));
    }
  }
}

// Step count 1: every step is step 0, with its values on the pad.
TEST(StepSequencer, StepCountOneRepeatsStepZeroWithItsValuesOnThePad) {
  auto e = sequencer_engine_of(seq_doc({{kSeqStepCountParam, 0.0F}}));
  for (int k = 0; k < 5; ++k) {
    const ExpressionPad pad = run_sequencer_block_rt(*e, 6000);
    EXPECT_EQ(e->step_index, 0);
    EXPECT_EQ(pad.flag, 1);
    EXPECT_FLOAT_EQ(pad.x, hyper_param_default(kSeqValueAParam));
    EXPECT_FLOAT_EQ(pad.y, hyper_param_default(kSeqValueBParam));
  }
  EXPECT_EQ(e->sequencer.step_counter, 5U);
}

// Mode 0 plays the pattern only while the sequencer is on and a lane gate is
// set (anywhere, past the step count too); a suppressed engine reports the
// chosen mode.
TEST(StepSequencer, ModeReading) {
  struct Case { float mode; float on; bool gates; bool suppressed; SeqMode expected; };
  const Case cases[] = {
      {0.0F, 1.0F, true, false, SeqMode::Pattern}, {0.0F, 0.0F, true, false, SeqMode::Off},
      {0.0F, 1.0F, false, false, SeqMode::Off},    {0.0F, 1.0F, true, true, SeqMode::Off},
      {0.4F, 0.0F, false, false, SeqMode::Down},   {1.0F, 1.0F, false, false, SeqMode::Pattern},
      {0.8F, 1.0F, true, true, SeqMode::Chord},
  };
  for (const Case& c : cases) {
    std::vector<float> doc = seq_doc({{kSeqModeParam, c.mode}, {kSeqOnParam, c.on}, {kSeqStepCountParam, 0.0F}});
    only_gates(doc, {});
    if (c.gates) doc[kSeqLaneFirstParam + 16 * 7 + 15] = 1.0F;
    auto e = sequencer_engine_of(doc);
    EXPECT_EQ(sequencer_mode(e->params, c.suppressed), c.expected) << c.mode << " " << c.on << " " << c.gates;
  }
}

}  // namespace
}  // namespace kv::synth
