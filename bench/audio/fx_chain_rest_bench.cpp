// The audio thread's rest of every effect chain at a render's start, for a
// heavy session: 64 track chains, each with a long delay and a reverb that
// have run (and in the "Amp" cases the amplifier, a pedal board with delay
// and reverb pedals, and the rhythm effect). "RenderRest": the set-up's owed
// rest paid a share a block, then the Play's rest of the chains the set-up
// held. The others: each iteration is one block's whole rest; the chains
// are played again (untimed) before each. "Filled": the chains played
// three seconds, every line written all round (a rest right after live
// playing, with no stop between). "AfterSetUp": the chains played four
// 256-frame blocks since their last rest (what the Play's rest costs a
// chain that was not held: one mounted while the render waited). "Stop":
// the transport's stop clearing the tails of chains played all round, a
// share a block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_rest.hpp"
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

double ms_since(double t0) { return kv::bench::thread_ms() - t0; }

// What the chains owe, paid a block's share at a time as the audio thread
// pays it (its units and its time) until nothing is owed; each block's
// time goes to `shares`, the longest to `worst`, their sum is added to
// `sum`. Returns the blocks it took.
std::size_t pay_in_blocks(std::vector<Owned<FxChain>>& chains, std::vector<double>& shares, double& worst,
                          double& sum) {
    std::size_t n = 0;
    for (bool done = false; !done; ++n) {
        const double t0 = kv::bench::thread_ms();
        const auto until = std::chrono::steady_clock::now() + kv::audio::kChainRestBlockTime;
        bool out_of_time = false;
        std::uint32_t budget = kv::audio::kChainRestUnitsPerBlock;
        done = true;
        for (Owned<FxChain>& c : chains) {
            done = kv::audio::settle_owed_fx_chain_until_rt(*c, nullptr, budget, until, out_of_time) && done;
        }
        const double d = ms_since(t0);
        shares.push_back(d);
        worst = std::max(worst, d);
        sum += d;
    }
    return n;
}

// A render's rest as the audio thread does it: the set-up owes the rest of
// every chain that ran (here all, filled all round) and holds every chain,
// each block pays its share until nothing is owed, the held chains do not
// run while the render waits, then the Play's rest ends the hold. The
// longest of these single blocks is the figure that matters.
void render_rest(benchmark::State& state, bool amp) {
    auto chains = heavy_session(amp);
    double longest = 0.0;
    double owe = 0.0;
    double play_rest = 0.0;
    double blocks = 0.0;
    double whole = 0.0;
    std::vector<double> shares;
    for (auto _ : state) {
        state.PauseTiming();
        play(chains, 3 * 48000 / kBlock + 1);
        state.ResumeTiming();
        auto t0 = kv::bench::thread_ms();
        for (Owned<FxChain>& c : chains) kv::audio::owe_fx_chain_rest_rt(*c);
        const double o = ms_since(t0);
        double worst = o;
        double sum = o;
        const std::size_t n = pay_in_blocks(chains, shares, worst, sum);
        t0 = kv::bench::thread_ms();
        for (Owned<FxChain>& c : chains) {
            (void)kv::audio::rest_fx_chain_rt(*c, nullptr);
            kv::audio::release_fx_chain_hold_rt(*c);
        }
        const double p = ms_since(t0);
        benchmark::ClobberMemory();
        worst = std::max(worst, p);
        sum += p;
        whole = std::max(whole, sum);
        longest = std::max(longest, worst);
        owe = std::max(owe, o);
        play_rest = std::max(play_rest, p);
        blocks = static_cast<double>(n);
    }
    std::sort(shares.begin(), shares.end());
    state.counters["longest_block_ms"] = longest;
    state.counters["median_share_ms"] = shares.empty() ? 0.0 : shares[shares.size() / 2];
    state.counters["owe_ms"] = owe;
    state.counters["play_rest_ms"] = play_rest;
    state.counters["owed_blocks"] = blocks;
    state.counters["whole_rest_ms"] = whole;
}

// The transport's stop after long playing: every chain owes the clear of
// its delay's and reverb's tails (lines written all round), each block pays
// its share until nothing is owed. "stop_ms": the stop's own work.
void BM_StopSixtyFourFilledChains(benchmark::State& state) {
    auto chains = heavy_session(false);
    double longest = 0.0;
    double stop = 0.0;
    double blocks = 0.0;
    double whole = 0.0;
    std::vector<double> shares;
    for (auto _ : state) {
        state.PauseTiming();
        play(chains, 3 * 48000 / kBlock + 1);
        state.ResumeTiming();
        const double t0 = kv::bench::thread_ms();
        for (Owned<FxChain>& c : chains) kv::audio::owe_fx_chain_tail_clear_rt(*c);
        const double o = ms_since(t0);
        double worst = o;
        double sum = o;
        blocks = static_cast<double>(pay_in_blocks(chains, shares, worst, sum));
        benchmark::ClobberMemory();
        longest = std::max(longest, worst);
        stop = std::max(stop, o);
        whole = std::max(whole, sum);
    }
    std::sort(shares.begin(), shares.end());
    state.counters["longest_block_ms"] = longest;
    state.counters["median_share_ms"] = shares.empty() ? 0.0 : shares[shares.size() / 2];
    state.counters["stop_ms"] = stop;
    state.counters["owed_blocks"] = blocks;
    state.counters["whole_clear_ms"] = whole;
}

void BM_RenderRestSixtyFourChains(benchmark::State& state) { render_rest(state, false); }
void BM_RenderRestSixtyFourAmpChains(benchmark::State& state) { render_rest(state, true); }

BENCHMARK(BM_RenderRestSixtyFourChains)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_RenderRestSixtyFourAmpChains)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_StopSixtyFourFilledChains)->Unit(benchmark::kMillisecond)->Iterations(6);

BENCHMARK(BM_RestSixtyFourChainsFilled)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_RestSixtyFourChainsAfterSetUp)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_RestSixtyFourAmpChainsFilled)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_RestSixtyFourAmpChainsAfterSetUp)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
