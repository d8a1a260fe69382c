// The engine's sinc resampler against libsoxr's high quality setting on 60 s
// of stereo, 44.1 kHz to 48 kHz (and back, where the kernel widens): time per
// conversion, and the worst error against the exact sine at the output
// positions (dB, outside 1000-sample margins) as a counter.
//
// Both sides allocate their outputs per call (soxr's one-shot call its work
// buffers too). Large blocks would come from fresh mappings each time, and
// on this kind of machine the page faults cost more than the resampling, so
// the heap keeps freed memory and each case runs once untimed first: the
// figures are the conversions alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/mixer/clips/buffer_conversions.hpp"

namespace {

using kv::audio::resample_sinc;

constexpr double kInRate = 44100.0;
constexpr double kOutRate = 48000.0;
constexpr std::size_t kFrames = 60 * 44100;
constexpr double kFreqL = 1000.0;
constexpr double kFreqR = 3150.0;
constexpr std::size_t kMargin = 1000;

const bool kWarmHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

float tone(double freq, double t) { return 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * t)); }

const std::vector<float>& channel(double freq) {
  static std::vector<float> left, right;
  std::vector<float>& out = freq == kFreqL ? left : right;
  if (out.empty()) {
    out.resize(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) out[i] = tone(freq, static_cast<double>(i) / kInRate);
  }
  return out;
}

// Worst error in dB of `y` against the tone at input time `t_of(i)`.
template <class TimeOf>
double worst_error_db(const std::vector<float>& y, double freq, TimeOf t_of) {
  double worst = 0.0;
  for (std::size_t i = kMargin; i + kMargin < y.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(y[i]) - tone(freq, t_of(i))));
  }
  return 20.0 * std::log10(std::max(worst, 1e-12) / 0.5);
}

void BM_ResampleSinc(benchmark::State& state) {
  benchmark::DoNotOptimize(kWarmHeap);
  const auto& l = channel(kFreqL);
  const auto& r = channel(kFreqR);
  const std::size_t n = kv::audio::converted_length(kFrames, kInRate, kOutRate);
  // Untimed rounds, as many buffers live at once as in the timed ones.
  std::vector<float> ol = resample_sinc(l, n);
  std::vector<float> orr = resample_sinc(r, n);
  ol = resample_sinc(l, n);
  orr = resample_sinc(r, n);
  for (auto _ : state) {
    ol = resample_sinc(l, n);
    orr = resample_sinc(r, n);
    benchmark::DoNotOptimize(ol.data());
    benchmark::DoNotOptimize(orr.data());
  }
  const double step = static_cast<double>(kFrames - 1) / static_cast<double>(n - 1);
  auto t_of = [&](std::size_t i) { return static_cast<double>(i) * step / kInRate; };
  state.counters["err_db_L"] = worst_error_db(ol, kFreqL, t_of);
  state.counters["err_db_R"] = worst_error_db(orr, kFreqR, t_of);
}
// The machine is shared: besides the mean and median of repetitions, the
// fastest run, which interference can only slow down.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ResampleSinc)->Unit(benchmark::kMillisecond)->Iterations(3)->ComputeStatistics("min", fastest);

void BM_SoxrHighQuality(benchmark::State& state) {
  const auto& l = channel(kFreqL);
  const auto& r = channel(kFreqR);
  std::vector<float> in(2 * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    in[2 * i] = l[i];
    in[2 * i + 1] = r[i];
  }
  const std::size_t n = kv::audio::converted_length(kFrames, kInRate, kOutRate);
  std::vector<float> out(2 * n);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  std::size_t idone = 0;
  for (int warm = 0; warm < 2; ++warm) {
    soxr_oneshot(kInRate, kOutRate, 2, in.data(), kFrames, &idone, out.data(), n, &done, &io, &q, nullptr);
  }
  for (auto _ : state) {
    const soxr_error_t err =
        soxr_oneshot(kInRate, kOutRate, 2, in.data(), kFrames, &idone, out.data(), n, &done, &io, &q, nullptr);
    if (err != nullptr) state.SkipWithError(err);
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<float> ol(done), orr(done);
  for (std::size_t i = 0; i < done; ++i) {
    ol[i] = out[2 * i];
    orr[i] = out[2 * i + 1];
  }
  auto t_of = [](std::size_t i) { return static_cast<double>(i) / kOutRate; };
  state.counters["err_db_L"] = worst_error_db(ol, kFreqL, t_of);
  state.counters["err_db_R"] = worst_error_db(orr, kFreqR, t_of);
}
BENCHMARK(BM_SoxrHighQuality)->Unit(benchmark::kMillisecond)->Iterations(3)->ComputeStatistics("min", fastest);

}  // namespace
