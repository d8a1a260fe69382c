// LIST_DIR of a folder holding 10,000 subfolders and 10,000 files, the
// event built and written as text, against the shell's
// `find DIR -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name '$*' | sort -f`
// on the same folder. Run with --benchmark_repetitions=5 for medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/util/json_writer.hpp"
#include "server/jobs/dir_listing.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kv-list-dir-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    for (int i = 0; i < 10000; ++i) {
      fs::create_directory(d / ("Folder " + std::to_string(i)));
      std::ofstream(d / ("file " + std::to_string(i) + ".wav")) << 'x';
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("kv-list-dir-bench-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

void BM_ListDir(benchmark::State& state) {
  const std::string dir = folder().string();
  for (auto _ : state) {
    const std::string text = kv::core::write_json(kv::server::build_dir_list(dir, std::string("1")));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ListDir)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSortPeer(benchmark::State& state) {
  const std::string cmd = "find '" + folder().string() +
                          "' -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name '$*' | sort -f";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65536];
    std::size_t total = 0;
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) total += n;
    ::pclose(p);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_FindSortPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
