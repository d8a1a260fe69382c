// What the per-block effect benchmarks share: the 128-frame block at 48 kHz,
// its budget counter, a fixed noise source and the thread's own clock.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <ctime>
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

// The calling thread's own time in milliseconds: on a machine shared with
// other work a wall clock would count the time the thread was not running.
inline double thread_ms() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

}  // namespace kv::bench
