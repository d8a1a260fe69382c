// The synth engine per 128-frame block at 48 kHz with 16 voices sounding, each
// with one physical-model slot (slot 0 of kind 5, filter half A opened): the
// string, the bowed string and blown instrument 0.
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/engine/hyper_engine.hpp"

namespace {

using namespace kv::synth;

std::vector<float> physical_doc(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  for (auto [i, v] : {std::pair<std::size_t, float>{1024, 1.0F}, {1, 5.0F / 6.0F}, {726, 1.0F}}) doc[i] = v;
  for (auto [i, v] : values) doc[i] = v;
  return doc;
}

void run(benchmark::State& state, const std::vector<float>& doc) {
  auto b = new_hyper_engine("bench", 48000.0F, 128, doc);
  HyperEngine& e = *b.engine;
  for (std::uint8_t n = 0; n < 16; ++n) (void)queue_hyper_note_rt(e, 0, static_cast<std::uint8_t>(48 + n), 0.8F);
  // Past the attack: the loops are excited and the body rings.
  for (int i = 0; i < 100; ++i) render_hyper_block_rt(e, 128, nullptr);
  if (e.stats.voices != 16) state.SkipWithError("not all 16 voices sound");
  for (auto _ : state) {
    render_hyper_block_rt(e, 128, nullptr);
    benchmark::DoNotOptimize(e.output.data());
  }
  state.counters["block_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * (128.0 / 48000.0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PhysicalString16Voices(benchmark::State& state) { run(state, physical_doc({})); }
void BM_PhysicalBowed16Voices(benchmark::State& state) { run(state, physical_doc({{1363, 1.0F}})); }
void BM_PhysicalBlown16Voices(benchmark::State& state) { run(state, physical_doc({{1425, 1.0F / 14.0F}})); }

BENCHMARK(BM_PhysicalString16Voices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhysicalBowed16Voices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhysicalBlown16Voices)->Unit(benchmark::kMicrosecond);

}  // namespace
