// The sampler at full polyphony: 64 sounding stereo voices for one 128-frame
// block at 48 kHz (2.667 ms, the budget the times compare with), at playback
// ratio 1.0 (33 sinc taps per read) and 3.9 (about 125 taps), with the
// windowed-sinc read the render uses. At ratio 1.0 every voice sits on whole
// sample positions, where a read is the frame itself; ratio 0.9 keeps the 33
// taps at fractional positions, the cost of a sample whose rate differs from
// the output's. Beside it the read alone, for the same 64 x 128 stereo
// reads at fractional positions: the vector read the render uses and the
// plain tap-by-tap form (arm 0: scalar, 1: vector). Last, the peer:
// FluidSynth rendering the same sample as 64 notes at the same ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "fluidsynth_peer.hpp"

namespace kv::audio {
namespace {

constexpr std::size_t kBlock = 128;

struct Sink {
  std::vector<float> left = std::vector<float>(kBlock);
  std::vector<float> right = std::vector<float>(kBlock);
};

StripInput sink_input(const void* owner, std::size_t) noexcept {
  auto* s = static_cast<Sink*>(const_cast<void*>(owner));
  return {std::span<float>(s->left), std::span<float>(s->right)};
}

void BM_Sampler64StereoVoices(benchmark::State& state) {
  ensure_sinc_table();
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  // A 10 s stereo sample, looped, so no voice ends while measured.
  std::vector<float> data(2 * 480000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.3F * std::sin(0.01F * static_cast<float>(i));
  auto patch = std::make_shared<SamplerPatchData>();
  SamplerZone z;
  z.sample = make_decoded_audio(std::move(data), 48000, 2);
  z.region_end = 480000;
  z.loop_start = 1000;
  z.loop_end = 479000;
  z.high_note = 127;
  // Note 60 plays at `ratio`.
  z.root_note = 60;
  patch->zones.push_back(z);
  patch->tune_cents = static_cast<float>(1200.0 * std::log2(ratio));
  auto inst = std::move(*build_sampler_instrument("bench", patch));
  inst->strip_index = 0;
  for (int n = 0; n < 64; ++n) sampler_note_on_rt(*inst, 60, 100, 48000.0F, nullptr, SampleRetirer{});
  Sink sink;
  const StripInputs strips{&sink, 1, &sink_input};
  for (auto _ : state) {
    for (std::size_t f = 0; f < kBlock; ++f) render_sampler_rt(*inst, strips, f, 48000.0F, SampleRetirer{});
    benchmark::DoNotOptimize(sink.left.data());
  }
  state.counters["voices"] = static_cast<double>(inst->active);
}
BENCHMARK(BM_Sampler64StereoVoices)->Arg(10)->Arg(9)->Arg(39)->Unit(benchmark::kMicrosecond);

void BM_SamplerSincReads64x128(benchmark::State& state) {
  ensure_sinc_table();
  const float ratio = static_cast<float>(state.range(0)) / 10.0F;
  const bool vector = state.range(1) != 0;
  std::vector<float> data(2 * 480000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.3F * std::sin(0.01F * static_cast<float>(i));
  const SharedDecodedAudio sample = make_decoded_audio(std::move(data), 48000, 2);
  const float* table = sampler_sinc_table();
  // Voices a little apart, each with its own fraction.
  std::vector<double> start(64);
  for (std::size_t v = 0; v < start.size(); ++v) start[v] = 1000.0 + 5000.37 * static_cast<double>(v);
  float sink = 0.0F;
  for (auto _ : state) {
    for (std::size_t v = 0; v < start.size(); ++v) {
      for (std::size_t f = 0; f < kBlock; ++f) {
        const double pos = start[v] + static_cast<double>(ratio) * static_cast<double>(f);
        const StereoRead r = vector ? read_sample_pair(*sample, pos, ratio, table)
                                    : read_sample_pair_scalar(*sample, pos, ratio, table);
        sink += r.left + r.right;
      }
    }
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_SamplerSincReads64x128)
    ->ArgNames({"ratio10", "vector"})
    ->ArgsProduct({{10, 39}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_FluidSynth64Notes(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  std::vector<float> data(2 * 480000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.3F * std::sin(0.01F * static_cast<float>(i));
  kv::bench::FluidPeer peer(data, 1000, 479000, ratio);
  if (peer.voices() == 0) {
    state.SkipWithError("FluidSynth did not load the bank");
    return;
  }
  Sink sink;
  for (auto _ : state) {
    fluid_synth_write_float(peer.synth, static_cast<int>(kBlock), sink.left.data(), 0, 1, sink.right.data(), 0, 1);
    benchmark::DoNotOptimize(sink.left.data());
  }
  // Two voices (left and right zone) a note.
  state.counters["voices"] = static_cast<double>(peer.voices());
}
BENCHMARK(BM_FluidSynth64Notes)->Arg(10)->Arg(9)->Arg(39)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv::audio
