// The arpeggiator and step sequencer's own pass per 128-frame block at
// 48 kHz, voice starts and releases included (the voices are not rendered):
// the default pattern with every step sure to play at four strikes a step,
// and the chord arpeggio of three held keys over three extra octaves (twelve
// notes a strike), both at an eighth of a beat per step, 120 BPM.
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/engine/hyper_engine.hpp"
#include "synth/engine/sequencer.hpp"

namespace {

using namespace kv::synth;

void run(benchmark::State& state, float mode, bool keys) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  for (auto [i, v] : {std::pair<std::size_t, float>{1024, 1.0F}, {kSeqOnParam, 1.0F}, {kSeqModeParam, mode},
                      {kSeqRateParam, 0.0F}, {kSeqOctavesParam, 1.0F}}) {
    doc[i] = v;
  }
  for (std::size_t k = 0; k < 16; ++k) {
    doc[kSeqProbabilityParam + k] = 1.0F;
    doc[kSeqRatchetParam + k] = 1.0F;
  }
  auto b = new_hyper_engine("bench", 48000.0F, 128, doc);
  HyperEngine& e = *b.engine;
  if (keys) {
    for (std::uint8_t n : {60, 64, 67}) hyper_engine_note_on_rt(e, n, 0.8F);
  }
  float sink = 0.0F;
  for (auto _ : state) {
    const ExpressionPad pad = run_sequencer_block_rt(e, 128);
    sink += pad.x;
    benchmark::DoNotOptimize(sink);
  }
  if (e.sequencer.step_counter == 0) state.SkipWithError("no step started");
  state.counters["block_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * (128.0 / 48000.0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SequencerPatternFourStrikes(benchmark::State& state) { run(state, 0.0F, false); }
void BM_SequencerChordFourStrikes(benchmark::State& state) { run(state, 0.8F, true); }

BENCHMARK(BM_SequencerPatternFourStrikes);
BENCHMARK(BM_SequencerChordFourStrikes);

}  // namespace
