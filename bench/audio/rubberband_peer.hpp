// Debian's `rubberband` command-line tool as the peer of the warp
// benchmarks: the material is written once as a 32-bit float WAV file and
// the tool stretches it per iteration (its time includes reading and
// writing its files). Every method of that tool is a phase vocoder (R2 and
// R3 alike); for the splice methods (SOLA, WSOLA) the closest peer is
// sox's `tempo` effect, a WSOLA splice, run here the same way. The tool may run extra threads, so its wall clock
// would understate its work: each iteration's time is the CPU time (user +
// system) the finished child used, taken from getrusage(RUSAGE_CHILDREN),
// and registrations must say UseManualTime(). "wall_ms" keeps the wall
// clock per run beside it.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/mixer/clips/warp_render.hpp"

namespace kv::bench {

inline void write_float_wav(const std::filesystem::path& path, const audio::DecodedAudio& a) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(a.samples.size() * 4);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(a.channels);
  u32(a.sample_rate);
  u32(a.sample_rate * a.channels * 4);
  u16(static_cast<std::uint16_t>(a.channels * 4));
  u16(32);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(a.samples.data()), bytes);
}

// CPU seconds (user + system) of all waited-for children so far.
inline double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Times `<tool> <before> in.wav out.wav <after>` on `material` by the CPU
// the tool (and the shell that starts it) used.
inline void run_peer_tool(benchmark::State& state, const audio::DecodedAudio& material, const std::string& before,
                          const std::string& after) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv-stretch-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.wav";
  const auto out = dir / "out.wav";
  write_float_wav(in, material);
  const std::string cmd = before + " '" + in.string() + "' '" + out.string() + "' " + after + " >/dev/null 2>&1";
  double wall_seconds = 0.0;
  for (auto _ : state) {
    const double cpu_before = children_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("the peer failed (is it installed?): " + before).c_str());
      break;
    }
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.SetIterationTime(children_cpu_seconds() - cpu_before);
  }
  if (state.iterations() > 0) state.counters["wall_ms"] = 1e3 * wall_seconds / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}

// `rubberband -q <options> in.wav out.wav`: a phase vocoder.
inline void run_rubberband(benchmark::State& state, const audio::DecodedAudio& material, const std::string& options) {
  run_peer_tool(state, material, "rubberband -q " + options, "");
}

// `sox in.wav out.wav tempo -m <1/ratio>`: a WSOLA splice, single-threaded,
// its segment, search and overlap the music defaults. `ratio` is output
// length over input length, as the warp's.
inline void run_sox_tempo(benchmark::State& state, const audio::DecodedAudio& material, double ratio) {
  run_peer_tool(state, material, "sox --single-threaded -q", "tempo -m " + std::to_string(1.0 / ratio));
}

}  // namespace kv::bench
