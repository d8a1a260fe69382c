#include "synth/engine/hyper_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "../spectrum_probe.hpp"
#include "core/util/rt_guard.hpp"

namespace kv::synth {
namespace {

constexpr float kHyperEngineSr = 48000.0F;
constexpr float kHyperEngineNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> hyper_engine_doc_with(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  for (auto [i, v] : values) doc[i] = v;
  return doc;
}

// A neutral document: no random pitch, no key tracking or random timing of
// the amplitude envelope.
std::vector<float> neutral(std::initializer_list<std::pair<std::size_t, float>> more = {}) {
  std::vector<float> doc = hyper_engine_doc_with({{1030, 0.0F}, {765, 0.5F}, {766, 0.0F}});
  for (auto [i, v] : more) doc[i] = v;
  return doc;
}

std::unique_ptr<HyperEngine> engine_of(const std::vector<float>& doc, float sr = kHyperEngineSr) {
  return new_hyper_engine("t", sr, 512, doc).engine;
}

// Renders `blocks` blocks of 256 frames, the events given before the first.
std::vector<float> render(HyperEngine& e, std::size_t blocks, std::vector<HyperNoteEvent> events = {}) {
  std::vector<float> all;
  std::vector<float> block(512);
  for (std::size_t b = 0; b < blocks; ++b) {
    render_hyper_engine_rt(e, block, block.size(), b == 0 ? events : std::vector<HyperNoteEvent>{}, nullptr);
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

std::vector<float> left_of(const std::vector<float>& inter, std::size_t from = 0) {
  std::vector<float> l;
  for (std::size_t i = 2 * from; i + 1 < inter.size(); i += 2) l.push_back(inter[i]);
  return l;
}

double hyper_engine_peak_hz(const std::vector<float>& x, double lo, double hi) { return test::peak_hz(x, lo, hi, kHyperEngineSr); }

double rms(const std::vector<float>& x) {
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
}

int hyper_engine_sounding(const HyperEngine& e) {
  int n = 0;
  for (const HyperVoice& v : e.voices) n += v.active != 0 ? 1 : 0;
  return n;
}

TEST(HyperEngineBuild, SampleRateFloorAndScratchSize) {
  auto b = new_hyper_engine("a", 4000.0F, 8192, {});
  EXPECT_EQ(b.engine->sample_rate, 8000.0F);
  EXPECT_EQ(b.engine->voices[0].sample_rate, 8000.0F);
  EXPECT_EQ(b.engine->voice_scratch.size(), 96U * 4096U);
  EXPECT_EQ(b.engine->output.size(), kHyperOutputValues);
  EXPECT_TRUE(b.warnings.empty());
}

TEST(HyperEngineBuild, UnisonCopiesByKindAndSlotState) {
  struct Case { std::size_t slot; float kind; float on; float unison; std::size_t copies; };
  const Case cases[] = {
      {0, 0.0F, 1.0F, 1.0F, 7},            // unison 16 gives 7 copies
      {1, 1.0F / 6.0F, 1.0F, 3.0F / 15.0F, 3},
      {2, 3.0F / 6.0F, 1.0F, 1.0F, 7},     // FM
      {3, 1.0F, 1.0F, 1.0F, 0},            // noise never gets copies
      {4, 4.0F / 6.0F, 1.0F, 1.0F, 0},     // granular neither
      {5, 0.0F, 0.0F, 1.0F, 0},            // a slot that is off gets none
  };
  for (const Case& c : cases) {
    const std::size_t b = 121 * c.slot;
    auto e = engine_of(hyper_engine_doc_with({{b + 1, c.kind}, {b + 2, c.on}, {b + 9, c.unison}}));
    for (const HyperVoice& v : e->voices) EXPECT_EQ(v.slots[c.slot].unison.size(), c.copies) << c.slot;
  }
}

TEST(HyperEngineBuild, EveryOscillatorKindAndRackSlotBuildsWithoutAWarning) {
  for (const float kind : {2.0F / 6.0F, 4.0F / 6.0F, 5.0F / 6.0F}) {
    auto b = new_hyper_engine("trk", kHyperEngineSr, 256, hyper_engine_doc_with({{121 + 1, kind}, {121 + 2, 1.0F}, {892, 1.0F}}));
    EXPECT_TRUE(b.warnings.empty()) << kind;
    render(*b.engine, 1, {{0, 60, 1.0F}});
    EXPECT_EQ(b.engine->voices[0].slots[1].enabled, 1) << kind;
    EXPECT_EQ(b.engine->voices[0].slots[0].enabled, 1) << kind;
  }
}

TEST(HyperEngineRender, IdleEngineIsSilentWithClearedStatistics) {
  auto e = engine_of(neutral());
  const auto out = render(*e, 2);
  for (float s : out) ASSERT_EQ(s, 0.0F);
  EXPECT_EQ(e->stats.voices, 0);
  EXPECT_EQ(e->stats.limiter_min_gain, 1.0F);
}

TEST(HyperEngineRender, NoteSixtyNinePlaysFourHundredFortyAndCoarseTuneDoubles) {
  struct Case { float coarse; double want; };
  for (const Case c : {Case{0.5F, 440.0}, Case{0.75F, 880.0}}) {
    auto e = engine_of(neutral({{3, c.coarse}}));
    const auto out = render(*e, 40, {{0, 69, 1.0F}});
    const auto l = left_of(out, 4800);
    EXPECT_NEAR(hyper_engine_peak_hz(std::vector<float>(l.begin(), l.begin() + 4096), 100.0, 1500.0), c.want, 2.0) << c.coarse;
    EXPECT_EQ(e->stats.voices, 1);
  }
}

TEST(HyperEngineRender, OutputGainStepDoublesTheLevel) {
  auto quiet = engine_of(neutral());
  auto loud = engine_of(neutral({{1033, 0.625F}}));
  const auto a = left_of(render(*quiet, 30, {{0, 69, 0.5F}}), 4800);
  const auto b = left_of(render(*loud, 30, {{0, 69, 0.5F}}), 4800);
  EXPECT_NEAR(rms(b) / rms(a), std::pow(10.0, 0.125 * 48.0 / 20.0), 0.02);
}

TEST(HyperEngineRender, ReleaseEndsTheNoteAndFreesTheVoice) {
  auto e = engine_of(neutral({{759, 0.605F}}));
  render(*e, 20, {{0, 69, 1.0F}});
  ASSERT_EQ(hyper_engine_sounding(*e), 1);
  // 0.2 s of release (0.0005·20000^0.605 s) at 256-frame blocks: 38 blocks.
  const auto rel = render(*e, 40, {{1, 69, 0.0F}});
  const auto tail = left_of(rel, 9700);
  for (float s : tail) ASSERT_EQ(s, 0.0F);
  EXPECT_EQ(hyper_engine_sounding(*e), 0);
  EXPECT_EQ(e->stats.voices, 0);
}

TEST(HyperEngineVoices, ModeTwoStartsTwoVoicesOnOneNoteAndReleasesTheOlder) {
  auto e = engine_of(neutral({{1028, 2.0F / 3.0F}}));
  render(*e, 1, {{0, 60, 1.0F}});
  render(*e, 1, {{0, 60, 1.0F}});
  ASSERT_EQ(hyper_engine_sounding(*e), 2);
  const std::size_t older = e->voices[0].age > e->voices[1].age ? 0 : 1;
  render(*e, 1, {{1, 60, 0.0F}});
  EXPECT_EQ(e->voices[older].envelopes[0].stage, 5);
  EXPECT_NE(e->voices[1 - older].envelopes[0].stage, 5);
}

TEST(HyperEngineVoices, ModeThreeRestartsTheSameVoice) {
  auto e = engine_of(neutral({{1028, 1.0F}}));
  render(*e, 1, {{0, 60, 1.0F}});
  render(*e, 1, {{0, 60, 1.0F}});
  EXPECT_EQ(hyper_engine_sounding(*e), 1);
  EXPECT_EQ(e->voices[0].age, 256U);
}

TEST(HyperEngineVoices, MonoMovesBackToTheOlderHeldNote) {
  struct Case { float glide; float want_pitch_after_one_block_lt; };
  for (float glide : {0.0F, 0.2F}) {
    auto e = engine_of(neutral({{1024, 0.0F}, {8, glide}}));
    render(*e, 4, {{0, 60, 1.0F}});
    render(*e, 4, {{0, 64, 1.0F}});
    ASSERT_EQ(hyper_engine_sounding(*e), 1);
    EXPECT_EQ(e->voices[0].note, 64);
    render(*e, 1, {{1, 64, 0.0F}});
    EXPECT_EQ(e->voices[0].note, 60);
    EXPECT_EQ(e->voices[0].slots[0].target_pitch, 60.0F);
    if (glide > 0.0F) {
      EXPECT_GT(e->voices[0].slots[0].pitch, 60.5F);  // still gliding down
    } else {
      EXPECT_EQ(e->voices[0].slots[0].pitch, 60.0F);
    }
    render(*e, 1, {{1, 60, 0.0F}});
    EXPECT_EQ(e->voices[0].envelopes[0].stage, 5);
  }
}

TEST(HyperEngineVoices, LegatoRetargetsTheYoungestHoldingVoice) {
  auto e = engine_of(neutral({{1029, 1.0F}}));
  render(*e, 4, {{0, 60, 1.0F}});
  const float level = e->voices[0].envelopes[0].level;
  render(*e, 1, {{0, 67, 1.0F}});
  EXPECT_EQ(hyper_engine_sounding(*e), 1);
  EXPECT_EQ(e->voices[0].note, 67);
  EXPECT_GT(e->voices[0].envelopes[0].start_level, 0.0F);  // retriggered from its level
  (void)level;
}

TEST(HyperEngineVoices, QualityLevelTwoHalvesPolyphony) {
  struct Case { float poly; std::size_t want; };
  for (const Case c : {Case{1.0F, 8}, Case{2.0F / 15.0F, 2}}) {
    auto e = engine_of(neutral({{1024, c.poly}}));
    e->quality_level = 2;
    std::vector<HyperNoteEvent> ev;
    for (std::uint8_t n = 40; n < 60; ++n) ev.push_back({0, n, 1.0F});
    render(*e, 1, ev);
    EXPECT_EQ(static_cast<std::size_t>(hyper_engine_sounding(*e)), c.want) << c.poly;
    for (std::size_t i = c.want; i < kHyperVoices; ++i) EXPECT_EQ(e->voices[i].active, 0);
  }
}

TEST(HyperEngineOutput, LimiterCeilingOneKeepsEverySampleBelowOne) {
  std::vector<HyperNoteEvent> chord;
  for (std::uint8_t n = 48; n < 64; ++n) chord.push_back({0, n, 1.0F});
  auto e = engine_of(neutral({{1033, 1.0F}, {1350, 1.0F}, {1024, 1.0F}, {9, 1.0F}}));
  const auto out = render(*e, 40, chord);
  float peak = 0.0F;
  for (float s : out) peak = std::max(peak, std::fabs(s));
  EXPECT_LT(peak, 1.0F);
  EXPECT_GT(peak, 0.9F);
  EXPECT_LT(e->stats.limiter_min_gain, 1.0F);
}

TEST(HyperEngineOutput, NonFiniteVoiceOutputGivesSilentFrames) {
  auto e = engine_of(neutral());
  render(*e, 2, {{0, 69, 1.0F}});
  e->params.values[1033] = kHyperEngineNaN;  // poisons the output gain from inside
  const auto out = render(*e, 2);
  for (float s : out) ASSERT_EQ(s, 0.0F);
  EXPECT_TRUE(std::isfinite(e->limiter_gain));
  EXPECT_TRUE(std::isfinite(e->limiter_envelope));
}

TEST(HyperEngineInput, HostileValuesGiveFiniteOutputWithinOne) {
  for (float v : {kInf, -kInf, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), kHyperEngineNaN}) {
    std::vector<float> doc(kHyperParamCount, v);
    auto b = new_hyper_engine("x", kHyperEngineSr, 256, doc);
    HyperEngine& e = *b.engine;
    set_hyper_param_rt(e, 1431, 1.0F);
    set_hyper_param_rt(e, 65535, 1.0F);
    set_hyper_param_rt(e, 1033, kInf);
    set_hyper_param_rt(e, 726, -kInf);
    set_hyper_expression_rt(e, kInf, -kInf, kInf);  // 1e39 read as f32
    set_hyper_expression_rt(e, kHyperEngineNaN, kHyperEngineNaN, kHyperEngineNaN);
    std::uint64_t accepted = 0;
    for (int i = 0; i < 200; ++i) accepted += queue_hyper_note_rt(e, 0, static_cast<std::uint8_t>(i % 128), 1.0F) ? 1 : 0;
    EXPECT_EQ(accepted, 128U);
    EXPECT_EQ(e.events_dropped, 72U);
    render_hyper_block_rt(e, 256, nullptr);
    EXPECT_EQ(e.pending_count, 0U);
    for (int b2 = 0; b2 < 20; ++b2) {
      render_hyper_block_rt(e, 256, nullptr);
      for (std::size_t i = 0; i < 512; ++i) {
        ASSERT_TRUE(std::isfinite(e.output[i])) << v;
        ASSERT_LE(std::fabs(e.output[i]), 1.0F) << v;
      }
    }
  }
}

TEST(HyperEngineInput, ExpressionClampsAndIgnoresNonFiniteValues) {
  auto e = engine_of(neutral());
  set_hyper_expression_rt(*e, 2.0F, -1.0F, -3.0F);
  EXPECT_EQ(e->expression, (std::array<float, 3>{1.0F, 0.0F, -1.0F}));
  set_hyper_expression_rt(*e, kHyperEngineNaN, std::numeric_limits<float>::infinity(), 0.5F);
  EXPECT_EQ(e->expression, (std::array<float, 3>{1.0F, 0.0F, 0.5F}));
}

TEST(HyperEngineInput, ReleaseAllSilencesEveryVoice) {
  auto e = engine_of(neutral());
  render(*e, 2, {{0, 60, 1.0F}, {0, 64, 1.0F}});
  release_all_hyper_rt(*e);
  EXPECT_EQ(hyper_engine_sounding(*e), 0);
  EXPECT_EQ(e->held_count, 0U);
  for (float s : render(*e, 1)) ASSERT_EQ(s, 0.0F);
}

// A live stop's release-all leaves the rack ringing; a render's start rests
// the engine instead.
TEST(HyperEngineInput, ReleaseAllLeavesTheRackRinging) {
  std::vector<float> doc = neutral();
  for (std::size_t k = 0; k < 8; ++k) doc[892 + 10 * k] = 1.0F;
  auto e = engine_of(doc);
  render(*e, 40, {{0, 60, 1.0F}, {0, 64, 1.0F}});
  ASSERT_TRUE(queue_hyper_note_rt(*e, 0, 67, 1.0F));
  release_all_hyper_rt(*e);
  EXPECT_EQ(hyper_engine_sounding(*e), 0);
  EXPECT_EQ(e->held_count, 0U);
  EXPECT_EQ(e->pending_count, 1U);
  double tail = 0.0;
  for (float s : render(*e, 20)) tail = std::max(tail, static_cast<double>(std::fabs(s)));
  EXPECT_GT(tail, 1e-3);
}

// The input both engines get after the rest: silence, notes, their release.
std::vector<float> rest_probe(HyperEngine& e) {
  std::vector<float> out = render(e, 3);
  for (float s : render(e, 30, {{0, 60, 0.9F}, {0, 64, 0.7F}, {0, 71, 0.8F}})) out.push_back(s);
  for (float s : render(e, 30, {{1, 60, 0.0F}, {1, 64, 0.0F}, {1, 71, 0.0F}})) out.push_back(s);
  return out;
}

// After notes, a live parameter move and a rest, the engine renders what a
// freshly built one with the same parameters renders after a stop, to the bit: no voice,
// queued note, rack tail, chorus line, random or running phase of the play
// before survives, and the parameters stay.
TEST(HyperEngineInput, RestRendersAsAFreshlyBuiltEngine) {
  constexpr std::size_t kOn = 892;  // slot k's on flag at 892 + 10k
  struct Case {
    const char* name;
    std::vector<float> doc;
  };
  std::vector<float> all_slots = neutral();
  for (std::size_t k = 0; k < 8; ++k) all_slots[kOn + 10 * k] = 1.0F;
  const Case cases[] = {
      {"dry", neutral()},
      {"chorus", neutral({{kOn + 20, 1.0F}})},
      {"delay", neutral({{kOn + 30, 1.0F}, {kRackSlotBase + 31, 0.8F}})},
      {"reverb", neutral({{kOn + 40, 1.0F}})},
      {"drive", neutral({{kOn, 1.0F}, {kRackSlotBase + 2, 0.9F}})},
      {"multiband", neutral({{kOn + 10, 1.0F}})},
      {"eq", neutral({{kOn + 50, 1.0F}, {kRackSlotBase + 50, 0.9F}})},
      {"space", neutral({{kOn + 60, 1.0F}})},
      {"rotary", neutral({{kOn + 70, 1.0F}})},
      {"every slot", all_slots},
      // LFO 1 (fast, deep) on the first filter's cutoff through matrix slot 1.
      {"lfo to cutoff", neutral({{866, 0.6F}, {869, 1.0F}, {1243, 1.0F / 25.0F}, {1244, 6.0F / 4095.0F}, {1245, 1.0F}})},
      // Random pitch and amplitude-envelope timing.
      {"random", hyper_engine_doc_with({{1030, 0.5F}, {766, 0.5F}})},
      // The arpeggiator going up over the held notes, and the step pattern
      // (held off after the rest, as after a stop, until the first note).
      {"arpeggiator", neutral({{1236, 0.2F}, {1237, 1.0F}, {1239, 1.0F}})},
      {"pattern", neutral({{1237, 1.0F}, {1239, 1.0F}})},
      // Wavetable, analog circuit, additive, FM, granular and noise at once.
      {"every oscillator", neutral({{121 + 2, 1.0F}, {1364, 1.0F}, {242 + 2, 1.0F}, {363 + 2, 1.0F}, {484 + 2, 1.0F}, {605 + 2, 1.0F}})},
      {"analog", neutral({{1, 1.0F / 6.0F}})},
      {"string", neutral({{1, 5.0F / 6.0F}})},
      {"bowed", neutral({{1, 5.0F / 6.0F}, {1363, 1.0F}})},
      {"blown", neutral({{1, 5.0F / 6.0F}, {1425, 1.0F / 14.0F}})},
  };
  constexpr std::size_t kMoved = 1033;  // output gain: smoothed
  for (const Case& c : cases) {
    std::vector<float> moved = c.doc;
    moved[kMoved] = 0.6F;
    auto fresh = engine_of(moved);
    // A render's stop reaches a fresh engine too: its pattern waits for a note.
    release_all_hyper_rt(*fresh);
    auto e = engine_of(c.doc);
    render(*e, 30, {{0, 48, 1.0F}, {0, 55, 0.5F}, {0, 62, 0.8F}, {0, 69, 0.3F}});
    render(*e, 5, {{1, 48, 0.0F}});
    set_hyper_param_rt(*e, kMoved, 0.6F);
    ASSERT_TRUE(queue_hyper_note_rt(*e, 0, 67, 1.0F));
    {
      const core::RtGuardScope rt;  // the rest runs on the audio thread
      rest_hyper_engine_rt(*e);
    }
    EXPECT_EQ(hyper_engine_sounding(*e), 0) << c.name;
    EXPECT_EQ(e->held_count, 0U) << c.name;
    EXPECT_EQ(e->pending_count, 0U) << c.name;
    EXPECT_EQ(e->params.values, fresh->params.values) << c.name;
    EXPECT_EQ(e->params.targets, fresh->params.targets) << c.name;
    const std::vector<float> want = rest_probe(*fresh);
    const std::vector<float> got = rest_probe(*e);
    ASSERT_EQ(got.size(), want.size());
    double peak = 0.0;
    for (float s : want) peak = std::max(peak, static_cast<double>(std::fabs(s)));
    EXPECT_GT(peak, 1e-2) << c.name << ": the probe plays nothing";
    std::size_t first = got.size();
    for (std::size_t i = 0; i < got.size() && first == got.size(); ++i) {
      if (got[i] != want[i]) first = i;
    }
    EXPECT_EQ(first, got.size()) << c.name << ": sample " << first << " is " << got[std::min(first, got.size() - 1)]
                                 << ", a fresh engine gives " << want[std::min(first, want.size() - 1)];
  }
}

// The rest's work follows what sounded, not what exists: three notes leave
// three voices and the rack to rest, a second rest with nothing played
// rests nothing, and the owed voices go a budget at a time.
TEST(HyperEngineInput, RestWorkFollowsWhatSounded) {
  auto e = engine_of(neutral({{892 + 30, 1.0F}}));  // a delay in the rack
  ASSERT_EQ(hyper_voice_rest_units(e->voices[0]), 1U);
  render(*e, 4, {{0, 48, 1.0F}, {0, 55, 0.5F}, {0, 62, 0.8F}});
  request_hyper_engine_rest_rt(*e);
  EXPECT_EQ(e->voices_owed, 0b111U);
  EXPECT_EQ(e->rack_owed, 1U);
  EXPECT_EQ(e->voices_rested, 0U) << "the request rests no voice itself";
  std::uint32_t budget = 2;
  {
    const core::RtGuardScope rt;
    EXPECT_FALSE(continue_hyper_engine_rest_rt(*e, budget));
  }
  EXPECT_EQ(e->voices_rested, 2U);
  EXPECT_EQ(e->voices_owed, 0b100U);
  budget = 100;
  EXPECT_TRUE(continue_hyper_engine_rest_rt(*e, budget));
  EXPECT_EQ(e->voices_rested, 3U);
  EXPECT_EQ(budget, 100U - 1U - kRackRestUnits);
  EXPECT_EQ(e->rack_owed, 0U);
  // Nothing played since: nothing to rest, the rack included.
  render(*e, 4);
  request_hyper_engine_rest_rt(*e);
  EXPECT_EQ(e->voices_owed, 0U);
  EXPECT_EQ(e->rack_owed, 0U);
  // One note: one voice. A note on a voice still owed rests it first.
  render(*e, 4, {{0, 70, 1.0F}});
  request_hyper_engine_rest_rt(*e);
  EXPECT_EQ(e->voices_owed, 0b1U);
  render(*e, 1, {{0, 70, 1.0F}});
  EXPECT_EQ(e->voices_rested, 4U);
  EXPECT_EQ(e->voices_owed, 0U);
  EXPECT_EQ(e->voices_sounded, 0b1U);
}

// A rest left owed (no block's share of it has run) sounds exactly as one
// done at once: an owed voice is rested before it starts, an owed rack
// before it runs.
TEST(HyperEngineInput, AnOwedRestSoundsAsADoneOne) {
  constexpr std::size_t kOn = 892;
  const std::vector<std::vector<float>> docs = {
      neutral({{kOn + 30, 1.0F}, {kRackSlotBase + 31, 0.8F}}),
      neutral({{kOn + 20, 1.0F}, {kOn + 40, 1.0F}}),
      neutral({{1, 5.0F / 6.0F}, {1363, 1.0F}}),
      neutral({{121 + 2, 1.0F}, {1364, 1.0F}, {242 + 2, 1.0F}, {363 + 2, 1.0F}, {484 + 2, 1.0F}, {605 + 2, 1.0F}}),
  };
  for (std::size_t d = 0; d < docs.size(); ++d) {
    auto done = engine_of(docs[d]);
    auto owed = engine_of(docs[d]);
    for (HyperEngine* e : {done.get(), owed.get()}) {
      render(*e, 30, {{0, 48, 1.0F}, {0, 55, 0.5F}, {0, 62, 0.8F}, {0, 69, 0.3F}});
    }
    rest_hyper_engine_rt(*done);
    {
      const core::RtGuardScope rt;
      request_hyper_engine_rest_rt(*owed);
    }
    const std::vector<float> want = rest_probe(*done);
    const std::vector<float> got = rest_probe(*owed);
    std::size_t first = got.size();
    for (std::size_t i = 0; i < got.size() && first == got.size(); ++i) {
      if (got[i] != want[i]) first = i;
    }
    EXPECT_EQ(first, got.size()) << "document " << d << ": sample " << first;
  }
}

TEST(HyperEngineSample, FrameCounts) {
  struct Case { std::uint64_t len; std::uint64_t frames; };
  for (const Case c : {Case{1000, 1}, Case{3000, 1}, Case{4096, 2}, Case{600000, 256}, Case{2000000, 256}}) {
    EXPECT_EQ(sample_frame_count(c.len), c.frames) << c.len;
  }
}

TEST(HyperEngineSample, TwoFrameImportPlaysEachFrame) {
  // Frame 0 a sine cycle, frame 1 a sine at three times the rate.
  std::vector<float> s(4096);
  for (std::size_t i = 0; i < 2048; ++i) {
    s[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 2048.0));
    s[2048 + i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 3.0 * static_cast<double>(i) / 2048.0));
  }
  for (float pos : {0.0F, 1.0F}) {
    auto b = new_hyper_engine_with_sample("s", kHyperEngineSr, 256, neutral({{15, pos}, {16, 0.0F}, {1369, 1.0F}, {734, 0.0F}}), 0, s);
    HyperEngine& e = *b.engine;
    const auto* w = std::get_if<WavetableOsc>(e.voices[3].slots[0].oscillator.state.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->preset, 255);
    EXPECT_EQ(w->table->name, "Custom");
    EXPECT_EQ(w->table->frames.size(), 2U);
    const auto l = left_of(render(e, 40, {{0, 57, 1.0F}}), 4800);
    EXPECT_NEAR(hyper_engine_peak_hz(std::vector<float>(l.begin(), l.begin() + 4096), 100.0, 1000.0), pos == 0.0F ? 220.0 : 660.0, 2.0);
  }
}

// A sample for a granular slot becomes every voice's grain source, a
// recording from 2048 samples on and a waveform cycle below; the slot's
// record keeps its own reference.
TEST(HyperEngineSample, GranularSlotTakesTheGrainSource) {
  struct Case { std::size_t length; std::uint8_t recording; };
  for (const Case c : {Case{4096, 1}, Case{1000, 0}}) {
    std::vector<float> s(c.length, 0.25F);
    auto b = new_hyper_engine_with_sample("g", kHyperEngineSr, 256, neutral({{121 * 2 + 1, 4.0F / 6.0F}, {121 * 2 + 2, 1.0F}, {1371, 1.0F}}),
                                          2, s);
    HyperEngine& e = *b.engine;
    const auto& source = e.sample_slots[2].grain_source;
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->is_recording, c.recording) << c.length;
    EXPECT_EQ(source->samples.size(), c.length);
    for (HyperVoice& v : e.voices) {
      const GranularOsc* g = granular_of(v.slots[2].oscillator);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->source, source);
    }
  }
}

// Slots of kinds 2 and 4 sound at note 69's pitch (the granular one with a
// standing playhead, no spray or random pitch and a grain rate dividing
// 440 Hz) and build without a warning.
TEST(HyperEngineRender, AdditiveAndGranularSlotsSoundAtThePitch) {
  struct Case { const char* what; std::vector<std::pair<std::size_t, float>> doc; };
  const Case cases[] = {
      {"additive", {{1, 2.0F / 6.0F}}},
      {"granular", {{1, 4.0F / 6.0F}, {49, 0.0F}, {51, 39.0F / 99.0F}, {52, 0.0F}, {56, 0.5F}}},
  };
  for (const Case& c : cases) {
    std::vector<float> doc = neutral();
    for (auto [i, v] : c.doc) doc[i] = v;
    auto b = new_hyper_engine("t", kHyperEngineSr, 512, doc);
    EXPECT_TRUE(b.warnings.empty()) << c.what;
    const auto l = left_of(render(*b.engine, 60, {{0, 69, 1.0F}}), 9600);
    const std::vector<float> window(l.begin(), l.begin() + 4096);
    EXPECT_NEAR(hyper_engine_peak_hz(window, 100.0, 2000.0), 440.0, 2.0) << c.what;
    EXPECT_GT(rms(window), 0.01) << c.what;
  }
}

}  // namespace
}  // namespace kv::synth
