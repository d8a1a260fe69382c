// The strip loudness meter (K-weighting, gating) on one stereo block at 128
// and 512 frames: what every strip and bus pays per block, shown or not.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dsp/loudness/loudness_meter.hpp"

namespace {

void BM_StripLoudness(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  std::vector<float> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    l[i] = 0.3F * std::sin(0.031F * static_cast<float>(i));
    r[i] = 0.2F * std::cos(0.017F * static_cast<float>(i));
  }
  kv::dsp::LoudnessMeter meter{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(kv::dsp::measure_block_loudness(meter, l, r, frames, 48000.0F));
  }
  state.counters["secs_per_frame"] = benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StripLoudness)->Arg(128)->Arg(512);

}  // namespace
