// The audio thread's rest of every effect chain at a render's start, for a
// heavy session: 64 track chains, each with a long delay and a reverb that
// have run. Each iteration is one block's rest work; the chains are played
// again (untimed) before each. "Filled": the chains played three seconds,
// every line written all round (a rest right after live playing, with no
// stop between). "AfterSetUp": the chains played four 256-frame blocks
// since their last rest (the rest at the render's first frame).
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "block_bench.hpp"
#include "core/fxparams/fx_param_keys.hpp"

namespace {

using kv::audio::FxChain;
using kv::audio::Owned;
using kv::bench::kRate;
using kv::bench::noise;

constexpr std::size_t kChains = 64;
constexpr std::size_t kBlock = 256;

// `amp`: each chain also runs the amplifier with a pedal board (a delay
// and a reverb pedal before and after it) and the rhythm effect.
std::vector<Owned<FxChain>> heavy_session(bool amp = false) {
    kv::core::FxParams p = kv::core::fx_params_all_off();
    if (amp) {
        kv::core::set_fx_param(p, "guitar.on", 1.0);
        kv::core::set_fx_param(p, "guitar.drive", 0.7);
        p.qr_on = 1;
    }
    for (const auto& [key, value] : {std::pair{"delay.on", 1.0}, {"delay.time", 2.0}, {"delay.feedback", 0.7},
                                     {"delay.wow", 0.5}, {"reverb.on", 1.0}, {"reverb.decay", 0.9},
                                     {"reverb.mod_depth", 1.0}, {"reverb.shimmer", 0.3}}) {
        kv::core::set_fx_param(p, key, value);
    }
    std::vector<Owned<FxChain>> chains;
    for (std::size_t i = 0; i < kChains; ++i) chains.push_back(kv::audio::build_fx_chain(kRate, kv::audio::clone_fx_params(p)));
    if (!amp) return chains;
    kv::dsp::BoardLayout layout;
    kv::dsp::BoardParams values;
    for (const std::size_t stage : {std::size_t{0}, std::size_t{2}}) {
        layout.kinds[stage][0] = kv::dsp::PedalKind::delay;
        layout.kinds[stage][1] = kv::dsp::PedalKind::reverb;
        layout.counts[stage] = 2;
        values.counts[stage] = 2;
        for (std::size_t i = 0; i < 2; ++i) {
            values.slots[stage][i].values = kv::dsp::pedal_kind_info(layout.kinds[stage][i]).defaults;
            values.slots[stage][i].on = 1;
        }
    }
    for (Owned<FxChain>& c : chains) {
        c->playing = true;
        c->pedal_board = kv::audio::make_owned<kv::audio::PedalBoard>(
            kv::audio::PedalBoard{kv::dsp::build_pedalboard(layout, kRate)});
        kv::dsp::set_pedal_params(c->pedal_board->board, values);
    }
    return chains;
}

void play(std::vector<Owned<FxChain>>& chains, std::size_t blocks) {
    const auto in = noise(3);
    std::vector<float> l(kBlock), r(kBlock);
    for (Owned<FxChain>& c : chains) {
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t at = (b * kBlock) % (in.size() - kBlock);
            std::copy_n(in.data() + at, kBlock, l.data());
            std::copy_n(in.data() + at, kBlock, r.data());
            kv::audio::process_fx_chain(*c, l, r, *c->params, kRate);
        }
    }
}

void rest_all(benchmark::State& state, std::size_t blocks_between, bool amp = false) {
    auto chains = heavy_session(amp);
    for (auto _ : state) {
        state.PauseTiming();
        play(chains, blocks_between);
        state.ResumeTiming();
        for (Owned<FxChain>& c : chains) kv::audio::rest_fx_chain_rt(*c, nullptr);
        benchmark::ClobberMemory();
    }
    state.counters["chains"] = static_cast<double>(kChains);
}

// Three seconds of 256-frame blocks fill the 2.5 s delay lines all round.
void BM_RestSixtyFourChainsFilled(benchmark::State& state) { rest_all(state, 3 * 48000 / kBlock + 1); }
void BM_RestSixtyFourChainsAfterSetUp(benchmark::State& state) { rest_all(state, 4); }

void BM_RestSixtyFourAmpChainsFilled(benchmark::State& state) { rest_all(state, 3 * 48000 / kBlock + 1, true); }
void BM_RestSixtyFourAmpChainsAfterSetUp(benchmark::State& state) { rest_all(state, 4, true); }

BENCHMARK(BM_RestSixtyFourChainsFilled)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_RestSixtyFourChainsAfterSetUp)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_RestSixtyFourAmpChainsFilled)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_RestSixtyFourAmpChainsAfterSetUp)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
