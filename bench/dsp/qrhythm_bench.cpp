// The quantum-rhythm engine over stereo 128-frame blocks at 48 kHz, with its
// transport running: a typical patch (three granular voices, density 30,
// 80 ms grains, lanes on) and the worst case (every one of the 192 grains
// busy, then 24 resonator lines with delay modulation). "rt_percent" is the
// wall time per block as a percentage of the block's real-time budget
// (128 / 48000 s = 2.667 ms) on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/qrhythm/qr_engine.hpp"

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;

void set_counters(benchmark::State& state) {
  state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<float> material() {
  std::vector<float> v(static_cast<std::size_t>(2.0 * kRate));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    v[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 110.0 * t) +
                              0.2 * std::sin(2.0 * std::numbers::pi * 770.0 * t) +
                              0.1 * std::sin(2.0 * std::numbers::pi * 5300.0 * t));
  }
  return v;
}

// The vector with every voice in `mode`; `worst` asks for the densest,
// longest grains and eight modulated resonator lines.
std::vector<float> patch_vector(float mode, bool worst) {
  std::vector<float> x(kv::dsp::kQrParamCount, 0.0F);
  x[0] = 200.0F;
  x[1] = 2000.0F;
  x[2] = 1.0F;
  for (std::size_t v = 0; v < 3; ++v) {
    float* b = x.data() + 3 + 26 * v;
    b[0] = 1.0F;
    b[2] = 1.2F;
    b[5] = mode;
    b[6] = worst ? 500.0F : 80.0F;
    b[7] = worst ? 200.0F : 30.0F;
    b[8] = 0.3F;
    b[10] = 0.3F;
    b[11] = 0.2F;
    b[12] = 0.5F;
    b[15] = 1.0F;
    b[16] = 110.0F;
    b[17] = worst ? 8.0F : 4.0F;
    b[18] = 1.0F;
    b[20] = 0.8F;
    b[21] = 0.3F;
    b[22] = 0.3F;
    b[23] = worst ? 1.0F : 0.0F;
    b[24] = 0.5F;
    b[25] = 1.0F;
  }
  return x;
}

kv::core::QrState patch(float mode, bool worst) {
  kv::core::QrState s;
  s.seed = 11;
  s.params = patch_vector(mode, worst);
  for (int v = 0; v < 3; ++v) {
    kv::core::QrLaneState lane;
    lane.enabled = true;
    lane.length = 16;
    lane.steps_per_beat = 4.0F;
    for (std::size_t k = 0; k < 32; ++k) {
      const float step[7] = {1.0F, static_cast<float>(k % 5), 0.8F, k % 4 == 3 ? 8.0F : 0.0F, 0.0F,
                             k % 3 == 2 ? 0.4F : 0.0F, 1.0F};
      lane.steps.insert(lane.steps.end(), step, step + 7);
    }
    s.lanes.push_back(lane);
  }
  return s;
}

void run(benchmark::State& state, float mode, bool worst) {
  using namespace kv::dsp;
  QrEngine e = new_qrhythm_engine(static_cast<float>(kRate));
  apply_qr_patch(e, patch(mode, worst));
  const std::vector<float> in = material();
  std::vector<float> l(kFrames), r(kFrames);
  std::size_t at = 0;
  double beat = 0.0;
  // Fill the grain pool before timing.
  for (int i = 0; i < 400; ++i) {
    set_qr_transport(e, true, 120.0, beat);
    for (std::size_t k = 0; k < kFrames; ++k) (void)process_qrhythm_sample(e, in[k], in[k]);
    beat = e.beat;
  }
  for (auto _ : state) {
    if (at + kFrames > in.size()) at = 0;
    set_qr_transport(e, true, 120.0, beat);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const StereoSample y = process_qrhythm_sample(e, in[at + i], -0.8F * in[at + i]);
      l[i] = y.left;
      r[i] = y.right;
    }
    beat = e.beat;
    at += kFrames;
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
  }
  std::size_t busy = 0;
  for (const QrGranular& g : e.granular) {
    for (const QrGrain& grain : g.grains) busy += grain.active;
  }
  state.counters["busy_grains"] = static_cast<double>(busy);
  set_counters(state);
}

void BM_QrhythmTypicalGranular(benchmark::State& state) { run(state, 1.0F, false); }
void BM_QrhythmWorstGranular192Grains(benchmark::State& state) { run(state, 1.0F, true); }
void BM_QrhythmWorstResonator24Lines(benchmark::State& state) { run(state, 2.0F, true); }

BENCHMARK(BM_QrhythmTypicalGranular);
BENCHMARK(BM_QrhythmWorstGranular192Grains);
BENCHMARK(BM_QrhythmWorstResonator24Lines);

}  // namespace
