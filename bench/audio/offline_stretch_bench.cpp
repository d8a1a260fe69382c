// The offline warp methods on 60 s of stereo at 48 kHz (harmonic notes and
// clicks), through the warp render as WARP_CLIP runs them, each beside a
// peer doing the matching job on the same audio written as a WAV file (a
// peer's time is its CPU time, file reading and writing included; the R2
// jobs also run single-threaded):
//   phase vocoder ×1.25            vs rubberband -2 -t 1.25
//   SOLA ×1.03 (a splice)          vs sox tempo -m (WSOLA, a splice: like for like)
//                                  and rubberband -2 -t 1.03 (a phase vocoder:
//                                  not like for like, labelled so; budget:
//                                  half of it)
//   harmonic/percussive ×1.25      vs rubberband -3 -t 1.25
//   +3 semitones, formants kept    vs rubberband -2 -p 3 -F
// Rubber Band has no splice method, so sox's tempo effect is the closest
// peer the splice has.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/mixer/clips/offline_stretchers.hpp"
#include "audio/mixer/clips/warp_render.hpp"
#include "rubberband_peer.hpp"

namespace {

using namespace kv::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 60 * kRate;

// Harmonic notes changing every half second, with a click on every beat.
std::shared_ptr<const DecodedAudio> material() {
  static std::shared_ptr<const DecodedAudio> cached;
  if (cached) return cached;
  auto a = std::make_shared<DecodedAudio>();
  a->channels = 2;
  a->frames = kFrames;
  a->sample_rate = kRate;
  a->samples.resize(2 * kFrames);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0F, 1.0F);
  const double roots[] = {196.0, 220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0};
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = roots[static_cast<std::size_t>(t * 2.0) % 8];
    double note = 0.0;
    for (int h = 1; h <= 6; ++h) note += 0.12 / h * std::sin(2.0 * std::numbers::pi * f0 * h * t);
    const double since = std::fmod(t, 0.5);
    const double click = 0.5 * std::exp(-since * 300.0) * u(rng);
    a->samples[2 * i] = static_cast<float>(note + click);
    a->samples[2 * i + 1] = static_cast<float>(0.8 * note + click);
  }
  cached = a;
  return cached;
}

void render(benchmark::State& state, const char* algorithm, double ratio, std::optional<double> semitones) {
  WarpRenderInputs in;
  in.algorithm = algorithm;
  in.pitch_formants = in.algorithm == "elastique-pro-pitch";
  in.source = material();
  in.target_seconds = 60.0 * ratio;
  in.semitones = semitones;
  for (auto _ : state) {
    auto out = render_warped_clip(in, library_stretchers());
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}

void BM_PhaseVocoder125(benchmark::State& s) { render(s, "elastique-pro", 1.25, std::nullopt); }
void BM_Sola103(benchmark::State& s) { render(s, "elastique-pro", 1.03, std::nullopt); }
void BM_HarmonicPercussive125(benchmark::State& s) { render(s, "elastique-pro-universal", 1.25, std::nullopt); }
void BM_Up3SemitonesFormants(benchmark::State& s) { render(s, "elastique-pro-pitch", 1.0, 3.0); }
BENCHMARK(BM_PhaseVocoder125)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Sola103)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HarmonicPercussive125)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Up3SemitonesFormants)->Unit(benchmark::kMillisecond)->Iterations(2);

void rubberband(benchmark::State& state, const std::string& options) {
  kv::bench::run_rubberband(state, *material(), options);
}

void BM_SoxTempoWsola103(benchmark::State& s) {
  kv::bench::run_sox_tempo(s, *material(), 1.03);
  s.SetLabel("like for like with SOLA: WSOLA splice");
}
BENCHMARK(BM_SoxTempoWsola103)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_RubberbandR2Time125(benchmark::State& s) { rubberband(s, "-2 -t 1.25"); }
void BM_RubberbandR2Time103(benchmark::State& s) {
  rubberband(s, "-2 -t 1.03");
  s.SetLabel("not like for like with SOLA: phase vocoder");
}
void BM_RubberbandR3Time125(benchmark::State& s) { rubberband(s, "-3 -t 1.25"); }
void BM_RubberbandR2Pitch3Formants(benchmark::State& s) { rubberband(s, "-2 -p 3 -F"); }
BENCHMARK(BM_RubberbandR2Time125)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_RubberbandR2Time103)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_RubberbandR3Time125)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_RubberbandR2Pitch3Formants)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The R2 engine offers a single-threaded run (--no-threads), the form that
// matches our single-threaded renders; R3 has no such switch.
void BM_RubberbandR2Time125NoThreads(benchmark::State& s) { rubberband(s, "-2 --no-threads -t 1.25"); }
void BM_RubberbandR2Time103NoThreads(benchmark::State& s) {
  rubberband(s, "-2 --no-threads -t 1.03");
  s.SetLabel("not like for like with SOLA: phase vocoder");
}
void BM_RubberbandR2Pitch3FormantsNoThreads(benchmark::State& s) { rubberband(s, "-2 --no-threads -p 3 -F"); }
BENCHMARK(BM_RubberbandR2Time125NoThreads)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_RubberbandR2Time103NoThreads)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_RubberbandR2Pitch3FormantsNoThreads)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace
