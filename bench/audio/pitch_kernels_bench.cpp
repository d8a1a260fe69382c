// The pitch jobs' kernels at full size. PITCH_ANALYZE: 60 s at hop 1024 (2,813
// frames × 1,024 bins), 4 notes, 24 iterations, the fit and the event text,
// beside Debian's `aubiopitch -p yin` on the same 60 s (a different task, f0
// tracking from audio, given only for scale). PITCH_BAKE: one channel of
// 60 s with one edited note, and with 16.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "server/jobs/harmonic_extract.hpp"
#include "server/jobs/pitch_analysis.hpp"

namespace {

using namespace kv::server;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 60 * kRate;

// Harmonic notes changing every half second.
const std::vector<float>& channel() {
  static const std::vector<float> x = [] {
    std::vector<float> v(kFrames);
    const double roots[] = {196.0, 220.0, 246.9, 261.6};
    for (std::size_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double f0 = roots[static_cast<std::size_t>(t * 2.0) % 4];
      double s = 0.0;
      for (int h = 1; h <= 6; ++h) s += 0.12 / h * std::sin(2.0 * std::numbers::pi * f0 * h * t);
      v[i] = static_cast<float>(s);
    }
    return v;
  }();
  return x;
}

void BM_PitchAnalyze60s(benchmark::State& state) {
  PitchAnalysisInput in;
  in.frames = 2813;
  in.bins = 1024;
  in.bin_hz = 48000.0F / 2048.0F;
  in.iters = 24;
  in.notes = {{196.0F, 0.0F}, {220.0F, 0.0F}, {246.9F, 1e-4F}, {261.6F, 0.0F}};
  in.spectro.resize(in.frames * in.bins);
  for (std::size_t t = 0; t < in.frames; ++t) {
    for (std::size_t b = 0; b < in.bins; ++b) {
      in.spectro[t * in.bins + b] = 0.001F + (b % 9 == 0 ? 1.0F / static_cast<float>(1 + b / 9) : 0.0F);
    }
  }
  for (auto _ : state) {
    const std::vector<float> power = fit_note_power(in);
    std::string text = pitch_analysis_event_text(in, power);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PitchAnalyze60s)->Unit(benchmark::kMillisecond)->Iterations(2);

// Not equal work: the peer decodes a WAV file and tracks f0 from the audio,
// while the analysis above starts from a ready spectrogram. The name and the
// label say so; the figure only gives the scale of a peer pitch pass.
void BM_AubiopitchYin60sScaleOnly(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "kv-pitch-bench";
  std::filesystem::create_directories(dir);
  const auto path = dir / "in.wav";
  {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::vector<std::int16_t> pcm(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) pcm[i] = static_cast<std::int16_t>(channel()[i] * 32000.0F);
    const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
  }
  const std::string cmd = "aubiopitch -p yin -i '" + path.string() + "' >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("aubiopitch failed (is aubio-tools installed?)");
  }
  state.SetLabel("scale only: peer decodes a file and tracks f0, not equal work");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AubiopitchYin60sScaleOnly)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PitchBake60s(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<BakeNote> notes;
  for (std::size_t i = 0; i < count; ++i) {
    BakeNote n;
    n.f0_hz = 220.0F;
    n.start_sample = i * 3 * kRate;
    n.end_sample = n.start_sample + kRate;
    n.semitones = 2.0F;
    n.gain = 0.8F;
    notes.push_back(n);
  }
  for (auto _ : state) {
    std::vector<float> y = bake_channel(channel(), notes, kRate, false);
    benchmark::DoNotOptimize(y);
  }
  state.counters["workers"] = static_cast<double>(pitch_bake_workers());
}
BENCHMARK(BM_PitchBake60s)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
