// The EQ's heavy paths in a chain over stereo 128-frame blocks at 48 kHz,
// and the linear-phase kernel design. "rt_percent" is the wall time per
// block as a percentage of the block's real-time budget (128 / 48000 s =
// 2.667 ms) on one core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "block_bench.hpp"
#include "dsp/eq/linear_phase.hpp"

namespace {

using kv::core::FxParams;

using kv::bench::kFrames;
using kv::bench::kRate;
using kv::bench::noise;
using kv::bench::set_counters;

kv::core::EqState bells(std::size_t n) {
    kv::core::EqState eq;
    eq.on = true;
    for (std::size_t i = 0; i < n; ++i) {
        kv::core::EqBand b;
        b.type = "bell";
        b.freq = 100.0F * static_cast<float>(i + 1) * 1.7F;
        b.gain = (i % 2 == 0) ? 4.0F : -3.0F;
        b.q = 1.2F;
        eq.bands.push_back(b);
    }
    return eq;
}

FxParams eq_params(kv::core::EqState eq) {
    FxParams p = kv::core::fx_params_all_off();
    p.eq_on = 1;
    p.eq_state = std::move(eq);
    return p;
}

void run(benchmark::State& state, const FxParams& params) {
    auto chain = kv::audio::build_fx_chain(kRate, kv::audio::clone_fx_params(params));
    const auto in_l = noise(1);
    const auto in_r = noise(2);
    std::vector<float> l(kFrames), r(kFrames);
    // The first block prepares the EQ; the figure is the steady state.
    kv::audio::process_fx_chain(*chain, l, r, *chain->params, kRate);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(in_l.data() + at, kFrames, l.data());
        std::copy_n(in_r.data() + at, kFrames, r.data());
        kv::audio::process_fx_chain(*chain, l, r, *chain->params, kRate);
        benchmark::DoNotOptimize(l.data());
        at = (at + kFrames) % in_l.size();
    }
    set_counters(state);
}

void BM_EqOversampled4x8Bells(benchmark::State& state) {
    auto eq = bells(8);
    eq.oversample = 4;
    run(state, eq_params(eq));
}
BENCHMARK(BM_EqOversampled4x8Bells);

void BM_EqOversampled2x8Bells(benchmark::State& state) {
    auto eq = bells(8);
    eq.oversample = 2;
    run(state, eq_params(eq));
}
BENCHMARK(BM_EqOversampled2x8Bells);

// 8192 taps: only the two convolvers run once the kernel is designed.
void BM_EqLinearPhase8192(benchmark::State& state) {
    auto eq = bells(8);
    eq.phase_mode = "linear";
    eq.linear_quality = 3;
    run(state, eq_params(eq));
}
BENCHMARK(BM_EqLinearPhase8192);

// 8192 taps with a new EQ state arriving every block, as a dragged band
// sends them: each block installs a record and its kernel (designed off the
// audio thread, outside the timing) and runs the convolvers. Two states
// alternate; each install hands the previous record and kernel back, so the
// same two objects carry them to and fro.
void BM_EqLinearPhase8192NewStateEveryBlock(benchmark::State& state) {
    auto eq = bells(8);
    eq.phase_mode = "linear";
    eq.linear_quality = 3;
    auto moved = eq;
    moved.bands[0].gain = -6.0F;
    auto chain = kv::audio::build_fx_chain(kRate, kv::audio::clone_fx_params(eq_params(eq)));
    auto record = kv::audio::make_owned<FxParams>(kv::audio::clone_fx_params(eq_params(moved)));
    auto kernel = kv::audio::design_eq_kernel(*record, kRate);
    const auto in_l = noise(1);
    const auto in_r = noise(2);
    std::vector<float> l(kFrames), r(kFrames);
    std::size_t at = 0;
    for (auto _ : state) {
        kv::audio::install_fx_params_in_chain(*chain, record);
        benchmark::DoNotOptimize(kv::audio::install_eq_kernel_rt(*chain, *kernel));
        std::copy_n(in_l.data() + at, kFrames, l.data());
        std::copy_n(in_r.data() + at, kFrames, r.data());
        kv::audio::process_fx_chain(*chain, l, r, *chain->params, kRate);
        benchmark::DoNotOptimize(l.data());
        at = (at + kFrames) % in_l.size();
    }
    set_counters(state);
}
BENCHMARK(BM_EqLinearPhase8192NewStateEveryBlock);

void BM_EqPhaseAlign8Bells(benchmark::State& state) {
    auto eq = bells(8);
    eq.phase_align = kv::core::PhaseAlignState{.on = true, .depth = 1.0F, .sensitivity = 0.5F};
    run(state, eq_params(eq));
}
BENCHMARK(BM_EqPhaseAlign8Bells);

std::vector<kv::dsp::EqBandParams> band_records(std::size_t n) {
    std::vector<kv::dsp::EqBandParams> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i].type = static_cast<std::uint8_t>(kv::dsp::EqType::bell);
        v[i].freq = 100.0F * static_cast<float>(i + 1) * 1.7F;
        v[i].gain = (i % 2 == 0) ? 4.0F : -3.0F;
        v[i].q = 1.2F;
        v[i].slope = 12.0F;
        v[i].enabled = 1;
    }
    return v;
}

// The 8192-tap design done in place (what one audio sample carried before
// the design moved off the audio thread) and on a design thread; "rt_percent" says how many blocks' budgets one
// design takes.
void BM_LinearPhaseDesignInPlace8192(benchmark::State& state) {
    auto block = kv::dsp::new_linear_phase_kernel_block();
    const auto bands = band_records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kv::dsp::design_linear_phase_kernel(block, 3, bands, bands.size(), kRate));
        kv::dsp::update_linear_phase_kernel(block);
    }
    set_counters(state);
}
BENCHMARK(BM_LinearPhaseDesignInPlace8192)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_LinearPhaseDesignOffline8192(benchmark::State& state) {
    auto designer = kv::dsp::new_linear_phase_designer();
    const auto bands = band_records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto design = kv::dsp::design_linear_phase_offline(designer, 3, bands, bands.size(), kRate);
        benchmark::DoNotOptimize(design.kernel.data());
    }
    set_counters(state);
}
BENCHMARK(BM_LinearPhaseDesignOffline8192)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace
