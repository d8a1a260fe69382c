// Our plans (radix-4 with FMA by default, the radix-2 paths beside) against
// FFTW 3 plans, complex and real forward transforms, single precision:
// estimate-mode plans and measured plans (FFTW times its candidates and
// keeps the fastest; planned once, outside the timed loop). The measured
// plans are the fair yardstick: "Measured" is planned in this process with
// the wisdom it has gathered from the lengths before, "MeasuredFresh"
// forgets that wisdom first, as a process planning only this length would
// (run the binary with a filter of one length per process for plans made in
// a process that has planned nothing else). FFTW is linked into this
// benchmark only.
//
// Input handling is the same on both sides of a complex comparison: every
// run first copies 2n floats of input into the transform's arrays (ours
// transform in place; FFTW's are rewritten likewise), and the copy is timed.
#include "dsp/fft/fft.hpp"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Bytes from re's offset within a 4 KiB page to im's, the nearer way round.
// Near 0 the arrays sit at the same page offset, which costs the transform
// much from 8,192 points on (BM_KvComplexForwardPlaced); separately
// allocated vectors land there in some runs and not in others, so each
// figure carries it.
double page_offset_apart(const float* re, const float* im) {
    const std::uintptr_t apart =
        (reinterpret_cast<std::uintptr_t>(im) - reinterpret_cast<std::uintptr_t>(re)) % 4096;
    return static_cast<double>(std::min<std::uintptr_t>(apart, 4096 - apart));
}

// The transform is in place, so each run first restores the input; the copy
// is timed, as FFTW's below.
void BM_KvComplexForward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const kv::dsp::FftPlan plan = kv::dsp::new_fft_plan(n);
    const std::vector<float> xr = noise(n, 1), xi = noise(n, 2);
    std::vector<float> re(n), im(n);
    for (auto _ : state) {
        std::copy(xr.begin(), xr.end(), re.begin());
        std::copy(xi.begin(), xi.end(), im.begin());
        kv::dsp::fft_transform(plan, re, im, false);
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
        benchmark::ClobberMemory();
    }
    state.counters["page_apart"] = page_offset_apart(re.data(), im.data());
}

// The same transform with re and im in one buffer, im starting `gap` floats
// after re ends. With no gap the two arrays lie at the same offset within a
// 4 KiB page from 1,024 points on (n floats is a multiple of 4 KiB), so each
// stage's paired loads and stores of re[i] and im[i] alias in the
// processor's load/store tracking and compete for the same cache sets;
// separately allocated vectors often land this way too. Comparing gap 0
// with gap 64 shows how much of a figure is the arrays' placement rather
// than the transform. From 8,192 points on the first pass's eight rows are
// 4 KiB apart too, so each of its blocks reads and rewrites sixteen rows
// (eight of re, eight of im) at one page offset, more lines than one
// first-level cache set holds: with no gap the whole transform takes about
// 1.5 times as long there, most of it in that pass.
void BM_KvComplexForwardPlaced(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto gap = static_cast<std::size_t>(state.range(1));
    const kv::dsp::FftPlan plan = kv::dsp::new_fft_plan(n);
    const std::vector<float> xr = noise(n, 1), xi = noise(n, 2);
    std::vector<float> buffer(2 * n + gap);
    const std::span<float> re(buffer.data(), n);
    const std::span<float> im(buffer.data() + n + gap, n);
    for (auto _ : state) {
        std::copy(xr.begin(), xr.end(), re.begin());
        std::copy(xi.begin(), xi.end(), im.begin());
        kv::dsp::fft_transform(plan, re, im, false);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}

// Real input through the complex transform: fill real parts, zero the
// imaginary ones, transform (as the callers whose results are fixed do).
void BM_KvRealForward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const kv::dsp::FftPlan plan = kv::dsp::new_fft_plan(n);
    const std::vector<float> x = noise(n, 3);
    std::vector<float> re(n), im(n);
    for (auto _ : state) {
        std::copy(x.begin(), x.end(), re.begin());
        std::fill(im.begin(), im.end(), 0.0f);
        kv::dsp::fft_transform(plan, re, im, false);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

// Real input through the real-input plan: n samples to n/2 + 1 bins. The
// samples are read, not overwritten, so nothing is restored per run.
void BM_KvRealPlanForward(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const kv::dsp::FftRealPlan plan = kv::dsp::new_fft_real_plan(n);
    const std::vector<float> x = noise(n, 3);
    std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
    for (auto _ : state) {
        kv::dsp::fft_real_forward(plan, x, re, im);
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(im.data());
        benchmark::ClobberMemory();
    }
}

// One instruction path of our transform; skipped (with a note) where the
// processor lacks it.
void complex_forward_on_path(benchmark::State& state, kv::dsp::detail::FftPath path) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const kv::dsp::FftPlan plan = kv::dsp::new_fft_plan(n);
    const std::vector<float> xr = noise(n, 1), xi = noise(n, 2);
    std::vector<float> re(n), im(n);
    for (auto _ : state) {
        std::copy(xr.begin(), xr.end(), re.begin());
        std::copy(xi.begin(), xi.end(), im.begin());
        if (!kv::dsp::detail::fft_transform_on_path(plan, re, im, false, path)) {
            state.SkipWithError("this processor lacks the path");
            break;
        }
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

void BM_KvComplexForwardAvx2(benchmark::State& state) {
    complex_forward_on_path(state, kv::dsp::detail::FftPath::avx2);
}
void BM_KvComplexForwardAvx512(benchmark::State& state) {
    complex_forward_on_path(state, kv::dsp::detail::FftPath::avx512);
}
void BM_KvComplexForwardRadix4(benchmark::State& state) {
    complex_forward_on_path(state, kv::dsp::detail::FftPath::radix4);
}
void BM_KvComplexForwardScalar(benchmark::State& state) {
    complex_forward_on_path(state, kv::dsp::detail::FftPath::scalar);
}

enum class Wisdom { kept, forgotten };

void fftw_complex_forward(benchmark::State& state, unsigned flags, Wisdom wisdom) {
    const auto n = static_cast<int>(state.range(0));
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    if (wisdom == Wisdom::forgotten) fftwf_forget_wisdom();
    // Planning first: a measured plan overwrites the arrays while it times.
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
    const std::vector<float> a = noise(n, 1), b = noise(n, 2);
    std::vector<float> source(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        source[2 * i] = a[i];
        source[2 * i + 1] = b[i];
    }
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), &in[0][0]);
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

void BM_FftwComplexForward(benchmark::State& state) {
    fftw_complex_forward(state, FFTW_ESTIMATE, Wisdom::kept);
}
void BM_FftwComplexForwardMeasured(benchmark::State& state) {
    fftw_complex_forward(state, FFTW_MEASURE, Wisdom::kept);
}
void BM_FftwComplexForwardMeasuredFresh(benchmark::State& state) {
    fftw_complex_forward(state, FFTW_MEASURE, Wisdom::forgotten);
}

void fftw_real_forward(benchmark::State& state, unsigned flags) {
    const auto n = static_cast<int>(state.range(0));
    auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    // Planning first: a measured plan overwrites the arrays while it times.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, flags);
    const std::vector<float> a = noise(n, 3);
    std::copy(a.begin(), a.end(), in);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

void BM_FftwRealForward(benchmark::State& state) { fftw_real_forward(state, FFTW_ESTIMATE); }
void BM_FftwRealForwardMeasured(benchmark::State& state) { fftw_real_forward(state, FFTW_MEASURE); }

// The machine is shared: besides the mean and median of repetitions, the
// fastest run, which interference can only slow down.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_KvComplexForward)->RangeMultiplier(2)->Range(64, 16384);
BENCHMARK(BM_KvComplexForwardPlaced)->ArgsProduct({{1024, 4096, 8192, 16384}, {0, 64}});
BENCHMARK(BM_FftwComplexForward)->RangeMultiplier(2)->Range(64, 16384);
BENCHMARK(BM_FftwComplexForwardMeasured)->RangeMultiplier(2)->Range(64, 16384);
BENCHMARK(BM_FftwComplexForwardMeasuredFresh)->RangeMultiplier(2)->Range(64, 16384);
BENCHMARK(BM_KvRealForward)->RangeMultiplier(2)->Range(64, 16384)->ComputeStatistics("min", fastest);
BENCHMARK(BM_KvRealPlanForward)->RangeMultiplier(2)->Range(64, 16384)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FftwRealForward)->RangeMultiplier(2)->Range(64, 16384)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FftwRealForwardMeasured)->RangeMultiplier(2)->Range(64, 16384)->ComputeStatistics("min", fastest);
BENCHMARK(BM_KvComplexForwardAvx2)->RangeMultiplier(2)->Range(64, 16384);
BENCHMARK(BM_KvComplexForwardAvx512)->RangeMultiplier(2)->Range(64, 16384);
BENCHMARK(BM_KvComplexForwardRadix4)->RangeMultiplier(2)->Range(64, 16384);
BENCHMARK(BM_KvComplexForwardScalar)->RangeMultiplier(4)->Range(256, 16384);
