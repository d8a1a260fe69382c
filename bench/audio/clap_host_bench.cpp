// The CLAP host path with the gain test plug-in, 32 to 4096 frames: the
// plug-in's `process` called directly with a prepared call, the bare
// deadline-bounded hand-over to a runner (an empty call), the insert object
// (which makes its call through that hand-over), and the insert from a
// strip's slot. "p50_us" and "p99_us" are per-call times of the bounded
// paths. Then 64 tracks with four gain inserts each through the mixing
// stage at 128 frames; "rt_share" is the CPU time per second of audio
// (compare with the mixer benchmark without plug-ins).
#include <benchmark/benchmark.h>

#include "plugin_call_bench.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/mixing_stage.hpp"
#include "audio/mixer/track_strip.hpp"
#include "plugins/clap_process.hpp"
#include "plugins/plugin_call_runner.hpp"

namespace {

using namespace kv::audio;
using namespace kv::plugins;
using Clock = std::chrono::steady_clock;

// Times one gain plug-in through successively thicker layers, so the cost of each layer shows as
// the difference between neighbouring figures. The benchmarks share a single loaded plug-in and
// prepare their buffers, inserts and topology before the timed loop. Two of the bounded paths also
// collect a duration per call and pass the list on for percentiles, while the strip slot reports a
// bypass count and the mixer run a share of real time.
constexpr double kRate = 48000.0;

// The function-local static loads the plug-in on first use and keeps it until the process ends, so
// references handed out stay valid. A failed load aborts the whole run, since no benchmark here
// can do without it. The parameter is set once, before anyone receives the instance.
const LoadedClap& gain_plugin() {
  static const LoadedClap loaded = [] {
    auto l = load_clap(std::string(KV_BENCH_CLAP_DIR) + "/kv-bench-gain.clap", "", kRate, false);
    if (!l) std::abort();
    set_clap_param(*l->instance, *l->params, 7, 0.5);
    return std::move(*l);
  }();
  return loaded;
}

using kv::bench::per_call_counters;

std::vector<float> signal(std::uint32_t n, float scale) { return kv::bench::plugin_signal(n, scale); }

void BM_ClapProcessDirect(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const LoadedClap& loaded = gain_plugin();
  ClapCallFrame f({2}, {2}, 512);
  const auto in = signal(frames, 0.5F);
  std::copy_n(in.data(), frames, f.in.channel(0, 0));
  std::copy_n(in.data(), frames, f.in.channel(0, 1));
  f.proc.frames_count = frames;
  // In CLAP a null transport means a free-running host, so no tempo or position has to be
  // supplied.
  f.proc.transport = nullptr;
  f.proc.audio_inputs = f.in.buffers.data();
  f.proc.audio_inputs_count = 1;
  f.proc.audio_outputs = f.out.buffers.data();
  f.proc.audio_outputs_count = 1;
  f.proc.in_events = &f.in_events.input;
  f.proc.out_events = &f.out_events.output;
  const auto* plugin = loaded.instance->plugin;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plugin->process(plugin, &f.proc));
    benchmark::ClobberMemory();
  }
}

void empty_call(void* context) noexcept { benchmark::DoNotOptimize(context); }

void BM_DeadlineHandOver(benchmark::State& state) {
  PluginCallPool& pool = ensure_plugin_call_pool();
  std::vector<double> us;
  // Space for 1,048,576 durations is set aside up front. The size check in the loop drops later
  // ones instead of letting the vector reallocate during timing.
  us.reserve(1 << 20);
  int token = 0;
  PluginCallTicket late;
  for (auto _ : state) {
    // While a call from an earlier iteration is still running, the pass only polls its ticket and
    // adds no duration. Such passes still count as iterations, so the average time per iteration
    // includes them but the percentiles do not.
    if (late && poll_plugin_call_rt(late) == PluginCallState::Running) continue;
    const auto t0 = Clock::now();
    // The deadline is a point in time, 50 ms after t0, not a duration.
    const auto r = run_plugin_call_rt(pool, &empty_call, &token, t0 + std::chrono::milliseconds(50), late);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(r);
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  per_call_counters(state, us);
}

void BM_ClapInsertObject(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  ClapInsert insert(gain_plugin());
  auto l = signal(frames, 0.5F), r = signal(frames, 0.25F);
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    insert.process(l.data(), r.data(), frames);
    const auto t1 = Clock::now();
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::ClobberMemory();
  }
  per_call_counters(state, us);
}

void BM_ClapInsertFromStripSlot(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  InsertSlot slot;
  slot.id = "g";
  slot.instance = make_clap_insert(gain_plugin());
  auto l = signal(frames, 0.5F), r = signal(frames, 0.25F);
  std::uint32_t bypassed = 0;
  // The block's length in seconds, so it grows with the frame count: 32 frames give 0.667 ms, 4096
  // give 85.3 ms.
  const double budget = static_cast<double>(frames) / kRate;
  for (auto _ : state) {
    process_insert_slot_rt(slot, l.data(), r.data(), frames, InsertRun{}, budget, bypassed);
    benchmark::ClobberMemory();
  }
  // Reported beside the time because a bypassed insert would make the slot look cheaper than it
  // is.
  state.counters["auto_bypassed"] = static_cast<double>(bypassed);
}

void BM_MixerWithClapInserts(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  const int inserts = static_cast<int>(state.range(1));
  constexpr std::uint32_t kFrames = 128;
  std::vector<kv::core::Track> session;
  for (int i = 0; i < tracks; ++i) {
    kv::core::Track t;
    t.id = "T" + std::to_string(i);
    t.kind = "audio";
    t.fader = 0.7;
    session.push_back(t);
  }
  MixerBuild build = build_mixer_topology(session, static_cast<std::uint32_t>(kRate));
  // A reference into build, which therefore has to live until the loop is done.
  MixerTopology& m = *build.topology;
  for (TrackStrip& s : m.rows) {
    // Bus rows stay without inserts. With inserts at 0 the inner loop adds nothing, which gives
    // the baseline for the same topology.
    if (s.bus) continue;
    for (int k = 0; k < inserts; ++k) {
      s.inserts.push_back(InsertSlot{"g" + std::to_string(k), make_clap_insert(gain_plugin())});
    }
  }
  const auto source = signal(kFrames, 0.1F);
  for (auto _ : state) {
    // Inputs are rewritten for each block, silence for buses and the same signal for tracks, so no
    // block depends on what the last one left there. The copying is part of the measured time.
    for (TrackStrip& s : m.rows) {
      if (s.bus) {
        std::fill_n(s.in_l.data(), kFrames, 0.0F);
        std::fill_n(s.in_r.data(), kFrames, 0.0F);
      } else {
        std::copy_n(source.data(), kFrames, s.in_l.data());
        std::copy_n(source.data(), kFrames, s.in_r.data());
      }
    }
    mix_block_rt(m, kFrames, static_cast<float>(kRate));
    benchmark::DoNotOptimize(m.rows[m.master_row].post_l.data());
  }
  const double audio_secs = static_cast<double>(kFrames) / kRate;
  // The inverted rate is elapsed time divided by audio time. 375 iterations of 128 frames make 1 s
  // of audio, so if they take 0.2 s the share is 0.2.
  state.counters["rt_share"] = benchmark::Counter(audio_secs * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Doubling from 32 to 4096 gives eight block sizes. The call runs on the benchmark's own thread,
// so its CPU time covers the work.
BENCHMARK(BM_ClapProcessDirect)->RangeMultiplier(2)->Range(32, 4096)->Unit(benchmark::kMicrosecond);
// Wall time is used because CPU time of the calling thread would miss work done on a runner.
BENCHMARK(BM_DeadlineHandOver)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClapInsertObject)->RangeMultiplier(2)->Range(32, 4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClapInsertFromStripSlot)
    ->RangeMultiplier(2)
    ->Range(32, 4096)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MixerWithClapInserts)
    ->ArgNames({"tracks", "inserts"})
    ->Args({64, 0})
    ->Args({64, 4})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
