// The guitar kind over stereo 128-frame blocks at 48 kHz. "rt_percent" is
// the wall time per block as a percentage of the block's real-time budget
// (128 / 48000 s = 2.667 ms) on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/amp/guitar_rig.hpp"

namespace {

constexpr std::size_t kFrames = 128;
constexpr double kRate = 48000.0;

void set_counters(benchmark::State& state) {
    state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<float> decaying_noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = d(rng) * std::exp(-5.0f * static_cast<float>(i) / static_cast<float>(n));
    return v;
}

// A full-length stereo cabinet in both amps.
void load_cabinets(kv::dsp::GuitarState& g) {
    for (std::uint8_t rig : {0, 1}) {
        auto pair = kv::dsp::load_cab_ir(decaying_noise(kv::dsp::kCabIrMaxSamples, 1 + rig),
                                         decaying_noise(kv::dsp::kCabIrMaxSamples, 3 + rig));
        kv::dsp::install_cab_ir_rt(g, *pair, rig);
    }
}

void run_kind(benchmark::State& state, std::uint8_t dual) {
    kv::dsp::GuitarState g = kv::dsp::new_guitar_state(static_cast<float>(kRate));
    load_cabinets(g);
    kv::dsp::GuitarParams p;
    p.on = 1;
    p.dual = dual;
    p.oversample = 4;
    p.pickup = 1;
    std::vector<float> left(kFrames * 64), right(kFrames * 64);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 196.0f * static_cast<float>(i) / 48000.0f);
        right[i] = left[i];
    }
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            const auto y = kv::dsp::process_guitar_rig_sample(g, p, left[offset + i], right[offset + i], 48000.0f);
            benchmark::DoNotOptimize(y);
        }
        offset = (offset + kFrames) % left.size();
    }
    set_counters(state);
}

// Built-in amp at oversampling 4 with a 24576-tap stereo cabinet.
void BM_GuitarKindBuiltInAmpCabinet(benchmark::State& state) { run_kind(state, 0); }
BENCHMARK(BM_GuitarKindBuiltInAmpCabinet);

// Both amps, each with its own stereo cabinet.
void BM_GuitarKindDualRig(benchmark::State& state) { run_kind(state, 1); }
BENCHMARK(BM_GuitarKindDualRig);

}  // namespace
