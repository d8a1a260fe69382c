// The guitar pedal board over stereo 128-frame blocks at 48 kHz.
// "rt_percent" is the wall time per block as a percentage of the block's
// real-time budget (128 / 48000 s = 2.667 ms) on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/amp/guitar_rig.hpp"
#include "dsp/pedals/pedalboard.hpp"

namespace {

using kv::dsp::PedalKind;

constexpr std::size_t kFrames = 128;
constexpr float kRate = 48000.0F;

void set_counters(benchmark::State& state) {
  state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<float> material() {
  std::vector<float> v(kFrames * 64);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = 0.3F * std::sin(2.0F * std::numbers::pi_v<float> * 196.0F * static_cast<float>(i) / kRate);
  return v;
}

kv::dsp::BoardParams defaults_of(const kv::dsp::BoardLayout& layout, std::uint8_t oversample) {
  kv::dsp::BoardParams p;
  p.counts = layout.counts;
  p.oversample = oversample;
  for (std::size_t s = 0; s < kv::dsp::kBoardStages; ++s)
    for (std::size_t j = 0; j < layout.counts[s]; ++j) p.slots[s][j].values = kv::dsp::pedal_kind_info(layout.kinds[s][j]).defaults;
  return p;
}

kv::dsp::Pedalboard board_of(const kv::dsp::BoardLayout& layout, std::uint8_t oversample = 4) {
  kv::dsp::Pedalboard b = kv::dsp::build_pedalboard(layout, kRate);
  kv::dsp::set_pedal_params(b, defaults_of(layout, 4));
  // A board built at factor 4 moves to the wanted factor as a later block would.
  kv::dsp::set_pedal_params(b, defaults_of(layout, oversample));
  return b;
}

// One pedal in the stereo post stage.
void BM_PedalPost(benchmark::State& state) {
  const auto kind = static_cast<PedalKind>(state.range(0));
  kv::dsp::BoardLayout layout;
  layout.kinds[2][0] = kind;
  layout.counts[2] = 1;
  kv::dsp::Pedalboard b = board_of(layout, 4);
  const std::vector<float> x = material();
  std::size_t offset = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto y = kv::dsp::process_post_stage_rt(b, x[offset + i], x[offset + i]);
      benchmark::DoNotOptimize(y);
    }
    offset = (offset + kFrames) % x.size();
  }
  state.SetLabel(std::string(kv::dsp::pedal_kind_info(kind).name));
  set_counters(state);
}
BENCHMARK(BM_PedalPost)->DenseRange(0, 22);

// One pedal in the post stage with every value at 1e30, -1e30 or 1e6 (the
// range ends a hostile client can reach; infinities fall back to the
// defaults before a board is built): clamped values must cost no more than
// ordinary ones.
void BM_PedalPostHostile(benchmark::State& state) {
  const auto kind = static_cast<PedalKind>(state.range(0));
  const float values[] = {1e30F, -1e30F, 1e6F};
  const float v = values[state.range(1)];
  kv::dsp::BoardLayout layout;
  layout.kinds[2][0] = kind;
  layout.counts[2] = 1;
  kv::dsp::Pedalboard b = kv::dsp::build_pedalboard(layout, kRate);
  kv::dsp::BoardParams p = defaults_of(layout, 2);
  p.slots[2][0].values.fill(v);
  kv::dsp::set_pedal_params(b, p);
  const std::vector<float> x = material();
  std::size_t offset = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto y = kv::dsp::process_post_stage_rt(b, x[offset + i], x[offset + i]);
      benchmark::DoNotOptimize(y);
    }
    offset = (offset + kFrames) % x.size();
  }
  state.SetLabel(std::string(kv::dsp::pedal_kind_info(kind).name) + " at " + std::to_string(v));
  set_counters(state);
}
BENCHMARK(BM_PedalPostHostile)->ArgsProduct({benchmark::CreateDenseRange(0, 22, 1), {0, 1, 2}});

// The typical board with the amp: a ts9 at 2x before it, then compressor,
// chorus, delay and reverb after it.
void BM_TypicalBoardWithAmp(benchmark::State& state) {
  kv::dsp::BoardLayout layout;
  layout.kinds[0][0] = PedalKind::ts9;
  layout.counts[0] = 1;
  layout.kinds[2] = {PedalKind::compressor, PedalKind::chorus, PedalKind::delay, PedalKind::reverb};
  layout.counts[2] = 4;
  kv::dsp::Pedalboard b = board_of(layout, 2);
  kv::dsp::GuitarState g = kv::dsp::new_guitar_state(kRate);
  kv::dsp::GuitarParams p;
  p.on = 1;
  const std::vector<float> x = material();
  std::size_t offset = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto y = kv::dsp::process_guitar_sample(g, x[offset + i], x[offset + i], p, kRate, b);
      benchmark::DoNotOptimize(y);
    }
    offset = (offset + kFrames) % x.size();
  }
  set_counters(state);
}
BENCHMARK(BM_TypicalBoardWithAmp);

// Eight of the costliest pedals in each of the four stages, both amps.
void BM_FullBoardWorstKinds(benchmark::State& state) {
  kv::dsp::BoardLayout layout;
  const PedalKind worst[] = {PedalKind::rat, PedalKind::bigmuff, PedalKind::fuzzface, PedalKind::reverb,
                             PedalKind::spring, PedalKind::delay, PedalKind::chorus, PedalKind::flanger};
  for (std::size_t s = 0; s < 4; ++s) {
    for (std::size_t j = 0; j < 8; ++j) layout.kinds[s][j] = worst[j];
    layout.counts[s] = 8;
  }
  kv::dsp::Pedalboard b = board_of(layout, 4);
  kv::dsp::GuitarState g = kv::dsp::new_guitar_state(kRate);
  kv::dsp::GuitarParams p;
  p.on = 1;
  p.dual = 1;
  const std::vector<float> x = material();
  std::size_t offset = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      const auto y = kv::dsp::process_guitar_sample(g, x[offset + i], x[offset + i], p, kRate, b);
      benchmark::DoNotOptimize(y);
    }
    offset = (offset + kFrames) % x.size();
  }
  set_counters(state);
}
BENCHMARK(BM_FullBoardWorstKinds);

// set_pedal_params with the board unchanged (a full board), once per block.
void BM_SetPedalParamsUnchanged(benchmark::State& state) {
  kv::dsp::BoardLayout layout;
  for (std::size_t s = 0; s < 4; ++s) {
    for (std::size_t j = 0; j < 8; ++j) layout.kinds[s][j] = static_cast<PedalKind>((s * 8 + j) % 22);
    layout.counts[s] = 8;
  }
  kv::dsp::Pedalboard b = board_of(layout, 4);
  const kv::dsp::BoardParams p = defaults_of(layout, 4);
  for (auto _ : state) {
    kv::dsp::set_pedal_params(b, p);
    benchmark::DoNotOptimize(b.trim_gain);
  }
  set_counters(state);
}
BENCHMARK(BM_SetPedalParamsUnchanged);

// One clipping table solved in place: what a drive change would cost the
// audio thread if the table were not solved by the dispatcher.
void BM_CircuitTableSolve(benchmark::State& state) {
  const auto variant = static_cast<kv::dsp::CircuitVariant>(state.range(0));
  kv::dsp::CircuitTable t{};
  const bool fuzz = variant == kv::dsp::CircuitVariant::fuzzface;
  const double lo = fuzz ? 6.0 : 20000.0;
  const double hi = fuzz ? 476.0 : 400000.0;
  double r = lo;
  for (auto _ : state) {
    r *= 1.01;  // a new resistance each time
    if (r > hi) r = lo;
    kv::dsp::solve_circuit_table(variant, r, t);
    benchmark::DoNotOptimize(t.data());
  }
  set_counters(state);
}
BENCHMARK(BM_CircuitTableSolve)->DenseRange(0, 4);

}  // namespace
