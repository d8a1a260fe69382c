// The leveler's K-weighted 10 ms block meter against libebur128 in
// short-term mode, both fed the same stereo 128-frame blocks at 48 kHz.
// The peer is asked for its short-term loudness in two ways: after every
// block, and every 100 ms (4,800 frames), the cadence the engine publishes
// loudness at. The every-block form mostly times the peer re-summing its
// 3 s window on each query, so the 100 ms form is the fair yardstick.
// "rt_percent" is the share of the block's real-time budget (2.667 ms) on
// one core; compare the cases' times for the ratio.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <random>
#include <vector>

#include "dsp/leveler/leveler.hpp"

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;
constexpr std::size_t kBlocks = 64;

void set_counters(benchmark::State& state) {
  state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Interleaved stereo noise, 64 blocks long.
std::vector<float> material() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5F, 0.5F);
  std::vector<float> v(kFrames * kBlocks * 2);
  for (float& x : v) x = d(rng);
  return v;
}

void BM_LevelerBlockMeter(benchmark::State& state) {
  const std::vector<float> in = material();
  kv::dsp::KBlockMeter meter = kv::dsp::new_k_block_meter(kRate);
  std::size_t block = 0;
  for (auto _ : state) {
    const float* x = in.data() + block * kFrames * 2;
    for (std::size_t i = 0; i < kFrames; ++i) (void)kv::dsp::push_loudness_meter(meter, x[2 * i], x[2 * i + 1]);
    benchmark::DoNotOptimize(meter.short_term);
    block = (block + 1) % kBlocks;
  }
  set_counters(state);
}

void BM_Ebur128ShortTerm(benchmark::State& state) {
  const std::vector<float> in = material();
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_S);
  std::size_t block = 0;
  for (auto _ : state) {
    ebur128_add_frames_float(st, in.data() + block * kFrames * 2, kFrames);
    double loudness = 0.0;
    ebur128_loudness_shortterm(st, &loudness);
    benchmark::DoNotOptimize(loudness);
    block = (block + 1) % kBlocks;
  }
  ebur128_destroy(&st);
  set_counters(state);
}

// The same feed, the short-term loudness asked for once per 100 ms: each
// iteration adds one block and, when 4,800 frames have gone in since the
// last query, queries (37.5 blocks per query, so the query's cost is spread
// over the blocks as in a running engine).
void BM_Ebur128ShortTermEvery100ms(benchmark::State& state) {
  constexpr std::size_t kQueryFrames = 4800;
  const std::vector<float> in = material();
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_S);
  std::size_t block = 0;
  std::size_t since_query = 0;
  for (auto _ : state) {
    ebur128_add_frames_float(st, in.data() + block * kFrames * 2, kFrames);
    since_query += kFrames;
    if (since_query >= kQueryFrames) {
      since_query -= kQueryFrames;
      double loudness = 0.0;
      ebur128_loudness_shortterm(st, &loudness);
      benchmark::DoNotOptimize(loudness);
    }
    block = (block + 1) % kBlocks;
  }
  ebur128_destroy(&st);
  set_counters(state);
}

BENCHMARK(BM_LevelerBlockMeter);
BENCHMARK(BM_Ebur128ShortTerm);
BENCHMARK(BM_Ebur128ShortTermEvery100ms);

}  // namespace
