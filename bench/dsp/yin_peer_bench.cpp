// The YIN tracker beside libaubio's "yin" on the same 8 kHz stream (the
// decimated stream the tracker analyses at 48 kHz), window 512, hop 64.
// "ns_per_sample" is the cost per 8 kHz input sample; the ratio of the two
// figures is the tracker's cost relative to the peer.
#include <aubio/aubio.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/analysis/filter_banks.hpp"
#include "dsp/pitch/pitch_tracking.hpp"

namespace {

constexpr float kRate = 8000.0F;
constexpr std::size_t kHop = 64;
constexpr std::size_t kWindow = 512;

// Four seconds of a bass line at 8 kHz: harmonic tones moving every half
// second.
std::vector<float> stream() {
    const double notes[] = {41.2, 55.0, 73.4, 98.0, 82.4, 61.7, 49.0, 110.0};
    std::vector<float> v(static_cast<std::size_t>(4.0 * kRate));
    double phase = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        phase += notes[(i / static_cast<std::size_t>(0.5 * kRate)) % 8] / kRate;
        phase -= std::floor(phase);
        double x = 0.0;
        for (int h = 1; h <= 6; ++h) x += std::sin(2.0 * std::numbers::pi * h * phase) / h;
        v[i] = static_cast<float>(0.3 * x);
    }
    return v;
}

void set_counters(benchmark::State& state) {
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kHop * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_YinTracker(benchmark::State& state) {
    kv::dsp::DecimatedAnalyzer a = kv::dsp::new_decimated_analyzer(kRate);  // factor 1 at 8 kHz
    const std::vector<float> in = stream();
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kHop; ++i) kv::dsp::track_pitch_yin(a, in[(at + i) % in.size()], 0, kRate, false, false);
        at = (at + kHop) % in.size();
        benchmark::DoNotOptimize(a.tracker_outputs.data());
    }
    set_counters(state);
}
BENCHMARK(BM_YinTracker);

void BM_AubioYin(benchmark::State& state) {
    aubio_pitch_t* pitch = new_aubio_pitch("yin", kWindow, kHop, static_cast<uint_t>(kRate));
    fvec_t* hop = new_fvec(kHop);
    fvec_t* out = new_fvec(1);
    const std::vector<float> in = stream();
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kHop; ++i) hop->data[i] = in[(at + i) % in.size()];
        aubio_pitch_do(pitch, hop, out);
        at = (at + kHop) % in.size();
        benchmark::DoNotOptimize(out->data[0]);
    }
    set_counters(state);
    del_fvec(out);
    del_fvec(hop);
    del_aubio_pitch(pitch);
}
BENCHMARK(BM_AubioYin);

}  // namespace
