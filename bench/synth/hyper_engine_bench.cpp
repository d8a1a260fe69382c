// The synth engine per 128-frame block at 48 kHz with 16 voices sounding:
// the default document (one wavetable slot); a heavy document (six slots of
// kinds 0, 1, 2, 3, 4 and 6 on, unison 8 on kinds 0 to 3, both filter halves,
// and the rack's drive, multiband, EQ and space on, so every voice feeds all
// three filter stages) serially, on two pool workers, and at quality level 2;
// the rack alone with every slot on in serial routing; one wavetable,
// additive and granular oscillator alone at their default settings.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/mixer/rt_worker_pool.hpp"
#include "synth/engine/hyper_engine.hpp"
#include "../../tests/synth/hyper_docs.hpp"

namespace {

using namespace kv::synth;

using testdocs::doc_with;
using testdocs::heavy_doc;

// The audio side's resident workers run the voice rows.
struct PoolItem {
  void (*item)(void* arg, std::size_t index) noexcept;
  void* arg;
};
void pool_item(void* context, std::uint64_t index) noexcept {
  const auto& p = *static_cast<const PoolItem*>(context);
  p.item(p.arg, static_cast<std::size_t>(index));
}
void run_on_pool(void* pool, std::size_t count, void (*item)(void*, std::size_t) noexcept, void* arg) noexcept {
  PoolItem p{item, arg};
  static_cast<kv::audio::RtWorkerPool*>(pool)->run_rt(&pool_item, &p, count);
}

void run(benchmark::State& state, const std::vector<float>& doc, std::uint8_t quality, std::size_t workers = 0) {
  auto b = new_hyper_engine("bench", 48000.0F, 128, doc);
  HyperEngine& e = *b.engine;
  e.quality_level = quality;
  std::unique_ptr<kv::audio::RtWorkerPool> workers_pool;
  VoicePool pool;
  if (workers > 0) {
    workers_pool = std::make_unique<kv::audio::RtWorkerPool>(workers);
    pool = VoicePool{workers_pool.get(), &run_on_pool};
  }
  const VoicePool* p = workers > 0 ? &pool : nullptr;
  for (std::uint8_t n = 0; n < 16; ++n) (void)queue_hyper_note_rt(e, 0, static_cast<std::uint8_t>(48 + n), 0.8F);
  render_hyper_block_rt(e, 128, p);
  // The mixer holds the workers warm for the length of a block.
  if (workers_pool) workers_pool->hold_warm_rt();
  for (auto _ : state) {
    render_hyper_block_rt(e, 128, p);
    benchmark::DoNotOptimize(e.output.data());
  }
  if (workers_pool) workers_pool->release_warm_rt();
  state.counters["block_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * (128.0 / 48000.0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HyperDefaultDocument(benchmark::State& state) { run(state, doc_with({{1024, 1.0F}}), 0); }
void BM_HyperHeavyDocument(benchmark::State& state) { run(state, heavy_doc(), 0); }
void BM_HyperHeavyQuality2(benchmark::State& state) { run(state, heavy_doc(), 2); }
void BM_HyperHeavyTwoWorkers(benchmark::State& state) { run(state, heavy_doc(), 0, 2); }

// The rack alone: all eight slots on, serial routing, a 220 Hz tone into the
// serial input and the send, 128 frames per iteration.
void BM_RackAllSlotsSerial(benchmark::State& state) {
  std::vector<float> doc = doc_with({{kRackModeParam, 0.0F}});
  for (std::size_t k = 0; k < kRackSlots; ++k) doc[kRackSlotBase + 10 * k + 8] = 1.0F;
  auto b = new_hyper_engine("bench", 48000.0F, 128, doc);
  EffectRack& rack = b.engine->rack;
  std::vector<float> zero(kHyperParamCount, 0.0F);
  update_effect_rack_rt(rack, doc, zero);
  std::array<float, 128> tone{};
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3F * std::sin(6.2831853F * 220.0F * static_cast<float>(i) / 48000.0F);
  float acc = 0.0F;
  for (auto _ : state) {
    for (float x : tone) {
      const kv::dsp::StereoSample y = process_effect_rack_rt(rack, {x, x}, {0.5F * x, 0.5F * x}, 0);
      acc += y.left + y.right;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.counters["block_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * (128.0 / 48000.0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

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
BENCHMARK(BM_HyperHeavyTwoWorkers)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RackAllSlotsSerial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WavetableOscillator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdditiveOscillator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GranularOscillator)->Unit(benchmark::kMicrosecond);

}  // namespace
