// The plug-in host thread with editors open, under an Xvfb server of its own
// and the editor test plug-ins (built here from the tests' fixture source):
//   BM_HostThreadCpuOneEditorOpen  one editor open, no timer, 10 s: the host
//       thread's CPU from /proc/self/task/<tid>/stat ("cpu_pct", a share of
//       one core; 10 ms ticks) and from its scheduler statistics
//       ("cpu_pct_ns", "wakeups_per_s", and "us_per_wake": the thread's CPU
//       per time it was scheduled)
//   BM_HostThreadCpuTimerEditorOpen  the same with only the timer editor
//       open (a 10 ms plug-in timer, so about 100 wakes a second): the cost
//       of one wake, which the timer's period multiplies
//   BM_WakeFloor  a bare thread sleeping in ppoll() on an idle descriptor
//       for 10 ms at a time, 10 s, measured the same way: what a wake costs
//       this machine at its present load before the host thread does
//       anything (on a loaded virtual machine most of the host thread's
//       figure), so "us_per_wake" above less this floor is the host
//       thread's own work per wake
//   BM_DescriptorToOnFd  a byte written to the descriptor the open editor
//       registered until its `on_fd` has run (it repaints, then echoes the
//       byte back; the echo's own hand-over is included): p50/p99/max in us
//   BM_OpenEditor  OPEN_PLUGIN_EDITOR sent until PLUGIN_EDITOR_OPENED
//       arrives, for the test editor (closed again between rounds): p50/max
//       in ms
// Each figure is one iteration over many samples, as counters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "plugins/plugin_host_status.hpp"
#include "plugins/plugin_install.hpp"
#include "support/xvfb_server.hpp"

namespace {

using namespace kv::plugins;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPlugin = std::string(KV_BENCH_CLAP_DIR) + "/kv-bench-editor.clap";

// utime + stime of one thread of this process, in clock ticks.
long thread_ticks(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Run nanoseconds and times scheduled onto a processor.
std::pair<double, double> thread_schedstat(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double run_ns = 0, wait_ns = 0, slices = 0;
  f >> run_ns >> wait_ns >> slices;
  return {run_ns, slices};
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The host thread, its channels and two loaded test plug-ins: the
// descriptor editor (no timer) with its editor open, and the test editor.
struct Rig {
  kv::test::XvfbServer x{1280, 1024};
  int probe_in[2] = {-1, -1};   // benchmark -> plug-in's watched descriptor
  int probe_out[2] = {-1, -1};  // plug-in's echo -> benchmark
  kv::core::BoundedSender<PluginHostCommand> commands;
  kv::core::BoundedReceiver<InsertInstall> installs;
  kv::core::BoundedReceiver<InstrumentInstall> instrument_installs;
  kv::core::UnboundedReceiver<std::string> events;
  std::vector<InsertInstall> kept;
  std::atomic<int> tid{0};
  std::thread host;
  bool ready = false;

  Rig() {
    if (x.dpy() == nullptr) return;
    const auto data = std::filesystem::temp_directory_path() / ("kv-editor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    ::setenv("DISPLAY", x.name().c_str(), 1);
    if (::pipe2(probe_in, O_NONBLOCK | O_CLOEXEC) != 0 || ::pipe2(probe_out, O_CLOEXEC) != 0) return;
    ::setenv("KV_TEST_FD_PROBE", (std::to_string(probe_in[0]) + "," + std::to_string(probe_out[1])).c_str(), 1);

    auto [cmd_tx, cmd_rx] = kv::core::bounded_channel<PluginHostCommand>(kPluginHostCommandCapacity);
    auto [ins_tx, ins_rx] = kv::core::bounded_channel<InsertInstall>(64);
    auto [inst_tx, inst_rx] = kv::core::bounded_channel<InstrumentInstall>(64);
    auto [ev_tx, ev_rx] = kv::core::unbounded_channel<std::string>();
    commands = std::move(cmd_tx);
    installs = std::move(ins_rx);
    instrument_installs = std::move(inst_rx);
    events = std::move(ev_rx);
    auto status = std::make_shared<PluginHostStatus>();
    host = std::thread([this, in = PluginHostThreadInputs{std::move(ins_tx), std::move(inst_tx), std::move(ev_tx),
                                                          std::move(cmd_rx), [] { return true; }, status}]() mutable {
      kv::platform::set_current_thread_name("kv-plugin-host");
      tid.store(kv::platform::current_thread_id());
      run_plugin_host_thread(std::move(in));
    });

    ready = load("fd", "kv.test.fdeditor") && load("ed", "kv.test.editor") && open("fd");
  }

  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // The channel's end stops the host thread, which closes the editors and
  // releases the plug-ins while the X server still runs.
  ~Rig() {
    kept.clear();
    commands = {};
    if (host.joinable()) host.join();
    for (int fd : {probe_in[0], probe_in[1], probe_out[0], probe_out[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool send(PluginHostKind kind, const std::string& instance) {
    PluginHostCommand c;
    c.kind = kind;
    c.track = "t1";
    c.instance_id = instance;
    c.sample_rate = 48000.0;
    return commands.try_send(std::move(c)).has_value();
  }
  bool load(const std::string& instance, const std::string& id) {
    PluginHostCommand c;
    c.kind = PluginHostKind::LoadClapInsert;
    c.sample_rate = 48000.0;
    c.track = "t1";
    c.instance_id = instance;
    c.path = kPlugin;
    c.plugin_id = id;
    if (!commands.try_send(std::move(c))) return false;
    auto reply = installs.recv_timeout(30s);
    if (!reply || !reply->insert) return false;
    kept.push_back(std::move(*reply));
    return true;
  }
  // Waits for the event naming `name` for `instance`, letting others pass.
  bool wait_event(const std::string& name, const std::string& instance) {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto e = events.recv_timeout(1s);
      if (!e) continue;
      if (e->find("\"" + name + "\"") != std::string::npos &&
          e->find("\"instance_id\":\"" + instance + "\"") != std::string::npos) {
        return name != "PLUGIN_EDITOR_OPENED" || e->find("\"ok\":true") != std::string::npos;
      }
    }
    return false;
  }
  bool open(const std::string& instance) {
    return send(PluginHostKind::OpenEditor, instance) && wait_event("PLUGIN_EDITOR_OPENED", instance);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The host thread's CPU over 10 s of whatever is open now.
void host_thread_cpu(benchmark::State& state, int tid) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    std::this_thread::sleep_for(500ms);  // the open's own work settles
    const long t0 = thread_ticks(tid);
    const auto [ns0, slices0] = thread_schedstat(tid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(10s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long t1 = thread_ticks(tid);
    const auto [ns1, slices1] = thread_schedstat(tid);
    state.counters["cpu_pct"] = 100.0 * static_cast<double>(t1 - t0) / tick / seconds;
    state.counters["cpu_pct_ns"] = 100.0 * (ns1 - ns0) / 1e9 / seconds;
    state.counters["wakeups_per_s"] = (slices1 - slices0) / seconds;
    state.counters["us_per_wake"] = slices1 > slices0 ? (ns1 - ns0) / 1e3 / (slices1 - slices0) : 0.0;
  }
}

void BM_HostThreadCpuOneEditorOpen(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError("no Xvfb or the editor did not open");
    return;
  }
  host_thread_cpu(state, r.tid.load());
}
BENCHMARK(BM_HostThreadCpuOneEditorOpen)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WakeFloor(benchmark::State& state) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  std::atomic<int> tid{0};
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    kv::platform::set_current_thread_name("kv-wake-floor");
    tid.store(kv::platform::current_thread_id());
    while (!stop.load()) {
      pollfd p{fds[0], POLLIN, 0};
      const timespec ten_ms{0, 10'000'000};
      (void)::ppoll(&p, 1, &ten_ms, nullptr);
    }
  });
  while (tid.load() == 0) std::this_thread::sleep_for(1ms);
  host_thread_cpu(state, tid.load());
  stop.store(true);
  sleeper.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_WakeFloor)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DescriptorToOnFd(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError("no Xvfb or the editor did not open");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_for(3ms);  // the host thread is asleep again
      const char byte = 1;
      char echo = 0;
      const auto t0 = Clock::now();
      if (::write(r.probe_in[1], &byte, 1) != 1 || ::read(r.probe_out[0], &echo, 1) != 1) {
        state.SkipWithError("the probe pipe failed");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = percentile(us, 1.0);
}
BENCHMARK(BM_DescriptorToOnFd)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenEditor(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError("no Xvfb or the editor did not open");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) {
      const auto t0 = Clock::now();
      if (!r.open("ed")) {
        state.SkipWithError("PLUGIN_EDITOR_OPENED did not arrive");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r.send(PluginHostKind::CloseEditor, "ed") || !r.wait_event("PLUGIN_EDITOR_CLOSED", "ed")) {
        state.SkipWithError("PLUGIN_EDITOR_CLOSED did not arrive");
        return;
      }
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_OpenEditor)->Iterations(1)->Unit(benchmark::kMillisecond);

// Last: the descriptor editor closes and the timer editor stays open.
void BM_HostThreadCpuTimerEditorOpen(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready) {
    state.SkipWithError("no Xvfb or the editor did not open");
    return;
  }
  if (!r.send(PluginHostKind::CloseEditor, "fd") || !r.wait_event("PLUGIN_EDITOR_CLOSED", "fd") || !r.open("ed")) {
    state.SkipWithError("the timer editor did not open alone");
    return;
  }
  host_thread_cpu(state, r.tid.load());
}
BENCHMARK(BM_HostThreadCpuTimerEditorOpen)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
