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
//
// The two sides do not do equal work at high ratios: the sinc widens with
// the ratio (32 taps a read at fractional positions up to ratio 1, 32 x
// ratio above, about 125 at 3.9) so that nothing above the output's band
// folds back, while the peer's highest interpolation reads 7 points at any
// ratio. Two forms compare like with like:
// - the same kernel width: the sampler's four-point cubic (the read it uses
//   until the sinc table is built) against the peer's four-point
//   interpolation, whole renders both;
// - the cost per tap: "s_per_channel_tap" is the render's time over the
//   taps it read, one channel of one frame of one voice a tap (ours reads
//   two channels a stereo tap, the peer one a voice, two voices a note);
//   the peer at 1, 2, 4 and 7 points shows what one more tap costs it;
//   "s_per_voice_frame_tap" is the sinc's time over its stereo taps (one
//   tap of one frame of one voice, both channels), in the render and in
//   the read alone.
// Both sides play note 60 at the same tuning, in whole cents as the peer's
// bank holds it (-182 cents for ratio 0.9, 2356 for 3.9).
//
// The cubic runs only while the process has no sinc table, so compare it
// with the peer in a run of its own, e.g. rounds interleaved:
//   --benchmark_filter='Cubic|NotesByPoints/ratio10:(9|39)/points:4'
//   --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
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

constexpr double kVoices = 64.0;

// Taps a read at a fractional position takes on average, one side of the
// kernel reaching 16 source frames, or 16 x ratio above ratio 1.
double mean_sinc_taps(double ratio) { return 32.0 * std::max(ratio, 1.0); }

// Seconds per channel tap: `taps` per read, stereo reads of 64 voices over
// the block.
benchmark::Counter per_channel_tap(double taps) {
  return benchmark::Counter(kVoices * static_cast<double>(kBlock) * 2.0 * taps,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Seconds per stereo tap: `total` taps an iteration, both channels a tap.
benchmark::Counter per_tap(double total) {
  return benchmark::Counter(total, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Taps a sinc read at `position` takes from a sample of `frames` frames:
// the kernel reaches 16 source frames either side, 16 x ratio above ratio 1.
double sinc_taps_at(double position, double ratio, double frames) {
  const double half = 16.0 * std::max(ratio, 1.0);
  const double first = std::max(std::ceil(position - half), 0.0);
  const double last = std::min(std::floor(position + half), frames - 1.0);
  return last >= first ? last - first + 1.0 : 0.0;
}

// The tuning both sides play `ratio` at: whole cents, as the peer's bank
// holds them.
int whole_cents(double ratio) { return static_cast<int>(std::lround(1200.0 * std::log2(ratio))); }

// 64 voices of note 60 sounding a looped 10 s stereo sample at `ratio`.
auto sounding_sampler(double ratio) {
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
  patch->tune_cents = static_cast<float>(whole_cents(ratio));
  auto inst = std::move(*build_sampler_instrument("bench", patch));
  inst->strip_index = 0;
  for (int n = 0; n < 64; ++n) sampler_note_on_rt(*inst, 60, 100, 48000.0F, nullptr, SampleRetirer{});
  return inst;
}

// The same render while the sinc table is not built: every read is the
// four-point cubic. Registered first, so it runs before any other
// benchmark of this file builds the table (the table, once built, stays for
// the process); run alone or after them, it reports an error instead.
void BM_Sampler64StereoVoicesCubic(benchmark::State& state) {
  if (sampler_sinc_table() != nullptr) {
    state.SkipWithError("the sinc table is already built; run this benchmark first or alone");
    return;
  }
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  auto inst = sounding_sampler(ratio);
  Sink sink;
  const StripInputs strips{&sink, 1, &sink_input};
  for (auto _ : state) {
    for (std::size_t f = 0; f < kBlock; ++f) render_sampler_rt(*inst, strips, f, 48000.0F, SampleRetirer{});
    benchmark::DoNotOptimize(sink.left.data());
  }
  state.counters["voices"] = static_cast<double>(inst->active);
  state.counters["taps"] = 4.0;
  state.counters["s_per_channel_tap"] = per_channel_tap(4.0);
}
BENCHMARK(BM_Sampler64StereoVoicesCubic)->Arg(9)->Arg(39)->Unit(benchmark::kMicrosecond);

void BM_Sampler64StereoVoices(benchmark::State& state) {
  ensure_sinc_table();
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  auto inst = sounding_sampler(ratio);
  Sink sink;
  const StripInputs strips{&sink, 1, &sink_input};
  for (auto _ : state) {
    for (std::size_t f = 0; f < kBlock; ++f) render_sampler_rt(*inst, strips, f, 48000.0F, SampleRetirer{});
    benchmark::DoNotOptimize(sink.left.data());
  }
  state.counters["voices"] = static_cast<double>(inst->active);
  // At ratio 1.0 the reads skip the taps (whole positions): no count there.
  if (state.range(0) != 10) {
    state.counters["taps"] = mean_sinc_taps(ratio);
    state.counters["s_per_channel_tap"] = per_channel_tap(mean_sinc_taps(ratio));
    state.counters["s_per_voice_frame_tap"] = per_tap(kVoices * static_cast<double>(kBlock) * mean_sinc_taps(ratio));
  }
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
  // Voices a little apart, each with its own fraction, none on a whole
  // frame (where a read at ratio 1 takes the frame itself and no taps).
  std::vector<double> start(64);
  for (std::size_t v = 0; v < start.size(); ++v) start[v] = 1000.25 + 5000.37 * static_cast<double>(v);
  double taps = 0.0;
  for (double s0 : start) {
    for (std::size_t f = 0; f < kBlock; ++f) {
      taps += sinc_taps_at(s0 + static_cast<double>(ratio) * static_cast<double>(f), static_cast<double>(ratio),
                           static_cast<double>(sample->frames));
    }
  }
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
  state.counters["taps"] = taps / (kVoices * static_cast<double>(kBlock));
  state.counters["s_per_voice_frame_tap"] = per_tap(taps);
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

// The peer at each of its interpolations (1, 2, 4 and 7 points a read): the
// four-point arm is the same kernel width as the sampler's cubic above, and
// the steps between arms are what one more tap costs it.
void BM_FluidSynth64NotesByPoints(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  const auto points = static_cast<int>(state.range(1));
  const int interp = points == 1   ? FLUID_INTERP_NONE
                     : points == 2 ? FLUID_INTERP_LINEAR
                     : points == 4 ? FLUID_INTERP_4THORDER
                                   : FLUID_INTERP_7THORDER;
  std::vector<float> data(2 * 480000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.3F * std::sin(0.01F * static_cast<float>(i));
  kv::bench::FluidPeer peer(data, 1000, 479000, ratio, interp);
  if (peer.voices() == 0) {
    state.SkipWithError("FluidSynth did not load the bank");
    return;
  }
  Sink sink;
  for (auto _ : state) {
    fluid_synth_write_float(peer.synth, static_cast<int>(kBlock), sink.left.data(), 0, 1, sink.right.data(), 0, 1);
    benchmark::DoNotOptimize(sink.left.data());
  }
  state.counters["voices"] = static_cast<double>(peer.voices());
  state.counters["taps"] = static_cast<double>(points);
  // Its voices are mono: one channel tap per point.
  state.counters["s_per_channel_tap"] =
      benchmark::Counter(static_cast<double>(peer.voices()) * static_cast<double>(kBlock) * points,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FluidSynth64NotesByPoints)
    ->ArgNames({"ratio10", "points"})
    ->ArgsProduct({{9, 39}, {1, 2, 4, 7}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kv::audio
