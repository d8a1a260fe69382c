// Convolution of a 2-second impulse response at 48 kHz in 128-frame blocks.
// "rt_percent" is the wall time per block as a percentage of the block's
// real-time budget (128 / 48000 s) for one channel on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/convolution/ir_convolver.hpp"
#include "dsp/linphase/partitioned_convolver.hpp"

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;
constexpr std::size_t kResponse = 96000;  // 2 s at 48 kHz

std::vector<float> decaying_noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = dist(rng) * std::exp(-3.0f * static_cast<float>(i) / n);
    return v;
}

void set_counters(benchmark::State& state) {
    state.counters["rt_percent"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The block convolver: 128-tap head, 128-frame middle stage, 1024-frame tail.
void BM_IrConvolver2s(benchmark::State& state) {
    auto conv = kv::dsp::new_convolver(decaying_noise(kResponse, 1), kFrames);
    const auto input = decaying_noise(kFrames * 64, 2);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = kv::dsp::fir_process_sample(*conv, input[offset + i]);
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_IrConvolver2s);

// The zero-latency convolver of the linear-phase EQ and room correction:
// 64-tap head and 1499 partitions of 64 taps.
void BM_PartitionedConvolver2s(benchmark::State& state) {
    auto conv = kv::dsp::new_partitioned_convolver(decaying_noise(kResponse, 3));
    const auto input = decaying_noise(kFrames * 64, 4);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = kv::dsp::convolve_sample(conv, input[offset + i]);
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_PartitionedConvolver2s);

// The EQ's largest linear-phase kernel (8192 taps).
void BM_PartitionedConvolver8192(benchmark::State& state) {
    auto conv = kv::dsp::new_partitioned_convolver(decaying_noise(8192, 5));
    const auto input = decaying_noise(kFrames * 64, 6);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = kv::dsp::convolve_sample(conv, input[offset + i]);
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_PartitionedConvolver8192);

}  // namespace
