// The 16-file offline mix: sixteen 60 s stereo files, each on its own track
// with a fader gain and a pan, mixed through the render entry into a 32-bit
// float file; against sox (-M, then one remix with the same gains) doing the
// same from the files, in the same run. Both stream: the engine's blocks go
// to the file a chunk at a time, as sox writes its buffers, so neither side
// pays for a whole-minute image in memory. Counters: CPU seconds per second
// of audio for each (all threads of the process for the engine, the child's
// user and system time for sox), their ratio, the engine's render loop alone
// (blocks rendered, without set-up and file writes), and the largest
// difference between the two mixes away from the engine's start ramp and
// de-click fades.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_entry.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/viz_frame.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/recorder/wav_writer.hpp"
#include "core/observer/observer_state.hpp"

extern char** environ;

namespace {

using namespace kv::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFiles = 16;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kFrames = kRate * kSeconds;
constexpr std::uint32_t kBlock = 512;
constexpr std::size_t kChunkFrames = 16 * kBlock;

double process_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_secs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The interleaved float samples of a 32-bit float WAV file (its data chunk).
std::vector<float> read_f32_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 4;
      std::vector<float> out(n);
      std::memcpy(out.data(), bytes.data() + at + 8, n * 4);
      return out;
    }
    at += 8 + size + (size & 1U);
  }
  return {};
}

struct Sources {
  std::filesystem::path dir;
  std::vector<SharedDecodedAudio> audio;
  std::vector<std::filesystem::path> files;
  std::vector<double> fader;
  std::vector<double> pan;
};

// Sixteen files of filtered noise and a tone, written once per process.
const Sources& sources() {
  static const Sources s = [] {
    Sources out;
    out.dir = std::filesystem::temp_directory_path() / ("kv-offline-mix-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(out.dir);
    // About 400 MB of files: gone when the benchmark process ends.
    static std::filesystem::path made;
    made = out.dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    std::mt19937 gen(2026);
    std::uniform_real_distribution<float> noise(-1.0F, 1.0F);
    for (std::size_t k = 0; k < kFiles; ++k) {
      std::vector<float> samples(kFrames * 2);
      float lp = 0.0F;
      const double hz = 80.0 + 37.0 * static_cast<double>(k);
      for (std::size_t i = 0; i < kFrames; ++i) {
        lp += 0.05F * (noise(gen) - lp);
        // Quiet enough that the sum stays below full scale (no clipping on
        // either side).
        const auto tone = static_cast<float>(0.08 * std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / kRate));
        samples[2 * i] = 0.1F * lp + tone;
        samples[2 * i + 1] = 0.1F * lp - 0.5F * tone;
      }
      out.files.push_back(out.dir / ("in-" + std::to_string(k) + ".wav"));
      (void)write_wav_f32(out.files.back(), samples, kRate, 2);
      out.audio.push_back(make_decoded_audio(std::move(samples), kRate, 2));
      out.fader.push_back(0.3 + 0.03 * static_cast<double>(k));
      out.pan.push_back(-0.75 + 0.1 * static_cast<double>(k));
    }
    return out;
  }();
  return s;
}

// The engine's mix: 16 tracks into the master, one clip each, the whole
// minute rendered in 512-frame blocks and written to a float file 16 blocks
// at a time. Returns the CPU seconds spent rendering blocks.
double engine_mix(const Sources& src, const std::filesystem::path& out_path) {
  auto observer = kv::core::new_observer_state();
  AudioCommandChannels channels = new_audio_command_channels(observer->refused_commands);
  CollectorChannel collector = new_collector_channel();
  VizChannels viz = new_viz_channels();
  observer->playing_flag.store(1);
  observer->native_output_owned.store(1);
  RenderHandles handles;
  handles.commands = std::move(channels.receivers);
  handles.observer = observer;
  handles.collector = collector.link;
  handles.viz = std::move(viz.link);
  auto ctx = build_render_context(StreamFacts{static_cast<float>(kRate), 2, false}, std::move(handles));

  std::vector<kv::core::Track> tracks;
  auto clips = make_owned<ClipPlayerList>();
  for (std::size_t k = 0; k < kFiles; ++k) {
    kv::core::Track t;
    t.id = "T" + std::to_string(k);
    t.kind = "audio";
    t.fader = src.fader[k];
    t.pan = src.pan[k];
    tracks.push_back(t);
    AudioClipPlayer clip;
    clip.track_id = t.id;
    clip.source = src.audio[k];
    clip.length_beats = 2.0 * static_cast<double>(kSeconds);  // 120 bpm
    clips->players.push_back(std::move(clip));
  }
  auto active = make_active_clip_storage(*clips);
  (void)try_send_cmd(channels.senders, AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, kRate).topology});
  (void)try_send_cmd(channels.senders, AudioCommand::InstallClipPlayers{std::move(clips), std::move(active)});
  (void)try_send_cmd(channels.senders, AudioCommand::Play{});

  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  if (out == nullptr) return -1.0;
  const auto header = wav_f32_header(2 * kFrames, kRate, 2);
  bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  std::vector<float> chunk(2 * kChunkFrames);
  double render_cpu = 0.0;
  for (std::size_t done = 0; done < kFrames;) {
    const std::size_t chunk_frames = std::min(kChunkFrames, kFrames - done);
    const double c0 = process_cpu_secs();
    for (std::size_t at = 0; at < chunk_frames; at += kBlock) {
      const std::size_t n = std::min<std::size_t>(kBlock, chunk_frames - at);
      render_output_block_rt(*ctx, chunk.data() + 2 * at, 2 * n, CallbackTiming{});
      while (auto b = viz.pump.frames.try_recv()) (void)viz.pump.free_buffers.try_send(std::move(*b));
    }
    render_cpu += process_cpu_secs() - c0;
    written = written && std::fwrite(chunk.data(), sizeof(float), 2 * chunk_frames, out) == 2 * chunk_frames;
    done += chunk_frames;
  }
  written = std::fclose(out) == 0 && written;
  while (collector.receiver.try_recv()) {
  }
  return written ? render_cpu : -1.0;
}

// sox -M makes one 32-channel stream; remix adds each side with its gain.
std::vector<std::string> sox_args(const Sources& src, const std::filesystem::path& out_path) {
  std::vector<std::string> args{"sox", "-M"};
  for (const auto& f : src.files) args.push_back(f.string());
  for (const char* a : {"-e", "floating-point", "-b", "32"}) args.emplace_back(a);
  args.push_back(out_path.string());
  args.emplace_back("remix");
  std::string left, right;
  for (std::size_t k = 0; k < kFiles; ++k) {
    const double p = src.pan[k];
    const double gl = src.fader[k] * (p > 0.0 ? 1.0 - p : 1.0);
    const double gr = src.fader[k] * (p < 0.0 ? 1.0 + p : 1.0);
    left += (k == 0 ? "" : ",") + std::to_string(2 * k + 1) + "v" + std::to_string(gl);
    right += (k == 0 ? "" : ",") + std::to_string(2 * k + 2) + "v" + std::to_string(gr);
  }
  args.push_back(left);
  args.push_back(right);
  return args;
}

bool run_sox(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_OfflineMix16(benchmark::State& state) {
  const Sources& src = sources();
  const auto engine_out = src.dir / "engine.wav";
  const auto sox_out = src.dir / "sox.wav";
  const std::vector<std::string> args = sox_args(src, sox_out);
  double engine_cpu = 0.0, render_cpu = 0.0, sox_cpu = 0.0;
  for (auto _ : state) {
    const double c0 = process_cpu_secs();
    const double rendering = engine_mix(src, engine_out);
    const double c1 = process_cpu_secs();
    if (rendering < 0.0) {
      state.SkipWithError("the engine's file was not written");
      return;
    }
    render_cpu += rendering;
    const double s0 = children_cpu_secs();
    if (!run_sox(args)) {
      state.SkipWithError("sox did not run");
      return;
    }
    const double s1 = children_cpu_secs();
    engine_cpu += c1 - c0;
    sox_cpu += s1 - s0;
  }
  const double audio = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
  state.counters["engine_cpu_per_audio_s"] = engine_cpu / audio;
  state.counters["sox_cpu_per_audio_s"] = sox_cpu / audio;
  state.counters["engine_over_sox"] = sox_cpu > 0.0 ? engine_cpu / sox_cpu : 0.0;
  state.counters["engine_render_cpu_per_audio_s"] = render_cpu / audio;
  // The engine's output frame i plays the sources' frame i, as sox's does.
  const std::vector<float> mix = read_f32_wav(engine_out);
  const std::vector<float> peer = read_f32_wav(sox_out);
  double worst = 0.0;
  for (std::size_t i = kRate / 10; i < kFrames - kRate / 10 && 2 * i + 1 < std::min(peer.size(), mix.size()); ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      worst = std::max(worst, std::fabs(static_cast<double>(mix[2 * i + c]) - peer[2 * i + c]));
    }
  }
  state.counters["max_diff_vs_sox"] = worst;
}
BENCHMARK(BM_OfflineMix16)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
