// What the per-block effect benchmarks share: the 128-frame block at 48 kHz,
// its budget counter and a fixed noise source.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

namespace kv::bench {

constexpr float kRate = 48000.0F;
constexpr std::size_t kFrames = 128;

// "rt_percent": the share of one block's real-time budget an iteration takes.
inline void set_counters(benchmark::State& state) {
    state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 64 blocks of uniform noise in ±0.5, the same for the same seed.
inline std::vector<float> noise(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5F, 0.5F);
    std::vector<float> v(kFrames * 64);
    for (float& x : v) x = d(rng);
    return v;
}

}  // namespace kv::bench
