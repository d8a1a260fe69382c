// The synth engine per 128-frame block at 48 kHz with 16 voices sounding:
// the default document (one wavetable slot), a heavy document (six slots of
// kinds 0, 1, 2, 3, 4 and 6 on, unison 8 on kinds 0 to 3, two filter
// halves), and the heavy one at quality level 2; one wavetable, additive
// and granular oscillator alone at their default settings.
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/engine/hyper_engine.hpp"

namespace {

using namespace kv::synth;

std::vector<float> doc_with(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  for (auto [i, v] : values) doc[i] = v;
  return doc;
}

std::vector<float> heavy_doc() {
  // Slot n's default kind is n; slot 5 becomes noise.
  return doc_with({{1024, 1.0F},
                   {9, 7.0F / 15.0F},
                   {121 + 2, 1.0F}, {121 + 9, 7.0F / 15.0F},
                   {242 + 2, 1.0F}, {242 + 9, 7.0F / 15.0F},
                   {363 + 2, 1.0F}, {363 + 9, 7.0F / 15.0F},
                   {484 + 2, 1.0F},
                   {605 + 1, 1.0F}, {605 + 2, 1.0F},
                   {746, 1.0F}});
}

void run(benchmark::State& state, const std::vector<float>& doc, std::uint8_t quality) {
  auto b = new_hyper_engine("bench", 48000.0F, 128, doc);
  HyperEngine& e = *b.engine;
  e.quality_level = quality;
  for (std::uint8_t n = 0; n < 16; ++n) (void)queue_hyper_note_rt(e, 0, static_cast<std::uint8_t>(48 + n), 0.8F);
  render_hyper_block_rt(e, 128, nullptr);
  for (auto _ : state) {
    render_hyper_block_rt(e, 128, nullptr);
    benchmark::DoNotOptimize(e.output.data());
  }
  state.counters["block_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * (128.0 / 48000.0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HyperDefaultDocument(benchmark::State& state) { run(state, doc_with({{1024, 1.0F}}), 0); }
void BM_HyperHeavyDocument(benchmark::State& state) { run(state, heavy_doc(), 0); }
void BM_HyperHeavyQuality2(benchmark::State& state) { run(state, heavy_doc(), 2); }

void BM_WavetableOscillator(benchmark::State& state) {
  Oscillator osc = new_oscillator(0, 0, 1);
  set_oscillator_param(osc, "frame_position", 0.38F);
  set_oscillator_param(osc, "warp", 0.3F);
  set_oscillator_frequency(osc, 220.0F);
  float acc = 0.0F;
  for (auto _ : state) {
    for (int i = 0; i < 128; ++i) acc += render_oscillator_sample(osc, 48000.0F);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}

// The settings the slot pushes from the default document.
void BM_AdditiveOscillator(benchmark::State& state) {
  Oscillator osc = new_oscillator(2, 0, 1);
  set_oscillator_param(osc, "harmonics", 1.0F + 127.0F * 0.18F);
  set_oscillator_frequency(osc, 220.0F);
  float acc = 0.0F;
  for (int i = 0; i < 12001; ++i) acc += render_oscillator_sample(osc, 48000.0F);  // past the crossfade
  for (auto _ : state) {
    for (int i = 0; i < 128; ++i) acc += render_oscillator_sample(osc, 48000.0F);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}

void BM_GranularOscillator(benchmark::State& state) {
  Oscillator osc = new_oscillator(4, 0, 1);
  set_oscillator_param(osc, "grain_size", 10.0F + 490.0F * 0.45F);
  set_oscillator_param(osc, "density", 1.0F + 99.0F * 0.5F);
  set_oscillator_param(osc, "spray", 0.3F);
  set_oscillator_param(osc, "pitch_random", 0.2F);
  set_oscillator_param(osc, "scan", 2.0F);
  set_oscillator_frequency(osc, 220.0F);
  float acc = 0.0F;
  for (int i = 0; i < 48000; ++i) acc += render_oscillator_sample(osc, 48000.0F);  // grains overlapping
  for (auto _ : state) {
    for (int i = 0; i < 128; ++i) acc += render_oscillator_sample(osc, 48000.0F);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 128);
}

BENCHMARK(BM_HyperDefaultDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HyperHeavyDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HyperHeavyQuality2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WavetableOscillator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdditiveOscillator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GranularOscillator)->Unit(benchmark::kMicrosecond);

}  // namespace
