// One mixing-stage block of 16, 64 and 256 stereo tracks (each with a send
// to a return, split over two buses) at 64, 128 and 512 frames, serial and
// on 2, 4 and 8 resident workers. "rt_share" is the CPU time per second of
// audio, i.e. the share of one core's real-time budget.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/mixing_stage.hpp"

namespace {

using namespace kv::audio;

constexpr float kRate = 48000.0F;

std::shared_ptr<MixerPools> pools_for(std::size_t workers) {
  static std::map<std::size_t, std::shared_ptr<MixerPools>> cache;
  auto& p = cache[workers];
  if (!p) {
    p = std::make_shared<MixerPools>();
    if (workers > 0) p->resident = std::make_unique<RtWorkerPool>(workers);
  }
  return p;
}

std::vector<kv::core::Track> session(int tracks) {
  std::vector<kv::core::Track> out;
  for (const char* bus : {"Bus1", "Bus2", "Rev"}) {
    kv::core::Track b;
    b.id = bus;
    b.kind = std::string(bus) == "Rev" ? "return" : "bus";
    b.fader = 1.0;
    out.push_back(b);
  }
  for (int i = 0; i < tracks; ++i) {
    kv::core::Track t;
    t.id = "T" + std::to_string(i);
    t.kind = "audio";
    t.fader = 0.7;
    t.pan = -0.5 + static_cast<double>(i % 10) / 10.0;
    t.output_id = i % 2 == 0 ? "Bus1" : "Bus2";
    t.native_sends.push_back({"Rev", 0.25, i % 4 == 0, 0.0, false});
    out.push_back(t);
  }
  return out;
}

void BM_MixBlock(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  const auto frames = static_cast<std::uint32_t>(state.range(1));
  const auto workers = static_cast<std::size_t>(state.range(2));
  auto pools = pools_for(workers);
  MixerBuild build = build_mixer_topology(session(tracks), 48000);
  MixerTopology& m = *build.topology;
  m.pools = pools.get();
  std::vector<float> source(frames);
  for (std::uint32_t i = 0; i < frames; ++i) source[i] = 0.1F * std::sin(0.05F * static_cast<float>(i));
  for (auto _ : state) {
    for (TrackStrip& s : m.rows) {
      if (s.bus) {
        std::fill_n(s.in_l.data(), frames, 0.0F);
        std::fill_n(s.in_r.data(), frames, 0.0F);
      } else {
        std::copy_n(source.data(), frames, s.in_l.data());
        std::copy_n(source.data(), frames, s.in_r.data());
      }
    }
    mix_block_rt(m, frames, kRate);
    benchmark::DoNotOptimize(m.rows[m.master_row].post_l.data());
  }
  const double audio_secs = static_cast<double>(frames) / kRate;
  state.counters["rt_share"] = benchmark::Counter(audio_secs * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["demoted_blocks"] = static_cast<double>(m.demoted_levels);
}

BENCHMARK(BM_MixBlock)
    ->ArgNames({"tracks", "frames", "workers"})
    ->ArgsProduct({{16, 64, 256}, {64, 128, 512}, {0, 2, 4, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
