// Per-sample cost of the render-path kernels, reported per stereo sample
// (items = samples): the saturator (curve at twice the rate), the
// maximizer, a 2x up + down half-band pair and the loudness meter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/dynamics/maximizer.hpp"
#include "dsp/loudness/loudness_meter.hpp"
#include "dsp/oversample/halfband.hpp"
#include "dsp/saturation/saturator.hpp"

namespace {

// Times four signal-processing kernels by replaying a 512-sample sine block through them. Input
// and kernel state are built before the timed loop, so setup is not measured and the state carries
// over from one pass to the next. Results end in DoNotOptimize, because the compiler could
// otherwise drop work whose output is unused.
constexpr std::size_t kBlock = 512;

std::vector<float> signal(float amp) {
    std::vector<float> v(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        // The block holds 441 * 512 / 48000 = 4.704 cycles, not a whole number, so a replay jumps
        // from about -0.94 * amp back to 0 where the block wraps.
        v[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * 441.0 * i / 48000.0));
    }
    return v;
}

void BM_Saturator(benchmark::State& state) {
    kv::dsp::Saturator sat = kv::dsp::new_saturator(48000.0f);
    // The benchmark argument lands in the fourth field, narrowed to eight bits. The fields are
    // positional, so their order here must match the struct.
    const kv::dsp::SaturatorParams p{0.6f, 9000.0f, 0.8f, static_cast<std::uint8_t>(state.range(0)), 1};
    const std::vector<float> x = signal(0.7f);
    for (auto _ : state) {
        float acc = 0.0f;
        for (std::size_t i = 0; i < kBlock; ++i) {
            // Right is the inverted left, so the input's mono sum is zero.
            const kv::dsp::StereoSample y = kv::dsp::process_saturator_sample(sat, x[i], -x[i], p, 48000.0f);
            acc += y.left + y.right;
        }
        benchmark::DoNotOptimize(acc);
    }
    // Counts stereo pairs, not channel values: 1000 iterations give 512000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_Maximizer(benchmark::State& state) {
    kv::dsp::Maximizer m;
    const kv::dsp::MaximizerParams p{-1.0f, 0.05f, 9.0f, 1.0f, 1};
    const std::vector<float> x = signal(0.8f);
    for (auto _ : state) {
        float acc = 0.0f;
        for (std::size_t i = 0; i < kBlock; ++i) {
            const kv::dsp::StereoSample y = kv::dsp::soft_limit_sample(m, x[i], -x[i], p, 48000.0f);
            acc += y.left + y.right;
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

// One channel through a 2x up stage and back down, one sample per call as the
// master limiter feeds it.
void BM_HalfbandUpDown(benchmark::State& state) {
    const std::vector<float> taps = kv::dsp::design_halfband_fir();
    kv::dsp::Upsampler2x up = kv::dsp::new_oversampler_2x(taps);
    kv::dsp::Downsampler2x down = kv::dsp::new_downsampler_2x(taps);
    const std::vector<float> x = signal(0.5f);
    for (auto _ : state) {
        float acc = 0.0f;
        for (std::size_t i = 0; i < kBlock; ++i) {
            float hi[2];
            float lo[1];
            // One input sample becomes two at the doubled rate, and both go down together to give
            // one back, hence the sizes of hi and lo.
            kv::dsp::oversample_up_2x(up, std::span(&x[i], 1), 1, hi);
            kv::dsp::oversample_down_2x(down, hi, 2, lo);
            acc += lo[0];
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void BM_LoudnessMeter(benchmark::State& state) {
    kv::dsp::LoudnessMeter meter;
    const std::vector<float> x = signal(0.5f);
    for (auto _ : state) {
        // The meter takes the whole block in one call, with the same signal as both channels.
        benchmark::DoNotOptimize(kv::dsp::measure_block_loudness(meter, x, x, kBlock, 48000.0f));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

}  // namespace

BENCHMARK(BM_Saturator)->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(BM_Maximizer);
BENCHMARK(BM_HalfbandUpDown);
BENCHMARK(BM_LoudnessMeter);
