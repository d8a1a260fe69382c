// The measurement sweep is generated inline in MEASURE_START's task: 120 s
// at 48 kHz (the longest run allowed) must stay well under a quarter second.
//
// The peer is `glsweep`, the logarithmic-sweep generator of Debian's room
// correction package (drc), asked for the same signal: 118 s from 20 Hz to
// 20 kHz at -12 dBFS with the same fades, and one second of silence before
// and after (it pads both ends; ours puts the 2 s after the sweep). It also
// computes the sweep's inverse filter, which the engine leaves to the front
// end. It runs as a child process per iteration, timed by the CPU it used
// (getrusage of the children, hence UseManualTime), with the wall clock per
// run beside it; "devnull" writes both files to /dev/null, "files" to real
// files in the temporary folder. Skipped when glsweep is not installed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "acoustics/sweep/measurement_sweep.hpp"

extern char** environ;

namespace {

constexpr double kLevel = 0.25118864315095796;  // -12 dBFS

void BM_GenerateSweep120s(benchmark::State& state) {
  const kv::acoustics::SweepParams p{.f1 = 20.0, .f2 = 20000.0, .duration_s = 118.0, .sample_rate = 48000.0,
                                     .fade_in_s = 0.05, .fade_out_s = 0.02, .tail_s = 2.0, .level_dbfs = -12.0};
  for (auto _ : state) {
    auto s = kv::acoustics::generate_sweep(p);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_GenerateSweep120s)->Unit(benchmark::kMillisecond);

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Runs glsweep once; its exit status, or -1 when it could not start.
int run_glsweep(const std::string& sweep_file, const std::string& inverse_file) {
  std::vector<std::string> args{"glsweep", "48000", std::to_string(kLevel), "20", "20000", "118", "1",
                                std::to_string(0.05 / 118.0), std::to_string(0.02 / 118.0), sweep_file,
                                inverse_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "glsweep", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_GlsweepPeer120s(benchmark::State& state) {
  const bool to_files = state.range(0) != 0;
  const auto dir = std::filesystem::temp_directory_path() / ("kv-glsweep-peer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string sweep_file = to_files ? (dir / "sweep.pcm").string() : "/dev/null";
  const std::string inverse_file = to_files ? (dir / "inverse.pcm").string() : "/dev/null";
  double wall_seconds = 0.0;
  for (auto _ : state) {
    const double cpu_before = children_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    const int status = run_glsweep(sweep_file, inverse_file);
    if (status == -1 || status == 127) {
      state.SkipWithError("glsweep is not installed (Debian package drc)");
      break;
    }
    if (status != 0) {
      state.SkipWithError("glsweep failed");
      break;
    }
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.SetIterationTime(children_cpu_seconds() - cpu_before);
  }
  if (state.iterations() > 0) state.counters["wall_ms"] = 1e3 * wall_seconds / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GlsweepPeer120s)->ArgName("files")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
