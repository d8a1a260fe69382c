// The measurement sweep is generated inline in MEASURE_START's task: 120 s
// at 48 kHz (the longest run allowed) must stay well under a quarter second.
#include <benchmark/benchmark.h>

#include "acoustics/sweep/measurement_sweep.hpp"

namespace {

void BM_GenerateSweep120s(benchmark::State& state) {
  const kv::acoustics::SweepParams p{.f1 = 20.0, .f2 = 20000.0, .duration_s = 118.0, .sample_rate = 48000.0,
                                     .fade_in_s = 0.05, .fade_out_s = 0.02, .tail_s = 2.0, .level_dbfs = -12.0};
  for (auto _ : state) {
    auto s = kv::acoustics::generate_sweep(p);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_GenerateSweep120s)->Unit(benchmark::kMillisecond);

}  // namespace
