// One effect chain over stereo 128-frame blocks at 48 kHz. "rt_percent" is
// the wall time per block as a percentage of the block's real-time budget
// (128 / 48000 s = 2.667 ms) on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "block_bench.hpp"

namespace {

using kv::audio::FxChain;
using kv::core::FxParams;

using kv::bench::kFrames;
using kv::bench::kRate;
using kv::bench::noise;
using kv::bench::set_counters;

void run(benchmark::State& state, FxParams params) {
    auto chain = kv::audio::build_fx_chain(kRate, kv::audio::clone_fx_params(params));
    const auto in_l = noise(1);
    const auto in_r = noise(2);
    std::vector<float> l(kFrames), r(kFrames);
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

FxParams off() { return kv::core::fx_params_all_off(); }

FxParams bells(std::size_t n) {
    FxParams p = off();
    p.eq_on = 1;
    kv::core::EqState eq;
    eq.on = true;
    for (std::size_t i = 0; i < n; ++i) {
        eq.bands.push_back(kv::core::EqBand{.freq = 40.0F * std::pow(1.25F, static_cast<float>(i)),
                                            .gain = (i % 2 == 0) ? 3.0F : -3.0F});
    }
    p.eq_state = eq;
    return p;
}

void BM_ChainEveryKindOff(benchmark::State& state) { run(state, off()); }

void BM_Eq24StereoBells(benchmark::State& state) { run(state, bells(24)); }

void BM_EqThreeBand(benchmark::State& state) {
    FxParams p = off();
    p.eq_on = 1;
    p.eq_low_gain = 3.0F;
    p.eq_mid_gain = -2.0F;
    p.eq_high_gain = 1.5F;
    run(state, p);
}

void BM_CompMultibandSatMaximizer(benchmark::State& state) {
    FxParams p = off();
    p.comp_on = p.multiband_on = p.dist_on = p.maximizer_on = 1;
    run(state, p);
}

void BM_InputGainNotchPreamp(benchmark::State& state) {
    FxParams p = off();
    p.input_on = p.gain_on = p.notch_on = p.preamp_on = 1;
    p.input_gain = -3.0F;
    p.gain_gain = 2.0F;
    run(state, p);
}

// One preparation after an EQ change: the record is swapped in (as the
// audio thread installs it) and the chain prepared, alternating two EQ
// settings so every call rebuilds.
void BM_PrepareWithAnEqChange(benchmark::State& state) {
    FxParams base = bells(24);
    base.eq_state->auto_gain = true;
    auto chain = kv::audio::build_fx_chain(kRate, kv::audio::clone_fx_params(base));
    FxParams other = base;
    other.eq_state->bands[3].gain = 5.0F;
    auto a = kv::audio::make_owned<FxParams>(kv::audio::clone_fx_params(other));
    kv::audio::FxBlockContext context;
    for (auto _ : state) {
        kv::audio::install_fx_params_in_chain(*chain, a);  // the two records trade places
        kv::audio::prepare_fx_chain(context, *chain, *chain->params, kRate);
        benchmark::DoNotOptimize(chain->eq.output_factor);
    }
    set_counters(state);
}

// The delay kind in each mode, by "delay.type": clean (taps 1), multi-tap,
// ping-pong, tape, lo-fi, reverse, diffused and ducking.
void BM_Delay(benchmark::State& state) {
    FxParams p = off();
    p.delay_on = 1;
    p.delay_type = static_cast<std::uint8_t>(state.range(0));
    p.delay_taps = state.range(1) != 0 ? 3 : 1;
    p.delay_wow = 0.3F;
    p.delay_flutter = 0.3F;
    p.delay_saturation = 0.4F;
    p.delay_duck = 0.5F;
    run(state, p);
}

// The reverb kind in each preset, by "reverb.type"; the last case adds the
// shimmer to the first.
void BM_Reverb(benchmark::State& state) {
    FxParams p = off();
    p.reverb_on = 1;
    p.reverb_type = static_cast<std::uint8_t>(state.range(0));
    p.reverb_shimmer = state.range(1) != 0 ? 1.0F : 0.0F;
    p.reverb_predelay = 0.02F;
    p.reverb_duck = 0.3F;
    p.reverb_bloom = 0.3F;
    run(state, p);
}

void BM_PitchKind(benchmark::State& state) {
    FxParams p = off();
    p.pitch_on = 1;
    p.pitch_semitones = 7.0F;
    p.pitch_mix = 0.5F;
    run(state, p);
}

// Gate, expander, de-esser, transient shaper, sub boost and sub enhancer
// together, the gate open on the noise.
void BM_SixDynamicsKinds(benchmark::State& state) {
    FxParams p = off();
    p.gate_on = p.expander_on = p.deesser_on = p.transient_on = p.subboost_on = p.subenh_on = 1;
    p.gate_threshold = -60.0F;
    p.subboost_amount = 0.5F;
    run(state, p);
}

// The chain limiter alone, limiting the noise (peaks 0.5, ceiling -12 dB).
void BM_ChainLimiter(benchmark::State& state) {
    FxParams p = off();
    p.limiter_on = 1;
    p.limiter_threshold = -14.0F;
    p.limiter_ceiling = -12.0F;
    run(state, p);
}

// The leveler with its side-chain meter running (keyed by silence here: the
// cost is the same), three ladder steps.
void BM_Leveler(benchmark::State& state) {
    FxParams p = off();
    p.leveler_on = 1;
    p.leveler_sc_ext = 1;
    p.leveler_levels = 3.0F;
    run(state, p);
}

BENCHMARK(BM_ChainEveryKindOff);
BENCHMARK(BM_SixDynamicsKinds);
BENCHMARK(BM_ChainLimiter);
BENCHMARK(BM_Leveler);
BENCHMARK(BM_Delay)->ArgNames({"type", "taps3"})->Args({0, 0})->Args({0, 1})->Args({1, 1})->Args({3, 1})
    ->Args({5, 1})->Args({6, 1})->Args({7, 1})->Args({8, 1});
BENCHMARK(BM_Reverb)->ArgNames({"type", "shimmer"})->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({3, 0})
    ->Args({4, 0})->Args({5, 0})->Args({6, 0})->Args({7, 0})->Args({8, 0})->Args({9, 0})->Args({0, 1});
BENCHMARK(BM_PitchKind);
BENCHMARK(BM_Eq24StereoBells);
BENCHMARK(BM_EqThreeBand);
BENCHMARK(BM_CompMultibandSatMaximizer);
BENCHMARK(BM_InputGainNotchPreamp);
BENCHMARK(BM_PrepareWithAnEqChange);

}  // namespace
