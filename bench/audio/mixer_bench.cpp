// One mixing-stage block of 16, 64 and 256 stereo tracks (each with a send
// to a return, split over two buses, and a clip playing on it) at 64, 128
// and 512 frames, serial and pooled: the clip stage's split of the reads
// (each track's clip is read by its strip, on whichever thread runs the
// strip) and the mixing stage, after the strips' inputs are cleared, as the
// render entry runs them, every arm the same calls. "rt_share" is the CPU
// time per second of audio, i.e. the share of one core's real-time budget.
//
// Every case is named by the processors it runs on and the pool workers
// that really run there: a pool leaves its feeder (the thread that runs the
// block and takes items too) a processor of its own, so on P processors it
// has at most P - 1 workers, and "processors:4/workers:3" is the feeder
// plus three workers. "workers:0" is the serial pass. BM_MixBlock runs on
// every processor the process may use, its worker counts cut to what the
// pool starts there (duplicates dropped).
// BM_MixBlockOnProcessors pins the feeder (and the pool it starts) to the
// first 1-8 processors the process may use, with the feeder time-shared or
// real-time, and reports the median, the 99th and 99.9th percentiles and
// the worst block: the pooled blocks stay within twice the serial ones. Run
// back to back, a real-time feeder that never sleeps meets the kernel's
// real-time throttle (about 50 ms a second), which shows as its worst block
// whatever the pool does; BM_PacedBlockOnProcessors feeds the same blocks
// at the pace of the audio they make, as a device does, so the pool's
// workers also sleep and wake between blocks.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/mixing_stage.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"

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

// The workers a pool asked for `wanted` really runs on `processors`.
std::int64_t real_workers(std::int64_t wanted, std::int64_t processors) {
  return std::min<std::int64_t>(wanted, static_cast<std::int64_t>(
                                            rt_pool_worker_limit(static_cast<unsigned>(processors))));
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

// Four seconds of a stereo tone with some beating, the material every clip
// reads.
SharedDecodedAudio clip_source() {
  constexpr std::size_t kFrames = 4 * 48000;
  std::vector<float> samples(2 * kFrames);
  for (std::size_t k = 0; k < kFrames; ++k) {
    const auto t = static_cast<float>(k);
    samples[2 * k] = 0.1F * std::sin(0.05F * t);
    samples[2 * k + 1] = 0.1F * std::sin(0.0503F * t);
  }
  return make_decoded_audio(std::move(samples), 48000, 2);
}

// A clip on every track, from 0 to 3.5 s, at a slightly different rate each
// so the reads interpolate.
ClipPlayback clip_playback(const MixerTopology& m, const SharedDecodedAudio& source) {
  auto list = make_owned<ClipPlayerList>();
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    if (m.rows[r].bus || r == m.master_row) continue;
    AudioClipPlayer p;
    p.track_id = m.rows[r].id;
    p.source = source;
    p.strip_row = r;
    p.length_secs = 3.5;
    p.rate = 1.0 - 0.0001 * static_cast<double>(r % 7);
    p.gain = 0.8F;
    list->players.push_back(std::move(p));
  }
  ClipPlayback pb;
  pb.active_storage = make_active_clip_storage(*list);
  pb.players = std::move(list);
  pb.converted_players = pb.players->players.size();
  return pb;
}

void BM_MixBlock(benchmark::State& state) {
  const int tracks = static_cast<int>(state.range(0));
  const auto frames = static_cast<std::uint32_t>(state.range(1));
  const auto workers = static_cast<std::size_t>(state.range(3));
  auto pools = pools_for(workers);
  MixerBuild build = build_mixer_topology(session(tracks), 48000);
  MixerTopology& m = *build.topology;
  m.pools = pools.get();
  ClipPlayback clips = clip_playback(m, clip_source());
  const StripInputs strips{&m, m.rows.size(), [](const void* owner, std::size_t row) noexcept {
                             auto& s = const_cast<TrackStrip&>(static_cast<const MixerTopology*>(owner)->rows[row]);
                             return StripInput{s.in_l, s.in_r};
                           }};
  std::vector<double> times(frames);
  double position = 0.0;
  for (auto _ : state) {
    clear_strip_inputs_rt(m, frames);
    for (std::uint32_t f = 0; f < frames; ++f) times[f] = position + static_cast<double>(f + 1) / kRate;
    prepare_clip_players_rt(clips, ClipBlock{position, frames, kRate, true, false});
    const StripClipReads reads = split_clip_reads_rt(clips, strips, times, frames, open_strip_clip_heads_rt(m));
    const StripFeed feed = strip_clip_feed(reads);
    mix_block_rt(m, frames, kRate, &feed);
    benchmark::DoNotOptimize(m.rows[m.master_row].post_l.data());
    position = times[frames - 1] < 3.0 ? times[frames - 1] : 0.0;
  }
  const double audio_secs = static_cast<double>(frames) / kRate;
  state.counters["rt_share"] = benchmark::Counter(audio_secs * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["workers"] = pools->resident ? static_cast<double>(pools->resident->worker_count()) : 0.0;
  state.counters["demoted_blocks"] = static_cast<double>(m.demoted_levels);
}

// Serial, and pools asked for 2, 3, 4 and 8 workers, as many as really run
// on this process's processors.
void mix_block_cases(benchmark::internal::Benchmark* b) {
  const auto processors = static_cast<std::int64_t>(kv::platform::usable_processors());
  for (const std::int64_t tracks : {16, 64, 256}) {
    for (const std::int64_t frames : {64, 128, 512}) {
      std::vector<std::int64_t> seen;
      for (const std::int64_t wanted : {0, 2, 3, 4, 8}) {
        const std::int64_t workers = real_workers(wanted, processors);
        if (std::find(seen.begin(), seen.end(), workers) != seen.end()) continue;
        seen.push_back(workers);
        b->Args({tracks, frames, processors, workers});
      }
    }
  }
}

BENCHMARK(BM_MixBlock)
    ->ArgNames({"tracks", "frames", "processors", "workers"})
    ->Apply(mix_block_cases)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The process's processors when the benchmark started.
const cpu_set_t& start_mask() {
  static const cpu_set_t mask = [] {
    cpu_set_t m;
    CPU_ZERO(&m);
    (void)sched_getaffinity(0, sizeof m, &m);
    return m;
  }();
  return mask;
}

// The first `n` processors of the starting mask; false when it has fewer.
bool first_processors(int n, cpu_set_t& out) {
  CPU_ZERO(&out);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &start_mask())) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  }
  return taken == n;
}

// A pool of `workers` started while the thread was pinned to `cpus`
// processors (the engine's own plan starts fewer).
MixerPools* pinned_pools(int cpus, std::size_t workers) {
  static std::map<int, std::shared_ptr<MixerPools>> cache;
  auto& p = cache[cpus];
  if (!p) {
    p = std::make_shared<MixerPools>();
    p->resident = std::make_unique<RtWorkerPool>(workers, static_cast<unsigned>(cpus));
  }
  return p.get();
}

// Sleeps to the next block's start on an absolute clock, as a device's
// period would; a block that ran past its period starts the next at once
// and the pace restarts from there, without a burst to catch up.
void wait_for_next_block(timespec& next, long period_ns) {
  next.tv_nsec += period_ns;
  while (next.tv_nsec >= 1'000'000'000L) {
    next.tv_nsec -= 1'000'000'000L;
    ++next.tv_sec;
  }
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
    next = now;
    return;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
  }
}

void mix_on_processors(benchmark::State& state, bool paced) {
  const int tracks = static_cast<int>(state.range(0));
  const auto frames = static_cast<std::uint32_t>(state.range(1));
  const int cpus = static_cast<int>(state.range(2));
  const auto workers = static_cast<std::size_t>(state.range(3));
  const bool pooled = workers > 0;
  const bool realtime = state.range(4) != 0;
  cpu_set_t mask;
  if (!first_processors(cpus, mask)) {
    state.SkipWithError("fewer processors allowed than asked");
    return;
  }
  (void)sched_setaffinity(0, sizeof mask, &mask);
  const kv::platform::SchedulingState before = kv::platform::current_thread_scheduling();
  if (realtime && kv::platform::raise_realtime_priority(kv::platform::RtRank::Output) ==
                      kv::platform::RtOutcome::Refused) {
    (void)sched_setaffinity(0, sizeof(cpu_set_t), &start_mask());
    state.SkipWithError("real-time scheduling not permitted");
    return;
  }
  MixerPools* pools = pooled ? pinned_pools(cpus, workers) : nullptr;
  MixerBuild build = build_mixer_topology(session(tracks), 48000);
  MixerTopology& m = *build.topology;
  m.pools = pools;
  ClipPlayback clips = clip_playback(m, clip_source());
  const StripInputs strips{&m, m.rows.size(), [](const void* owner, std::size_t row) noexcept {
                             auto& s = const_cast<TrackStrip&>(static_cast<const MixerTopology*>(owner)->rows[row]);
                             return StripInput{s.in_l, s.in_r};
                           }};
  std::vector<double> times(frames);
  std::vector<double> block_secs;
  block_secs.reserve(1 << 16);
  double position = 0.0;
  const long period_ns = std::lround(1e9 * static_cast<double>(frames) / kRate);
  timespec next{};
  (void)clock_gettime(CLOCK_MONOTONIC, &next);
  for (auto _ : state) {
    clear_strip_inputs_rt(m, frames);
    for (std::uint32_t f = 0; f < frames; ++f) times[f] = position + static_cast<double>(f + 1) / kRate;
    const auto start = std::chrono::steady_clock::now();
    prepare_clip_players_rt(clips, ClipBlock{position, frames, kRate, true, false});
    const StripClipReads reads = split_clip_reads_rt(clips, strips, times, frames, open_strip_clip_heads_rt(m));
    const StripFeed feed = strip_clip_feed(reads);
    mix_block_rt(m, frames, kRate, &feed);
    if (block_secs.size() < block_secs.capacity()) {
      block_secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    benchmark::DoNotOptimize(m.rows[m.master_row].post_l.data());
    position = times[frames - 1] < 3.0 ? times[frames - 1] : 0.0;
    if (paced) wait_for_next_block(next, period_ns);
  }
  (void)kv::platform::apply_thread_scheduling(before);
  (void)sched_setaffinity(0, sizeof(cpu_set_t), &start_mask());
  if (!block_secs.empty()) {
    std::sort(block_secs.begin(), block_secs.end());
    const auto at = [&](double q) {
      return 1e6 * block_secs[std::min(block_secs.size() - 1, static_cast<std::size_t>(q * static_cast<double>(block_secs.size())))];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
    state.counters["worst_us"] = 1e6 * block_secs.back();
  }
  state.counters["workers"] = pools != nullptr ? static_cast<double>(pools->resident->worker_count()) : 0.0;
  state.counters["demoted_blocks"] = static_cast<double>(m.demoted_levels);
}

void BM_MixBlockOnProcessors(benchmark::State& state) { mix_on_processors(state, false); }
void BM_PacedBlockOnProcessors(benchmark::State& state) { mix_on_processors(state, true); }

// On 1-8 processors, serial and with the pool that runs there (P - 1
// workers beside the feeder; on one processor that is none, the serial
// pass, so it is not listed twice).
void pinned_cases(benchmark::internal::Benchmark* b) {
  for (const std::int64_t frames : {128, 512}) {
    for (const std::int64_t processors : {1, 2, 3, 4, 6, 8}) {
      const std::int64_t pooled = real_workers(8, processors);
      for (const std::int64_t workers : {std::int64_t{0}, pooled}) {
        for (const std::int64_t rt : {0, 1}) b->Args({256, frames, processors, workers, rt});
        if (pooled == 0) break;
      }
    }
  }
}

BENCHMARK(BM_MixBlockOnProcessors)
    ->ArgNames({"tracks", "frames", "processors", "workers", "rt"})
    ->Apply(pinned_cases)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Ten seconds of audio per case, so the 99.9th percentile rests on several
// blocks even at 512 frames.
BENCHMARK(BM_PacedBlockOnProcessors)
    ->ArgNames({"tracks", "frames", "processors", "workers", "rt"})
    ->Apply(pinned_cases)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(10.0);

}  // namespace
