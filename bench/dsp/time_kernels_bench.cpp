// The reverb and delay kernels alone (no chain around them), stereo
// 128-frame blocks of noise at 48 kHz. "rt_percent" is the CPU time per
// block as a percentage of the block's real-time budget (2.667 ms).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dsp/delay/pro_delay.hpp"
#include "dsp/reverb/pro_reverb.hpp"

namespace {

using namespace kv::dsp;

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;

std::vector<float> noise(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5F, 0.5F);
  std::vector<float> v(kFrames * 64);
  for (float& x : v) x = d(rng);
  return v;
}

void set_counters(benchmark::State& state) {
  state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Step>
void run(benchmark::State& state, Step&& step) {
  const auto a = noise(1);
  const auto b = noise(2);
  std::size_t at = 0;
  double acc = 0.0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) acc += step(a[at + i], b[at + i]);
    at = (at + kFrames) % a.size();
  }
  benchmark::DoNotOptimize(acc);
  set_counters(state);
}

// By "reverb.type"; the second argument adds the shimmer.
void BM_ReverbKernel(benchmark::State& state) {
  ProReverb r = new_pro_reverb(kRate);
  ProReverbParams p;
  p.type = reverb_preset_from_type(static_cast<int>(state.range(0)));
  p.shimmer = state.range(1) != 0 ? 1.0 : 0.0;
  p.predelay = 0.02;
  p.duck = 0.3;
  p.bloom = 0.3;
  set_pro_reverb_params(r, p);
  run(state, [&](float a, float b) {
    const ReverbStereo y = process_reverb_sample(r, a, b);
    return y.left + y.right;
  });
}

// By "delay.type" with three taps: 0 multi-tap, 1 ping-pong, 3 tape, 5
// lo-fi, 6 reverse, 7 diffused, 8 ducking.
void BM_DelayKernel(benchmark::State& state) {
  ProDelay d = new_pro_delay(kRate);
  ProDelayParams p;
  p.mode = static_cast<std::uint8_t>(delay_mode_from_type(static_cast<int>(state.range(0)), 3.0));
  p.wow = 0.3;
  p.flutter = 0.3;
  p.saturation = 0.4;
  p.duck = 0.5;
  set_pro_delay_params(d, p);
  run(state, [&](float a, float b) {
    const DelayStereo y = process_delay_sample(d, a, b);
    return y.left + y.right;
  });
}

BENCHMARK(BM_ReverbKernel)->ArgNames({"type", "shimmer"})->Args({0, 0})->Args({2, 0})->Args({4, 0})->Args({5, 0})
    ->Args({0, 1});
BENCHMARK(BM_DelayKernel)->ArgNames({"type"})->Arg(0)->Arg(1)->Arg(3)->Arg(5)->Arg(6)->Arg(7)->Arg(8);

}  // namespace
