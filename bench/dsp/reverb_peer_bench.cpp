// The reverb kind's network against convolution with its own response:
// the reverb (preset 0 at its default settings) on stereo 128-frame blocks,
// and a uniformly partitioned overlap-save convolver (FFTW transforms of
// 256 points, 128-frame partitions, a frequency-domain delay line; written
// below as convolution engines build it) running the reverb's 2.5 s stereo
// impulse response on the same blocks. "rt_percent" is the CPU time per block as a percentage of
// the block's real-time budget (2.667 ms); the ratio of the two cases is
// the comparison.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/reverb/pro_reverb.hpp"

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;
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

// A uniformly partitioned overlap-save convolver as convolution engines
// build it: FFTW real transforms (measured plans) of 2B points, the
// response's partition spectra and a frequency-domain delay line of the
// input's spectra in split real/imaginary arrays aligned for vector loads,
// one forward transform per block, a complex multiply-add over all
// partitions per output channel that the compiler vectorises, and one
// inverse transform per output channel. Mono in, one output per response.
struct UniformConvolver {
  std::size_t block = 0;
  std::size_t bins = 0;        // B + 1
  std::size_t stride = 0;      // bins rounded up to 16 floats
  std::size_t partitions = 0;
  std::size_t head = 0;        // delay-line slot of the newest input spectrum
  float* time = nullptr;       // 2B
  fftwf_complex* spec = nullptr;  // B + 1
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  std::vector<float*> resp_re, resp_im;  // per output: partitions · stride
  float* fdl_re = nullptr;               // partitions · stride
  float* fdl_im = nullptr;
  std::vector<float*> acc_re, acc_im;    // per output: stride
  std::vector<float> history;  // the last 2B input samples
};

float* aligned_zeros(std::size_t n) {
  float* p = fftwf_alloc_real(n);
  std::fill_n(p, n, 0.0F);
  return p;
}

UniformConvolver new_uniform_convolver(std::size_t block, const std::vector<std::vector<float>>& responses) {
  UniformConvolver c;
  c.block = block;
  c.bins = block + 1;
  c.stride = (c.bins + 15) / 16 * 16;
  c.partitions = (responses.front().size() + block - 1) / block;
  const std::size_t n = 2 * block;
  c.time = aligned_zeros(n);
  c.spec = fftwf_alloc_complex(c.bins);
  c.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), c.time, c.spec, FFTW_MEASURE);
  c.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), c.spec, c.time, FFTW_MEASURE);
  for (const std::vector<float>& ir : responses) {
    float* re = aligned_zeros(c.partitions * c.stride);
    float* im = aligned_zeros(c.partitions * c.stride);
    for (std::size_t p = 0; p < c.partitions; ++p) {
      // Partition p in the first half, zeros after; scaled by 1/2B so the
      // unnormalised inverse gives the convolution itself.
      std::fill_n(c.time, n, 0.0F);
      for (std::size_t i = 0; i < block && p * block + i < ir.size(); ++i) {
        c.time[i] = ir[p * block + i] / static_cast<float>(n);
      }
      fftwf_execute(c.forward);
      for (std::size_t k = 0; k < c.bins; ++k) {
        re[p * c.stride + k] = c.spec[k][0];
        im[p * c.stride + k] = c.spec[k][1];
      }
    }
    c.resp_re.push_back(re);
    c.resp_im.push_back(im);
  }
  c.fdl_re = aligned_zeros(c.partitions * c.stride);
  c.fdl_im = aligned_zeros(c.partitions * c.stride);
  for (std::size_t r = 0; r < responses.size(); ++r) {
    c.acc_re.push_back(aligned_zeros(c.stride));
    c.acc_im.push_back(aligned_zeros(c.stride));
  }
  c.history.assign(n, 0.0F);
  return c;
}

void free_uniform_convolver(UniformConvolver& c) {
  fftwf_destroy_plan(c.forward);
  fftwf_destroy_plan(c.inverse);
  for (float* p : c.resp_re) fftwf_free(p);
  for (float* p : c.resp_im) fftwf_free(p);
  for (float* p : c.acc_re) fftwf_free(p);
  for (float* p : c.acc_im) fftwf_free(p);
  for (float* p : {c.time, c.fdl_re, c.fdl_im}) fftwf_free(p);
  fftwf_free(c.spec);
}

// acc += x · h over one partition's bins, split complex; count is a
// multiple of 16 and the arrays are aligned. AVX2 with FMA where the
// processor has them (the release build targets baseline x86-64), as
// convolution engines dispatch.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void multiply_add_avx2(std::size_t count, const float* xr, const float* xi,
                                                           const float* hr, const float* hi, float* ar, float* ai) {
  for (std::size_t k = 0; k < count; k += 8) {
    const __m256 vxr = _mm256_load_ps(xr + k);
    const __m256 vxi = _mm256_load_ps(xi + k);
    const __m256 vhr = _mm256_load_ps(hr + k);
    const __m256 vhi = _mm256_load_ps(hi + k);
    _mm256_store_ps(ar + k, _mm256_fmadd_ps(vxr, vhr, _mm256_fnmadd_ps(vxi, vhi, _mm256_load_ps(ar + k))));
    _mm256_store_ps(ai + k, _mm256_fmadd_ps(vxr, vhi, _mm256_fmadd_ps(vxi, vhr, _mm256_load_ps(ai + k))));
  }
}
const bool kPeerHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#endif

void multiply_add(std::size_t count, const float* __restrict xr, const float* __restrict xi,
                  const float* __restrict hr, const float* __restrict hi, float* __restrict ar,
                  float* __restrict ai) {
#if defined(__x86_64__)
  if (kPeerHasAvx2) {
    multiply_add_avx2(count, xr, xi, hr, hi, ar, ai);
    return;
  }
#endif
  for (std::size_t k = 0; k < count; ++k) {
    ar[k] += xr[k] * hr[k] - xi[k] * hi[k];
    ai[k] += xr[k] * hi[k] + xi[k] * hr[k];
  }
}

// One block of B input samples in, one block per response out.
void process_uniform_convolver(UniformConvolver& c, const float* in, const std::vector<float*>& outs) {
  const std::size_t b = c.block;
  std::copy_n(c.history.data() + b, b, c.history.data());
  std::copy_n(in, b, c.history.data() + b);
  std::copy_n(c.history.data(), 2 * b, c.time);
  fftwf_execute(c.forward);
  c.head = c.head == 0 ? c.partitions - 1 : c.head - 1;
  float* nr = c.fdl_re + c.head * c.stride;
  float* ni = c.fdl_im + c.head * c.stride;
  for (std::size_t k = 0; k < c.bins; ++k) {
    nr[k] = c.spec[k][0];
    ni[k] = c.spec[k][1];
  }
  for (std::size_t r = 0; r < outs.size(); ++r) {
    std::fill_n(c.acc_re[r], c.stride, 0.0F);
    std::fill_n(c.acc_im[r], c.stride, 0.0F);
  }
  // Partition p meets the input spectrum of p blocks ago: slots head..P-1
  // hold partitions 0..P-1-head, slots 0..head-1 the rest (no modulo per
  // partition). Each input spectrum is read once for every output.
  const std::size_t first_run = c.partitions - c.head;
  for (std::size_t p = 0; p < c.partitions; ++p) {
    const std::size_t slot = p < first_run ? c.head + p : p - first_run;
    for (std::size_t r = 0; r < outs.size(); ++r) {
      multiply_add(c.stride, c.fdl_re + slot * c.stride, c.fdl_im + slot * c.stride,
                   c.resp_re[r] + p * c.stride, c.resp_im[r] + p * c.stride, c.acc_re[r], c.acc_im[r]);
    }
  }
  for (std::size_t r = 0; r < outs.size(); ++r) {
    for (std::size_t k = 0; k < c.bins; ++k) {
      c.spec[k][0] = c.acc_re[r][k];
      c.spec[k][1] = c.acc_im[r][k];
    }
    fftwf_execute(c.inverse);
    std::copy_n(c.time + b, b, outs[r]);
  }
}

// The convolver's first blocks against the direct sum; a benchmark of a
// wrong convolver would compare nothing.
bool uniform_convolver_is_right(std::size_t block, const std::vector<std::vector<float>>& responses) {
  UniformConvolver c = new_uniform_convolver(block, responses);
  const std::size_t blocks = 6;
  const std::vector<float> x = noise(3);
  std::vector<std::vector<float>> got(responses.size(), std::vector<float>(blocks * block));
  for (std::size_t k = 0; k < blocks; ++k) {
    std::vector<float*> outs;
    for (auto& g : got) outs.push_back(g.data() + k * block);
    process_uniform_convolver(c, x.data() + k * block, outs);
  }
  free_uniform_convolver(c);
  for (std::size_t r = 0; r < responses.size(); ++r) {
    for (std::size_t t = 0; t < blocks * block; ++t) {
      double want = 0.0;
      for (std::size_t j = 0; j <= t && j < responses[r].size(); ++j) want += double(responses[r][j]) * x[t - j];
      if (std::abs(want - got[r][t]) > 1e-4 * (1.0 + std::abs(want))) return false;
    }
  }
  return true;
}

// The reverb's 2.5 s stereo response (mono in) through the convolver above:
// 128-frame partitions, 938 of them, as the blocks the network runs on.
void BM_ReverbResponseConvolution(benchmark::State& state) {
  kv::dsp::ProReverb r = reverb();
  std::vector<std::vector<float>> responses(2, std::vector<float>(kResponse));
  for (std::size_t i = 0; i < kResponse; ++i) {
    const kv::dsp::ReverbStereo y = kv::dsp::process_reverb_sample(r, i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0);
    responses[0][i] = static_cast<float>(y.left);
    responses[1][i] = static_cast<float>(y.right);
  }
  if (!uniform_convolver_is_right(kFrames, responses)) {
    state.SkipWithError("the peer convolver does not match the direct convolution");
    return;
  }
  UniformConvolver c = new_uniform_convolver(kFrames, responses);
  std::vector<float> out_l(kFrames), out_r(kFrames), mono(kFrames);
  const std::vector<float*> outs{out_l.data(), out_r.data()};
  const auto a = noise(1);
  const auto b = noise(2);
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) mono[i] = (a[at + i] + b[at + i]) / 2.0F;
    process_uniform_convolver(c, mono.data(), outs);
    benchmark::DoNotOptimize(out_l.data());
    benchmark::DoNotOptimize(out_r.data());
    at = (at + kFrames) % a.size();
  }
  state.counters["partitions"] = static_cast<double>(c.partitions);
  free_uniform_convolver(c);
  set_counters(state);
}

BENCHMARK(BM_ReverbNetwork);
BENCHMARK(BM_ReverbResponseConvolution);

}  // namespace
