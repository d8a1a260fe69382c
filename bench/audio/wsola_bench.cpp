// The WSOLA warp ("rubber_band" method: onset detection, one grain plan on
// the mid signal, both channels overlap-added) of 60 s of stereo at ratio
// 1.25, against peers doing the same stretch of the same audio written as a
// WAV file; a peer's time is its CPU time, reading and writing its files
// included:
//   sox's `tempo` effect: a WSOLA splice as well, single-threaded; the like
//       for like
//   Debian's `rubberband` command-line tool: a phase vocoder, a different
//       and heavier method (labelled so); the name the warp method
//       borrows, not its peer in kind
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/mixer/clips/warp_render.hpp"
#include "rubberband_peer.hpp"

namespace {

using namespace kv::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 60 * kRate;
constexpr double kRatio = 1.25;

// A chord with a drum-like noise hit every half second.
std::shared_ptr<const DecodedAudio> material() {
  static std::shared_ptr<const DecodedAudio> cached;
  if (cached) return cached;
  auto a = std::make_shared<DecodedAudio>();
  a->channels = 2;
  a->frames = kFrames;
  a->sample_rate = kRate;
  a->samples.resize(2 * kFrames);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double chord = 0.15 * (std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277.2 * t) +
                                 std::sin(2 * std::numbers::pi * 329.6 * t));
    const double since = std::fmod(t, 0.5);
    const double hit = 0.4 * std::exp(-since * 40.0) * u(rng);
    a->samples[2 * i] = static_cast<float>(chord + hit);
    a->samples[2 * i + 1] = static_cast<float>(0.8 * chord + hit);
  }
  cached = a;
  return cached;
}

void BM_WsolaWarp60sStereo(benchmark::State& state) {
  WarpRenderInputs in;
  in.algorithm = "rubber_band";
  in.source = material();
  in.target_seconds = 60.0 * kRatio;
  for (auto _ : state) {
    auto out = render_warped_clip(in, {});
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WsolaWarp60sStereo)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SoxTempoWsola60sStereo(benchmark::State& state) {
  kv::bench::run_sox_tempo(state, *material(), kRatio);
  state.SetLabel("like for like: WSOLA splice");
}
BENCHMARK(BM_SoxTempoWsola60sStereo)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_RubberbandCli60sStereo(benchmark::State& state) {
  kv::bench::run_rubberband(state, *material(), "-t " + std::to_string(kRatio));
  state.SetLabel("not like for like: phase vocoder");
}
BENCHMARK(BM_RubberbandCli60sStereo)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The same stretch with the tool's extra threads off (its default engine is
// R2, which offers that), matching the single-threaded warp above.
void BM_RubberbandCli60sStereoNoThreads(benchmark::State& state) {
  kv::bench::run_rubberband(state, *material(), "--no-threads -t " + std::to_string(kRatio));
  state.SetLabel("not like for like: phase vocoder");
}
BENCHMARK(BM_RubberbandCli60sStereoNoThreads)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace
