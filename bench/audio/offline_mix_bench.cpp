// The 16-file offline mix: sixteen 60 s stereo files, each on its own track
// with a fader gain and a pan, mixed into a 32-bit float file; against sox
// (-M, then one remix with the same gains) doing the same from the same WAV
// files, in the same run. Two forms, each labelled:
//
//   BM_OfflineMix16InMemory  the engine's render entry in this process, the
//       sources already decoded in memory, blocks written to the file a
//       chunk at a time as sox writes its buffers: the mixing work against
//       a whole sox process (its reading, parsing and writing included).
//       Counters: CPU seconds per second of audio for each (all threads of
//       this process for the engine, the child's user and system time for
//       sox), their ratio, the engine's render loop alone (blocks rendered,
//       without set-up and file writes), and the largest difference between
//       the two mixes away from the engine's start ramp and de-click fades.
//
//   BM_OfflineMix16WholeProcess  whole processes from the same WAV files:
//       the release kv-engine started afresh, the files read and uploaded
//       over /ws by this process (the front end's part: it decodes audio
//       files and uploads their samples), 16 tracks added with their fader
//       and pan, each file imported onto its track, EXPORT_MIX of the 60 s
//       to a float file, then /shutdown; against the same sox process.
//       "engine_process_cpu_per_audio_s" is the engine's whole life (start,
//       uploads, placing, export, shutdown; all its threads, from wait4),
//       "client_cpu_per_audio_s" this process's reading and uploading. Not
//       like for like in one respect, which the figures keep: the engine
//       exports at its device's pace (real time, plus its one second of
//       tail), so its process also runs a minute of an engine that plays
//       (meters, event pump, device clock) where sox runs flat out; its
//       wall clock is the export's, not its work's.
//   Run it where no other engine serves 127.0.0.1:44322 (on a shared
//   machine: tests/support/run-isolated <this benchmark>).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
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
#include <atomic>
#include <chrono>
#include <csignal>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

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

// The largest difference between two float mixes away from the engine's
// start ramp and de-click fades. The engine's output frame i plays the
// sources' frame i, as sox's does.
double max_diff(const std::filesystem::path& engine_out, const std::filesystem::path& sox_out) {
  const std::vector<float> mix = read_f32_wav(engine_out);
  const std::vector<float> peer = read_f32_wav(sox_out);
  double worst = 0.0;
  for (std::size_t i = kRate / 10; i < kFrames - kRate / 10 && 2 * i + 1 < std::min(peer.size(), mix.size()); ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      worst = std::max(worst, std::fabs(static_cast<double>(mix[2 * i + c]) - peer[2 * i + c]));
    }
  }
  return worst;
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

void BM_OfflineMix16InMemory(benchmark::State& state) {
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
  state.counters["max_diff_vs_sox"] = max_diff(engine_out, sox_out);
  state.SetLabel("in memory: decoded sources, render entry in this process, vs whole sox process");
}
BENCHMARK(BM_OfflineMix16InMemory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- whole processes ------------------------------------------------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kEnginePort = 44322;

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// kv-engine as a child with its own data folder, its output read for the
// line that says it listens.
class EngineChild {
 public:
  explicit EngineChild(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "tmp");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("KV_ENGINE_TOKEN");
    env["LOCALAPPDATA"] = root.string();
    env["TMPDIR"] = (root / "tmp").string();
    env["NO_COLOR"] = "1";
    std::vector<std::string> texts;
    for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string exe = KV_BENCH_ENGINE;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string line;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            line.push_back(buf[i]);
            continue;
          }
          if (line.find("Listening on http://127.0.0.1:44322") != std::string::npos) listening_.store(true);
          line.clear();
        }
      }
      ::close(fd);
    });
  }
  ~EngineChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)end(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;

  bool wait_listening(std::chrono::seconds limit) {
    const auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      if (listening_.load()) return true;
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped_ = pid_ > 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits for the exit; the child's CPU seconds (all its threads), or none.
  std::optional<double> end(std::chrono::seconds limit) {
    const auto until = SteadyClock::now() + limit;
    for (;;) {
      int status = 0;
      rusage ru{};
      const pid_t r = ::wait4(pid_, &status, WNOHANG, &ru);
      if (r == pid_) {
        reaped_ = true;
        auto secs = [](const timeval& tv) {
          return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
        };
        return secs(ru.ru_utime) + secs(ru.ru_stime);
      }
      if (r < 0 || SteadyClock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::atomic<bool> listening_{false};
};

// The engine's /shutdown, as the desktop shell asks for it.
void ask_shutdown() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kEnginePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kRequest[] = "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, kRequest, sizeof kRequest - 1);
    char sink[512];
    (void)!::read(fd, sink, sizeof sink);
  }
  ::close(fd);
}

// One /ws client: sends commands and upload frames, waits for events.
class WsSession {
 public:
  WsSession() : ws_(ioc_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), kEnginePort});
    const timeval limit{120, 0};  // an export's events come at least every second
    (void)::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.read_message_max(std::uint64_t{1} << 28);
    ws_.handshake("127.0.0.1", "/ws");
  }
  void send(const Json& command) {
    ws_.text(true);
    ws_.write(asio::buffer(command.dump()));
  }
  void send_binary(const std::vector<std::uint8_t>& frame) {
    ws_.binary(true);
    ws_.write(asio::buffer(frame));
  }
  // The first event `want` accepts; others pass. Null when the connection
  // fails or times out first.
  template <class Want>
  Json wait(Want&& want, const char* name) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return Json{};
      if (!ws_.got_text()) continue;
      const std::string text = beast::buffers_to_string(buffer.data());
      if (text.find(name) == std::string::npos) continue;
      Json e = Json::parse(text, nullptr, false);
      if (e.is_object() && e.value("event", "") == name && want(e)) return e;
    }
  }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
};

// A whole-asset upload frame of a stereo 48 kHz file: what a front end
// sends once it has decoded the file.
std::vector<std::uint8_t> upload_frame(const std::string& hash, const std::vector<float>& interleaved) {
  std::vector<std::uint8_t> f{0xB7, 1, 2, 0};
  auto put = [&](auto v) {
    for (std::size_t i = 0; i < sizeof v; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(std::uint32_t{kRate});
  put(static_cast<std::uint32_t>(interleaved.size() / 2));
  put(static_cast<std::uint16_t>(hash.size()));
  f.insert(f.end(), hash.begin(), hash.end());
  const std::size_t at = f.size();
  f.resize(at + interleaved.size() * sizeof(float));
  std::memcpy(f.data() + at, interleaved.data(), interleaved.size() * sizeof(float));
  return f;
}

struct ProcessRun {
  double engine_cpu = 0.0;  // the engine process's whole life
  double client_cpu = 0.0;  // reading the files and uploading them
  double wall = 0.0;        // start to exit
  double export_wall = 0.0;  // EXPORT_MIX to EXPORT_DONE
};

// One whole run of the engine; the reason it failed otherwise.
std::expected<ProcessRun, std::string> engine_process_mix(const Sources& src, const std::filesystem::path& out_path) {
  const auto root = src.dir / "engine-data";
  std::filesystem::remove_all(root);
  ProcessRun run;
  const auto start = SteadyClock::now();
  EngineChild engine(root);
  if (!engine.wait_listening(std::chrono::seconds(60))) {
    return std::unexpected(std::string("the engine did not listen on :44322 (is another engine serving it?)"));
  }
  try {
    WsSession ws;
    ws.send({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    if (ws.wait([](const Json&) { return true; }, "NATIVE_OUTPUT_OWNER_CHANGED").is_null()) {
      return std::unexpected(std::string("the output was not claimed"));
    }
    for (std::size_t k = 0; k < kFiles; ++k) {
      const std::string hash = "mix16-" + std::to_string(k);
      const double c0 = thread_cpu_secs();
      ws.send_binary(upload_frame(hash, read_f32_wav(src.files[k])));
      run.client_cpu += thread_cpu_secs() - c0;
      if (ws.wait([&](const Json& e) { return e.value("asset_hash", "") == hash; }, "ASSET_READY").is_null()) {
        return std::unexpected("no ASSET_READY for " + hash);
      }
      const std::string track = "T" + std::to_string(k);
      ws.send({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", track}, {"track_id", track}});
      ws.send({{"action", "SET_FADER"}, {"track_id", track}, {"value", src.fader[k]}});
      ws.send({{"action", "SET_PAN"}, {"track_id", track}, {"value", src.pan[k]}});
      ws.send({{"action", "IMPORT_ASSET"}, {"track_id", track}, {"asset_hash", hash}, {"name", track},
               {"start_beats", 0.0}});
      if (ws.wait([&](const Json& e) { return e["clip"].value("track_id", "") == track; }, "CLIP_ADDED").is_null()) {
        return std::unexpected("no CLIP_ADDED on " + track);
      }
    }
    const auto export_start = SteadyClock::now();
    ws.send({{"action", "EXPORT_MIX"},
             {"path", out_path.string()},
             {"start_beats", 0.0},
             {"end_beats", 2.0 * static_cast<double>(kSeconds)},  // 120 bpm
             {"bit_depth", 32},
             {"request_id", 1}});
    const Json done = ws.wait([](const Json& e) { return e.value("request_id", 0U) == 1U; }, "EXPORT_DONE");
    if (done.is_null()) return std::unexpected(std::string("no EXPORT_DONE"));
    run.export_wall = std::chrono::duration<double>(SteadyClock::now() - export_start).count();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("/ws: ") + e.what());
  }
  ask_shutdown();
  const std::optional<double> cpu = engine.end(std::chrono::seconds(30));
  if (!cpu) return std::unexpected(std::string("the engine did not end"));
  run.engine_cpu = *cpu;
  run.wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return run;
}

void BM_OfflineMix16WholeProcess(benchmark::State& state) {
  const Sources& src = sources();
  const auto engine_out = src.dir / "engine-process.wav";
  const auto sox_out = src.dir / "sox.wav";
  const std::vector<std::string> args = sox_args(src, sox_out);
  ProcessRun sum;
  double sox_cpu = 0.0;
  for (auto _ : state) {
    auto run = engine_process_mix(src, engine_out);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    sum.engine_cpu += run->engine_cpu;
    sum.client_cpu += run->client_cpu;
    sum.wall += run->wall;
    sum.export_wall += run->export_wall;
    const double s0 = children_cpu_secs();
    if (!run_sox(args)) {
      state.SkipWithError("sox did not run");
      return;
    }
    sox_cpu += children_cpu_secs() - s0;
  }
  const auto n = static_cast<double>(state.iterations());
  const double audio = static_cast<double>(kSeconds) * n;
  state.counters["engine_process_cpu_per_audio_s"] = sum.engine_cpu / audio;
  state.counters["client_cpu_per_audio_s"] = sum.client_cpu / audio;
  state.counters["sox_cpu_per_audio_s"] = sox_cpu / audio;
  state.counters["engine_process_over_sox"] = sox_cpu > 0.0 ? sum.engine_cpu / sox_cpu : 0.0;
  state.counters["engine_wall_s"] = sum.wall / n;
  state.counters["export_wall_s"] = sum.export_wall / n;
  state.counters["max_diff_vs_sox"] = max_diff(engine_out, sox_out);
  state.SetLabel("whole processes: kv-engine started, files uploaded, placed, exported in real time; vs sox");
}
BENCHMARK(BM_OfflineMix16WholeProcess)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
