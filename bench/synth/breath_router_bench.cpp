// The breath router's pass of one 128-frame block at 48 kHz (128 ticks, the
// events played, the outputs kept) for one engine with the gate open: with
// the default routes, and with growl, flutter and the rate-and-depth vibrato
// all running. block_share is the pass's part of the 2.667 ms block.
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/engine/breath_router.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace {

using namespace kv::synth;

void run(benchmark::State& state, bool everything) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  auto b = new_hyper_engine("bench", 48000.0F, 128, doc);
  HyperEngine& e = *b.engine;
  set_hyper_wind_param_rt(e.breath_router, 500, 1.0F);
  hyper_wind_cc_rt(e.breath_router, 2, 100);
  if (everything) {
    set_hyper_wind_param_rt(e.breath_router, 541, 3.0F);
    hyper_wind_cc_rt(e.breath_router, 1, 90);
    hyper_wind_cc_rt(e.breath_router, 80, 100);
    hyper_wind_cc_rt(e.breath_router, 81, 100);
  }
  wind_note_on_rt(e.breath_router, 60, 0.8F);
  breath_block_rt(e, 128);
  wind_note_on_rt(e.breath_router, 62, 0.8F);  // a legato glide under way
  for (auto _ : state) {
    breath_block_rt(e, 128);
    benchmark::DoNotOptimize(e.breath_out);
  }
  state.counters["block_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * (128.0 / 48000.0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BreathRouterDefaultRoutes(benchmark::State& state) { run(state, false); }
void BM_BreathRouterGrowlFlutterVibrato(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_BreathRouterDefaultRoutes);
BENCHMARK(BM_BreathRouterGrowlFlutterVibrato);
