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
#include "dsp/amp/nam_model.hpp"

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

std::vector<float> seeded_weights(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.2f, 0.2f);
    std::vector<float> w(n);
    for (float& v : w) v = d(rng);
    return w;
}

// A neural model in amp A at the stream rate (no resampling), with a
// full-length stereo cabinet, as the guitar kind runs it.
void run_model(benchmark::State& state, std::unique_ptr<kv::dsp::NamModel> model) {
    if (!model) {
        state.SkipWithError("model not built");
        return;
    }
    kv::dsp::GuitarState g = kv::dsp::new_guitar_state(static_cast<float>(kRate));
    load_cabinets(g);
    kv::dsp::install_nam_model_rt(g, model, 0);
    kv::dsp::GuitarParams p;
    p.on = 1;
    std::size_t n = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i, ++n) {
            const float x = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 196.0f * static_cast<float>(n % 48000) / 48000.0f);
            const auto y = kv::dsp::process_guitar_rig_sample(g, p, x, x, 48000.0f);
            benchmark::DoNotOptimize(y);
        }
    }
    set_counters(state);
}

void BM_GuitarKindLstm(benchmark::State& state) {
    const auto h = static_cast<std::uint64_t>(state.range(0));
    const kv::dsp::RecurrentConfig c{.input_size = 1, .hidden_size = h, .num_layers = 1, .skip = 0.0f};
    auto net = kv::dsp::build_lstm_model(c, seeded_weights(*kv::dsp::lstm_weight_count(c), 5));
    run_model(state, net ? kv::dsp::new_nam_model(std::move(*net), 48000.0f, -18.0f) : nullptr);
}
BENCHMARK(BM_GuitarKindLstm)->Arg(16)->Arg(40);

// Two layer arrays of ten layers (dilations 1..512), channels 16 then 8,
// kernel 3, as the common convolutional amp captures are built.
void BM_GuitarKindWaveNet(benchmark::State& state) {
    kv::dsp::WaveNetConfig c;
    const std::vector<std::uint64_t> dil{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
    kv::dsp::LayerArrayConfig a;
    a.dilations = dil;
    a.kernel_sizes.assign(dil.size(), 3);
    a.input_size = 1;
    a.condition_size = 1;
    a.channels = a.bottleneck = 16;
    a.head_size = 8;
    kv::dsp::LayerArrayConfig b = a;
    b.input_size = 16;
    b.channels = b.bottleneck = 8;
    b.head_size = 1;
    b.head_bias = true;
    c.layer_arrays = {a, b};
    auto net = kv::dsp::build_wavenet_model(c, seeded_weights(*kv::dsp::wavenet_weight_count(c), 9));
    run_model(state, net ? kv::dsp::new_nam_model(std::move(*net), 48000.0f, -18.0f) : nullptr);
}
BENCHMARK(BM_GuitarKindWaveNet);

}  // namespace
