// The streaming stretcher's block render on the audio thread: a stereo clip
// at 48 kHz rendered in 512-frame blocks. "rt_percent" is the wall time per
// block as a percentage of the block's real-time budget (512 / 48000 s) on
// one core. Arguments: warp ratio × 1000, transposition × 1000.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "stretch/streaming/streaming_stretcher.hpp"

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 512;
constexpr std::size_t kSource = 60 * 48000;  // a minute, so the stream rarely restarts

// A chord over quiet noise: tonal peaks and a noise floor, as in music.
std::vector<float> material(std::size_t n, unsigned seed, double root) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.02F, 0.02F);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double x = 0.0;
        for (const double h : {1.0, 1.25, 1.5, 2.0}) x += 0.15 * std::sin(2.0 * std::numbers::pi * root * h * t);
        v[i] = static_cast<float>(x) + noise(rng);
    }
    return v;
}

void BM_StreamingStretchBlock(benchmark::State& state) {
    const double ratio = static_cast<double>(state.range(0)) / 1000.0;
    const double pitch = static_cast<double>(state.range(1)) / 1000.0;
    const std::vector<std::vector<float>> channels{material(kSource, 1, 220.0), material(kSource, 2, 330.0)};
    kv::stretch::StreamingStretcher s = kv::stretch::new_streaming_stretcher(channels, 2, {});
    const std::vector<kv::stretch::WarpSegment> map{{0.0, 0.0, ratio}};
    kv::stretch::set_warp_segments(s, map);
    s.pitch_target = pitch;
    kv::stretch::reset_streaming_stretcher(s);
    std::vector<float> left(kFrames), right(kFrames);
    for (auto _ : state) {
        if (kv::stretch::process_streaming_stretch(s, left, right, 2) < kFrames) {
            kv::stretch::reset_streaming_stretcher(s);
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    state.counters["rt_percent"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Vocoder at 2048 points (the case the engine is sized for), the vocoder
// transposed (4096 points and the interpolating resampler), and splicing
// with its correlation search.
BENCHMARK(BM_StreamingStretchBlock)->Args({1250, 1000})->Args({1250, 1500})->Args({1020, 1000});

}  // namespace
