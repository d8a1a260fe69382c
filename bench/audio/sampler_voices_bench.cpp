// The sampler at full polyphony against its peer, FluidSynth, one 128-frame
// block at 48 kHz a round (2.667 ms, the budget the times compare with).
// Both sides play note 60 at the same tuning, in whole cents as the peer's
// bank holds it (-182 cents for ratio 0.9, 2356 for 3.9), from the same
// looped 10 s sample, velocity 100.
//
// Equal work, the cases to compare ("EqualWork" in their names): the
// sampler's four-point cubic (the read it uses until the sinc table is
// built) against the peer's four-point interpolation, a low-pass on both
// sides (the peer's cannot be switched off; ours at the peer's default,
// 19,912 Hz, Q 0.707), whole renders of 64 notes both:
// - mono sample: our 64 voices against the peer's 64 voices, each reading
//   one channel, filtering it and adding it to both outputs;
// - stereo sample: our 64 stereo voices against the peer's 64 notes of two
//   mono zones (a left and a right one panned hard apart, 128 voices, the
//   only way its bank plays a stereo sample): the same reads and filter
//   steps on each channel, and the same output. The peer's counter
//   "voices" counts its mono voices.
// Run them alone (the cubic runs only while the process has no sinc
// table), rounds interleaved, pinned to one processor:
//   --benchmark_filter=EqualWork
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// Not equal work, kept for what else they show:
// - BM_Sampler64StereoVoices: the render's own cost against the budget,
//   with the windowed-sinc read the render uses once the table is built, at
//   ratio 1.0 (33 taps a read, every voice on whole sample positions, where
//   a read is the frame itself), 0.9 (33 taps at fractional positions) and
//   3.9 (about 125 taps), no filter. BM_FluidSynth64Notes plays the same
//   notes with the peer's 7-point interpolation and its filter, as 128 mono
//   voices: the sinc widens with the ratio (32 taps a read at fractional
//   positions up to ratio 1, 32 x ratio above) so that nothing above the
//   output's band folds back, while the peer reads 7 points at any ratio;
//   and ours runs no filter there while the peer's voices all do.
// - BM_SamplerSincReads64x128: the read alone, for the same 64 x 128 stereo
//   reads at fractional positions, the vector read the render uses and the
//   plain tap-by-tap form (arm 0: scalar, 1: vector).
// - The cost per tap: "s_per_channel_tap" is a render's time over the taps
//   it read, one channel of one frame of one voice a tap (ours reads two
//   channels a stereo tap, the peer one a voice, two voices a note);
//   BM_FluidSynth64NotesByPoints, the stereo peer at 1, 2, 4 and 7 points,
//   shows what one more tap costs it; "s_per_voice_frame_tap" is the
//   sinc's time over its stereo taps (one tap of one frame of one voice,
//   both channels), in the render and in the read alone.
//   BM_Sampler64StereoVoicesCubic (no filter) against the peer's
//   four-point arm is the same kernel width without the filters' equal
//   share:
//   --benchmark_filter='Cubic|NotesByPoints/ratio10:(9|39)/points:4'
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

// A 10 s sample of `channels` interleaved channels, both sides' material.
std::vector<float> bench_sample(std::size_t channels) {
  std::vector<float> data(channels * 480000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.3F * std::sin(0.01F * static_cast<float>(i));
  return data;
}

// The peer's default low-pass: 13500 cents, Q 0.707.
constexpr float kPeerCutoffHz = 19912.0F;
constexpr float kPeerQ = 0.707F;

// 64 voices of note 60 sounding a looped 10 s sample of `channels` channels
// at `ratio`, through the peer's default low-pass when `filtered`.
auto sounding_sampler(double ratio, std::size_t channels = 2, bool filtered = false) {
  // Looped, so no voice ends while measured.
  auto patch = std::make_shared<SamplerPatchData>();
  SamplerZone z;
  z.sample = make_decoded_audio(bench_sample(channels), 48000, static_cast<std::uint16_t>(channels));
  z.region_end = 480000;
  z.loop_start = 1000;
  z.loop_end = 479000;
  z.high_note = 127;
  // Note 60 plays at `ratio`.
  z.root_note = 60;
  patch->zones.push_back(z);
  patch->tune_cents = static_cast<float>(whole_cents(ratio));
  if (filtered) {
    patch->filter.type = SamplerFilterType::LowPass;
    patch->filter.cutoff = kPeerCutoffHz;
    patch->filter.resonance = kPeerQ;
  }
  auto inst = std::move(*build_sampler_instrument("bench", patch));
  inst->strip_index = 0;
  for (int n = 0; n < 64; ++n) sampler_note_on_rt(*inst, 60, 100, 48000.0F, nullptr, SampleRetirer{});
  return inst;
}

// One 128-frame block of `inst` into `sink`, frame by frame as the engine's
// frame loop renders it.
void render_block(SamplerInstrument& inst, Sink& sink) {
  const StripInputs strips{&sink, 1, &sink_input};
  for (std::size_t f = 0; f < kBlock; ++f) render_sampler_rt(inst, strips, f, 48000.0F, SampleRetirer{});
  benchmark::DoNotOptimize(sink.left.data());
  benchmark::DoNotOptimize(sink.right.data());
}

// Equal work, ours: 64 voices of a mono or stereo sample through the
// four-point cubic and the peer's default low-pass. Like the cubic case
// below, it runs only before any benchmark of this file builds the sinc
// table.
void BM_EqualWork_Sampler64Voices(benchmark::State& state) {
  if (sampler_sinc_table() != nullptr) {
    state.SkipWithError("the sinc table is already built; run the EqualWork benchmarks alone");
    return;
  }
  const auto channels = static_cast<std::size_t>(state.range(0));
  const double ratio = static_cast<double>(state.range(1)) / 10.0;
  auto inst = sounding_sampler(ratio, channels, true);
  Sink sink;
  for (auto _ : state) render_block(*inst, sink);
  state.counters["voices"] = static_cast<double>(inst->active);
}
BENCHMARK(BM_EqualWork_Sampler64Voices)
    ->ArgNames({"channels", "ratio10"})
    ->ArgsProduct({{1, 2}, {9, 39}})
    ->Unit(benchmark::kMicrosecond);

// Equal work, the peer: 64 notes of the same sample with its four-point
// interpolation (its filter always on): 64 voices for the mono sample, 128
// (two a note) for the stereo one.
void BM_EqualWork_FluidSynth64Notes(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const double ratio = static_cast<double>(state.range(1)) / 10.0;
  kv::bench::FluidPeer peer(bench_sample(channels), channels, 1000, 479000, ratio, FLUID_INTERP_4THORDER);
  if (peer.voices() != static_cast<int>(64 * channels)) {
    state.SkipWithError("FluidSynth did not start a voice per note and channel");
    return;
  }
  Sink sink;
  for (auto _ : state) {
    fluid_synth_write_float(peer.synth, static_cast<int>(kBlock), sink.left.data(), 0, 1, sink.right.data(), 0, 1);
    benchmark::DoNotOptimize(sink.left.data());
    benchmark::DoNotOptimize(sink.right.data());
  }
  state.counters["voices"] = static_cast<double>(peer.voices());
}
BENCHMARK(BM_EqualWork_FluidSynth64Notes)
    ->ArgNames({"channels", "ratio10"})
    ->ArgsProduct({{1, 2}, {9, 39}})
    ->Unit(benchmark::kMicrosecond);

// The stereo render without a filter while the sinc table is not built:
// every read is the four-point cubic. Registered before the sinc cases, so
// it runs before any of them builds the table (the table, once built, stays
// for the process); run after them, it reports an error instead.
void BM_Sampler64StereoVoicesCubic(benchmark::State& state) {
  if (sampler_sinc_table() != nullptr) {
    state.SkipWithError("the sinc table is already built; run this benchmark first or alone");
    return;
  }
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  auto inst = sounding_sampler(ratio);
  Sink sink;
  for (auto _ : state) render_block(*inst, sink);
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
  for (auto _ : state) render_block(*inst, sink);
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
  const SharedDecodedAudio sample = make_decoded_audio(bench_sample(2), 48000, 2);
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

// The peer's 7-point interpolation and its filter, 128 mono voices for the
// 64 stereo notes: beside the sinc render, not equal work (see the header).
void BM_FluidSynth64Notes(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  kv::bench::FluidPeer peer(bench_sample(2), 2, 1000, 479000, ratio);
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

// The stereo peer at each of its interpolations (1, 2, 4 and 7 points a
// read): the four-point arm is the same kernel width as the sampler's cubic
// above (whose voices run no filter), and the steps between arms are what
// one more tap costs it.
void BM_FluidSynth64NotesByPoints(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0)) / 10.0;
  const auto points = static_cast<int>(state.range(1));
  const int interp = points == 1   ? FLUID_INTERP_NONE
                     : points == 2 ? FLUID_INTERP_LINEAR
                     : points == 4 ? FLUID_INTERP_4THORDER
                                   : FLUID_INTERP_7THORDER;
  kv::bench::FluidPeer peer(bench_sample(2), 2, 1000, 479000, ratio, interp);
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
