// The built-in synth at full polyphony: 32 sounding voices for one 128-frame
// block at 48 kHz (2.667 ms, the budget the times compare with), one run per
// timbre (5: voices on the global patch), and the live-note service
// with 128 waiting events. The peer renders 32 band-limited saw voices
// through a resonant low-pass with an exponential envelope at 48 kHz with
// 128-sample control blocks (Csound, offline, when it is installed); its
// time per block is reported as the counter "peer_us_per_block".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/resource.h>

#include "audio/engine/live_notes.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/instruments/synth_render.hpp"
#include "audio/instruments/synth_voice.hpp"
#include "audio/instruments/synth_voices.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio {
namespace {

constexpr std::uint32_t kBlock = 128;

std::optional<SynthPatch> patch_of_timbre(std::int64_t timbre) {
  switch (timbre) {
    case 0: return synth_patch_for_voice("synth");
    case 1: return synth_patch_for_voice("synth-fm");
    case 2: return synth_patch_for_voice("synth-wt");
    case 3: return synth_patch_for_voice("synth-ks");
    case 4: return synth_patch_with_params("synth-gran", {{"grain_density", 120}, {"grain_ms", 500}});
    default: return std::nullopt;  // the global patch
  }
}

void BM_SynthBlock32Voices(benchmark::State& state) {
  SynthInstrument synth = new_synth_instrument(48000.0F);
  const auto patch = patch_of_timbre(state.range(0));
  for (std::uint8_t n = 0; n < kSynthVoices; ++n) {
    const auto note = static_cast<std::uint8_t>(36 + n);
    if (patch) {
      (void)synth_note_on(synth, note, 100, *patch, SynthOwner{inline_str64("keys"), 0}, 0.0);
    } else {
      (void)synth_allocate_voice(synth, note, 100, SynthOwner{}, 0.0);
    }
  }
  // Past the attacks: granular voices hold their full 24 grains.
  for (int b = 0; b < 200; ++b) {
    const SynthBlockState block = begin_synth_block(synth, synth.patch, kBlock);
    synth.block = block;
    for (std::uint32_t f = 0; f < kBlock; ++f) (void)render_synth_frame(synth, synth.patch, synth.block);
  }
  float sink = 0.0F;
  for (auto _ : state) {
    synth.block = begin_synth_block(synth, synth.patch, kBlock);
    for (std::uint32_t f = 0; f < kBlock; ++f) sink += render_synth_frame(synth, synth.patch, synth.block).post_filter;
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_SynthBlock32Voices)->ArgName("timbre")->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_LiveNoteService128(benchmark::State& state) {
  RenderHandles handles;
  handles.observer = core::new_observer_state();
  auto ctx = build_render_context(StreamFacts{48000.0F, 2, false}, std::move(handles));
  LiveNoteEvent e;
  e.velocity = 100;
  for (auto _ : state) {
    ctx->live_note_count = 0;
    for (std::size_t i = 0; i < kLiveNoteSlots; ++i) {
      e.is_on = static_cast<std::uint8_t>(i & 1U);
      e.note = static_cast<std::uint8_t>(40 + i / 2 % 64);
      e.arrival_ms = 1000.0 + static_cast<double>(i) * 0.01;
      queue_live_note_rt(*ctx, e);
    }
    // Due in this block: every event is placed and played at its frame.
    run_live_note_queue_rt(*ctx, 1000.0 - 4.0, kBlock);
    for (std::uint32_t f = 0; f < kBlock; ++f) play_due_live_notes_rt(*ctx, f);
    benchmark::DoNotOptimize(ctx->synth.note_counter);
  }
}
BENCHMARK(BM_LiveNoteService128)->Unit(benchmark::kMicrosecond);

// The peer: Csound renders 10 s of 32 saw voices (vco2, band-limited)
// through a resonant low-pass (moogladder) with an exponential envelope
// (expseg) without sound output; the child's CPU time (user + system) per
// 128-sample control block, like the CPU time of the runs above.
void BM_PeerCsound32SawVoices(benchmark::State& state) {
  if (std::system("command -v csound > /dev/null 2>&1") != 0) {
    state.SkipWithError("csound is not installed");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / "kv-synth-bench";
  std::filesystem::create_directories(dir);
  const auto csd = dir / "saw32.csd";
  constexpr double kSeconds = 10.0;
  {
    std::ofstream out(csd);
    out << "<CsoundSynthesizer>\n<CsOptions>\n-n -d -m0\n</CsOptions>\n<CsInstruments>\n"
           "sr = 48000\nksmps = 128\nnchnls = 2\n0dbfs = 1\n"
           "instr 1\n"
           "  kenv expseg 0.0001, 0.01, 1, p3 - 0.01, 0.3\n"
           "  asig vco2 0.25 * kenv, cpsmidinn(p4)\n"
           "  afil moogladder asig, 3500, 0.5\n"
           "  outs afil, afil\n"
           "endin\n</CsInstruments>\n<CsScore>\n";
    for (int v = 0; v < 32; ++v) out << "i1 0 " << kSeconds << " " << (36 + v) << "\n";
    out << "</CsScore>\n</CsoundSynthesizer>\n";
  }
  const std::string command = "csound " + csd.string() + " > /dev/null 2>&1";
  auto child_cpu_secs = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  };
  double per_block_us = 0.0;
  for (auto _ : state) {
    const double before = child_cpu_secs();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("csound failed");
      return;
    }
    const double cpu = child_cpu_secs() - before;
    per_block_us = cpu * 1e6 / (kSeconds * 48000.0 / kBlock);
    state.SetIterationTime(cpu);
  }
  state.counters["peer_us_per_block"] = per_block_us;
}
BENCHMARK(BM_PeerCsound32SawVoices)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv::audio
