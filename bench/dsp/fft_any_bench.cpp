// The any-length complex transform against FFTW 3 at the same lengths (the
// spectrogram lengths 6144 = 3·2^11 and 7680 = 15·2^9, and the prime 4099,
// which takes the chirp-z path), forward and inverse, single precision, with
// the engine's power-of-two transform at 8192 points beside them.
//
// FFTW's yardstick is its measured plan (it times its candidates and keeps
// the fastest), planned outside the timed loop; "Fresh" plans forget the
// process's accumulated wisdom first, as a process that plans only this
// length would (run the binary with a filter of one length per process for
// plans made in a process that has planned nothing else). Estimate plans are
// shown beside. Both sides restore their input before every run, outside
// the timed region: ours transforms in place, and FFTW's input is rewritten
// too so that both start from the same cache state.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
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

void kv_any(benchmark::State& state, bool inverse) {
    const auto n = static_cast<std::size_t>(state.range(0));
    kv::dsp::FftAnyPlan plan = kv::dsp::new_fft_any_plan(n);
    const std::vector<float> xr = noise(n, 1), xi = noise(n, 2);
    std::vector<float> re(n), im(n);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(xr.begin(), xr.end(), re.begin());
        std::copy(xi.begin(), xi.end(), im.begin());
        state.ResumeTiming();
        kv::dsp::fft_any_transform(plan, re, im, inverse);
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
        benchmark::ClobberMemory();
    }
}

void BM_KvAnyForward(benchmark::State& state) { kv_any(state, false); }
void BM_KvAnyInverse(benchmark::State& state) { kv_any(state, true); }

void BM_KvPowerOfTwoForward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const kv::dsp::FftPlan plan = kv::dsp::new_fft_plan(n);
    const std::vector<float> xr = noise(n, 1), xi = noise(n, 2);
    std::vector<float> re(n), im(n);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(xr.begin(), xr.end(), re.begin());
        std::copy(xi.begin(), xi.end(), im.begin());
        state.ResumeTiming();
        kv::dsp::fft_transform(plan, re, im, false);
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
        benchmark::ClobberMemory();
    }
}

enum class Wisdom { kept, forgotten };

void fftw_any(benchmark::State& state, int sign, unsigned flags, Wisdom wisdom) {
    const auto n = static_cast<int>(state.range(0));
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    if (wisdom == Wisdom::forgotten) fftwf_forget_wisdom();
    // Planning first: a measured plan overwrites the arrays while it times.
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, sign, flags);
    const std::vector<float> a = noise(static_cast<std::size_t>(n), 1), b = noise(static_cast<std::size_t>(n), 2);
    std::vector<float> source(2 * static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < a.size(); ++i) {
        source[2 * i] = a[i];
        source[2 * i + 1] = b[i];
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), &in[0][0]);
        state.ResumeTiming();
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

void BM_FftwMeasuredForward(benchmark::State& state) { fftw_any(state, FFTW_FORWARD, FFTW_MEASURE, Wisdom::kept); }
void BM_FftwMeasuredInverse(benchmark::State& state) { fftw_any(state, FFTW_BACKWARD, FFTW_MEASURE, Wisdom::kept); }
void BM_FftwMeasuredFreshForward(benchmark::State& state) {
    fftw_any(state, FFTW_FORWARD, FFTW_MEASURE, Wisdom::forgotten);
}
void BM_FftwMeasuredFreshInverse(benchmark::State& state) {
    fftw_any(state, FFTW_BACKWARD, FFTW_MEASURE, Wisdom::forgotten);
}
void BM_FftwEstimateForward(benchmark::State& state) { fftw_any(state, FFTW_FORWARD, FFTW_ESTIMATE, Wisdom::kept); }

}  // namespace

BENCHMARK(BM_KvAnyForward)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_KvAnyInverse)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_FftwMeasuredForward)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_FftwMeasuredInverse)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_FftwMeasuredFreshForward)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_FftwMeasuredFreshInverse)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_FftwEstimateForward)->Arg(6144)->Arg(7680)->Arg(4099);
BENCHMARK(BM_KvPowerOfTwoForward)->Arg(8192);
