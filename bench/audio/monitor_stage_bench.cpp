// The monitor processor stage per 128-frame stereo block at 48 kHz, as the
// control room runs it: the slot step (mono blend, crossfeed, each side's
// 40 correction sections and, with Arg 1, a 32,768-tap FIR) and the
// excursion meter (2 sections per side). Steady: one processor; crossfade:
// two processors run side by side. "rt_percent" is the share of the
// block's real time (budget: 6 % steady, 12 % in a crossfade).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/engine/monitor_slot.hpp"
#include "audio/engine/render_context.hpp"
#include "block_bench.hpp"
#include "dsp/roomcorrect/monitor_processor.hpp"

namespace {

using kv::audio::MonitorSlot;

kv::audio::Owned<kv::dsp::MonitorProcessor> full_processor(bool fir, unsigned seed) {
  kv::dsp::ChannelCorrectionDesign d;
  for (int i = 0; i < 40; ++i) {
    // Gentle resonances spread over the band (all stable).
    const double w = 0.002 + 0.01 * i;
    const double r = 0.97;
    d.sections.push_back({1.0F, static_cast<float>(-2.0 * 0.99 * std::cos(w)), static_cast<float>(0.99 * 0.99),
                          static_cast<float>(-2.0 * r * std::cos(w)), static_cast<float>(r * r)});
  }
  d.second_sections = {{0.01F, 0.02F, 0.01F, -1.96F, 0.962F}, {0.98F, -1.96F, 0.98F, -1.96F, 0.961F}};
  if (fir) {
    const std::vector<float> n = kv::bench::noise(seed);
    d.fir_taps.resize(32768);
    for (std::size_t i = 0; i < d.fir_taps.size(); ++i) {
      d.fir_taps[i] = n[i % n.size()] * static_cast<float>(std::exp(-static_cast<double>(i) / 4000.0));
    }
  }
  d.delay = 24;
  d.gain = 0.9F;
  kv::dsp::MonitorProcessor p;
  p.left = kv::dsp::design_correction_kernel(d);
  d.delay = 0;
  p.right = kv::dsp::design_correction_kernel(d);
  p.crossfeed.enabled = 1;
  p.crossfeed.direct = {0.84F, -0.79F, 0.0F, -0.95F, 0.0F};
  p.crossfeed.cross = {0.025F, 0.025F, 0.0F, -0.95F, 0.0F};
  p.crossfeed.cross_gain = 0.63F;
  p.mono_amount = 0.2F;
  p.latency_samples = fir ? 16384 : 0;
  return kv::audio::make_owned<kv::dsp::MonitorProcessor>(std::move(p));
}

void run_block(MonitorSlot& slot, const std::vector<float>& in, std::size_t& at) {
  for (std::size_t i = 0; i < kv::bench::kFrames; ++i) {
    float l = in[at];
    float r = in[at + 1];
    at = (at + 2) % in.size();
    kv::audio::run_monitor_slot_rt(slot, l, r);
    kv::audio::meter_monitor_excursion_rt(slot, l, r);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
  }
}

void BM_MonitorStageSteady(benchmark::State& state) {
  const bool fir = state.range(0) != 0;
  MonitorSlot slot;
  slot.current = full_processor(fir, 1);
  (void)kv::audio::begin_monitor_slot_block_rt(slot, kv::bench::kRate);
  const std::vector<float> in = kv::bench::noise(5);
  std::size_t at = 0;
  for (auto _ : state) run_block(slot, in, at);
  kv::bench::set_counters(state);
}
BENCHMARK(BM_MonitorStageSteady)->Arg(0)->Arg(1);

void BM_MonitorStageCrossfade(benchmark::State& state) {
  const bool fir = state.range(0) != 0;
  MonitorSlot slot;
  slot.current = full_processor(fir, 1);
  (void)kv::audio::begin_monitor_slot_block_rt(slot, kv::bench::kRate);  // the fade step
  slot.next = full_processor(fir, 2);
  const std::vector<float> in = kv::bench::noise(6);
  std::size_t at = 0;
  for (auto _ : state) {
    // Held inside the fade: both processors run in every frame.
    slot.state = 1;
    slot.fade_position = 0.25F;
    run_block(slot, in, at);
  }
  kv::bench::set_counters(state);
}
BENCHMARK(BM_MonitorStageCrossfade)->Arg(0)->Arg(1);

}  // namespace
