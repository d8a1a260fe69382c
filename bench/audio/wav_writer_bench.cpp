// WAV writer throughput for a recorder take of 64 stereo tracks of 32-bit
// float, beside the disk's sequential write speed measured with `dd` in the
// same run. Real time needs 64 · 2 · 48000 · 4 B = 24.6 MB/s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/recorder/wav_writer.hpp"

namespace {

constexpr std::size_t kTracks = 64;
constexpr std::size_t kFrames = 48000;  // one second per track

std::filesystem::path bench_dir() {
    const auto dir = std::filesystem::temp_directory_path() / ("kv-wav-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

void BM_WriteTake64StereoTracks(benchmark::State& state) {
    const auto dir = bench_dir();
    std::vector<float> track(2 * kFrames);
    for (std::size_t i = 0; i < track.size(); ++i) track[i] = std::sin(static_cast<float>(i) * 0.001F);
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kTracks; ++k) {
            const auto st = kv::audio::write_wav_f32(dir / ("take-" + std::to_string(k) + ".wav"), track, 48000, 2);
            if (!st) state.SkipWithError("write failed");
            bytes += track.size() * 4 + kv::audio::kWavF32HeaderBytes;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);  // seconds of take per second
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteTake64StereoTracks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Write16BitDitheredExport(benchmark::State& state) {
    const auto dir = bench_dir();
    std::vector<float> mix(2 * 48000 * 10);
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = 0.7F * std::sin(static_cast<float>(i) * 0.002F);
    for (auto _ : state) {
        if (!kv::audio::write_wav(dir / "mix.wav", mix, 48000, 2, 16, true)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mix.size() * 2));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Write16BitDitheredExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// `dd` writing 256 MiB of zeros sequentially; with `synced` the time
// includes getting the data onto the disk (conv=fdatasync).
void BM_DdSequentialWrite(benchmark::State& state) {
    const auto dir = bench_dir();
    const std::string file = (dir / "dd.bin").string();
    const std::string cmd = "dd if=/dev/zero of='" + file + "' bs=1M count=256" +
                            (state.range(0) != 0 ? " conv=fdatasync" : "") + " 2>/dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * 1024 * 1024);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DdSequentialWrite)->Arg(0)->Arg(1)->ArgName("synced")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
