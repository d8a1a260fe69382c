// The any-length complex transform against FFTW's estimate plans at the
// same lengths (the spectrogram lengths 6144 = 3·2^11 and 7680 = 15·2^9, and
// a prime, which takes the chirp-z path), with the engine's power-of-two
// transform at 8192 points beside them.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include "dsp/fft/fft.hpp"
#include "dsp/fft/fft_any.hpp"

namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0F, 1.0F);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

void BM_KvAnyForward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    kv::dsp::FftAnyPlan plan = kv::dsp::new_fft_any_plan(n);
    std::vector<float> re = noise(n, 1), im = noise(n, 2);
    for (auto _ : state) {
        kv::dsp::fft_any_transform(plan, re, im, false);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

void BM_KvAnyInverse(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    kv::dsp::FftAnyPlan plan = kv::dsp::new_fft_any_plan(n);
    std::vector<float> re = noise(n, 1), im = noise(n, 2);
    for (auto _ : state) {
        kv::dsp::fft_any_transform(plan, re, im, true);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

void BM_KvPowerOfTwoForward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const kv::dsp::FftPlan plan = kv::dsp::new_fft_plan(n);
    std::vector<float> re = noise(n, 1), im = noise(n, 2);
    for (auto _ : state) {
        kv::dsp::fft_transform(plan, re, im, false);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

void BM_FftwEstimateForward(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    const std::vector<float> a = noise(static_cast<std::size_t>(n), 1), b = noise(static_cast<std::size_t>(n), 2);
    for (int i = 0; i < n; ++i) {
        in[i][0] = a[static_cast<std::size_t>(i)];
        in[i][1] = b[static_cast<std::size_t>(i)];
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

}  // namespace

BENCHMARK(BM_KvAnyForward)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_KvAnyInverse)->Arg(6144)->Arg(7680);
BENCHMARK(BM_FftwEstimateForward)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_KvPowerOfTwoForward)->Arg(8192);
