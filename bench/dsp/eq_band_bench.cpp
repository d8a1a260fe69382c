// Per-sample cost of one EQ band on one channel ("ns_per_sample").
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/eq/eq_band.hpp"
#include "dsp/eq/linear_phase.hpp"

namespace {

using kv::dsp::EqBandParams;
using kv::dsp::EqType;

// Times single EQ bands sample by sample, then the design of a linear-phase kernel and its
// installation. make_band supplies the settings for all of them, and run_band pushes one buffer
// repeatedly through a band whose state carries on between passes. Both linear-phase benchmarks
// create their designer before the timed loop, and the install benchmark prepares its design and
// kernel block there too.
constexpr std::size_t kBlock = 1024;

EqBandParams make_band(EqType type, float slope, std::uint8_t dyn) {
    EqBandParams p;
    p.type = static_cast<std::uint8_t>(type);
    p.freq = 1000.0f;
    p.gain = 6.0f;
    p.q = 1.0f;
    p.slope = slope;
    p.dyn = dyn;
    p.dyn_range = dyn != 0 ? -6.0f : 0.0f;
    p.dyn_threshold = -20.0f;
    p.dyn_attack = 5.0f;
    p.dyn_release = 50.0f;
    p.enabled = 1;
    return p;
}

void run_band(benchmark::State& state, const EqBandParams& p) {
    kv::dsp::EqBandState st;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> buf(kBlock);
    for (float& s : buf) s = dist(rng);
    for (auto _ : state) {
        // Each pass filters the previous pass's output in place. Without the halving, a boosting
        // band would keep multiplying its own result; the added 0.1 keeps the buffer from fading
        // towards zero.
        for (float& s : buf) s = kv::dsp::process_eq_band(st, s, p, 48000.0f) * 0.5f + 0.1f;
        benchmark::DoNotOptimize(buf.data());
    }
    // Inverted, the rate is measured time over samples times 1e-9: a pass of 1024 samples in 10.24
    // microseconds reads as 10.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlock * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EqBandBell(benchmark::State& s) { run_band(s, make_band(EqType::bell, 12.0f, 0)); }
void BM_EqBandLowCut96(benchmark::State& s) { run_band(s, make_band(EqType::low_cut, 96.0f, 0)); }
void BM_EqBandTilt(benchmark::State& s) { run_band(s, make_band(EqType::tilt_shelf, 12.0f, 0)); }
// Differs from the plain bell only in dyn and the range of -6 that goes with it, so the gap
// between the two figures is the cost of the dynamics.
void BM_EqBandDynamicBell(benchmark::State& s) { run_band(s, make_band(EqType::bell, 12.0f, 1)); }
BENCHMARK(BM_EqBandBell);
BENCHMARK(BM_EqBandLowCut96);
BENCHMARK(BM_EqBandTilt);
BENCHMARK(BM_EqBandDynamicBell);

// One linear-phase kernel design of 8192 taps from 8 bands, done off the
// audio thread, and its installation by swap on the audio thread.
void BM_LinearPhaseDesign8192(benchmark::State& state) {
    auto designer = kv::dsp::new_linear_phase_designer();
    std::vector<EqBandParams> bands;
    for (int i = 0; i < 8; ++i) bands.push_back(make_band(EqType::bell, 12.0f, 0));
    for (auto _ : state) {
        auto d = kv::dsp::design_linear_phase_offline(designer, 3, bands, bands.size(), 48000.0f);
        benchmark::DoNotOptimize(d.kernel.data());
    }
}
BENCHMARK(BM_LinearPhaseDesign8192)->Unit(benchmark::kMillisecond);

void BM_LinearPhaseInstall(benchmark::State& state) {
    auto designer = kv::dsp::new_linear_phase_designer();
    auto block = kv::dsp::new_linear_phase_kernel_block();
    const EqBandParams band = make_band(EqType::bell, 12.0f, 0);
    auto a = kv::dsp::design_linear_phase_offline(designer, 3, std::span(&band, 1), 1, 48000.0f);
    for (auto _ : state) {
        // Swapping back and forth: the same partition count, so no clearing.
        benchmark::DoNotOptimize(kv::dsp::install_linear_phase_design(block, a));
        // Every pass offers the same object again, so its flag is set back to valid before the
        // next install.
        a.valid = true;
    }
}
BENCHMARK(BM_LinearPhaseInstall);

}  // namespace
