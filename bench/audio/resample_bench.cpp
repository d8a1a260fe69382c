// The engine's sinc resampler against libsoxr's high quality setting on 60 s
// of stereo, 44.1 kHz to 48 kHz (and back, where the kernel widens): time per
// conversion, and the worst error against the exact sine at the output
// positions (dB, outside 1000-sample margins) as a counter.
// The amplifier model's streaming bridge is measured against soxr streaming
// the same round trip in 128-frame blocks (the last five arms).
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
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/mixer/clips/buffer_conversions.hpp"
#include "dsp/amp/nam_model.hpp"
#include "dsp/amp/nam_reader.hpp"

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

// The amplifier model's resampling bridge, streaming: a 44.1 kHz model in a
// 48 kHz stream, one 128-frame block per iteration, mono, through an identity
// network (a one-unit LSTM with zero weights and the dry input added). Its
// step is still one dependent chain through two exponentials and divisions,
// which costs more than the two conversions; the block entry interpolates in
// that chain's shadow. "rt_percent" is the time per block as a share of its
// real-time budget (128 / 48000 s).
constexpr std::size_t kBlock = 128;
constexpr double kStreamRate = 48000.0;
constexpr double kModelRate = 44100.0;

void set_block_counters(benchmark::State& state) {
  state.counters["rt_percent"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kStreamRate / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const std::vector<float>& stream_tone() {
  static const std::vector<float> v = [] {
    std::vector<float> out(kBlock * 375);  // 1 s at 48 kHz
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = tone(kFreqL, static_cast<double>(i) / kStreamRate);
    return out;
  }();
  return v;
}

std::unique_ptr<kv::dsp::NamModel> identity_model(int rate) {
  return kv::dsp::read_nam_model(
      R"({"model_data":{"unit_type":"lstm","input_size":1,"hidden_size":1,"num_layers":1,"skip":1,)"
      R"("sample_rate":)" + std::to_string(rate) +
      R"(},"state_dict":{"rec.weight_ih_l0":[[0],[0],[0],[0]],)"
      R"("rec.weight_hh_l0":[[0],[0],[0],[0]],"rec.bias_ih_l0":[0,0,0,0],"rec.bias_hh_l0":[0,0,0,0],)"
      R"("lin.weight":[[0]],"lin.bias":[0]}})");
}

// `per_sample`: one call per host sample, as a rig with a pedal board
// runs it; else the block entry the rig uses without one.
void run_model_blocks(benchmark::State& state, int model_rate, bool per_sample) {
  auto model = identity_model(model_rate);
  if (!model) {
    state.SkipWithError("model not read");
    return;
  }
  kv::dsp::nam_set_host_rate(*model, static_cast<float>(kStreamRate));
  const std::vector<float>& in = stream_tone();
  std::vector<float> out(kBlock);
  std::size_t offset = 0;
  for (auto _ : state) {
    if (per_sample) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        out[i] = kv::dsp::nam_process_sample(*model, in[offset + i], static_cast<float>(kStreamRate));
      }
    } else {
      kv::dsp::nam_process_block(*model, in.data() + offset, out.data(), kBlock, static_cast<float>(kStreamRate));
    }
    offset = (offset + kBlock) % in.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_block_counters(state);
}

void BM_NamBridge441In48(benchmark::State& state) { run_model_blocks(state, 44100, false); }
BENCHMARK(BM_NamBridge441In48);
void BM_NamBridge441In48PerSample(benchmark::State& state) { run_model_blocks(state, 44100, true); }
BENCHMARK(BM_NamBridge441In48PerSample);

// The same network at the stream rate, without the bridge: one network step
// per host sample where the bridge makes 44100 / 48000 of one, so the
// bridge's own share is the arm above less 0.919 times this one.
void BM_NamIdentityDirect48(benchmark::State& state) { run_model_blocks(state, 48000, false); }
BENCHMARK(BM_NamIdentityDirect48);
void BM_NamIdentityDirect48PerSample(benchmark::State& state) { run_model_blocks(state, 48000, true); }
BENCHMARK(BM_NamIdentityDirect48PerSample);

// Feeds all n samples to a streaming resampler (it may take them in parts),
// appending what it gives to `out` from `done` on.
soxr_error_t push_all(soxr_t r, const float* in, std::size_t n, std::vector<float>& out, std::size_t& done) {
  for (std::size_t fed = 0; fed < n;) {
    std::size_t taken = 0, got = 0;
    const soxr_error_t err = soxr_process(r, in + fed, n - fed, &taken, out.data() + done, out.size() - done, &got);
    if (err != nullptr) return err;
    fed += taken;
    done += got;
    if (taken == 0 && got == 0) return "stalled";
  }
  return nullptr;
}

// Yardstick: libsoxr at SOXR_HQ doing the same round trip as two streaming
// resamplers (48 kHz to 44.1 kHz and back), one 128-frame block per call
// each, mono float.
void BM_SoxrHqStreamRoundTrip(benchmark::State& state) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t one_thread = soxr_runtime_spec(1);  // the bridge runs on one core too
  soxr_error_t err = nullptr;
  soxr_t down = soxr_create(kStreamRate, kModelRate, 1, &err, &io, &q, &one_thread);
  soxr_t up = err == nullptr ? soxr_create(kModelRate, kStreamRate, 1, &err, &io, &q, &one_thread) : nullptr;
  if (err != nullptr) {
    state.SkipWithError(err);
    soxr_delete(down);
    return;
  }
  const std::vector<float>& in = stream_tone();
  // Room for far more than a block: soxr takes only as much input as its
  // output room allows.
  std::vector<float> mid(64 * kBlock), out(64 * kBlock);
  std::size_t offset = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    std::size_t mid_done = 0, out_done = 0;
    err = push_all(down, in.data() + offset, kBlock, mid, mid_done);
    if (err == nullptr) err = push_all(up, mid.data(), mid_done, out, out_done);
    if (err != nullptr) {
      state.SkipWithError(err);
      break;
    }
    produced += out_done;
    offset = (offset + kBlock) % in.size();
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(down);
  soxr_delete(up);
  state.counters["frames_out_per_block"] =
      state.iterations() > 0 ? static_cast<double>(produced) / static_cast<double>(state.iterations()) : 0.0;
  set_block_counters(state);
}
BENCHMARK(BM_SoxrHqStreamRoundTrip);

}  // namespace
