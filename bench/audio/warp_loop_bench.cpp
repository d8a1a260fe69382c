// The clip stage of 8 live-warped clips (stereo, warped by 1.25 and
// transposed up a fifth) playing a 2-second loop in 512-frame blocks at
// 48 kHz: every block's clip work (active list, stretch pass, mixing into
// the strips) is timed, over passes that each cross the loop wrap.
// Counters: "worst_ms" the slowest block, "wrap_ms" the mean of the blocks
// that wrap, "mean_ms" the mean block, against "budget_ms" (512 / 48000 s);
// the "cpu_" ones the same in CPU time of the rendering thread, which a
// busy machine does not inflate (with workers it leaves out their share).
// Arguments: resident workers (0: the audio thread alone), standby streams
// primed ahead of the wrap (1) or not (0: every wrap re-primes on the spot,
// as before).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/clips/clip_stretch_engine.hpp"
#include "audio/mixer/rt_worker_pool.hpp"
#include "core/tempo/tempo_map.hpp"

namespace {

using namespace kv::audio;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 512;
constexpr std::size_t kClips = 8;
constexpr std::size_t kSourceFrames = 20 * 48000;
constexpr std::uint64_t kLoopStart = 2 * 48000;  // 2 s .. 4 s
constexpr std::uint64_t kLoopEnd = 4 * 48000;

// A chord over quiet noise, as in music.
SharedDecodedAudio material(unsigned seed, double root) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.02F, 0.02F);
  std::vector<float> v(2 * kSourceFrames);
  for (std::size_t i = 0; i < kSourceFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double x = 0.0;
    for (const double h : {1.0, 1.25, 1.5, 2.0}) x += 0.15 * std::sin(2.0 * std::numbers::pi * root * h * t);
    v[2 * i] = static_cast<float>(x) + noise(rng);
    v[2 * i + 1] = static_cast<float>(x) + noise(rng);
  }
  return make_decoded_audio(std::move(v), 48000, 2);
}

struct Strips {
  std::vector<std::vector<float>> left = std::vector<std::vector<float>>(kClips + 1, std::vector<float>(kFrames));
  std::vector<std::vector<float>> right = std::vector<std::vector<float>>(kClips + 1, std::vector<float>(kFrames));
  [[nodiscard]] StripInputs view() const {
    return {this, left.size(), [](const void* owner, std::size_t row) noexcept {
              auto* s = static_cast<Strips*>(const_cast<void*>(owner));
              return StripInput{s->left[row], s->right[row]};
            }};
  }
};

struct PoolItems {
  void (*item)(void*, std::size_t) noexcept;
  void* arg;
};

void run_on_pool(void* pool, std::size_t n, void (*item)(void*, std::size_t) noexcept, void* arg) noexcept {
  PoolItems items{item, arg};
  static_cast<RtWorkerPool*>(pool)->run_rt(
      [](void* c, std::uint64_t i) noexcept {
        auto* p = static_cast<PoolItems*>(c);
        p->item(p->arg, static_cast<std::size_t>(i));
      },
      &items, n);
}

RtWorkerPool* pool_of(std::size_t workers) {
  static std::map<std::size_t, std::unique_ptr<RtWorkerPool>> pools;
  auto& p = pools[workers];
  if (!p && workers > 0) p = std::make_unique<RtWorkerPool>(workers);
  return p.get();
}

void BM_WarpedClipsAcrossALoopWrap(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  const bool standby = state.range(1) != 0;
  const kv::core::TempoMap map = kv::core::build_tempo_map({}, 120.0);
  const std::vector<kv::stretch::WarpSegment> segments{{0.0, 0.0, 1.25}};

  auto list = make_owned<ClipPlayerList>();
  std::vector<StretchEngine> parked;  // standby streams taken out, destroyed at the end
  for (std::size_t c = 0; c < kClips; ++c) {
    const SharedDecodedAudio src = material(static_cast<unsigned>(c + 1), 110.0 * static_cast<double>(c + 2));
    AudioClipPlayer p;
    p.track_id = "t";
    p.source = src;
    p.start_beats = 0.0;
    p.length_beats = 2.0 * 12.0;  // 12 s at 120 bpm, across the whole loop
    p.rate = 0.8;
    p.stretcher = build_clip_stretcher(*src, segments);
    set_clip_stretcher_pitch(*p.stretcher, std::exp2(7.0 / 12.0));
    if (!standby) parked.push_back(std::exchange(p.stretcher->standby, StretchEngine{}));
    list->players.push_back(std::move(p));
  }
  ClipPlayback pb;
  auto storage = make_active_clip_storage(*list);
  const StripResolver resolver{nullptr, [](const void*, std::string_view) noexcept -> std::size_t { return 1; }};
  (void)install_clip_players_rt(pb, std::move(list), std::move(storage), resolver);
  convert_clip_times_rt(pb, map);

  RtWorkerPool* pool = pool_of(workers);
  const ParallelRunner runner{pool, workers, &run_on_pool};
  Strips strips;
  std::vector<double> times(kFrames);
  std::uint64_t samples = kLoopStart;
  double worst = 0.0, total = 0.0, wraps_total = 0.0;
  double cpu_worst = 0.0, cpu_total = 0.0, cpu_wraps = 0.0;
  std::size_t blocks = 0, wraps = 0;

  // One pass of the loop (about 188 blocks), wrap included.
  auto pass = [&](bool count) {
    const std::uint64_t pass_end = samples + (kLoopEnd - kLoopStart);
    for (std::uint64_t done = samples; done < pass_end; done += kFrames) {
      ClipBlock block{static_cast<double>(samples) / kRate, kFrames, static_cast<float>(kRate), true, true};
      block.loop_armed = true;
      block.loop_start_secs = static_cast<double>(kLoopStart) / kRate;
      block.loop_end_secs = static_cast<double>(kLoopEnd) / kRate;
      bool wrapped = false;
      for (std::size_t i = 0; i < kFrames; ++i) {
        if (++samples >= kLoopEnd) {
          samples -= kLoopEnd - kLoopStart;
          wrapped = true;
        }
        times[i] = static_cast<double>(samples) / kRate;
      }
      for (std::size_t r = 0; r < strips.left.size(); ++r) {
        std::fill(strips.left[r].begin(), strips.left[r].end(), 0.0F);
        std::fill(strips.right[r].begin(), strips.right[r].end(), 0.0F);
      }
      const double cpu_start = thread_cpu_ms();
      const auto start = Clock::now();
      prepare_clip_players_rt(pb, block);
      pull_stretched_clips_rt(pb, block, times, workers > 0 ? &runner : nullptr);
      render_clip_players_rt(pb, strips.view(), times, kFrames);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      const double cpu = thread_cpu_ms() - cpu_start;
      benchmark::DoNotOptimize(strips.left[1].data());
      if (!count) continue;
      worst = std::max(worst, ms);
      cpu_worst = std::max(cpu_worst, cpu);
      total += ms;
      cpu_total += cpu;
      ++blocks;
      if (wrapped) {
        wraps_total += ms;
        cpu_wraps += cpu;
        ++wraps;
      }
    }
  };
  pass(false);  // the cold start primes on the spot; not what is measured
  for (auto _ : state) pass(true);
  for (StretchEngine& e : parked) {
    if (e.destroy != nullptr) e.destroy(e.state);
  }
  state.counters["worst_ms"] = worst;
  state.counters["wrap_ms"] = wraps > 0 ? wraps_total / static_cast<double>(wraps) : 0.0;
  state.counters["mean_ms"] = blocks > 0 ? total / static_cast<double>(blocks) : 0.0;
  state.counters["budget_ms"] = 1000.0 * static_cast<double>(kFrames) / kRate;
  state.counters["cpu_worst_ms"] = cpu_worst;
  state.counters["cpu_wrap_ms"] = wraps > 0 ? cpu_wraps / static_cast<double>(wraps) : 0.0;
  state.counters["cpu_mean_ms"] = blocks > 0 ? cpu_total / static_cast<double>(blocks) : 0.0;
}
BENCHMARK(BM_WarpedClipsAcrossALoopWrap)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace
