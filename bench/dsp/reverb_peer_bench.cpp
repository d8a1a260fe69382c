// The reverb kind's network against convolution with its own response:
// the reverb (preset 0 at its default settings) on stereo 128-frame blocks,
// and a uniformly partitioned FFT convolution (FFTW, 256-point transforms,
// 128-frame partitions) of the reverb's 2.5 s stereo impulse response on
// the same blocks. "rt_percent" is the CPU time per block as a percentage of
// the block's real-time budget (2.667 ms); the ratio of the two cases is
// the comparison.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <random>
#include <vector>

#include "dsp/reverb/pro_reverb.hpp"

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;
constexpr std::size_t kFft = 2 * kFrames;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kResponse = 120000;  // 2.5 s

void set_counters(benchmark::State& state) {
  state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<float> noise(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5F, 0.5F);
  std::vector<float> v(kFrames * 64);
  for (float& x : v) x = d(rng);
  return v;
}

kv::dsp::ProReverb reverb() {
  kv::dsp::ProReverb r = kv::dsp::new_pro_reverb(kRate);
  kv::dsp::ProReverbParams p;
  p.mix = 1.0;
  kv::dsp::set_pro_reverb_params(r, p);
  return r;
}

void BM_ReverbNetwork(benchmark::State& state) {
  kv::dsp::ProReverb r = reverb();
  const auto a = noise(1);
  const auto b = noise(2);
  std::size_t at = 0;
  double acc = 0.0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      const kv::dsp::ReverbStereo y = kv::dsp::process_reverb_sample(r, a[at + i], b[at + i]);
      acc += y.left + y.right;
    }
    at = (at + kFrames) % a.size();
  }
  benchmark::DoNotOptimize(acc);
  set_counters(state);
}

// Uniformly partitioned overlap-save convolution of the reverb's mono-in,
// stereo-out response: one forward transform of the input per block, a
// frequency-domain delay line of partition spectra, two inverse transforms.
void BM_ReverbResponseConvolution(benchmark::State& state) {
  kv::dsp::ProReverb r = reverb();
  std::vector<float> ir_l(kResponse), ir_r(kResponse);
  for (std::size_t i = 0; i < kResponse; ++i) {
    const kv::dsp::ReverbStereo y = kv::dsp::process_reverb_sample(r, i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0);
    ir_l[i] = static_cast<float>(y.left);
    ir_r[i] = static_cast<float>(y.right);
  }
  const std::size_t parts = (kResponse + kFrames - 1) / kFrames;
  using C = std::complex<float>;
  float* time = fftwf_alloc_real(kFft);
  auto* spec = reinterpret_cast<C*>(fftwf_alloc_complex(kBins));
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(static_cast<int>(kFft), time, reinterpret_cast<fftwf_complex*>(spec),
                                             FFTW_MEASURE);
  fftwf_plan inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(kFft), reinterpret_cast<fftwf_complex*>(spec), time,
                                             FFTW_MEASURE);
  std::vector<C> h_l(parts * kBins), h_r(parts * kBins);
  for (std::size_t p = 0; p < parts; ++p) {
    for (auto [ir, h] : {std::pair{&ir_l, &h_l}, std::pair{&ir_r, &h_r}}) {
      std::fill_n(time, kFft, 0.0F);
      for (std::size_t i = 0; i < kFrames && p * kFrames + i < kResponse; ++i) {
        time[i] = (*ir)[p * kFrames + i] / static_cast<float>(kFft);
      }
      fftwf_execute(forward);
      std::copy_n(spec, kBins, h->data() + p * kBins);
    }
  }
  std::vector<C> fdl(parts * kBins);
  std::vector<C> acc(kBins);
  std::vector<float> history(kFft, 0.0F);
  std::vector<float> out_l(kFrames), out_r(kFrames);
  const auto a = noise(1);
  const auto b = noise(2);
  std::size_t at = 0;
  std::size_t head = 0;
  for (auto _ : state) {
    std::copy_n(history.data() + kFrames, kFrames, history.data());
    for (std::size_t i = 0; i < kFrames; ++i) history[kFrames + i] = (a[at + i] + b[at + i]) / 2.0F;
    std::copy_n(history.data(), kFft, time);
    fftwf_execute(forward);
    head = head == 0 ? parts - 1 : head - 1;
    std::copy_n(spec, kBins, fdl.data() + head * kBins);
    for (auto [h, out] : {std::pair{&h_l, &out_l}, std::pair{&h_r, &out_r}}) {
      std::fill(acc.begin(), acc.end(), C{});
      for (std::size_t p = 0; p < parts; ++p) {
        const C* x = fdl.data() + ((head + p) % parts) * kBins;
        const C* hp = h->data() + p * kBins;
        for (std::size_t k = 0; k < kBins; ++k) acc[k] += x[k] * hp[k];
      }
      std::copy(acc.begin(), acc.end(), spec);
      fftwf_execute(inverse);
      std::copy_n(time + kFrames, kFrames, out->data());
    }
    benchmark::DoNotOptimize(out_l.data());
    benchmark::DoNotOptimize(out_r.data());
    at = (at + kFrames) % a.size();
  }
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(time);
  fftwf_free(spec);
  set_counters(state);
}

BENCHMARK(BM_ReverbNetwork);
BENCHMARK(BM_ReverbResponseConvolution);

}  // namespace
